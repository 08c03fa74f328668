/*
 * Checks that a TLS 1.3 server holds the private key of the certificate it sent. The wire scheme
 * code is first looked up in a fixed table, which gives the key type, hash, padding and curve that
 * the signature must use. The certificate's key has to agree with that row before OpenSSL sees the
 * signature. No state is kept between calls, and every failure comes back as an error result.
 */
#include "lib/tls13/signature.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string>

#include "lib/tls13/handshake.h"

namespace zv::tls13 {
namespace {

// One row of the scheme table. curve is null for the RSA and Ed25519 rows, which turns the group
// check off.
struct Scheme {
  int key_type;      // EVP_PKEY_* the certificate must carry
  const EVP_MD* md;  // null for Ed25519, which hashes internally
  bool pss;
  const char* curve;  // the group an ECDSA key must be on
};

// A code without a row gives nullopt, so a scheme is accepted only if it is listed here. For
// example 0x0403 gives an EC key, SHA-256 and prime256v1, which is OpenSSL's name for secp256r1,
// while 0x0401 has no row and is reported in decimal as 1025.
std::optional<Scheme> scheme_of(std::uint16_t s) {
  switch (s) {
    case scheme::ecdsa_secp256r1_sha256: return Scheme{EVP_PKEY_EC, EVP_sha256(), false, "prime256v1"};
    case scheme::ecdsa_secp384r1_sha384: return Scheme{EVP_PKEY_EC, EVP_sha384(), false, "secp384r1"};
    case scheme::ecdsa_secp521r1_sha512: return Scheme{EVP_PKEY_EC, EVP_sha512(), false, "secp521r1"};
    case scheme::rsa_pss_rsae_sha256: return Scheme{EVP_PKEY_RSA, EVP_sha256(), true, nullptr};
    case scheme::rsa_pss_rsae_sha384: return Scheme{EVP_PKEY_RSA, EVP_sha384(), true, nullptr};
    case scheme::rsa_pss_rsae_sha512: return Scheme{EVP_PKEY_RSA, EVP_sha512(), true, nullptr};
    case scheme::ed25519: return Scheme{EVP_PKEY_ED25519, nullptr, false, nullptr};
    default: return std::nullopt;
  }
}

struct Free {
  void operator()(X509* x) const { X509_free(x); }
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

Result<void> verify_certificate_verify(ByteView cert_der, std::uint16_t sig_scheme, ByteView signature,
                                       ByteView transcript_hash) {
  const auto s = scheme_of(sig_scheme);
  if (!s) return fail("tls: server used signature scheme " + std::to_string(sig_scheme) + " that was not offered");
  const unsigned char* p = cert_der.data();
  std::unique_ptr<X509, Free> cert(d2i_X509(nullptr, &p, static_cast<long>(cert_der.size())));
  // d2i_X509 moves p past what it parsed, so p must end exactly at the end of the input; bytes
  // left over after the certificate are refused.
  if (!cert || p != cert_der.data() + cert_der.size()) return fail("tls: malformed server certificate");
  std::unique_ptr<EVP_PKEY, Free> key(X509_get_pubkey(cert.get()));
  if (!key) return fail("tls: server certificate has no usable key");
  if (EVP_PKEY_get_base_id(key.get()) != s->key_type)
    return fail("tls: signature scheme does not match the certificate key");
  // In TLS 1.3 an ECDSA scheme fixes the curve as well as the hash, so a P-384 key under
  // ecdsa_secp256r1_sha256 passes the key type check and is stopped here.
  if (s->curve) {
    char group[64] = {};
    std::size_t len = 0;
    if (EVP_PKEY_get_group_name(key.get(), group, sizeof group, &len) != 1 || std::string_view(group) != s->curve)
      return fail("tls: signature scheme does not match the certificate key");
  }
  const Bytes content = certificate_verify_content(transcript_hash);
  std::unique_ptr<EVP_MD_CTX, Free> ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  // pctx is owned by ctx and must not be freed separately. A null md is what OpenSSL requires for
  // Ed25519.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, s->md, nullptr, key.get()) != 1)
    return fail("tls: cannot check server signature");
  // OpenSSL defaults to PKCS#1 v1.5 padding for RSA keys, so PSS has to be selected before
  // verifying. The salt must be as long as the digest, for example 32 bytes with SHA-256.
  if (s->pss && (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
                 EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1))
    return fail("tls: cannot check server signature");
  // The one-shot call is needed because Ed25519 does not support the update and final steps. Only
  // 1 means a valid signature; 0 and negative values are both failures.
  if (EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), content.data(), content.size()) != 1)
    return fail("tls: bad server signature");
  return {};
}

}  // namespace zv::tls13
