// Encrypted Client Hello: configuration lists, the sealed offer read back by
// the server side, the padding that hides the real name's length, and the
// acceptance signal.
#include "lib/tls13/ech.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>

#include "lib/tls13/browser_hello.h"
#include "lib/tls13/handshake.h"
#include "lib/tls13/key_share.h"

namespace zv::tls13::ech {
namespace {

using Suites = std::vector<std::pair<std::uint16_t, std::uint16_t>>;

RandomFill seeded(unsigned seed) {
  auto rng = std::make_shared<std::mt19937>(seed);
  return [rng](std::span<u8> out) {
    for (auto& b : out) b = static_cast<u8>((*rng)());
  };
}

bool contains(ByteView hay, std::string_view needle) {
  const ByteView n = view(needle);
  return std::search(hay.begin(), hay.end(), n.begin(), n.end()) != hay.end();
}

struct Fixture {
  hpke::KeyPair kp = *hpke::generate_key_pair();
  Bytes config = encode_config(7, kp.public_key, Suites{{1, 1}, {1, 3}}, 64, "public.example");
  Bytes list = encode_config_list(std::span<const Bytes>(&config, 1));

  ClientHelloParts hello(std::string_view name, unsigned seed) const {
    BrowserHelloInput in;
    in.server_name = name;
    for (std::size_t i = 0; i < 32; ++i) in.random[i] = static_cast<u8>(seed + i);
    in.session_id = Bytes(32, static_cast<u8>(seed));
    for (auto g : browser_key_share_groups(Browser::chrome)) {
      const std::size_t n = g == kGroupX25519MLKEM768 ? kHybridClientShareSize : g == kGroupX25519 ? 32 : 65;
      in.key_shares.push_back({g, Bytes(n, static_cast<u8>(g))});
    }
    return *browser_hello_parts(Browser::chrome, in, seeded(seed));
  }
  // An inner hello for name: the browser's hello, marked inner.
  ClientHelloParts inner(std::string_view name) const {
    auto p = hello(name, 1);
    for (auto& e : p.extensions)
      if (e.type == kExtension) e.data = Bytes{kInner};
    return p;
  }
  Result<Offer> offer(std::string_view real, const std::vector<Config>& configs) const {
    auto c = choose(configs);
    if (!c) return fail("no usable configuration");
    return seal(*c, inner(real), hello(c->config.public_name, 2));
  }
  std::vector<ServerKey> keys() const {
    return {{(*parse_config_list(list))[0], Bytes(kp.private_key.begin(), kp.private_key.end())}};
  }
};

TEST(Ech, ConfigLists) {
  const Bytes pk(32, 9);
  const Bytes good = encode_config(1, pk, Suites{{1, 1}}, 0, "cover.example");
  auto with = [](std::vector<Bytes> configs) { return encode_config_list(configs); };
  // A configuration of another version, then ours.
  Bytes other{0xfe, 0x0a, 0x00, 0x03, 1, 2, 3};
  auto edit = [&](auto fn) {
    Bytes c = good;
    fn(c);
    return with({c});
  };
  // Offsets inside good: version 0-1, length 2-3, id 4, kem 5-6, pk len 7-8,
  // pk 9-40, suites len 41-42, suites 43-46, max name 47, name len 48.
  struct Case {
    const char* name;
    Bytes list;
    bool ok;
  } cases[] = {
      {"one configuration", with({good}), true},
      {"another version first", with({other, good}), true},
      {"only another version", with({other}), false},
      {"empty list", Bytes{0, 0}, false},
      {"list length beyond the data", [&] { Bytes l = with({good}); l[1] += 1; return l; }(), false},
      {"trailing bytes after the list", [&] { Bytes l = with({good}); l.push_back(0); return l; }(), false},
      {"configuration cut short", [&] { Bytes l = with({good}); l.pop_back(); l[1] -= 1; return l; }(), false},
      {"no cipher suites", edit([](Bytes& c) { c.erase(c.begin() + 43, c.begin() + 47); c[42] = 0; c[3] -= 4; }), false},
      {"suites not a multiple of four", edit([](Bytes& c) { c.erase(c.begin() + 46); c[42] = 3; c[3] -= 1; }), false},
      {"empty public name", edit([](Bytes& c) { c.erase(c.begin() + 49, c.begin() + 62); c[48] = 0; c[3] -= 13; }),
       false},
      {"a mandatory extension", edit([](Bytes& c) {
         c.resize(c.size() - 2);
         for (u8 b : {0, 4, 0x80, 0x01, 0, 0}) c.push_back(b);
         c[3] += 4;
       }),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_config_list(c.list);
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().message());
    if (!c.ok && !r) {
      EXPECT_EQ(r.error().message(), kErrConfigList);
    }
    if (r) {
      ASSERT_EQ(r->size(), 1u);
      EXPECT_EQ((*r)[0].public_name, "cover.example");
      EXPECT_EQ((*r)[0].raw, good);
      EXPECT_EQ((*r)[0].config_id, 1);
    }
  }
}

TEST(Ech, ChoosesTheFirstConfigurationItCanUse) {
  const Bytes pk(32, 9);
  const std::vector<Bytes> configs{
      encode_config(1, pk, Suites{{1, 0x7777}}, 0, "unknown-aead.example"),
      encode_config(2, Bytes(65, 4), Suites{{1, 1}}, 0, "wrong-key-size.example"),
      encode_config(3, pk, Suites{{2, 1}, {1, 3}}, 0, "second-suite.example"),
      encode_config(4, pk, Suites{{1, 1}}, 0, "later.example"),
  };
  auto parsed = parse_config_list(encode_config_list(configs));
  ASSERT_TRUE(parsed);
  auto c = choose(*parsed);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->config.public_name, "second-suite.example");
  EXPECT_EQ(c->suite.aead, hpke::Aead::chacha20_poly1305);
  parsed->erase(parsed->begin() + 2, parsed->end());
  EXPECT_FALSE(choose(*parsed));
}

TEST(Ech, TheServerOpensTheOfferAndNoRealNameCrossesTheWire) {
  Fixture f;
  auto configs = parse_config_list(f.list);
  ASSERT_TRUE(configs);
  auto offer = f.offer("secret-origin.example.net", *configs);
  ASSERT_TRUE(offer) << offer.error().message();
  EXPECT_EQ(offer->public_name, "public.example");
  EXPECT_FALSE(contains(offer->outer_hello, "secret-origin"));
  EXPECT_TRUE(contains(offer->outer_hello, "public.example"));
  EXPECT_TRUE(contains(offer->inner_hello, "secret-origin.example.net"));

  auto opened = open_outer(offer->outer_hello, f.keys());
  ASSERT_TRUE(opened) << opened.error().message();
  ASSERT_TRUE(opened->has_value());
  EXPECT_EQ(**opened, offer->inner_hello);
}

TEST(Ech, AnOfferTheServerCannotOpenIsARejection) {
  Fixture f;
  auto configs = parse_config_list(f.list);
  ASSERT_TRUE(configs);
  auto offer = f.offer("secret-origin.example.net", *configs);
  ASSERT_TRUE(offer);
  Fixture other;  // a different key for the same configuration id
  auto changed = [&](std::size_t at) {
    Bytes h = offer->outer_hello;
    h[at] ^= 1;
    return h;
  };
  struct Case {
    const char* name;
    Bytes hello;
    std::vector<ServerKey> keys;
  } cases[] = {
      {"another key", offer->outer_hello, other.keys()},
      // The outer hello is authenticated: a change anywhere in it (here its
      // random) makes the payload fail to open.
      {"outer hello changed", changed(kHandshakeHeaderLen + 2 + 5), f.keys()},
      {"payload changed", changed(offer->outer_hello.size() - 1), f.keys()},
      {"no keys", offer->outer_hello, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = open_outer(c.hello, c.keys);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(r->has_value());
  }
  // A hello with no ECH extension at all.
  auto parts = f.hello("plain.example", 3);
  std::erase_if(parts.extensions, [](const OwnedExtension& e) { return e.type == kExtension; });
  auto r = open_outer(encode_client_hello(parts), f.keys());
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
}

TEST(Ech, PaddingHidesTheNameLength) {
  Fixture f;
  auto configs = parse_config_list(f.list);
  ASSERT_TRUE(configs);
  // Every name up to the configuration's longest gives the same size.
  std::size_t size = 0;
  for (const std::string& name :
       std::vector<std::string>{"a.io", "medium-length.example.com", std::string(60, 'x') + ".com"}) {
    SCOPED_TRACE(name);
    auto offer = f.offer(name, *configs);
    ASSERT_TRUE(offer);
    if (size == 0) size = offer->outer_hello.size();
    EXPECT_EQ(offer->outer_hello.size(), size);
  }
}

TEST(Ech, AcceptanceSignal) {
  Fixture f;
  auto configs = parse_config_list(f.list);
  ASSERT_TRUE(configs);
  auto offer = f.offer("secret-origin.example.net", *configs);
  ASSERT_TRUE(offer);
  // A ServerHello body: version, random, session id echo, suite, compression, no extensions.
  Bytes body{0x03, 0x03};
  for (int i = 0; i < 32; ++i) body.push_back(static_cast<u8>(0xa0 + i));
  body.push_back(32);
  body.insert(body.end(), 32, 1);
  for (u8 b : {0x13, 0x01, 0x00, 0x00, 0x00}) body.push_back(b);
  Bytes sh = encode_handshake(HandshakeType::server_hello, body);
  for (auto suite : {CipherSuite::aes128_gcm_sha256, CipherSuite::aes256_gcm_sha384}) {
    SCOPED_TRACE(static_cast<int>(suite));
    EXPECT_FALSE(accepted(suite, offer->inner_hello, sh));
    Bytes signalled = sh;
    const Bytes conf = accept_confirmation(suite, offer->inner_hello, sh);
    ASSERT_EQ(conf.size(), kConfirmationLen);
    std::copy(conf.begin(), conf.end(), signalled.begin() + kHandshakeHeaderLen + 2 + 24);
    EXPECT_TRUE(accepted(suite, offer->inner_hello, signalled));
    // Over the outer hello, or with another byte of the random changed, it is not.
    EXPECT_FALSE(accepted(suite, offer->outer_hello, signalled));
    signalled[kHandshakeHeaderLen + 2] ^= 1;
    EXPECT_FALSE(accepted(suite, offer->inner_hello, signalled));
  }
}

}  // namespace
}  // namespace zv::tls13::ech
