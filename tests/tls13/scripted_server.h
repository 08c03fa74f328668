// A TLS 1.3 server written out step by step with the engine's own pieces,
// for handshakes the recorded traces do not cover: it reads the key shares
// of one ClientHello, answers with the group it prefers (or one it is told
// to force), and sends the encrypted flight under a fresh Ed25519
// certificate.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/tls13/client_hello.h"
#include "lib/tls13/handshake.h"
#include "lib/tls13/key_schedule.h"
#include "lib/tls13/key_share.h"
#include "lib/tls13/record.h"
#include "lib/tls13/signature.h"

namespace zv::tls13::testing {

// A self-signed Ed25519 certificate and its key.
class TestCertificate {
 public:
  // Fills in the certificate, signs it, then keeps only the DER form and the key. X509_sign has to
  // follow the setters, because the signature covers the fields they write.
  TestCertificate() {
    key_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    X509* x = X509_new();
    // X.509 versions count from zero, so 2 means v3.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key_);
    // This is the certificate's own name object, so adding to it changes x, and it must not be
    // freed separately.
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("test.example"), -1,
                               -1, 0);
    X509_set_issuer_name(x, name);
    // Ed25519 does its own hashing, so the digest has to be null.
    X509_sign(x, key_, nullptr);
    // With a null output i2d_X509 only returns the length. The second call writes the bytes and
    // moves p to their end, which is why it gets a separate pointer.
    der_.resize(static_cast<std::size_t>(i2d_X509(x, nullptr)));
    unsigned char* p = der_.data();
    i2d_X509(x, &p);
    X509_free(x);
  }
  // key_ is an owning raw pointer, so a copied object would free it twice.
  TestCertificate(const TestCertificate&) = delete;
  TestCertificate& operator=(const TestCertificate&) = delete;
  ~TestCertificate() { EVP_PKEY_free(key_); }

  // Presents der instead, signing with the Ed25519 key of seed.
  void replace(Bytes der, ByteView seed) {
    // seed must be the 32-byte private key matching the public key in der; otherwise the
    // signatures from sign do not verify under the certificate presented.
    EVP_PKEY_free(key_);
    key_ = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
    der_ = std::move(der);
  }

  const Bytes& der() const { return der_; }
  Bytes sign(ByteView content) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // An Ed25519 signature has 64 bytes. len goes in as the room available and comes back as the
    // length written.
    Bytes sig(64);
    std::size_t len = sig.size();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
    EVP_DigestSign(ctx, sig.data(), &len, content.data(), content.size());
    EVP_MD_CTX_free(ctx);
    sig.resize(len);
    return sig;
  }

 private:
  EVP_PKEY* key_ = nullptr;
  Bytes der_;
};

// The key_share entries of a ClientHello message (header included).
inline std::vector<ext_body::KeyShareEntry> client_key_shares(ByteView hello) {
  std::vector<ext_body::KeyShareEntry> out;
  // Skips the message header, legacy version and random to reach offset 38, then steps over three
  // length-prefixed fields. For the hello in rfc8448.h the offset goes 38, 39 (empty session id),
  // 47 (6 bytes of suites), 49 (one compression method), and its 145 bytes of extensions start at
  // 51. hello must be whole and well formed, since its lengths are followed as they stand.
  std::size_t at = kHandshakeHeaderLen + 2 + 32;
  at += 1 + hello[at];                  // session id
  at += 2 + get_u16(&hello[at]);        // cipher suites
  at += 1 + hello[at];                  // compression methods
  const std::size_t len = get_u16(&hello[at]);
  auto exts = parse_extensions(hello.subspan(at + 2, len));
  EXPECT_TRUE(exts.has_value());
  if (!exts) return out;
  for (const auto& e : *exts) {
    if (e.type != ext::key_share) continue;
    // The first two bytes are the length of the list. Each entry is then group, length and key, so
    // an X25519 entry takes 4 + 32 = 36 bytes.
    ByteView list = e.data.subspan(2);
    while (list.size() >= 4) {
      const std::size_t n = get_u16(&list[2]);
      out.push_back({static_cast<std::uint16_t>(get_u16(&list[0])), Bytes(list.begin() + 4, list.begin() + 4 + n)});
      list = list.subspan(4 + n);
    }
  }
  return out;
}

