// Chromium's own ClientHello, captured on a loopback listener in a network
// namespace of its own (only loopback up), against the "chrome" hello
// field by field: the same cipher suites, the same set of extensions with
// the same contents; random values (GREASE, key shares, the GREASE ECH,
// the order Chromium shuffles) aside.
#include <openssl/rand.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "lib/tls13/browser_hello.h"
#include "lib/tls13/key_share.h"
#include "testing/testing.h"
#include "tls13/browser_capture.h"
#include "tls13/parsed_hello.h"

namespace zv::tls13 {
namespace {

using testing::capture_browser_hello;
using testing::Capture;
using testing::CaptureCode;
using testing::is_grease;
using testing::key_share_shape;
using testing::parse_hello;
using testing::ParsedHello;
using testing::u16_list;

constexpr const char* kChromium = "/usr/bin/chromium";
constexpr std::string_view kHost = "test.example";

Bytes our_chrome_hello() {
  BrowserHelloInput in;
  in.server_name = kHost;
  RAND_bytes(in.random.data(), static_cast<int>(in.random.size()));
  in.session_id.resize(32);
  RAND_bytes(in.session_id.data(), 32);
  for (auto g : browser_key_share_groups(Browser::chrome)) {
    auto share = KeyShare::generate(g);
    EXPECT_TRUE(share.has_value());
    in.key_shares.push_back({g, share->public_share()});
  }
  auto parts = browser_hello_parts(Browser::chrome, in, [](std::span<u8> out) {
    RAND_bytes(out.data(), static_cast<int>(out.size()));
  });
  EXPECT_TRUE(parts.has_value()) << parts.error().message();
  return encode_client_hello(*parts);
}

// GREASE values replaced by one placeholder in a list of 16-bit values.
std::vector<std::uint16_t> without_grease(std::vector<std::uint16_t> v) {
  for (auto& x : v)
    if (is_grease(x)) x = 0x0a0a;
  return v;
}

// The extensions by type (GREASE types under one placeholder, counted).
std::multiset<std::uint16_t> extension_types(const ParsedHello& h) {
  std::multiset<std::uint16_t> s;
  for (const auto& [t, d] : h.extensions) s.insert(is_grease(t) ? 0x0a0a : t);
  return s;
}

TEST(ChromeHello, MatchesChromiumsOwn) {
  if (!std::filesystem::exists(kChromium)) GTEST_SKIP() << "no " << kChromium;
  zv::testing::TempDir profile;
  const std::string rules = "--host-resolver-rules=MAP " + std::string(kHost) + " 127.0.0.1";
  const std::string data_dir = "--user-data-dir=" + profile.path().string();
  const Capture cap = capture_browser_hello(std::string(kHost), [&](const std::string& url) {
    return std::vector<std::string>{kChromium, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                                    "--disable-background-networking", "--disable-component-update", data_dir,
                                    rules, url};
  });
  if (cap.code == CaptureCode::no_namespace) GTEST_SKIP() << "cannot make a network namespace for the browser";
  ASSERT_EQ(cap.code, CaptureCode::captured) << "no ClientHello from Chromium";
  const Bytes& theirs_wire = cap.hello;
  const auto theirs = parse_hello(theirs_wire);
  const auto ours = parse_hello(our_chrome_hello());
  ASSERT_TRUE(theirs.has_value());
  ASSERT_TRUE(ours.has_value());

  EXPECT_EQ(ours->session_id.size(), theirs->session_id.size());
  EXPECT_EQ(ours->compression, theirs->compression);
  EXPECT_EQ(without_grease(ours->cipher_suites), without_grease(theirs->cipher_suites));
  EXPECT_EQ(extension_types(*ours), extension_types(*theirs));
  // GREASE extensions at both ends: an empty one first, a one-byte one last.
  for (const ParsedHello* h : {&*ours, &*theirs}) {
    EXPECT_TRUE(is_grease(h->extensions.front().first));
    EXPECT_TRUE(h->extensions.front().second.empty());
    EXPECT_TRUE(is_grease(h->extensions.back().first));
    EXPECT_EQ(h->extensions.back().second, Bytes{0});
  }

  for (const auto& [type, body] : theirs->extensions) {
    if (is_grease(type)) continue;
    SCOPED_TRACE("extension " + std::to_string(type));
    const Bytes* mine = ours->find(type);
    ASSERT_NE(mine, nullptr);
    switch (type) {
      case ext::supported_groups:
      case ext::signature_algorithms:
        EXPECT_EQ(without_grease(u16_list(*mine, 2)), without_grease(u16_list(body, 2)));
        break;
      case ext::supported_versions:
        EXPECT_EQ(without_grease(u16_list(*mine, 1)), without_grease(u16_list(body, 1)));
        break;
      case ext::key_share: {
        auto a = key_share_shape(*mine), b = key_share_shape(body);
        ASSERT_EQ(a.size(), b.size());
        for (std::size_t i = 0; i < a.size(); ++i) {
          EXPECT_EQ(is_grease(a[i].first) ? 0x0a0a : a[i].first, is_grease(b[i].first) ? 0x0a0a : b[i].first);
          EXPECT_EQ(a[i].second, b[i].second);
        }
        break;
      }
      case 0xfe0d: {
        // Outer type and cipher suite agree; the config id, key and payload
        // are random, the payload one of Chromium's sizes.
        ASSERT_GE(body.size(), 42u);
        ASSERT_GE(mine->size(), 42u);
        EXPECT_EQ(Bytes(mine->begin(), mine->begin() + 5), Bytes(body.begin(), body.begin() + 5));
        EXPECT_EQ(get_u16(&(*mine)[6]), get_u16(&body[6]));
        const std::size_t payload = get_u16(&body[40]);
        EXPECT_TRUE(payload == 144 || payload == 176 || payload == 208 || payload == 240) << payload;
        EXPECT_EQ(body.size(), 42 + payload);
        break;
      }
      default:
        EXPECT_EQ(*mine, body);
    }
  }
}

}  // namespace
}  // namespace zv::tls13
