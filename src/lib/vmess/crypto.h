// The primitives VMess is built from, through OpenSSL: MD5, SHA-256,
// HMAC-MD5, the nested HMAC-SHA256 key derivation of the AEAD header, AES-128
// (one block and CFB), the two body AEADs, FNV-1a and CRC-32.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

#include "runtime/conn.h"
#include "runtime/error.h"

struct evp_cipher_ctx_st;
struct api_aead_cipher_hd_st;

namespace zv::vmess {

using u8 = std::uint8_t;
using Block = std::array<u8, 16>;
using ByteView = std::span<const u8>;

inline ByteView view(std::string_view s) { return {reinterpret_cast<const u8*>(s.data()), s.size()}; }

Block md5(std::initializer_list<ByteView> parts);
std::array<u8, 32> sha256(ByteView data);
Block hmac_md5(ByteView key, ByteView data);
std::uint32_t fnv1a32(ByteView data);
std::uint32_t crc32(ByteView data);

// KDF(key, path...) of the AEAD header: HMAC-SHA256 keyed "VMess AEAD KDF",
// wrapped once per path element in an HMAC keyed with that element whose
// hash is the previous level; the result is that outermost HMAC over key.
std::array<u8, 32> kdf(ByteView key, std::initializer_list<ByteView> path);

// One AES-128 block encryption.
Block aes128_encrypt_block(const Block& key, const Block& in);

// AES-128-CFB with full-block feedback, streaming, one direction.
class Cfb {
 public:
  enum class Dir { encrypt, decrypt };
  Cfb(const Block& key, const Block& iv, Dir dir);
  Cfb(Cfb&&) noexcept;
  Cfb& operator=(Cfb&&) noexcept;
  ~Cfb();
  // Transforms data in place.
  void apply(std::span<u8> data);

 private:
  evp_cipher_ctx_st* ctx_ = nullptr;
};

// AES-128-GCM or ChaCha20-Poly1305 under one key, with a 12-byte nonce and a
// 16-byte tag, for one direction. The cipher context is kept across chunks.
//
// AES-128-GCM runs on GnuTLS: servers commonly send 2 KiB chunks, and on
// those OpenSSL 3's parameter handling around every nonce costs about a
// third of the cipher itself, where GnuTLS takes one plain call per chunk.
// ChaCha20-Poly1305 stays on OpenSSL, whose implementation is the faster.
class Aead {
 public:
  enum class Kind { aes128gcm, chacha20poly1305 };
  enum class Dir { seal, open };
  static constexpr std::size_t kTag = 16;
  using Nonce = std::array<u8, 12>;

  // key: 16 bytes for AES-128-GCM, 32 for ChaCha20-Poly1305.
  static Result<Aead> create(Kind kind, ByteView key, Dir dir);
  Aead(Aead&&) noexcept;
  Aead& operator=(Aead&&) noexcept;
  ~Aead();

  // Seals the concatenation of pieces into out (their total plus kTag).
  Result<void> seal(const Nonce& nonce, ByteView aad, std::span<const ConstBytes> pieces, std::span<u8> out);
  // Opens ciphertext-and-tag in place; the plaintext is the first
  // data.size() - kTag bytes.
  Result<std::size_t> open(const Nonce& nonce, ByteView aad, std::span<u8> data);
  // Opens ciphertext-and-tag into out: at least sealed.size() - kTag bytes,
  // either apart from sealed or starting where it starts. On failure out
  // holds nothing worth reading, though its bytes may have changed.
  Result<std::size_t> open_to(const Nonce& nonce, ByteView aad, ByteView sealed, std::span<u8> out);

 private:
  explicit Aead(Dir dir) : dir_(dir) {}
  void release();
  evp_cipher_ctx_st* ctx_ = nullptr;     // ChaCha20-Poly1305
  api_aead_cipher_hd_st* gcm_ = nullptr;  // AES-128-GCM
  Dir dir_ = Dir::seal;
};

// Bytes from the system's cryptographic random source.
Result<void> random_bytes(std::span<u8> out);

}  // namespace zv::vmess