// Set the public options first, call answer, then hand the client's reply to
// check_client_finished. transcript_ only grows, so one object serves one handshake.
class ScriptedServer {
 public:
  // Groups in the server's order of preference.
  std::vector<std::uint16_t> preference = {kGroupX25519MLKEM768, kGroupX25519};
  // Answers with this group and share whatever the client offered.
  std::optional<std::uint16_t> force_group;
  // Independent of force_group: setting one leaves the other at its real value, so a group can be
  // sent with a share that does not fit it.
  std::optional<Bytes> force_share;
  // The protocol named in EncryptedExtensions, if any.
  std::optional<std::string> alpn;

  // The ServerHello record and the encrypted flight (one record) for a
  // ClientHello message.
  struct Answer {
    Bytes server_hello;
    Bytes flight;
  };
  // Each message enters transcript_ before the secrets, signature or MACs that cover it are
  // computed, and after those that must not. Moving a step changes these values, and the client
  // then rejects the flight.
  Answer answer(ByteView client_hello) {
    const auto shares = client_key_shares(client_hello);
    const ext_body::KeyShareEntry* chosen = nullptr;
    // The outer loop walks the server's list, so its order beats the client's: an offer of X25519
    // followed by the hybrid group still picks the hybrid by default. chosen points into shares,
    // which must outlive its use below.
    for (auto g : preference) {
      for (const auto& s : shares)
        if (s.group == g && !chosen) chosen = &s;
    }
    Bytes share;
    if (chosen) {
      group = chosen->group;
      mlkem::Seed m;
      // The bytes 1, 8, 15 and so on, the same in every run.
      for (std::size_t i = 0; i < m.size(); ++i) m[i] = static_cast<u8>(i * 7 + 1);
      auto a = answer_key_share(chosen->group, chosen->key_exchange, *key_, m);
      EXPECT_TRUE(a.has_value()) << a.error().message();
      share = a->share;
      shared_secret = a->shared_secret;
    }
    // The overrides come after the key exchange, so shared_secret still belongs to the share the
    // client really offered.
    if (force_group) group = *force_group;
    if (force_share) share = *force_share;
    if (shared_secret.empty()) shared_secret = Bytes(32, 0x5a);  // a refusal test: any secret serves

    Bytes body{3, 3};
    for (int i = 0; i < 32; ++i) put_u8(body, static_cast<unsigned>(0xa0 + i));
    const std::size_t sid_at = kHandshakeHeaderLen + 2 + 32;
    // Echoes the session id with its length byte, 33 bytes for a 32-byte id. A TLS 1.3 client
    // compares it with the one it sent.
    put(body, client_hello.subspan(sid_at, 1 + client_hello[sid_at]));
    put_u16(body, 0x1301);
    put_u8(body, 0);
    Bytes exts;
    put_u16(exts, ext::supported_versions);
    put_u16(exts, 2);
    put_u16(exts, kTls13);
    put_u16(exts, ext::key_share);
    // Group and length take 2 bytes each ahead of the share, so a 32-byte X25519 share gives 36.
    put_u16(exts, static_cast<unsigned>(4 + share.size()));
    put_u16(exts, group);
    put_u16(exts, static_cast<unsigned>(share.size()));
    put(exts, share);
    put_u16(body, static_cast<unsigned>(exts.size()));
    put(body, exts);
    const Bytes sh = encode_handshake(HandshakeType::server_hello, body);

    // Has to agree with the 0x1301 written into ServerHello and with the suite transcript_ was
    // built for.
    const CipherSuite suite = CipherSuite::aes128_gcm_sha256;
    transcript_.update(client_hello);
    transcript_.update(sh);
    schedule.emplace(suite);
    schedule->enter_handshake(shared_secret, transcript_.current());

    Bytes flight;
    auto add = [&](HandshakeType t, const Bytes& b) {
      const Bytes m = encode_handshake(t, b);
      transcript_.update(m);
      put(flight, m);
    };
    // An empty extension list is still sent as a 2-byte length of zero.
    Bytes ee{0, 0};
    if (alpn) {
      const std::string_view names[] = {*alpn};
      const Bytes body = ext_body::alpn(names);
      ee = {};
      // The extension's type and length add 4 bytes: for the protocol h2 the body has 5 bytes and
      // the list 9.
      put_u16(ee, static_cast<unsigned>(4 + body.size()));
      put_u16(ee, ext::alpn);
      put_u16(ee, static_cast<unsigned>(body.size()));
      put(ee, body);
    }
    add(HandshakeType::encrypted_extensions, ee);
    Bytes cert{0};
    // The list length counts the 3-byte certificate length, the DER and the 2-byte length of the
    // empty extensions, so 300 bytes of DER give 305.
    put_u24(cert, 3 + cert_.der().size() + 2);
    put_u24(cert, cert_.der().size());
    put(cert, cert_.der());
    put_u16(cert, 0);
    add(HandshakeType::certificate, cert);
    Bytes cv;
    put_u16(cv, scheme::ed25519);
    // The signature covers the transcript through Certificate, so it is made before add hashes
    // this message.
    const Bytes sig = cert_.sign(certificate_verify_content(transcript_.current()));
    put_u16(cv, static_cast<unsigned>(sig.size()));
    put(cv, sig);
    add(HandshakeType::certificate_verify, cv);
    // The arguments are evaluated before add runs, so the MAC covers everything through
    // CertificateVerify and not Finished itself.
    add(HandshakeType::finished, finished_verify_data(suite, schedule->server_handshake_secret(),
                                                      transcript_.current()));
    // transcript_ now ends with the server's Finished, the point that the client's Finished and
    // the application secrets both cover.
    expected_client_finished_ = finished_verify_data(suite, schedule->client_handshake_secret(),
                                                     transcript_.current());
    schedule->enter_application(transcript_.current());

    auto seal = RecordCipher::create(suite, traffic_keys(suite, schedule->server_handshake_secret()),
                                     RecordCipher::Dir::seal);
    // ServerHello goes out unencrypted, since the client needs its key share to derive the keys
    // that open the flight.
    return {*encode_plain_record(ContentType::handshake, sh), *seal->seal(ContentType::handshake, flight)};
  }

