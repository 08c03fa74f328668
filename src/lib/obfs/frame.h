// Wire format of the obfuscated link, as plain functions over bytes.
//
//   frame     = sealed_len:u16be  sealed[sealed_len]
//   plaintext = inner_len:u16be  type:u8  payload_len:u16be  payload  [ignored]
//
// inner_len counts type, payload_len and payload (payload_len + 3). The sealed
// block is the ChaCha20-Poly1305 sealing of the plaintext, tag included, under
// the nonce 0x00000000 || sequence:u64be.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "runtime/conn.h"
#include "runtime/error.h"

namespace zv::obfs {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kLengthSize = 2;
inline constexpr std::size_t kInnerHeaderSize = 5;
inline constexpr std::size_t kMaxPayload = 32768;
// Upper bound on a received sealed length: a full frame's sealed block is
// 32768 + 5 + 16 = 32789; the slack leaves room for senders that pad.
inline constexpr std::size_t kMaxSealed = 32800;
inline constexpr std::size_t kMaxFrameOnWire = kLengthSize + kMaxSealed;

enum FrameType : std::uint8_t { kData = 0, kCover = 1, kIgnored = 2 };

using Nonce = std::array<std::uint8_t, kNonceSize>;
using InnerHeader = std::array<std::byte, kInnerHeaderSize>;

Nonce frame_nonce(std::uint64_t seq);

// The inner header for a payload of n bytes, or "obfs: frame too big".
Result<InnerHeader> inner_header(std::uint8_t type, std::size_t n);

// Bytes a frame carrying n payload bytes takes on the wire.
constexpr std::size_t wire_size(std::size_t n) { return kLengthSize + kInnerHeaderSize + n + kTagSize; }

std::array<std::byte, kLengthSize> length_prefix(std::size_t sealed_len);

// Looks at buffered input: the sealed length of the next frame once its
// whole frame is buffered, nothing while more input is needed, or
// "obfs: frame too big".
Result<std::optional<std::size_t>> next_sealed_length(ConstBytes buffered);

struct Plain {
  std::uint8_t type = 0;
  std::size_t offset = 0;  // of the payload within the plaintext
  std::size_t size = 0;
};

// Parses an opened plaintext, or "obfs: malformed stream". Bytes after the
// inner record are ignored.
Result<Plain> parse_plaintext(ConstBytes plain);

Error frame_too_big();
Error malformed_stream();

}  // namespace zv::obfs
