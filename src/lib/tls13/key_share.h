// Key shares for the groups this engine offers: X25519, secp256r1 (for
// hellos shaped like browsers that send one), and the hybrid
// X25519MLKEM768 (0x11ec), whose client share is an ML-KEM-768
// encapsulation key followed by an X25519 public value, whose server share
// is an ML-KEM-768 ciphertext followed by the server's X25519 value, and
// whose shared secret is the ML-KEM secret followed by the X25519 one.
#pragma once

#include <memory>
#include <optional>

#include "lib/mlkem/mlkem768.h"
#include "lib/tls13/bytes.h"
#include "lib/tls13/p256.h"
#include "lib/tls13/x25519.h"
#include "runtime/error.h"

namespace zv::tls13 {

inline constexpr std::uint16_t kGroupX25519MLKEM768 = 0x11ec;
inline constexpr std::size_t kHybridClientShareSize = mlkem::kEncapsulationKeySize + 32;
inline constexpr std::size_t kHybridServerShareSize = mlkem::kCiphertextSize + 32;

// The private half of one key share a ClientHello carries.
class KeyShare {
 public:
  static KeyShare x25519(X25519Key key);
  static KeyShare x25519_mlkem768(mlkem::KeyPair mlkem, X25519Key key);
  static KeyShare secp256r1(P256Key key);
  // A fresh share of the group from the secure random source.
  static Result<KeyShare> generate(std::uint16_t group);

  std::uint16_t group() const { return group_; }
  // The key_exchange bytes of the ClientHello's entry.
  Bytes public_share() const;
  // The secret shared with the server's key_exchange bytes.
  Result<Bytes> shared_secret(ByteView server_share) const;

 private:
  explicit KeyShare(std::uint16_t group) : group_(group) {}
  std::uint16_t group_;
  std::optional<X25519Key> x25519_;
  std::optional<P256Key> p256_;
  // Kept on the heap: the key pair is 3.5 KB and the share is moved around.
  std::unique_ptr<mlkem::KeyPair> mlkem_;
};

// The server's side of a key share: what it answers to a client's share
// of the group, and the secret both then hold. For tests and the sandbox's
// TLS server, for X25519, secp256r1 (with a key of its own) and the hybrid;
// m is the ML-KEM message (ignored for the others).
struct ServerKeyShare {
  Bytes share;
  Bytes shared_secret;
};
Result<ServerKeyShare> answer_key_share(std::uint16_t group, ByteView client_share, const X25519Key& server_key,
                                        const mlkem::Seed& m);

}  // namespace zv::tls13
