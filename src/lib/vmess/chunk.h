// The VMess body: a stream of chunks, each a 2-byte length XORed with the
// next SHAKE128 mask word, then the chunk sealed under a per-chunk nonce
// (or plain with security "none"). Pure state machines over bytes; the
// connection owns the socket.
#pragma once

#include <optional>

#include "lib/keccak/keccak.h"
#include "lib/vmess/crypto.h"
#include "lib/vmess/header.h"

namespace zv::vmess {

inline constexpr std::size_t kMaxChunk = 8192;  // plaintext bytes per chunk

// The length masks of one direction: SHAKE128 of its IV, read as 16-bit
// big-endian words for the life of the connection.
class LengthMask {
 public:
  explicit LengthMask(std::span<const u8> iv) : shake_(iv) {}
  std::uint16_t next() {
    u8 b[2];
    shake_.squeeze(b);
    return static_cast<std::uint16_t>(b[0] << 8 | b[1]);
  }

 private:
  keccak::Shake128 shake_;
};

// The per-chunk nonce: the 16-bit counter big-endian, then bytes 2..11 of
// the direction's IV.
Aead::Nonce chunk_nonce(const Block& iv, std::uint16_t count);

class ChunkSealer {
 public:
  // iv: request IV (mask stream and nonce prefix); key: request key.
  static Result<ChunkSealer> create(u8 security, const Block& key, const Block& iv);
  std::size_t overhead() const { return aead_ ? Aead::kTag : 0; }
  // Room one chunk of n plaintext bytes takes on the wire.
  std::size_t wire_size(std::size_t n) const { return 2 + n + overhead(); }
  // Writes one chunk holding the concatenation of pieces (n bytes, at most
  // kMaxChunk; n = 0 makes the end-of-stream marker) into out, which has
  // wire_size(n) bytes.
  Result<void> seal(std::span<const ConstBytes> pieces, std::size_t n, std::span<u8> out);

 private:
  ChunkSealer(LengthMask mask, std::optional<Aead> aead, const Block& iv)
      : mask_(mask), aead_(std::move(aead)), iv_(iv) {}
  LengthMask mask_;
  std::optional<Aead> aead_;
  Block iv_;
  std::uint16_t count_ = 0;  // wraps, as the peer's does
};

class ChunkOpener {
 public:
  // iv: response IV; key: response key.
  static Result<ChunkOpener> create(u8 security, const Block& key, const Block& iv);
  std::size_t overhead() const { return aead_ ? Aead::kTag : 0; }

  // What a decoded length announces.
  struct Length {
    bool end = false;      // end-of-stream marker: nothing follows
    std::size_t size = 0;  // bytes of the sealed chunk that follow
  };
  // Unmasks the 2 length bytes (consuming a mask word) and checks the size.
  Result<Length> length(const u8 wire[2]);
  // Opens one chunk in place; the plaintext is its first bytes.
  Result<std::size_t> open(std::span<u8> chunk);
  // Opens one chunk into out, which has room for its plaintext
  // (plaintext_size) and lies apart from it.
  Result<std::size_t> open_to(std::span<const u8> chunk, std::span<u8> out);
  std::size_t plaintext_size(std::size_t sealed) const { return sealed - overhead(); }

 private:
  ChunkOpener(LengthMask mask, std::optional<Aead> aead, const Block& iv)
      : mask_(mask), aead_(std::move(aead)), iv_(iv) {}
  LengthMask mask_;
  std::optional<Aead> aead_;
  Block iv_;
  std::uint16_t count_ = 0;
};

}  // namespace zv::vmess
