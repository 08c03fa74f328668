// Browser-shaped ClientHellos: what each browser's parts hold, where the
// GREASE values go, Chrome's shuffled order, and padding.
#include "lib/tls13/browser_hello.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "lib/tls13/key_share.h"
#include "tls13/parsed_hello.h"

namespace zv::tls13 {
namespace {

using testing::is_grease;
using testing::key_share_shape;
using testing::parse_hello;
using testing::u16_list;

RandomFill seeded(unsigned seed) {
  auto rng = std::make_shared<std::mt19937>(seed);
  return [rng](std::span<u8> out) {
    for (auto& b : out) b = static_cast<u8>((*rng)());
  };
}

BrowserHelloInput input_for(Browser b) {
  BrowserHelloInput in;
  in.server_name = "www.example.com";
  for (std::size_t i = 0; i < 32; ++i) in.random[i] = static_cast<u8>(i);
  in.session_id = Bytes(32, 0x77);
  for (auto g : browser_key_share_groups(b)) {
    const std::size_t n = g == kGroupX25519MLKEM768 ? kHybridClientShareSize : g == kGroupX25519 ? 32 : 65;
    in.key_shares.push_back({g, Bytes(n, static_cast<u8>(g))});
  }
  return in;
}

Bytes hello(Browser b, unsigned seed) {
  auto p = browser_hello_parts(b, input_for(b), seeded(seed));
  EXPECT_TRUE(p.has_value()) << p.error().message();
  return p ? encode_client_hello(*p) : Bytes{};
}

std::vector<std::uint16_t> types(const testing::ParsedHello& h) {
  std::vector<std::uint16_t> t;
  for (const auto& [type, data] : h.extensions) t.push_back(is_grease(type) ? 0x0a0a : type);
  return t;
}

TEST(BrowserHello, Names) {
  EXPECT_EQ(browser_from_name("chrome"), Browser::chrome);
  EXPECT_EQ(browser_from_name("safari"), Browser::safari);
  EXPECT_EQ(browser_from_name("firefox"), Browser::firefox);
  EXPECT_EQ(browser_from_name("edge"), Browser::edge);
  EXPECT_EQ(browser_from_name("Chrome"), std::nullopt);
  EXPECT_EQ(browser_from_name(""), std::nullopt);
}

// What every browser's hello has in common, and what sets them apart.
TEST(BrowserHello, ShapeOfEachBrowser) {
  struct Case {
    Browser browser;
    std::size_t suites;
    bool grease;  // GREASE suite, groups, versions, and first and last extensions
    bool ech;     // a GREASE encrypted_client_hello
    std::vector<std::uint16_t> groups;
    std::vector<std::uint16_t> versions;
  };
  const Case cases[] = {
      {Browser::chrome, 16, true, true, {0x0a0a, 0x11ec, 0x001d, 0x0017, 0x0018}, {0x0a0a, 0x0304, 0x0303}},
      {Browser::edge, 16, true, true, {0x0a0a, 0x11ec, 0x001d, 0x0017, 0x0018}, {0x0a0a, 0x0304, 0x0303}},
      {Browser::safari, 21, true, false, {0x0a0a, 0x11ec, 0x001d, 0x0017, 0x0018, 0x0019}, {0x0a0a, 0x0304, 0x0303}},
      {Browser::firefox, 16, false, true, {0x11ec, 0x001d, 0x0017, 0x0018, 0x0019, 0x0100, 0x0101},
       {0x0304, 0x0303}},
  };
  auto normalise = [](std::vector<std::uint16_t> v) {
    for (auto& x : v)
      if (is_grease(x)) x = 0x0a0a;
    return v;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.browser));
    const Bytes m = hello(c.browser, 1);
    auto h = parse_hello(m);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->session_id, Bytes(32, 0x77));
    EXPECT_EQ(h->compression, Bytes{0});
    EXPECT_EQ(h->cipher_suites.size(), c.suites);
    EXPECT_EQ(is_grease(h->cipher_suites[0]), c.grease);
    // TLS 1.3 suites come first after any GREASE.
    const std::set<std::uint16_t> tls13(h->cipher_suites.begin() + (c.grease ? 1 : 0),
                                        h->cipher_suites.begin() + (c.grease ? 4 : 3));
    EXPECT_EQ(tls13, (std::set<std::uint16_t>{0x1301, 0x1302, 0x1303}));

