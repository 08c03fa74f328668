/*
 * Wraps an OpenSSL X25519 key pair for making key shares and agreeing on a secret. Both factories
 * hand the raw key to an X25519Key at once and then cache its public half, so public_key needs no
 * OpenSSL call and cannot fail. The object is the sole owner of its key; after a move construction
 * the source holds none and must not be used for key operations.
 */
#include "lib/tls13/x25519.h"

#include <openssl/evp.h>

#include <algorithm>
#include <utility>

namespace zv::tls13 {

Result<X25519Key> X25519Key::generate() {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  if (!k) return fail("tls: x25519 key generation failed");
  // key owns k from here, so a failing load_public frees it on return.
  X25519Key key(k);
  if (auto r = key.load_public(); !r) return std::unexpected(r.error());
  return key;
}

Result<X25519Key> X25519Key::from_private(ByteView scalar) {
  // The length is checked first because an X25519 scalar is exactly 32 bytes.
  if (scalar.size() != 32) return fail("tls: x25519 private key must be 32 bytes");
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data(), scalar.size());
  if (!k) return fail("tls: bad x25519 private key");
  X25519Key key(k);
  if (auto r = key.load_public(); !r) return std::unexpected(r.error());
  return key;
}

X25519Key::X25519Key(X25519Key&& o) noexcept : pkey_(std::exchange(o.pkey_, nullptr)), public_(o.public_) {}
// Swapping hands the old key to o, whose destructor frees it; self-assignment changes nothing.
X25519Key& X25519Key::operator=(X25519Key&& o) noexcept {
  std::swap(pkey_, o.pkey_);
  std::swap(public_, o.public_);
  return *this;
}
// Freeing null does nothing, so a moved-from object is destroyed without harm.
X25519Key::~X25519Key() { EVP_PKEY_free(pkey_); }

Result<void> X25519Key::load_public() {
  std::size_t len = public_.size();
  // len goes in as the buffer's capacity and comes back as the bytes written; anything but 32 is
  // an error.
  if (EVP_PKEY_get_raw_public_key(pkey_, public_.data(), &len) != 1 || len != public_.size())
    return fail("tls: cannot read x25519 public key");
  return {};
}

Result<X25519Key::Key> X25519Key::private_key() const {
  Key out{};
  std::size_t len = out.size();
  if (EVP_PKEY_get_raw_private_key(pkey_, out.data(), &len) != 1 || len != out.size())
    return fail("tls: cannot read x25519 private key");
  return out;
}

Result<X25519Key::Key> X25519Key::shared_secret(ByteView peer_public) const {
  if (peer_public.size() != 32) return fail("tls: x25519 key share must be 32 bytes");
  EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), peer_public.size());
  if (!peer) return fail("tls: bad x25519 key share");
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey_, nullptr);
  Key out{};
  std::size_t len = out.size();
  // The steps must run in this order, and the chain stops at the first failure. The result is kept
  // in ok so that ctx and peer are freed on both paths before returning.
  const bool ok = ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
                  EVP_PKEY_derive(ctx, out.data(), &len) == 1 && len == out.size();
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(peer);
  // OpenSSL already refuses an all-zero result; the check stays here so the
  // rule does not hang on a library detail.
  if (!ok || std::all_of(out.begin(), out.end(), [](u8 b) { return b == 0; }))
    return fail("tls: x25519 key agreement failed");
  return out;
}

}  // namespace zv::tls13
