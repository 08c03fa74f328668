#include "lib/tls13/key_schedule.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include "tls13/rfc8448.h"

namespace zv::tls13 {
namespace {

using rfc8448::unhex;
constexpr auto kSuite = CipherSuite::aes128_gcm_sha256;

Bytes server_hello() {
  Bytes rec = unhex(rfc8448::kServerHelloRecord);
  return Bytes(rec.begin() + 5, rec.end());
}

TEST(KeySchedule, Rfc8448StageSecrets) {
  Transcript t(kSuite);
  t.update(unhex(rfc8448::kClientHello));
  t.update(server_hello());
  const Bytes hello_hash = t.current();
  ASSERT_EQ(hello_hash, unhex(rfc8448::kHelloHash));

  KeySchedule ks(kSuite);
  EXPECT_EQ(ks.early_secret(), unhex(rfc8448::kEarlySecret));
  ks.enter_handshake(unhex(rfc8448::kSharedSecret), hello_hash);
  EXPECT_EQ(ks.handshake_secret(), unhex(rfc8448::kHandshakeSecret));
  EXPECT_EQ(ks.client_handshake_secret(), unhex(rfc8448::kClientHsSecret));
  EXPECT_EQ(ks.server_handshake_secret(), unhex(rfc8448::kServerHsSecret));

  // The certificate is not typed out here; the transcript through the
  // server Finished is checked against the trace's hash instead.
  ks.enter_application(unhex(rfc8448::kServerFinishedHash));
  EXPECT_EQ(ks.master_secret(), unhex(rfc8448::kMasterSecret));
  EXPECT_EQ(ks.client_application_secret(), unhex(rfc8448::kClientApSecret));
  EXPECT_EQ(ks.server_application_secret(), unhex(rfc8448::kServerApSecret));
}

TEST(KeySchedule, Rfc8448TrafficKeys) {
  struct Case {
    std::string_view secret, key, iv;
  };
  const Case cases[] = {
      {rfc8448::kServerHsSecret, rfc8448::kServerHsKey, rfc8448::kServerHsIv},
      {rfc8448::kClientHsSecret, rfc8448::kClientHsKey, rfc8448::kClientHsIv},
      {rfc8448::kServerApSecret, rfc8448::kServerApKey, rfc8448::kServerApIv},
      {rfc8448::kClientApSecret, rfc8448::kClientApKey, rfc8448::kClientApIv},
  };
  for (const auto& c : cases) {
    const TrafficKeys k = traffic_keys(kSuite, unhex(c.secret));
    EXPECT_EQ(k.key, unhex(c.key)) << c.secret;
    EXPECT_EQ(k.iv, unhex(c.iv)) << c.secret;
  }
}

TEST(KeySchedule, Rfc8448FinishedKeyAndVerifyData) {
  EXPECT_EQ(expand_label(kSuite, unhex(rfc8448::kServerHsSecret), "finished", {}, 32),
            unhex(rfc8448::kServerFinishedKey));

  // The client Finished covers everything through the server Finished;
  // the server side is checked by decrypting its flight (record tests).
  EXPECT_EQ(finished_verify_data(kSuite, unhex(rfc8448::kClientHsSecret), unhex(rfc8448::kServerFinishedHash)),
            unhex(rfc8448::kClientVerifyData));
}

TEST(KeySchedule, HkdfExpandLongerThanOneBlock) {
  // RFC 5869 test case 1: SHA-256, 42 bytes of output over two HMAC blocks.
  const Bytes ikm(22, 0x0b);
  const Bytes salt = unhex("000102030405060708090a0b0c");
  const Bytes info = unhex("f0f1f2f3f4f5f6f7f8f9");
  const Bytes prk = hkdf_extract(kSuite, salt, ikm);
  EXPECT_EQ(prk, unhex("077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5"));
  EXPECT_EQ(hkdf_expand(kSuite, prk, info, 42),
            unhex("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"));
}

// OpenSSL's own TLS 1.3 KDF, an implementation apart from ours, for the
// suites RFC 8448 has no trace of.
Bytes openssl_expand_label(const EVP_MD* md, ByteView secret, std::string_view label, ByteView context,
                           std::size_t len) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS13-KDF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
  const char* mdname = EVP_MD_get0_name(md);
  static const char prefix[] = "tls13 ";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(mdname), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<u8*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PREFIX, const_cast<char*>(prefix), 6),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_LABEL, const_cast<char*>(label.data()), label.size()),
      // An empty context still needs a valid pointer.
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_DATA,
                                        context.empty() ? static_cast<void*>(const_cast<char*>(prefix)) : const_cast<u8*>(context.data()),
                                        context.size()),
      OSSL_PARAM_construct_end(),
  };
  Bytes out(len);
  const int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  if (ok != 1) {
    ERR_print_errors_fp(stderr);
    out.clear();
  }
  return out;
}

TEST(KeySchedule, EverySuiteMatchesOpenSslKdf) {
  const CipherSuite suites[] = {CipherSuite::aes128_gcm_sha256, CipherSuite::aes256_gcm_sha384,
                                CipherSuite::chacha20_poly1305_sha256};
  for (CipherSuite s : suites) {
    const auto& info = suite_info(s);
    const Bytes secret(info.hash_len, 0x5a);
    const Bytes ctx = hash(s, view("transcript"));
    ASSERT_EQ(ctx.size(), info.hash_len);
    struct Label {
      std::string_view label;
      ByteView context;
      std::size_t len;
    };
    const Label labels[] = {{"key", {}, info.key_len},
                            {"iv", {}, 12},
                            {"finished", {}, info.hash_len},
                            {"traffic upd", {}, info.hash_len},
                            {"c hs traffic", ctx, info.hash_len},
                            {"s ap traffic", ctx, info.hash_len}};
    for (const auto& l : labels) {
      const Bytes want = openssl_expand_label(info.md, secret, l.label, l.context, l.len);
      ASSERT_FALSE(want.empty());
      EXPECT_EQ(expand_label(s, secret, l.label, l.context, l.len), want)
          << static_cast<int>(s) << " " << l.label;
    }
    const TrafficKeys k = traffic_keys(s, secret);
    EXPECT_EQ(k.key.size(), info.key_len);
    EXPECT_EQ(k.iv.size(), 12u);
    EXPECT_EQ(next_traffic_secret(s, secret), openssl_expand_label(info.md, secret, "traffic upd", {}, info.hash_len));
  }
}

TEST(KeySchedule, Sha384ScheduleUsesFortyEightByteSecrets) {
  KeySchedule ks(CipherSuite::aes256_gcm_sha384);
  const Bytes h = hash(CipherSuite::aes256_gcm_sha384, view("hello"));
  ks.enter_handshake(Bytes(32, 1), h);
  ks.enter_application(h);
  for (const Bytes* b : {&ks.early_secret(), &ks.handshake_secret(), &ks.master_secret(),
                         &ks.client_handshake_secret(), &ks.server_application_secret()})
    EXPECT_EQ(b->size(), 48u);
  EXPECT_NE(ks.client_handshake_secret(), ks.server_handshake_secret());
}

}  // namespace
}  // namespace zv::tls13