    EXPECT_EQ(is_grease(h->extensions.front().first), c.grease);
    EXPECT_EQ(is_grease(h->extensions.back().first), c.grease);
    if (c.grease) {
      EXPECT_TRUE(h->extensions.front().second.empty());
      EXPECT_EQ(h->extensions.back().second, Bytes{0});
      EXPECT_NE(h->extensions.front().first, h->extensions.back().first);
    }
    EXPECT_EQ(h->find(0xfe0d) != nullptr, c.ech);
    ASSERT_NE(h->find(ext::server_name), nullptr);
    EXPECT_EQ(*h->find(ext::server_name), ext_body::server_name("www.example.com"));
    const std::string_view alpn[] = {"h2", "http/1.1"};
    ASSERT_NE(h->find(ext::alpn), nullptr);
    EXPECT_EQ(*h->find(ext::alpn), ext_body::alpn(alpn));
    EXPECT_EQ(normalise(u16_list(*h->find(ext::supported_groups), 2)), c.groups);
    EXPECT_EQ(normalise(u16_list(*h->find(ext::supported_versions), 1)), c.versions);

    // The key shares: GREASE first where the browser sends it, then ours.
    auto shape = key_share_shape(*h->find(ext::key_share));
    if (c.grease) {
      ASSERT_FALSE(shape.empty());
      EXPECT_TRUE(is_grease(shape[0].first));
      EXPECT_EQ(shape[0].second, 1u);
      // The same GREASE value as in supported_groups.
      EXPECT_EQ(shape[0].first, u16_list(*h->find(ext::supported_groups), 2)[0]);
      shape.erase(shape.begin());
    }
    const auto groups = browser_key_share_groups(c.browser);
    ASSERT_EQ(shape.size(), groups.size());
    for (std::size_t i = 0; i < shape.size(); ++i) EXPECT_EQ(shape[i].first, groups[i]);
    EXPECT_EQ(shape[0].second, 1216u);  // every browser here leads with X25519MLKEM768
  }
}

// Chrome's extension order changes from hello to hello; its set does not,
// and neither do the GREASE places. Safari and Firefox keep theirs.
TEST(BrowserHello, OnlyChromiumShufflesItsExtensions) {
  for (Browser b : {Browser::chrome, Browser::edge, Browser::safari, Browser::firefox}) {
    SCOPED_TRACE(static_cast<int>(b));
    const auto first = types(*parse_hello(hello(b, 1)));
    std::set<std::vector<std::uint16_t>> orders;
    for (unsigned seed = 1; seed <= 8; ++seed) {
      const auto t = types(*parse_hello(hello(b, seed)));
      EXPECT_EQ(std::multiset<std::uint16_t>(t.begin(), t.end()),
                std::multiset<std::uint16_t>(first.begin(), first.end()));
      orders.insert(t);
    }
    const bool chromium = b == Browser::chrome || b == Browser::edge;
    EXPECT_EQ(orders.size() > 1, chromium);
    // The same random stream gives the same hello.
    EXPECT_EQ(hello(b, 5), hello(b, 5));
  }
}