  // Another certificate for the next answer, for the Ed25519 key of seed.
  void use_certificate(Bytes der, ByteView seed) { cert_.replace(std::move(der), seed); }

  // Checks the client's Finished record.
  void check_client_finished(Bytes record) const {
    // Call answer first, as schedule is empty until then. The cipher is new and starts at sequence
    // number 0, so record must be the first one the client sealed under its handshake keys.
    const CipherSuite suite = CipherSuite::aes128_gcm_sha256;
    auto open = RecordCipher::create(suite, traffic_keys(suite, schedule->client_handshake_secret()),
                                     RecordCipher::Dir::open);
    auto o = open->open(record);
    // A failure returns from this function only; the calling test goes on.
    ASSERT_TRUE(o.has_value()) << o.error().message();
    EXPECT_EQ(Bytes(o->content.begin(), o->content.end()),
              encode_handshake(HandshakeType::finished, expected_client_finished_));
  }

  std::uint16_t group = 0;
  Bytes shared_secret;
  std::optional<KeySchedule> schedule;

 private:
  std::optional<X25519Key> key_{*X25519Key::generate()};
  TestCertificate cert_;
  Transcript transcript_{CipherSuite::aes128_gcm_sha256};
  Bytes expected_client_finished_;
};

// A ClientHello offering the given shares (in order), their groups, the
// cipher suites and the ALPN protocols, if any; the scripted server always answers TLS_AES_128_GCM_SHA256.
inline Bytes hello_with_shares(const std::vector<KeyShare>& shares, std::vector<std::uint16_t> suites = {0x1301},
                               std::vector<std::string_view> alpn = {}) {
  ClientHelloParts p;
  for (std::size_t i = 0; i < 32; ++i) p.random[i] = static_cast<u8>(i);
  p.session_id = Bytes(32, 0x33);
  p.cipher_suites = std::move(suites);
  // One loop fills both lists, so supported_groups and key_share name the same groups in the same
  // order, as TLS 1.3 requires of a client.
  std::vector<std::uint16_t> groups;
  std::vector<ext_body::KeyShareEntry> entries;
  for (const auto& s : shares) {
    groups.push_back(s.group());
    entries.push_back({s.group(), s.public_share()});
  }
  const std::uint16_t versions[] = {kTls13};
  // ed25519 has to be offered, because the scripted server signs with no other scheme.
  const std::uint16_t schemes[] = {scheme::ed25519, scheme::ecdsa_secp256r1_sha256};
  p.extensions = {{ext::server_name, ext_body::server_name("test.example")},
                  {ext::supported_groups, ext_body::supported_groups(groups)},
                  {ext::signature_algorithms, ext_body::signature_algorithms(schemes)},
                  {ext::supported_versions, ext_body::supported_versions(versions)},
                  {ext::key_share, ext_body::key_share(entries)}};
  // ALPN does not allow an empty protocol list, so without protocols the extension is left out.
  if (!alpn.empty()) p.extensions.push_back({ext::alpn, ext_body::alpn(alpn)});
  return encode_client_hello(p);
}

}  // namespace zv::tls13::testing
