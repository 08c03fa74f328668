// A whole REALITY-style handshake in memory: our TLS 1.3 client with the
// sealed hello and the REALITY certificate check, against an OpenSSL server
// that presents the relay's proof certificate (or an ordinary one). No
// sockets: the two sides exchange bytes through memory BIOs.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

#include "lib/reality/certificate.h"
#include "lib/reality/relay.h"
#include "lib/tls13/client_hello.h"
#include "lib/tls13/handshake.h"
#include "lib/tls13/signature.h"
#include "lib/tls13/traffic.h"
#include "reality/known_answer.h"

namespace zv::reality {
namespace {

using testdata::ka;
using testdata::ka_array;

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

// An OpenSSL TLS 1.3 server over memory BIOs.
class MemoryServer {
 public:
  // cert_der must hold the public key that belongs to ed25519_seed: the server signs with that
  // seed, and SSL_CTX_use_PrivateKey fails on a key that does not match the certificate. Failures
  // are reported with EXPECT because a constructor cannot use ASSERT.
  explicit MemoryServer(const Bytes& cert_der) {
    ctx_.reset(SSL_CTX_new(TLS_server_method()));
    SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_3_VERSION);
    const Bytes& seed = ka("ed25519_seed");
    std::unique_ptr<EVP_PKEY, PkeyFree> key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
    // d2i_X509 moves the pointer it is given past the parsed bytes, so it gets a separate pointer
    // to move.
    const unsigned char* p = cert_der.data();
    std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(cert_der.size())));
    EXPECT_TRUE(cert && key);
    EXPECT_EQ(SSL_CTX_use_certificate(ctx_.get(), cert.get()), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey(ctx_.get(), key.get()), 1);
    ssl_.reset(SSL_new(ctx_.get()));
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl_.get(), in_, out_);  // the SSL owns both
    SSL_set_accept_state(ssl_.get());
  }

  // Hands the server what the client sent; returns what it sends back.
  Bytes exchange(ByteView from_client) {
    if (!from_client.empty()) BIO_write(in_, from_client.data(), static_cast<int>(from_client.size()));
    // The result is not checked: when in_ runs dry before the client's Finished, SSL_do_handshake
    // returns an error that just means it wants more input. done() tells whether the handshake
    // ended.
    SSL_do_handshake(ssl_.get());
    return drain();
  }
  Bytes drain() {
    Bytes out(static_cast<std::size_t>(BIO_ctrl_pending(out_)));
    if (!out.empty()) BIO_read(out_, out.data(), static_cast<int>(out.size()));
    return out;
  }
  bool done() const { return SSL_is_init_finished(ssl_.get()) == 1; }
  SSL* ssl() { return ssl_.get(); }
  BIO* in() { return in_; }

 private:
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx_;
  std::unique_ptr<SSL, SslFree> ssl_;
  BIO* in_ = nullptr;
  BIO* out_ = nullptr;
};

// Feeds every whole record of wire to on_record; returns the client's
// answers, or the first error.
template <class OnRecord>
Result<Bytes> feed_records(Bytes wire, OnRecord on_record) {
  // wire is the function's own copy, so on_record may change its bytes in place without touching
  // the caller's buffer.
  Bytes answers;
  std::size_t at = 0;
  while (at < wire.size()) {
    auto rec = tls13::decode_record(ByteView(wire).subspan(at));
    if (!rec) return std::unexpected(rec.error());
    // No whole record is left; the remaining bytes are dropped without an error.
    if (!*rec) break;
    const std::size_t n = (*rec)->wire_size;
    auto r = on_record(std::span<tls13::u8>(wire.data() + at, n));
    if (!r) return std::unexpected(r.error());
    answers.insert(answers.end(), r->begin(), r->end());
    at += n;
  }
  return answers;
}

struct Client {
  SealedHello sealed;
  std::optional<tls13::ClientHandshake> hs;
};