TEST(BrowserHello, GreaseEchLooksLikeARealOne) {
  std::set<std::size_t> payloads;
  for (unsigned seed = 1; seed <= 40; ++seed) {
    auto h = parse_hello(hello(Browser::chrome, seed));
    const Bytes& e = *h->find(0xfe0d);
    ASSERT_GE(e.size(), 40u);
    EXPECT_EQ(Bytes(e.begin(), e.begin() + 5), (Bytes{0, 0, 1, 0, 1}));  // outer, HKDF-SHA256, AES-128-GCM
    EXPECT_EQ(get_u16(&e[6]), 32u);
    const std::size_t payload = get_u16(&e[40]);
    EXPECT_EQ(e.size(), 42 + payload);
    payloads.insert(payload);
  }
  EXPECT_EQ(payloads, (std::set<std::size_t>{144, 176, 208, 240}));
  // Firefox's payload has one size; its AEAD is AES-128-GCM or
  // ChaCha20-Poly1305 from hello to hello.
  std::set<unsigned> aeads;
  for (unsigned seed = 1; seed <= 16; ++seed) {
    auto h = parse_hello(hello(Browser::firefox, seed));
    const Bytes& e = *h->find(0xfe0d);
    ASSERT_EQ(e.size(), 42u + 239);
    EXPECT_EQ(Bytes(e.begin(), e.begin() + 3), (Bytes{0, 0, 1}));  // outer, HKDF-SHA256
    aeads.insert(get_u16(&e[3]));
    EXPECT_EQ(get_u16(&e[6]), 32u);
    EXPECT_EQ(get_u16(&e[40]), 239u);
  }
  EXPECT_EQ(aeads, (std::set<unsigned>{0x0001, 0x0003}));
}

TEST(BrowserHello, RefusesSharesThatDoNotMatch) {
  struct Case {
    const char* name;
    Browser browser;
    std::vector<std::uint16_t> groups;
  };
  const Case cases[] = {
      {"x25519 only for chrome", Browser::chrome, {0x001d}},
      {"reversed", Browser::safari, {0x001d, 0x11ec}},
      {"p-256 missing for firefox", Browser::firefox, {0x11ec, 0x001d}},
  };
  for (const auto& c : cases) {
    BrowserHelloInput in = input_for(c.browser);
    in.key_shares.clear();
    for (auto g : c.groups) in.key_shares.push_back({g, Bytes(32, 1)});
    auto p = browser_hello_parts(c.browser, in, seeded(1));
    ASSERT_FALSE(p.has_value()) << c.name;
    EXPECT_EQ(p.error().message(), "tls: the key shares do not match the browser's groups") << c.name;
  }
  BrowserHelloInput in = input_for(Browser::chrome);
  in.session_id = Bytes(33, 0);
  auto p = browser_hello_parts(Browser::chrome, in, seeded(1));
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().message(), "tls: session id longer than 32 bytes");
}

// Hellos of 256 to 511 bytes grow to 512; shorter and longer ones stay.
TEST(BrowserHello, PaddingToFiveHundredTwelve) {
  struct Case {
    std::size_t filler;  // bytes of one filler extension
    std::size_t want;    // message length after padding
    bool padded;
  };
  // The base hello below is 4 + 2 + 32 + 1 + 2 + 2 + 2 = 45 bytes, plus 4
  // for the filler extension's header.
  const Case cases[] = {
      {100, 149, false},  // short
      {206, 255, false},  // 255: just short of the range
      {207, 512, true},   // 256
      {450, 512, true},   // 499: a gap of 13 becomes 9 bytes of padding
      {458, 512, true},   // 507: a gap of 5, padding of 1
      {459, 513, true},   // 508: a gap of 4 is too small for a header; 1 byte
      {462, 516, true},   // 511
      {463, 512, false},  // already 512
  };
  for (const auto& c : cases) {
    ClientHelloParts p;
    p.extensions.push_back({0x1234, Bytes(c.filler, 1)});
    pad_client_hello(p);
    EXPECT_EQ(encode_client_hello(p).size(), c.want) << c.filler;
    EXPECT_EQ(p.extensions.back().type == kExtPadding, c.padded) << c.filler;
    if (c.padded) {
      EXPECT_EQ(p.extensions.back().data, Bytes(p.extensions.back().data.size(), 0));
    }
  }
}

}  // namespace
}  // namespace zv::tls13
