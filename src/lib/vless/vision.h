// Vision padding blocks ("xtls-rprx-vision"), the pure codec.
//
// While padding, each side's stream is a run of blocks. The first block of a
// direction starts with the 16-byte user id; every block then has a command
// byte, the content length (uint16, big-endian), the padding length (uint16),
// the content and that many padding bytes. Command 0 means more blocks
// follow; 1 ends padding (the stream goes on unframed inside the same TLS
// connection); 2 ends padding and the sender switches to the raw TCP
// connection under the outer TLS (the inner TLS records then pass through
// unwrapped).
//
// After a 2 from the relay, everything that follows the block is raw: the
// rest of the outer record's plaintext, and also any bytes the outer TLS
// layer has read from the socket but not yet opened, which must not be
// opened. After sending a 2, later writes go to the socket, not the outer
// TLS. Neither side closes the outer TLS session then.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "lib/vless/bytes.h"
#include "runtime/error.h"

namespace zv::vless {

enum class VisionCommand : u8 { padding_continue = 0, padding_end = 1, padding_direct = 2 };

inline constexpr std::size_t kVisionHeaderLen = 5;  // command, content length, padding length
inline constexpr std::size_t kVisionFirstHeaderLen = 16 + kVisionHeaderLen;
// Peers read in buffers of 8192 bytes; a block with the first header fits
// one, so content plus padding stays within this.
inline constexpr std::size_t kVisionBlockLimit = 8192 - kVisionFirstHeaderLen;

// How long the padding is. Short content (below long_below) in the phase
// where lengths give the inner TLS handshake away gets a long padding of
// long_base + rand(long_random) - content; anything else rand(short_random).
struct PaddingSeed {
  std::uint32_t long_below = 900;
  std::uint32_t long_random = 500;
  std::uint32_t long_base = 900;
  std::uint32_t short_random = 256;
};

// random: a uniformly drawn 32-bit value. Never more than what keeps
// content and padding within kVisionBlockLimit.
std::size_t vision_padding_length(std::size_t content_len, bool long_padding, const PaddingSeed& seed,
                                  std::uint32_t random);

// Appends one block. id: the user id for the first block of the direction,
// null for the others. Content and padding are each at most 65535 bytes;
// the padding bytes are zero.
Result<void> encode_vision_block(Bytes& out, const UserId* id, VisionCommand command, ByteView content,
                                 std::size_t padding_len);

// Takes a padded stream apart, whatever the read boundaries.
class VisionUnpadder {
 public:
  explicit VisionUnpadder(const UserId& id) : id_(id) {}

  struct Step {
    std::size_t used = 0;  // input bytes taken; in[used..] are after the padding
    bool ended = false;    // padding is over (see end_command)
  };
  // Appends the content of in to out. Once ended, the rest of in and
  // everything after belongs to the plain stream: feed takes none of it.
  // Fails on an unknown command.
  Result<Step> feed(ByteView in, Bytes& out);

  bool ended() const { return state_ == State::ended; }
  // How padding ended: 1 (end) or 2 (direct); none when the stream did not
  // start with our user id, which means the peer does not pad at all (the
  // bytes seen so far were handed out as content).
  std::optional<VisionCommand> end_command() const { return end_; }

 private:
  enum class State { id, header, content, padding, ended };
  UserId id_;
  State state_ = State::id;
  std::size_t matched_ = 0;  // user id bytes seen so far
  u8 header_[kVisionHeaderLen] = {};
  std::size_t header_have_ = 0;
  std::size_t content_left_ = 0, padding_left_ = 0;
  u8 command_ = 0;
  std::optional<VisionCommand> end_;
};

}  // namespace zv::vless