// The inputs are fixed, so two calls give the same auth key. RefusesAServerWithoutTheProof counts
// on that when it alters the key of a probe client.
Client make_client() {
  auto share = tls13::X25519Key::from_private(ka("client_private_x25519"));
  EXPECT_TRUE(share);
  tls13::ClientHelloParts parts;
  parts.random = ka_array<32>("client_random");
  parts.session_id = Bytes(32, 0);
  parts.cipher_suites = {0x1301, 0x1302, 0x1303};
  const std::uint16_t groups[] = {tls13::kGroupX25519};
  // Ed25519 must be offered, since MemoryServer has just an Ed25519 key to sign with.
  const std::uint16_t schemes[] = {tls13::scheme::ed25519, tls13::scheme::ecdsa_secp256r1_sha256,
                                   tls13::scheme::rsa_pss_rsae_sha256};
  const std::uint16_t versions[] = {tls13::kTls13};
  const tls13::ext_body::KeyShareEntry shares[] = {
      {tls13::kGroupX25519, Bytes(share->public_key().begin(), share->public_key().end())}};
  parts.extensions = {
      {tls13::ext::server_name, tls13::ext_body::server_name("www.example.com")},
      {tls13::ext::supported_groups, tls13::ext_body::supported_groups(groups)},
      {tls13::ext::signature_algorithms, tls13::ext_body::signature_algorithms(schemes)},
      {tls13::ext::supported_versions, tls13::ext_body::supported_versions(versions)},
      {tls13::ext::key_share, tls13::ext_body::key_share(shares)},
  };
  const ShortId short_id{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  Client c;
  // The key behind the key share also does the sealing, so the relay can reach the same secret
  // from the hello and its own private key. Sealing must come before share is moved into the
  // handshake.
  auto sealed = seal_client_hello(tls13::encode_client_hello(parts), *share, ka_array<32>("server_public_x25519"),
                                  session_id_plain(kDefaultVersion, 0x68000000, short_id));
  EXPECT_TRUE(sealed);
  c.sealed = std::move(*sealed);
  // The handshake gets the sealed hello, the bytes that really go out: both sides hash the
  // messages as sent, so with the unsealed hello their keys would differ.
  c.hs.emplace(c.sealed.hello, std::move(*share), certificate_check(c.sealed.auth_key));
  return c;
}

TEST(RealityHandshake, CompletesWithTheRelaysProof) {
  Client c = make_client();
  // The relay opens our session id with its private key.
  auto opened = open_client_hello(c.sealed.hello, ka("server_private_x25519"));
  ASSERT_TRUE(opened) << opened.error().message();
  // The vector fixes this value, so a change to the version, time or short id that make_client
  // passes to session_id_plain breaks the comparison.
  EXPECT_EQ(opened->plain, ka_array<16>("sessionid_plain"));
  // The auth key found by the relay goes into the certificate, while the client checks with the
  // key it got from sealing. The handshake passes only if the two agree.
  auto cert = proof_certificate(opened->auth_key, ka("ed25519_seed"), "www.example.com");
  ASSERT_TRUE(cert);
  MemoryServer server(*cert);

  auto hello_record = tls13::encode_plain_record(tls13::ContentType::handshake, c.sealed.hello);
  ASSERT_TRUE(hello_record);
  const Bytes flight = server.exchange(*hello_record);
  ASSERT_FALSE(flight.empty());
  auto finished = feed_records(flight, [&](std::span<tls13::u8> r) { return c.hs->on_record(r); });
  ASSERT_TRUE(finished) << finished.error().message();
  ASSERT_TRUE(c.hs->done());
  // The server's session tickets follow its side of the handshake.
  Bytes from_server = server.exchange(*finished);
  ASSERT_TRUE(server.done());

  // Application data both ways.
  const auto* schedule = &*c.hs->schedule();
  tls13::ApplicationTraffic app(c.hs->suite(), schedule->client_application_secret(),
                                schedule->server_application_secret(), c.hs->take_reader(), c.hs->take_writer());
  auto ping = app.seal(tls13::view("ping"));
  ASSERT_TRUE(ping);
  BIO_write(server.in(), ping->data(), static_cast<int>(ping->size()));
  char buf[16] = {};
  ASSERT_EQ(SSL_read(server.ssl(), buf, sizeof buf), 4);
  EXPECT_EQ(std::string(buf, 4), "ping");
  ASSERT_EQ(SSL_write(server.ssl(), "pong", 4), 4);
  Bytes got;
  const Bytes pong = server.drain();
  // The pong goes after the tickets because TLS 1.3 nonces count the records: leaving the tickets
  // out or changing the order would make decryption fail.
  from_server.insert(from_server.end(), pong.begin(), pong.end());
  auto none = feed_records(from_server, [&](std::span<tls13::u8> r) -> Result<Bytes> {
    auto in = app.on_record(r);
    if (!in) return std::unexpected(in.error());
    got.insert(got.end(), in->data.begin(), in->data.end());
    return std::move(in->to_send);
  });
  ASSERT_TRUE(none) << none.error().message();
  // An exact match also shows that the ticket records added nothing to the application data.
  EXPECT_EQ(got, Bytes({'p', 'o', 'n', 'g'}));
}

TEST(RealityHandshake, RefusesAServerWithoutTheProof) {
  // The certificate of the real site: a valid Ed25519 self-signature, no
  // HMAC; and a proof made for another auth key.
  Client probe = make_client();
  AuthKey other = probe.sealed.auth_key;
  // One flipped bit gives a well-formed proof bound to a key other than the one the clients below
  // hold.
  other[0] ^= 1;
  auto forged = proof_certificate(other, ka("ed25519_seed"), "www.example.com");
  ASSERT_TRUE(forged);

  // This is the seed MemoryServer loads, so OpenSSL accepts the certificate and the refusal is
  // left to the client.
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, ka("ed25519_seed").data(), 32));
  std::unique_ptr<X509, X509Free> x(X509_new());
  X509_set_version(x.get(), X509_VERSION_3);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600);
  X509_set_pubkey(x.get(), key.get());
  // Ed25519 has its hash built in, so X509_sign must be given no digest.
  ASSERT_GT(X509_sign(x.get(), key.get(), nullptr), 0);
  unsigned char* der = nullptr;
  // With der null, i2d_X509 allocates the buffer itself, so it has to be released with
  // OPENSSL_free once copied.
  const int len = i2d_X509(x.get(), &der);
  ASSERT_GT(len, 0);
  const Bytes genuine(der, der + len);
  OPENSSL_free(der);

  const Bytes* certs[] = {&genuine, &*forged};
  for (const Bytes* cert : certs) {
    Client c = make_client();
    MemoryServer server(*cert);
    auto hello_record = tls13::encode_plain_record(tls13::ContentType::handshake, c.sealed.hello);
    ASSERT_TRUE(hello_record);
    auto r = feed_records(server.exchange(*hello_record), [&](std::span<tls13::u8> rec) { return c.hs->on_record(rec); });
    ASSERT_FALSE(r);
    // The message is compared so that a failure for another reason, such as a broken record, does
    // not count as the refusal.
    EXPECT_TRUE(r.error().has_message("reality: server is not a REALITY server for this key")) << r.error().message();
    EXPECT_FALSE(c.hs->done());
  }
}

}  // namespace
}  // namespace zv::reality
