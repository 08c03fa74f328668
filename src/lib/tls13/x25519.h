// X25519 key shares (RFC 7748) on OpenSSL: the client's ephemeral key pair
// and the shared secret with the server's share.
#pragma once

#include <array>

#include "lib/tls13/bytes.h"
#include "runtime/error.h"

struct evp_pkey_st;

namespace zv::tls13 {

inline constexpr std::uint16_t kGroupX25519 = 0x001d;

class X25519Key {
 public:
  using Key = std::array<u8, 32>;
  static Result<X25519Key> generate();
  // A fixed private key: for known answers, and for callers that draw the
  // scalar themselves.
  static Result<X25519Key> from_private(ByteView scalar);
  X25519Key(X25519Key&&) noexcept;
  X25519Key& operator=(X25519Key&&) noexcept;
  X25519Key(const X25519Key&) = delete;
  X25519Key& operator=(const X25519Key&) = delete;
  ~X25519Key();

  const Key& public_key() const { return public_; }
  // The raw scalar, for a server that keeps its key in its configuration.
  Result<Key> private_key() const;
  // The shared secret with a peer's public value. A peer value of small
  // order gives all zeros, which is refused: it would make the secret known.
  Result<Key> shared_secret(ByteView peer_public) const;

 private:
  explicit X25519Key(evp_pkey_st* k) : pkey_(k) {}
  Result<void> load_public();
  evp_pkey_st* pkey_ = nullptr;
  Key public_{};
};

}  // namespace zv::tls13
