/*
 * Wraps an OpenSSL P-256 key pair for key agreement. generate makes the pair and keeps its encoded
 * point in public_, while shared_secret loads the peer's point into a temporary key and derives 32
 * bytes with pkey_. The object owns pkey_, so a moved-from one can no longer agree on a secret.
 */
#include "lib/tls13/p256.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <utility>

namespace zv::tls13 {

Result<P256Key> P256Key::generate() {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (!k) return fail("tls: p-256 key generation failed");
  // Taking ownership at once lets the error return below free the key.
  P256Key key(k);
  std::size_t len = 0;
  // The point is 65 bytes: the form byte 4, then 32 each for x and y.
  if (EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, key.public_.data(), key.public_.size(),
                                      &len) != 1 ||
      len != key.public_.size() || key.public_[0] != 4)
    return fail("tls: cannot read p-256 public key");
  return key;
}

P256Key::P256Key(P256Key&& o) noexcept : pkey_(std::exchange(o.pkey_, nullptr)), public_(o.public_) {}
P256Key& P256Key::operator=(P256Key&& o) noexcept {
  std::swap(pkey_, o.pkey_);
  std::swap(public_, o.public_);
  return *this;
}
P256Key::~P256Key() { EVP_PKEY_free(pkey_); }

Result<P256Key::Secret> P256Key::shared_secret(ByteView peer_public) const {
  if (peer_public.size() != 65 || peer_public[0] != 4) return fail("tls: p-256 key share must be an uncompressed point");
  EVP_PKEY* peer = EVP_PKEY_new();
  // Setting the encoded point decodes it, which refuses points off the curve.
  bool ok = peer && EVP_PKEY_copy_parameters(peer, pkey_) == 1 &&
            EVP_PKEY_set1_encoded_public_key(peer, peer_public.data(), peer_public.size()) == 1;
  EVP_PKEY_CTX* ctx = ok ? EVP_PKEY_CTX_new_from_pkey(nullptr, pkey_, nullptr) : nullptr;
  Secret out{};
  std::size_t len = out.size();
  // A failed step skips the rest, and both frees below accept null, so one cleanup serves every
  // outcome.
  ok = ok && ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
       EVP_PKEY_derive(ctx, out.data(), &len) == 1 && len == out.size();
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(peer);
  if (!ok) return fail("tls: p-256 key agreement failed");
  return out;
}

}  // namespace zv::tls13
