// Throwaway certificates for the TLS tests: a CA and server certificates it
// signs, made with libcrypto at test time, as DER and PEM.
#pragma once

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/tls13/handshake.h"

namespace zv::tls13::testpki {

enum class KeyType { ec_p256, ec_p384, rsa2048, ed25519 };

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using PkeyPtr = std::shared_ptr<EVP_PKEY>;
using X509Ptr = std::shared_ptr<X509>;

// Each generator returns null on failure, so the one check after the switch covers all four. A
// KeyType value without a case also leaves k null and ends in the same throw.
inline PkeyPtr make_key(KeyType t) {
  EVP_PKEY* k = nullptr;
  switch (t) {
    case KeyType::ec_p256:
      k = EVP_EC_gen("P-256");
      break;
    case KeyType::ec_p384:
      k = EVP_EC_gen("P-384");
      break;
    case KeyType::rsa2048:
      k = EVP_RSA_gen(2048);
      break;
    case KeyType::ed25519:
      k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
      break;
  }
  if (!k) throw std::runtime_error("key generation failed");
  // The deleter has to be handed over here because PkeyPtr's type does not name one. OpenSSL keys
  // are released with EVP_PKEY_free, never with delete.
  return PkeyPtr(k, PkeyFree{});
}

inline std::string pem_of(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  // p points into the BIO's own buffer, which has no terminating NUL. The copy therefore uses n
  // and has to be made before BIO_free.
  std::string s(p, static_cast<std::size_t>(n));
  BIO_free(b);
  return s;
}

inline std::string pem_of(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  // The null cipher and password arguments write the key unencrypted, so a program can load it
  // without asking for a passphrase.
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<std::size_t>(n));
  BIO_free(b);
  return s;
}

inline Bytes der_of(X509* x) {
  unsigned char* p = nullptr;
  // With p null, i2d_X509 allocates the buffer itself and stores it in p. That buffer is ours to
  // release with OPENSSL_free once copied.
  const int n = i2d_X509(x, &p);
  Bytes out(p, p + n);
  OPENSSL_free(p);
  return out;
}

// Parses value in OpenSSL's configuration syntax, where a leading "critical," sets the critical
// flag, and appends the extension to cert. A value that does not parse throws.
inline void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  // ctx starts uninitialised and X509V3_set_ctx does not fill in the configuration database, so it
  // is cleared separately.
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!e) throw std::runtime_error("bad extension " + value);
  // X509_add_ext stores a copy, so e still has to be freed here. Position -1 means the end of the
  // list.
  X509_add_ext(cert, e, -1);
  X509_EXTENSION_free(e);
}

// Copies share the same certificate and key. The key is the subject's own, not the signer's, which
// is what lets an Issued act as issuer for the next one.
struct Issued {
  X509Ptr cert;
  PkeyPtr key;
  std::string cert_pem() const { return pem_of(cert.get()); }
  std::string key_pem() const { return pem_of(key.get()); }
  Bytes der() const { return der_of(cert.get()); }
};

// A certificate for cn; issuer null makes it self-signed. san is the
// subjectAltName value ("DNS:localhost,IP:127.0.0.1"), empty for none.
// Validity runs from not_before_days to not_after_days around now.
inline Issued issue(const std::string& cn, KeyType kt, const Issued* issuer, bool is_ca,
                    const std::string& san, long not_before_days = -1, long not_after_days = 7) {
  // One counter serves all issuers, so certificates made in the same process get different serial
  // numbers.
  static long serial = 1;
  Issued out;
  out.key = make_key(kt);
  out.cert = X509Ptr(X509_new(), X509Free{});
  X509* x = out.cert.get();
  // The version field counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  // Offsets are in seconds. The defaults give a window from 86,400 seconds ago to 604,800 seconds
  // ahead.
  X509_gmtime_adj(X509_getm_notBefore(x), not_before_days * 86400);
  X509_gmtime_adj(X509_getm_notAfter(x), not_after_days * 86400);
  X509_set_pubkey(x, out.key.get());
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                             -1, 0);
  X509* issuer_cert = issuer ? issuer->cert.get() : x;
  EVP_PKEY* signer = issuer ? issuer->key.get() : out.key.get();
  // A self-signed certificate copies its own subject here, so the CN must already have been added.
  X509_set_issuer_name(x, X509_get_subject_name(issuer_cert));
  if (is_ca) {
    add_ext(x, issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(x, issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(x, issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(x, issuer_cert, NID_ext_key_usage, "serverAuth");
  }
  if (!san.empty()) add_ext(x, issuer_cert, NID_subject_alt_name, san);
  // Ed25519 hashes internally and X509_sign wants a null digest for it. The signer's key decides,
  // not kt: an Ed25519 server key under a P-256 CA is still signed with SHA-256.
  const bool pure = EVP_PKEY_get_id(signer) == EVP_PKEY_ED25519;
  // The signature covers all the fields and extensions set above, so it has to come last.
  if (X509_sign(x, signer, pure ? nullptr : EVP_sha256()) == 0) throw std::runtime_error("signing failed");
  return out;
}

// A CA and a server certificate for localhost and 127.0.0.1.
struct ServerPki {
  Issued ca, server;
};
// server_key changes only the server's key; the CA stays P-256. A different ca_name gives a CA
// whose subject does not match the issuer of certificates from a default one.
inline ServerPki server_pki(KeyType server_key = KeyType::ec_p256,
                            const std::string& ca_name = "zv test CA") {
  ServerPki p;
  p.ca = issue(ca_name, KeyType::ec_p256, nullptr, true, "");
  p.server = issue("localhost", server_key, &p.ca, false, "DNS:localhost,IP:127.0.0.1");
  return p;
}

// The Certificate message a server would send for the chain.
inline Certificate chain_of(std::initializer_list<const Issued*> certs) {
  Certificate c;
  // Entries keep the order of certs, so the caller puts the server's own certificate first and its
  // issuers after it.
  for (const Issued* i : certs) c.entries.push_back({i->der(), {}});
  return c;
}

}  // namespace zv::tls13::testpki
