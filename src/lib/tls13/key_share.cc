/*
 * Makes the client's key shares, computes the secret from the server's answer, and plays the
 * server's half of the exchange. A KeyShare holds the private keys of one group, and which members
 * are set steers its methods: p256_ alone, x25519_ alone, or x25519_ together with mlkem_.
 * generate makes fresh keys and passes them to the factory for the group; public_share then gives
 * the bytes to send, and shared_secret takes the reply. answer_key_share does the server's work in
 * one call, without a KeyShare.
 */
#include "lib/tls13/key_share.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <string>

namespace zv::tls13 {
namespace {

Result<mlkem::Seed> random_seed() {
  mlkem::Seed s;
  if (RAND_bytes(s.data(), static_cast<int>(s.size())) != 1) return fail("tls: random source failed");
  return s;
}

std::unexpected<Error> unknown_group(std::uint16_t group) {
  return fail("tls: unsupported key share group " + std::to_string(group));
}

}  // namespace

KeyShare KeyShare::x25519(X25519Key key) {
  KeyShare s(kGroupX25519);
  s.x25519_.emplace(std::move(key));
  return s;
}

KeyShare KeyShare::x25519_mlkem768(mlkem::KeyPair mlkem, X25519Key key) {
  KeyShare s(kGroupX25519MLKEM768);
  s.x25519_.emplace(std::move(key));
  s.mlkem_ = std::make_unique<mlkem::KeyPair>(std::move(mlkem));
  return s;
}

KeyShare KeyShare::secp256r1(P256Key key) {
  KeyShare s(kGroupSecp256r1);
  s.p256_.emplace(std::move(key));
  return s;
}

Result<KeyShare> KeyShare::generate(std::uint16_t group) {
  if (group == kGroupSecp256r1) {
    auto key = P256Key::generate();
    if (!key) return std::unexpected(key.error());
    return secp256r1(std::move(*key));
  }
  // Unknown groups are refused before a key is made; both groups left after this check need an
  // X25519 key.
  if (group != kGroupX25519 && group != kGroupX25519MLKEM768) return unknown_group(group);
  auto key = X25519Key::generate();
  if (!key) return std::unexpected(key.error());
  if (group == kGroupX25519) return x25519(std::move(*key));
  auto d = random_seed();
  auto z = random_seed();
  if (!d || !z) return fail("tls: random source failed");
  KeyShare s = x25519_mlkem768(mlkem::generate_key(*d, *z), std::move(*key));
  // The two seeds are enough to rebuild the decapsulation key, so they are wiped once the pair
  // exists. OPENSSL_cleanse is used because a compiler may drop a plain memset on objects about to
  // die.
  OPENSSL_cleanse(d->data(), d->size());
  OPENSSL_cleanse(z->data(), z->size());
  return s;
}

// The order of these lines is the wire layout: for the hybrid, 1184 bytes of ML-KEM key come
// before 32 of X25519. The other groups have one member set and so add one value.
Bytes KeyShare::public_share() const {
  Bytes out;
  if (p256_) put(out, p256_->public_key());
  if (mlkem_) put(out, mlkem_->encapsulation_key);
  if (x25519_) put(out, x25519_->public_key());
  return out;
}

Result<Bytes> KeyShare::shared_secret(ByteView server_share) const {
  if (p256_) {
    auto s = p256_->shared_secret(server_share);
    if (!s) return std::unexpected(s.error());
    return Bytes(s->begin(), s->end());
  }
  if (!mlkem_) {
    auto s = x25519_->shared_secret(server_share);
    if (!s) return std::unexpected(s.error());
    return Bytes(s->begin(), s->end());
  }
  // The exact size, 1088 + 32 = 1120 bytes, must be checked before the split, since first and
  // subspan are undefined past the end of the span.
  if (server_share.size() != kHybridServerShareSize) return fail("tls: bad X25519MLKEM768 key share");
  auto pq = mlkem::decapsulate(mlkem_->decapsulation_key, server_share.first(mlkem::kCiphertextSize));
  if (!pq) return std::unexpected(pq.error());
  auto ec = x25519_->shared_secret(server_share.subspan(mlkem::kCiphertextSize));
  if (!ec) return std::unexpected(ec.error());
  // The ML-KEM secret goes first, then the X25519 one, 64 bytes together. The server must join
  // them in the same order, or the two key schedules part ways.
  Bytes out;
  put(out, *pq);
  put(out, *ec);
  OPENSSL_cleanse(pq->data(), pq->size());
  OPENSSL_cleanse(ec->data(), ec->size());
  return out;
}

Result<ServerKeyShare> answer_key_share(std::uint16_t group, ByteView client_share, const X25519Key& server_key,
                                        const mlkem::Seed& m) {
  ServerKeyShare out;
  if (group == kGroupX25519) {
    auto s = server_key.shared_secret(client_share);
    if (!s) return std::unexpected(s.error());
    put(out.share, server_key.public_key());
    put(out.shared_secret, *s);
    return out;
  }
  if (group == kGroupSecp256r1) {
    // A fresh key of our own: the X25519 key has no use on this curve.
    auto k = P256Key::generate();
    if (!k) return std::unexpected(k.error());
    auto s = k->shared_secret(client_share);
    if (!s) return std::unexpected(s.error());
    put(out.share, k->public_key());
    put(out.shared_secret, *s);
    return out;
  }
  if (group != kGroupX25519MLKEM768) return unknown_group(group);
  if (client_share.size() != kHybridClientShareSize) return fail("tls: bad X25519MLKEM768 key share");
  // The message m is the only randomness of the encapsulation, so the same client key and m give
  // the same ciphertext and secret.
  auto pq = mlkem::encapsulate(client_share.first(mlkem::kEncapsulationKeySize), m);
  if (!pq) return std::unexpected(pq.error());
  auto ec = server_key.shared_secret(client_share.subspan(mlkem::kEncapsulationKeySize));
  if (!ec) return std::unexpected(ec.error());
  // The ciphertext leads and the X25519 value follows, which is how KeyShare::shared_secret splits
  // it.
  put(out.share, pq->ciphertext);
  put(out.share, server_key.public_key());
  put(out.shared_secret, pq->shared_secret);
  put(out.shared_secret, *ec);
  return out;
}

}  // namespace zv::tls13
