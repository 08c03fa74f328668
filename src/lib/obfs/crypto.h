// The link's cryptography through OpenSSL: ephemeral X25519, HKDF over
// SHA3-256 and ChaCha20-Poly1305 with a reusable cipher context.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "lib/obfs/frame.h"
#include "runtime/conn.h"
#include "runtime/error.h"

struct evp_cipher_ctx_st;

namespace zv::obfs {

using Key = std::array<std::uint8_t, 32>;

// ChaCha20-Poly1305 under one key, for one direction. Not thread-safe.
class Aead {
 public:
  enum class Mode { seal, open };
  static Result<Aead> create(const Key& key, Mode mode);
  Aead(Aead&&) noexcept;
  Aead& operator=(Aead&&) noexcept;
  ~Aead();

  // Seals the concatenation of pieces into out, which holds their total size
  // plus kTagSize bytes.
  Result<void> seal(const Nonce& nonce, std::span<const ConstBytes> pieces, Bytes out);
  // Opens block (ciphertext followed by the tag) in place; the plaintext is
  // the first block.size() - kTagSize bytes.
  Result<std::size_t> open(const Nonce& nonce, Bytes block);

 private:
  explicit Aead(evp_cipher_ctx_st* ctx, Mode mode) : ctx_(ctx), mode_(mode) {}
  evp_cipher_ctx_st* ctx_ = nullptr;
  Mode mode_ = Mode::seal;
};

struct KeyPair {
  Key priv;  // clamped
  Key pub;
};
// A fresh key pair from the system's cryptographic random source.
Result<KeyPair> x25519_generate();
// The public key of a private key (base point multiplication).
Result<Key> x25519_public(const Key& priv);
// X25519(priv, peer); a low-order peer key (all-zero result) is an error.
Result<Key> x25519_shared(const Key& priv, const Key& peer);

// First 32 bytes of HKDF-SHA3-256(secret, salt, info).
Result<Key> hkdf_sha3_256(std::span<const std::uint8_t> secret, std::string_view salt, std::string_view info);

inline constexpr std::string_view kSalt = "ondrel/obfs/v1";
struct LinkKeys {
  Key a_to_b;  // the dialling side seals with it
  Key b_to_a;  // the bridge seals with it
};
Result<LinkKeys> derive_link_keys(const Key& shared);

}  // namespace zv::obfs
