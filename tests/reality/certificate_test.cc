/*
 * Checks how a client tells a relay's certificate from any other: it must hold an Ed25519 key and
 * carry, in place of its signature, the HMAC-SHA512 of that public key under the session's auth
 * key. make_certificate builds and signs a certificate with OpenSSL and can then overwrite the
 * signature, and the tests feed its DER to check_certificate with matching and altered inputs. The
 * seed, auth key and expected HMAC are shared known-answer data, which the first test recomputes
 * with OpenSSL. The last test passes whole certificate lists through the callback from
 * certificate_check.
 */
#include "lib/reality/certificate.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/x509.h>

#include <memory>

#include "reality/known_answer.h"

namespace zv::reality {
namespace {

using testdata::ka;
using testdata::ka_array;

// With these deleters the OpenSSL objects are also released when an ASSERT leaves a test early.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The raw private key of Ed25519 is its seed, and OpenSSL derives the public half from it. A
// failure gives a null pointer, which the callers check.
Pkey ed25519_from_seed() {
  const Bytes& seed = ka("ed25519_seed");
  return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
}

// A self-signed certificate for key whose signature field is then replaced
// by signature (when given), as a REALITY relay builds its own.
Bytes make_certificate(EVP_PKEY* key, const Bytes* signature) {
  std::unique_ptr<X509, X509Free> x(X509_new());
  EXPECT_TRUE(x);
  X509_set_version(x.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600);
  X509_NAME* name = X509_get_subject_name(x.get());
  // The name still belongs to the certificate and is edited in place, so it is not freed here.
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("www.example.com"), -1,
                             -1, 0);
  X509_set_issuer_name(x.get(), name);
  X509_set_pubkey(x.get(), key);
  const bool ed = EVP_PKEY_get_id(key) == EVP_PKEY_ED25519;
  // Ed25519 does its own hashing and X509_sign fails if given a digest for it; ECDSA needs one.
  EXPECT_GT(X509_sign(x.get(), key, ed ? nullptr : EVP_sha256()), 0);
  if (signature) {
    const ASN1_BIT_STRING* sig = nullptr;
    // This yields a pointer into the certificate, hence the casts to write through it. The
    // signature lies outside the signed part, so replacing it leaves the other fields as they
    // were.
    X509_get0_signature(&sig, nullptr, x.get());
    EXPECT_EQ(ASN1_BIT_STRING_set(const_cast<ASN1_BIT_STRING*>(sig), const_cast<u8*>(signature->data()),
                                  static_cast<int>(signature->size())),
              1);
  }
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer, which is why OPENSSL_free has to follow
  // the copy.
  const int len = i2d_X509(x.get(), &der);
  EXPECT_GT(len, 0);
  // EXPECT_GT does not stop on a failed encoding, so a negative length is raised to 0 and gives an
  // empty result.
  Bytes out(der, der + std::max(len, 0));
  OPENSSL_free(der);
  return out;
}

Bytes hmac_sha512(const AuthKey& key, ByteView data) {
  // HMAC is not told the size of the output, so the buffer must hold all 64 bytes of a SHA-512
  // result.
  Bytes mac(64);
  unsigned len = 0;
  HMAC(EVP_sha512(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), mac.data(), &len);
  return mac;
}

TEST(RealityCertificate, KnownKeyAndHmac) {
  Pkey key = ed25519_from_seed();
  ASSERT_TRUE(key);
  std::array<u8, 32> pub{};
  std::size_t n = pub.size();
  ASSERT_EQ(EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &n), 1);
  EXPECT_EQ(pub, ka_array<32>("ed25519_pub"));
  EXPECT_EQ(hmac_sha512(ka_array<32>("auth_key"), pub), ka("cert_signature_hmac_sha512"));
}

TEST(RealityCertificate, AcceptsOnlyTheRelaysProof) {
  const AuthKey auth = ka_array<32>("auth_key");
  AuthKey other_auth = auth;
  other_auth[0] ^= 0x80;
  Pkey ed = ed25519_from_seed();
  Pkey ec(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  ASSERT_TRUE(ed && ec);
  const Bytes& proof = ka("cert_signature_hmac_sha512");
  Bytes bad_proof = proof;
  bad_proof[63] ^= 1;
  // The first 32 bytes are correct, so a check that compared no more than the bytes present would
  // accept them.
  const Bytes short_proof(proof.begin(), proof.begin() + 32);

  struct Case {
    const char* what;
    Bytes der;
    AuthKey key;
    bool ok;
  };
  const Bytes good = make_certificate(ed.get(), &proof);
  Bytes trailing = good;
  trailing.push_back(0);
  const Case cases[] = {
      {"relay's certificate", good, auth, true},
      {"wrong auth key", good, other_auth, false},
      {"wrong HMAC", make_certificate(ed.get(), &bad_proof), auth, false},
      {"half an HMAC", make_certificate(ed.get(), &short_proof), auth, false},
      {"genuine Ed25519 signature", make_certificate(ed.get(), nullptr), auth, false},
      {"ECDSA key with the HMAC", make_certificate(ec.get(), &proof), auth, false},
      {"ECDSA certificate", make_certificate(ec.get(), nullptr), auth, false},
      {"trailing byte", trailing, auth, false},
      {"truncated", Bytes(good.begin(), good.end() - 1), auth, false},
      {"not DER", Bytes{0x30, 0x03, 0x02, 0x01, 0x01}, auth, false},
      {"empty", {}, auth, false},
  };
  for (const auto& c : cases) {
    auto r = check_certificate(c.der, c.key);
    EXPECT_EQ(r.has_value(), c.ok) << c.what;
    if (!r) {
      // Unreadable DER, a wrong key type and a wrong HMAC must all give this one message.
      EXPECT_EQ(r.error().message(), "reality: server is not a REALITY server for this key") << c.what;
    }
  }
}

TEST(RealityCertificate, HandshakeCheckUsesTheFirstCertificate) {
  const AuthKey auth = ka_array<32>("auth_key");
  Pkey ed = ed25519_from_seed();
  ASSERT_TRUE(ed);
  const Bytes& proof = ka("cert_signature_hmac_sha512");
  const Bytes relay = make_certificate(ed.get(), &proof);
  const Bytes plain = make_certificate(ed.get(), nullptr);
  auto check = certificate_check(auth);

  tls13::Certificate first_good;
  first_good.entries = {{relay, {}}, {plain, {}}};
  EXPECT_TRUE(check(first_good));

  // The same two certificates in the other order: a valid proof further down the list must not
  // help.
  tls13::Certificate second_good;
  second_good.entries = {{plain, {}}, {relay, {}}};
  EXPECT_FALSE(check(second_good));

  EXPECT_FALSE(check(tls13::Certificate{}));
}

}  // namespace
}  // namespace zv::reality
