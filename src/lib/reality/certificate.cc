/*
 * Accepts a relay's certificate when its signature field equals an HMAC-SHA512 that the client
 * recomputes from the auth key and the certificate's own Ed25519 public key. The handshake calls
 * the function made by certificate_check, which passes the first entry of the message on to the
 * DER check. Names, dates and issuer take no part in the decision.
 */
#include "lib/reality/certificate.h"

#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/x509.h>

#include <memory>

namespace zv::reality {
namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

Result<void> refuse() { return fail(std::string(kNotRealityServer)); }

}  // namespace

Result<void> check_certificate(ByteView der, const AuthKey& auth_key) {
  const unsigned char* p = der.data();
  std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // d2i_X509 moves p past the bytes it parsed, so p short of the end means data after the
  // certificate, which is refused as well.
  if (!cert || p != der.data() + der.size()) return refuse();

  EVP_PKEY* pkey = X509_get0_pubkey(cert.get());
  if (!pkey || EVP_PKEY_get_id(pkey) != EVP_PKEY_ED25519) return refuse();
  std::array<u8, 32> pub{};
  std::size_t pub_len = pub.size();
  if (EVP_PKEY_get_raw_public_key(pkey, pub.data(), &pub_len) != 1 || pub_len != pub.size()) return refuse();

  const ASN1_BIT_STRING* sig = nullptr;
  X509_get0_signature(&sig, nullptr, cert.get());
  if (!sig) return refuse();
  // A signature field with unused trailing bits is not a whole HMAC.
  if ((sig->flags & ASN1_STRING_FLAG_BITS_LEFT) && (sig->flags & 0x07)) return refuse();

  std::array<u8, 64> mac{};
  unsigned mac_len = 0;
  // A failure to compute the HMAC is a local fault, so it gets its own message and not the one
  // that blames the relay.
  if (!HMAC(EVP_sha512(), auth_key.data(), static_cast<int>(auth_key.size()), pub.data(), pub.size(), mac.data(),
            &mac_len) ||
      mac_len != mac.size())
    return fail("reality: HMAC-SHA512 failed");
  // The length is compared first because CRYPTO_memcmp reads 64 bytes from both sides. Its running
  // time does not depend on where they differ.
  if (ASN1_STRING_length(sig) != static_cast<int>(mac.size()) ||
      CRYPTO_memcmp(ASN1_STRING_get0_data(sig), mac.data(), mac.size()) != 0)
    return refuse();
  return {};
}

Result<void> check_certificate(const tls13::Certificate& cert, const AuthKey& auth_key) {
  if (cert.entries.empty()) return refuse();
  return check_certificate(cert.entries.front().data, auth_key);
}

tls13::ClientHandshake::CertificateCheck certificate_check(const AuthKey& auth_key) {
  // The key is captured by value, so the returned function does not depend on the lifetime of the
  // caller's auth_key.
  return [auth_key](const tls13::Certificate& cert) { return check_certificate(cert, auth_key); };
}

}  // namespace zv::reality
