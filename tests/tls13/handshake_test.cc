#include "lib/tls13/handshake.h"

#include <gtest/gtest.h>

#include "lib/tls13/key_schedule.h"
#include "lib/tls13/record.h"
#include "tls13/rfc8448.h"

namespace zv::tls13 {
namespace {

using rfc8448::unhex;

Bytes server_hello_body() {
  Bytes rec = unhex(rfc8448::kServerHelloRecord);
  return Bytes(rec.begin() + kHeaderLen + kHandshakeHeaderLen, rec.end());
}

// The decrypted server flight: EncryptedExtensions..Finished.
Bytes server_flight() {
  Bytes wire = unhex(rfc8448::kServerFlightRecord);
  auto rc = RecordCipher::create(CipherSuite::aes128_gcm_sha256,
                                 {unhex(rfc8448::kServerHsKey), unhex(rfc8448::kServerHsIv)},
                                 RecordCipher::Dir::open);
  auto opened = rc->open(wire);
  return Bytes(opened->content.begin(), opened->content.end());
}

std::vector<Bytes> read_all(HandshakeReader& r, std::vector<HandshakeType>* types) {
  std::vector<Bytes> out;
  for (;;) {
    auto m = r.next();
    EXPECT_TRUE(m.has_value());
    if (!m || !*m) return out;
    if (types) types->push_back((*m)->type);
    out.emplace_back((*m)->raw.begin(), (*m)->raw.end());
  }
}

TEST(Handshake, ReassemblesRfc8448FlightAcrossAnySplit) {
  const Bytes flight = server_flight();
  ASSERT_EQ(flight.size(), 657u);
  // Whole, one byte per record, and cuts inside headers and bodies.
  const std::vector<std::size_t> chunkings = {flight.size(), 1, 3, 40, 41, 100, 500};
  for (std::size_t chunk : chunkings) {
    HandshakeReader r;
    std::vector<HandshakeType> types;
    std::vector<Bytes> messages;
    for (std::size_t at = 0; at < flight.size(); at += chunk) {
      r.add(ByteView(flight).subspan(at, std::min(chunk, flight.size() - at)));
      auto got = read_all(r, &types);
      messages.insert(messages.end(), got.begin(), got.end());
    }
    EXPECT_TRUE(r.empty()) << chunk;
    ASSERT_EQ(types, (std::vector<HandshakeType>{HandshakeType::encrypted_extensions, HandshakeType::certificate,
                                                 HandshakeType::certificate_verify, HandshakeType::finished}))
        << chunk;
    Bytes joined;
    for (const auto& m : messages) put(joined, m);
    EXPECT_EQ(joined, flight) << chunk;
    EXPECT_EQ(messages[0], unhex(rfc8448::kEncryptedExtensions));
    EXPECT_EQ(messages[2], unhex(rfc8448::kCertificateVerify));
    EXPECT_EQ(messages[3], unhex(rfc8448::kServerFinished));
  }
}

TEST(Handshake, PartialMessageIsPending) {
  HandshakeReader r;
  EXPECT_TRUE(r.empty());
  r.add(Bytes{20, 0, 0});
  auto m = r.next();
  ASSERT_TRUE(m.has_value());
  EXPECT_FALSE(m->has_value());
  EXPECT_FALSE(r.empty());
  r.add(Bytes{2, 7});
  EXPECT_FALSE(r.next()->has_value());
  r.add(Bytes{8});
  m = r.next();
  ASSERT_TRUE(m.has_value() && m->has_value());
  EXPECT_EQ(Bytes((*m)->body.begin(), (*m)->body.end()), (Bytes{7, 8}));
  EXPECT_TRUE(r.empty());
}

TEST(Handshake, RefusesOversizedMessage) {
  HandshakeReader r;
  r.add(Bytes{11, 0x04, 0x00, 0x01});
  auto m = r.next();
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().message(), "tls: handshake message too large");
}

TEST(Handshake, ParsesRfc8448ServerHello) {
  auto sh = parse_server_hello(server_hello_body());
  ASSERT_TRUE(sh.has_value()) << sh.error().message();
  EXPECT_FALSE(sh->hello_retry);
  EXPECT_EQ(sh->suite, CipherSuite::aes128_gcm_sha256);
  EXPECT_EQ(sh->group, 0x001d);
  EXPECT_EQ(sh->key_exchange, unhex(rfc8448::kServerPublic));
  EXPECT_TRUE(sh->session_id.empty());
  EXPECT_EQ(sh->random[0], 0xa6);
  EXPECT_EQ(sh->random[31], 0x28);
}

TEST(Handshake, ParsesRfc8448ServerFlight) {
  HandshakeReader r;
  r.add(server_flight());
  std::vector<HandshakeMessage> m;
  while (auto next = r.next()) {
    if (!*next) break;
    m.push_back(**next);
  }
  ASSERT_EQ(m.size(), 4u);

  auto ee = parse_encrypted_extensions(m[0].body);
  ASSERT_TRUE(ee.has_value()) << ee.error().message();
  EXPECT_FALSE(ee->alpn.has_value());
  EXPECT_EQ(ee->types, (std::vector<std::uint16_t>{ext::supported_groups, 28, ext::server_name}));

  auto cert = parse_certificate(m[1].body);
  ASSERT_TRUE(cert.has_value()) << cert.error().message();
  EXPECT_TRUE(cert->request_context.empty());
  ASSERT_EQ(cert->entries.size(), 1u);
  EXPECT_EQ(cert->entries[0].data.size(), 0x1b0u);
  EXPECT_EQ(Bytes(cert->entries[0].data.begin(), cert->entries[0].data.begin() + 4), (Bytes{0x30, 0x82, 0x01, 0xac}));
  EXPECT_TRUE(cert->entries[0].extensions.empty());

  auto cv = parse_certificate_verify(m[2].body);
  ASSERT_TRUE(cv.has_value()) << cv.error().message();
  EXPECT_EQ(cv->scheme, 0x0804);  // rsa_pss_rsae_sha256
  ASSERT_EQ(cv->signature.size(), 128u);
  EXPECT_EQ(cv->signature[0], 0x5a);

  auto fin = parse_finished(m[3].body, 32);
  ASSERT_TRUE(fin.has_value());
  EXPECT_EQ(*fin, unhex(rfc8448::kServerVerifyData));
  EXPECT_FALSE(parse_finished(m[3].body, 48).has_value());
}

TEST(Handshake, Rfc8448NewSessionTicketIsWellFormed) {
  auto rc = RecordCipher::create(CipherSuite::aes128_gcm_sha256,
                                 {unhex(rfc8448::kServerApKey), unhex(rfc8448::kServerApIv)},
                                 RecordCipher::Dir::open);
  Bytes wire = unhex(rfc8448::kServerTicketRecord);
  auto opened = rc->open(wire);
  ASSERT_TRUE(opened.has_value());
  HandshakeReader r;
  r.add(opened->content);
  auto m = r.next();
  ASSERT_TRUE(m.has_value() && m->has_value());
  EXPECT_EQ((*m)->type, HandshakeType::new_session_ticket);
  EXPECT_TRUE(check_new_session_ticket((*m)->body).has_value());
  Bytes cut((*m)->body.begin(), (*m)->body.end() - 1);
  EXPECT_FALSE(check_new_session_ticket(cut).has_value());
}

TEST(Handshake, HelloRetryRandomIsHashOfItsName) {
  const Bytes h = hash(CipherSuite::aes128_gcm_sha256, view("HelloRetryRequest"));
  EXPECT_EQ(h, Bytes(kHelloRetryRandom.begin(), kHelloRetryRandom.end()));
}

// A ServerHello body from its parts.
Bytes make_server_hello(ByteView random, std::uint16_t suite, const std::vector<std::pair<std::uint16_t, Bytes>>& exts,
                        std::uint16_t version = 0x0303, u8 compression = 0) {
  Bytes b;
  put_u16(b, version);
  put(b, random);
  put_u8(b, 0);
  put_u16(b, suite);
  put_u8(b, compression);
  Bytes block;
  for (const auto& [type, data] : exts) {
    put_u16(block, type);
    put_u16(block, static_cast<unsigned>(data.size()));
    put(block, data);
  }
  put_u16(b, static_cast<unsigned>(block.size()));
  put(b, block);
  return b;
}

Bytes share(std::uint16_t group, std::size_t n) {
  Bytes b;
  put_u16(b, group);
  put_u16(b, static_cast<unsigned>(n));
  b.resize(b.size() + n, 0x42);
  return b;
}

const Bytes kV13 = {0x03, 0x04};

TEST(Handshake, DetectsHelloRetryRequest) {
  Bytes cookie = {0, 3, 'a', 'b', 'c'};
  auto sh = parse_server_hello(make_server_hello(kHelloRetryRandom, 0x1302,
                                                 {{ext::supported_versions, kV13},
                                                  {ext::key_share, Bytes{0x00, 0x17}},
                                                  {ext::cookie, cookie}}));
  ASSERT_TRUE(sh.has_value()) << sh.error().message();
  EXPECT_TRUE(sh->hello_retry);
  EXPECT_EQ(sh->group, 0x0017);
  EXPECT_TRUE(sh->key_exchange.empty());
  EXPECT_EQ(sh->cookie, (Bytes{'a', 'b', 'c'}));
  EXPECT_EQ(sh->suite, CipherSuite::aes256_gcm_sha384);
}

TEST(Handshake, RejectsBadServerHellos) {
  const Bytes random(32, 7);
  struct Case {
    const char* name;
    Bytes body;
    std::string_view message;
  };
  const auto x25519 = share(0x001d, 32);
  const Bytes rfc8448_hello = server_hello_body();
  Bytes trailing = make_server_hello(random, 0x1301, {{ext::supported_versions, kV13}, {ext::key_share, x25519}});
  trailing.push_back(0);
  const Case cases[] = {
      {"tls 1.2 server", make_server_hello(random, 0xc02f, {}), "tls: server does not support TLS 1.3"},
      {"version other than 1.3",
       make_server_hello(random, 0x1301, {{ext::supported_versions, Bytes{3, 3}}, {ext::key_share, x25519}}),
       "tls: server chose a version other than TLS 1.3"},
      {"suite not offered",
       make_server_hello(random, 0x1304, {{ext::supported_versions, kV13}, {ext::key_share, x25519}}),
       "tls: server chose cipher suite 4868 that was not offered"},
      {"no key share", make_server_hello(random, 0x1301, {{ext::supported_versions, kV13}}),
       "tls: server hello without key share"},
      {"empty key share",
       make_server_hello(random, 0x1301, {{ext::supported_versions, kV13}, {ext::key_share, share(0x001d, 0)}}),
       "tls: malformed key_share"},
      {"duplicate extension",
       make_server_hello(random, 0x1301,
                         {{ext::supported_versions, kV13}, {ext::key_share, x25519}, {ext::key_share, x25519}}),
       "tls: duplicate extension 51"},
      {"psk not offered",
       make_server_hello(random, 0x1301,
                         {{ext::supported_versions, kV13}, {ext::key_share, x25519}, {ext::pre_shared_key, {0, 0}}}),
       "tls: server selected a pre-shared key that was not offered"},
      {"unsolicited extension",
       make_server_hello(random, 0x1301, {{ext::supported_versions, kV13}, {ext::key_share, x25519}, {ext::alpn, {}}}),
       "tls: unsupported extension 16 in server hello"},
      {"cookie outside a retry",
       make_server_hello(random, 0x1301,
                         {{ext::supported_versions, kV13}, {ext::key_share, x25519}, {ext::cookie, {0, 1, 9}}}),
       "tls: malformed cookie"},
      {"compression",
       make_server_hello(random, 0x1301, {{ext::supported_versions, kV13}, {ext::key_share, x25519}}, 0x0303, 1),
       "tls: illegal server hello"},
      {"trailing byte", trailing, "tls: malformed server hello"},
      {"truncated", Bytes(rfc8448_hello.begin(), rfc8448_hello.begin() + 40),
       "tls: malformed server hello"},
  };
  for (const auto& c : cases) {
    auto sh = parse_server_hello(c.body);
    ASSERT_FALSE(sh.has_value()) << c.name;
    EXPECT_EQ(sh.error().message(), c.message) << c.name;
  }
}

Bytes alpn_ext(std::initializer_list<std::string_view> names) {
  Bytes list;
  for (auto n : names) {
    put_u8(list, static_cast<unsigned>(n.size()));
    put(list, view(n));
  }
  Bytes e;
  put_u16(e, static_cast<unsigned>(list.size()));
  put(e, list);
  return e;
}

Bytes ee_body(std::uint16_t type, const Bytes& data) {
  Bytes block;
  put_u16(block, type);
  put_u16(block, static_cast<unsigned>(data.size()));
  put(block, data);
  Bytes b;
  put_u16(b, static_cast<unsigned>(block.size()));
  put(b, block);
  return b;
}

TEST(Handshake, EncryptedExtensionsAlpn) {
  struct Case {
    Bytes body;
    bool ok;
    std::optional<std::string> alpn;
  };
  const Case cases[] = {
      {ee_body(ext::alpn, alpn_ext({"h2"})), true, "h2"},
      {ee_body(ext::alpn, alpn_ext({"http/1.1"})), true, "http/1.1"},
      {ee_body(ext::alpn, alpn_ext({"h2", "http/1.1"})), false, {}},
      {ee_body(ext::alpn, alpn_ext({""})), false, {}},
      {ee_body(ext::alpn, {}), false, {}},
      {Bytes{0, 0}, true, {}},
      {Bytes{0, 4, 0, 16}, false, {}},
  };
  for (const auto& c : cases) {
    auto ee = parse_encrypted_extensions(c.body);
    ASSERT_EQ(ee.has_value(), c.ok) << testing::PrintToString(c.body);
    if (c.ok) {
      EXPECT_EQ(ee->alpn, c.alpn);
    }
  }
}

TEST(Handshake, CertificateEntries) {
  // Two entries, the second with an extension block.
  Bytes list;
  put_u24(list, 3);
  put(list, Bytes{1, 2, 3});
  put_u16(list, 0);
  put_u24(list, 1);
  put(list, Bytes{9});
  put_u16(list, 4);
  put(list, Bytes{0, 5, 0, 0});
  Bytes body{0};
  put_u24(body, list.size());
  put(body, list);
  auto c = parse_certificate(body);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  ASSERT_EQ(c->entries.size(), 2u);
  EXPECT_EQ(c->entries[0].data, (Bytes{1, 2, 3}));
  EXPECT_EQ(c->entries[1].data, (Bytes{9}));
  EXPECT_EQ(c->entries[1].extensions, (Bytes{0, 5, 0, 0}));

  const Bytes bad[] = {
      Bytes{0, 0, 0, 5, 0, 0, 0},     // list longer than the message
      Bytes{0, 0, 0, 5, 0, 0, 0, 0, 0},  // an empty certificate
      Bytes{1},                       // context longer than the message
  };
  for (const auto& b : bad) EXPECT_FALSE(parse_certificate(b).has_value()) << testing::PrintToString(b);
}

TEST(Handshake, CertificateVerifyContent) {
  const Bytes h(32, 0xab);
  const Bytes c = certificate_verify_content(h);
  ASSERT_EQ(c.size(), 64 + 33 + 1 + 32u);
  EXPECT_EQ(c[0], 0x20);
  EXPECT_EQ(c[63], 0x20);
  EXPECT_EQ(std::string(c.begin() + 64, c.begin() + 97), "TLS 1.3, server CertificateVerify");
  EXPECT_EQ(c[97], 0);
  EXPECT_EQ(c.back(), 0xab);
  EXPECT_FALSE(parse_certificate_verify(Bytes{8, 4, 0, 0}).has_value());
  EXPECT_FALSE(parse_certificate_verify(Bytes{8, 4, 0, 2, 1}).has_value());
}

TEST(Handshake, KeyUpdate) {
  struct Case {
    Bytes body;
    std::optional<bool> want;
  };
  const Case cases[] = {{{0}, false}, {{1}, true}, {{2}, std::nullopt}, {{}, std::nullopt}, {{1, 0}, std::nullopt}};
  for (const auto& c : cases) {
    auto r = parse_key_update(c.body);
    ASSERT_EQ(r.has_value(), c.want.has_value()) << testing::PrintToString(c.body);
    if (c.want) {
      EXPECT_EQ(*r, *c.want);
    }
  }
  EXPECT_EQ(encode_key_update(true), (Bytes{24, 0, 0, 1, 1}));
  EXPECT_EQ(encode_key_update(false), (Bytes{24, 0, 0, 1, 0}));
}

}  // namespace
}  // namespace zv::tls13
