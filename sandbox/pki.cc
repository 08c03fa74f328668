/*
 * Makes a self-signed CA and a server certificate signed by it, and returns both with the server's
 * key as PEM text. The CA's own key is dropped when make returns, so nothing more can be signed
 * under that CA. Failures that check catches throw, and the smart pointers free the OpenSSL
 * objects on the way out.
 */
#include "sandbox/pki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace zv::sandbox {

namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("pki: ") + what);
}

KeyPtr new_key() {
  KeyPtr k(EVP_EC_gen("P-256"), EVP_PKEY_free);
  check(k != nullptr, "key generation failed");
  return k;
}

// A null issuer makes the certificate name itself as issuer. signer must be the issuer's key, or
// for a self-signed one the key in pub, or the chain will not verify.
CertPtr new_cert(EVP_PKEY* pub, EVP_PKEY* signer, X509* issuer, const std::string& cn, bool ca, long serial) {
  CertPtr x(X509_new(), X509_free);
  check(x != nullptr, "X509_new failed");
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial);
  // Starting an hour in the past tolerates a clock that runs a little behind.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 7 * 86400);
  X509_set_pubkey(x.get(), pub);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                             0);
  X509_set_issuer_name(x.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  // The "hash" key identifier below is computed from the subject's public key, so the key has to
  // be set before the extensions are added.
  X509V3_set_ctx(&v3, issuer ? issuer : x.get(), x.get(), nullptr, nullptr, 0);
  auto add = [&](int nid, const char* value) {
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    check(e != nullptr, "bad extension");
    // X509_add_ext stores a copy, so e is still ours to free.
    X509_add_ext(x.get(), e, -1);
    X509_EXTENSION_free(e);
  };
  add(NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  add(NID_key_usage, ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment");
  add(NID_subject_key_identifier, "hash");
  if (!ca) {
    add(NID_ext_key_usage, "serverAuth");
    add(NID_subject_alt_name, "DNS:localhost,DNS:*.localhost,DNS:*.sandbox.localhost,DNS:*.sandbox.test,IP:127.0.0.1,IP:::1");
  }
  // Signing comes last because the signature covers every field set above.
  check(X509_sign(x.get(), signer, EVP_sha256()) > 0, "signing failed");
  return x;
}

template <class Write>
std::string to_pem(Write write) {
  std::unique_ptr<BIO, decltype(&BIO_free)> b(BIO_new(BIO_s_mem()), BIO_free);
  check(b != nullptr && write(b.get()) == 1, "PEM encoding failed");
  char* p = nullptr;
  long n = BIO_get_mem_data(b.get(), &p);
  // Copies the bytes out, since p points into memory the BIO frees on return.
  return std::string(p, static_cast<std::size_t>(n));
}

}  // namespace

Pki Pki::make(const std::string& ca_name) {
  KeyPtr ca_key = new_key();
  KeyPtr srv_key = new_key();
  CertPtr ca = new_cert(ca_key.get(), ca_key.get(), nullptr, ca_name, true, 1);
  CertPtr srv = new_cert(srv_key.get(), ca_key.get(), ca.get(), "localhost", false, 2);
  Pki out;
  out.ca_pem = to_pem([&](BIO* b) { return PEM_write_bio_X509(b, ca.get()); });
  out.cert_pem = to_pem([&](BIO* b) { return PEM_write_bio_X509(b, srv.get()); });
  // With no cipher given, the key is written unencrypted and loads without a password.
  out.key_pem = to_pem(
      [&](BIO* b) { return PEM_write_bio_PrivateKey(b, srv_key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
  return out;
}

}  // namespace zv::sandbox
