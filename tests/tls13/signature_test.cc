/*
 * Checks verify_certificate_verify against a recorded handshake and against signatures made on the
 * spot with OpenSSL. The recorded case decrypts the RFC 8448 server flight and takes from it the
 * certificate, the signature and the transcript hash it covers; variants then spoil one input at a
 * time and expect a particular error. The other test wraps fresh Ed25519, P-256 and P-384 keys in
 * self-signed certificates, signs a fixed hash with each, and expects success, then failure for a
 * mismatched scheme and for a changed hash.
 */
#include "lib/tls13/signature.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "lib/tls13/handshake.h"
#include "lib/tls13/key_schedule.h"
#include "lib/tls13/record.h"
#include "tls13/rfc8448.h"

namespace zv::tls13 {
namespace {

using rfc8448::unhex;

struct Rfc8448Flight {
  Bytes cert_der;
  CertificateVerify cv;
  Bytes hash_before_cv;  // Hash(ClientHello..Certificate)
};

// Opens the recorded flight with the server handshake keys, splits it into messages and hashes
// them after the two hellos, as a client would.
Rfc8448Flight rfc8448_flight() {
  Bytes wire = unhex(rfc8448::kServerFlightRecord);
  auto rc = RecordCipher::create(CipherSuite::aes128_gcm_sha256,
                                 {unhex(rfc8448::kServerHsKey), unhex(rfc8448::kServerHsIv)},
                                 RecordCipher::Dir::open);
  auto opened = rc->open(wire);
  HandshakeReader r;
  r.add(opened->content);
  Transcript t(CipherSuite::aes128_gcm_sha256);
  t.update(unhex(rfc8448::kClientHello));
  Bytes sh = unhex(rfc8448::kServerHelloRecord);
  // Drops the record header, since the transcript covers handshake messages only; kClientHello is
  // stored without one.
  t.update(ByteView(sh).subspan(kHeaderLen));
  Rfc8448Flight f;
  // An error from next ends the loop, and so does an empty value, which means no further message
  // is ready.
  while (auto m = r.next()) {
    if (!*m) break;
    if ((*m)->type == HandshakeType::certificate) f.cert_der = parse_certificate((*m)->body)->entries[0].data;
    if ((*m)->type == HandshakeType::certificate_verify) {
      f.cv = *parse_certificate_verify((*m)->body);
      // Taken before the update below adds this message, because a signature cannot cover itself.
      // The hash therefore ends with Certificate.
      f.hash_before_cv = t.current();
    }
    t.update((*m)->raw);
  }
  return f;
}

TEST(Signature, VerifiesRfc8448CertificateVerify) {
  const auto f = rfc8448_flight();
  ASSERT_FALSE(f.cert_der.empty());
  auto ok = verify_certificate_verify(f.cert_der, f.cv.scheme, f.cv.signature, f.hash_before_cv);
  EXPECT_TRUE(ok.has_value()) << ok.error().message();

  struct Case {
    const char* name;
    Bytes cert;
    std::uint16_t scheme;
    Bytes sig;
    Bytes hash;
    std::string_view message;
  };
  Bytes flipped_sig = f.cv.signature;
  flipped_sig[10] ^= 1;
  Bytes other_hash = f.hash_before_cv;
  other_hash[0] ^= 1;
  Bytes cut_cert(f.cert_der.begin(), f.cert_der.end() - 1);
  Bytes long_cert = f.cert_der;
  // The DER before this byte is still valid, so the case passes only if the verifier insists that
  // the certificate uses up its whole input.
  long_cert.push_back(0);
  // Each row spoils one input and keeps the rest good, so the error comes from that change. The
  // SHA-384 PSS scheme still suits the RSA key and fails at the signature, while ed25519 is turned
  // down for the key type. 0x0401 is 4 * 256 + 1 = 1025, the decimal number in its message.
  const Case cases[] = {
      {"flipped signature", f.cert_der, f.cv.scheme, flipped_sig, f.hash_before_cv, "tls: bad server signature"},
      {"other transcript", f.cert_der, f.cv.scheme, f.cv.signature, other_hash, "tls: bad server signature"},
      {"pss with another hash", f.cert_der, scheme::rsa_pss_rsae_sha384, f.cv.signature, f.hash_before_cv,
       "tls: bad server signature"},
      {"scheme for another key type", f.cert_der, scheme::ed25519, f.cv.signature, f.hash_before_cv,
       "tls: signature scheme does not match the certificate key"},
      {"pkcs1 not offered", f.cert_der, 0x0401, f.cv.signature, f.hash_before_cv,
       "tls: server used signature scheme 1025 that was not offered"},
      {"truncated certificate", cut_cert, f.cv.scheme, f.cv.signature, f.hash_before_cv,
       "tls: malformed server certificate"},
      {"trailing bytes after certificate", long_cert, f.cv.scheme, f.cv.signature, f.hash_before_cv,
       "tls: malformed server certificate"},
  };
  for (const auto& c : cases) {
    auto r = verify_certificate_verify(c.cert, c.scheme, c.sig, c.hash);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
}

// A self-signed certificate for key, and a CertificateVerify signature by it.
Bytes self_signed(EVP_PKEY* key, const EVP_MD* md) {
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("test"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  // md is null for Ed25519, which hashes internally, and a real digest for the ECDSA keys.
  EXPECT_GT(X509_sign(x, key, md), 0);
  // Starting from null makes i2d_X509 allocate the buffer, which then has to go back through
  // OPENSSL_free.
  unsigned char* der = nullptr;
  const int n = i2d_X509(x, &der);
  Bytes out(der, der + n);
  OPENSSL_free(der);
  X509_free(x);
  return out;
}

Bytes sign(EVP_PKEY* key, const EVP_MD* md, ByteView hash_value) {
  const Bytes content = certificate_verify_content(hash_value);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EXPECT_EQ(EVP_DigestSignInit(ctx, nullptr, md, nullptr, key), 1);
  // The first call asks only for the maximum size. ECDSA signatures are DER and vary in length, so
  // the second call sets len to the real size and the buffer is cut to it.
  std::size_t len = 0;
  EVP_DigestSign(ctx, nullptr, &len, content.data(), content.size());
  Bytes sig(len);
  EXPECT_EQ(EVP_DigestSign(ctx, sig.data(), &len, content.data(), content.size()), 1);
  sig.resize(len);
  EVP_MD_CTX_free(ctx);
  return sig;
}

TEST(Signature, VerifiesEd25519AndEcdsa) {
  struct Case {
    const char* name;
    EVP_PKEY* key;
    const EVP_MD* md;
    std::uint16_t scheme;
    // A scheme the key cannot use. For P-256 that is the other ECDSA scheme, since TLS 1.3 ties
    // each of them to one curve.
    std::uint16_t wrong_scheme;
  };
  const Case cases[] = {
      {"ed25519", EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), nullptr, scheme::ed25519,
       scheme::ecdsa_secp256r1_sha256},
      {"p-256", EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_sha256(), scheme::ecdsa_secp256r1_sha256,
       scheme::ecdsa_secp384r1_sha384},
      {"p-384", EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"), EVP_sha384(), scheme::ecdsa_secp384r1_sha384,
       scheme::ecdsa_secp256r1_sha256},
  };
  // Plays the transcript hash. It can stay 32 bytes for P-384 too, because it is only part of the
  // signed content, to which SHA-384 is then applied.
  const Bytes h(32, 0x77);
  for (const auto& c : cases) {
    ASSERT_NE(c.key, nullptr) << c.name;
    const Bytes cert = self_signed(c.key, c.md);
    const Bytes sig = sign(c.key, c.md, h);
    auto ok = verify_certificate_verify(cert, c.scheme, sig, h);
    EXPECT_TRUE(ok.has_value()) << c.name << ": " << ok.error().message();
    auto wrong = verify_certificate_verify(cert, c.wrong_scheme, sig, h);
    ASSERT_FALSE(wrong.has_value()) << c.name;
    EXPECT_EQ(wrong.error().message(), "tls: signature scheme does not match the certificate key") << c.name;
    Bytes other = h;
    // Turns the last byte from 0x77 into 0x76, so the signature no longer covers the hash being
    // checked.
    other[31] ^= 1;
    EXPECT_FALSE(verify_certificate_verify(cert, c.scheme, sig, other).has_value()) << c.name;
    EVP_PKEY_free(c.key);
  }
}

}  // namespace
}  // namespace zv::tls13
