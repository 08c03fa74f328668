// Hybrid public-key encryption (RFC 9180), base mode only, for the suites an
// Encrypted Client Hello offers here: DHKEM(X25519, HKDF-SHA256) with
// HKDF-SHA256 and AES-128-GCM, AES-256-GCM or ChaCha20-Poly1305. The sender
// side seals the inner hello; the receiver side is what a server (the
// sandbox's) needs to open it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "lib/tls13/bytes.h"
#include "runtime/error.h"

namespace zv::tls13::hpke {

inline constexpr std::uint16_t kKemX25519Sha256 = 0x0020;
inline constexpr std::uint16_t kKdfHkdfSha256 = 0x0001;

enum class Aead : std::uint16_t {
  aes128_gcm = 0x0001,
  aes256_gcm = 0x0002,
  chacha20_poly1305 = 0x0003,
};

struct Suite {
  std::uint16_t kem = kKemX25519Sha256;
  std::uint16_t kdf = kKdfHkdfSha256;
  Aead aead = Aead::aes128_gcm;
};

// Whether this code speaks the suite (the ECH client skips configs it does
// not).
bool supported(std::uint16_t kem, std::uint16_t kdf, std::uint16_t aead);

// The encryption context of one setup. Each seal or open uses the next
// sequence number; the sender seals, the receiver opens, in the same order.
class Context {
 public:
  Result<Bytes> seal(ByteView aad, ByteView plaintext);
  Result<Bytes> open(ByteView aad, ByteView ciphertext);
  Bytes export_secret(ByteView exporter_context, std::size_t len) const;

  // For known answers.
  const Bytes& key() const { return key_; }
  const Bytes& base_nonce() const { return base_nonce_; }
  const Bytes& exporter_secret() const { return exporter_secret_; }

 private:
  friend struct ContextBuilder;
  Context() = default;
  Bytes nonce() const;
  Suite suite_{};
  Bytes key_, base_nonce_, exporter_secret_;
  std::uint64_t seq_ = 0;
};

struct SenderSetup {
  Bytes enc;  // the encapsulated key, sent to the receiver
  Context ctx;
  Bytes shared_secret;  // for known answers
};

// SetupBaseS. The ephemeral private key is drawn fresh unless one is given
// (known answers only).
Result<SenderSetup> setup_base_sender(Suite suite, ByteView receiver_public, ByteView info,
                                      std::optional<ByteView> ephemeral_private = std::nullopt);
// SetupBaseR.
Result<Context> setup_base_receiver(Suite suite, ByteView enc, ByteView receiver_private, ByteView info);

// A receiver key pair, for servers and tests.
struct KeyPair {
  std::array<u8, 32> private_key{};
  std::array<u8, 32> public_key{};
};
Result<KeyPair> generate_key_pair();

}  // namespace zv::tls13::hpke
