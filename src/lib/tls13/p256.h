// secp256r1 key shares on OpenSSL: an ephemeral key pair whose public value
// is the uncompressed point TLS 1.3 sends, and the shared secret (the x
// coordinate) with the server's point.
#pragma once

#include <array>

#include "lib/tls13/bytes.h"
#include "runtime/error.h"

struct evp_pkey_st;

namespace zv::tls13 {

inline constexpr std::uint16_t kGroupSecp256r1 = 0x0017;

class P256Key {
 public:
  using Point = std::array<u8, 65>;
  using Secret = std::array<u8, 32>;
  static Result<P256Key> generate();
  P256Key(P256Key&&) noexcept;
  P256Key& operator=(P256Key&&) noexcept;
  P256Key(const P256Key&) = delete;
  P256Key& operator=(const P256Key&) = delete;
  ~P256Key();

  const Point& public_key() const { return public_; }
  // The peer's value must be an uncompressed point on the curve.
  Result<Secret> shared_secret(ByteView peer_public) const;

 private:
  explicit P256Key(evp_pkey_st* k) : pkey_(k) {}
  evp_pkey_st* pkey_ = nullptr;
  Point public_{};
};

}  // namespace zv::tls13
