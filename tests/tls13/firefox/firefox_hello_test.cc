// Firefox's own ClientHello against the "firefox" hello field by field:
// the same cipher suites, the same extensions in the same order (Firefox
// does not shuffle them) with the same contents; random values (key
// shares, the GREASE ECH's config id, key and payload) aside.
//
// Firefox runs in a network namespace made for the capture with only its
// loopback interface up, so nothing it starts can leave the machine; the
// test host name is mapped to 127.0.0.1 by its profile.
#include <openssl/rand.h>

#include <gtest/gtest.h>

#include <filesystem>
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
using testing::key_share_shape;
using testing::parse_hello;
using testing::ParsedHello;

constexpr const char* kFirefox = "/usr/bin/firefox-esr";
constexpr std::string_view kHost = "test.example";

// A fresh profile: the test name resolves to loopback, and the update,
// telemetry, safe-browsing, captive-portal and connectivity services are
// off.
constexpr std::string_view kUserJs = R"(user_pref("network.dns.localDomains", "test.example");
user_pref("network.trr.mode", 5);
user_pref("network.connectivity-service.enabled", false);
user_pref("network.captive-portal-service.enabled", false);
user_pref("app.update.enabled", false);
user_pref("app.update.auto", false);
user_pref("browser.safebrowsing.malware.enabled", false);
user_pref("browser.safebrowsing.phishing.enabled", false);
user_pref("browser.safebrowsing.downloads.enabled", false);
user_pref("browser.safebrowsing.downloads.remote.enabled", false);
user_pref("browser.safebrowsing.blockedURIs.enabled", false);
user_pref("browser.safebrowsing.provider.mozilla.updateURL", "");
user_pref("browser.safebrowsing.provider.google4.updateURL", "");
user_pref("toolkit.telemetry.enabled", false);
user_pref("toolkit.telemetry.unified", false);
user_pref("toolkit.telemetry.server", "");
user_pref("datareporting.healthreport.uploadEnabled", false);
user_pref("datareporting.policy.dataSubmissionEnabled", false);
user_pref("browser.shell.checkDefaultBrowser", false);
user_pref("browser.startup.homepage_override.mstone", "ignore");
user_pref("extensions.update.enabled", false);
user_pref("extensions.getAddons.cache.enabled", false);
user_pref("services.settings.server", "");
user_pref("network.prefetch-next", false);
)";

Bytes our_firefox_hello() {
  BrowserHelloInput in;
  in.server_name = kHost;
  RAND_bytes(in.random.data(), static_cast<int>(in.random.size()));
  in.session_id.resize(32);
  RAND_bytes(in.session_id.data(), 32);
  for (auto g : browser_key_share_groups(Browser::firefox)) {
    auto share = KeyShare::generate(g);
    EXPECT_TRUE(share.has_value());
    in.key_shares.push_back({g, share->public_share()});
  }
  auto parts = browser_hello_parts(Browser::firefox, in, [](std::span<u8> out) {
    RAND_bytes(out.data(), static_cast<int>(out.size()));
  });
  EXPECT_TRUE(parts.has_value()) << parts.error().message();
  return encode_client_hello(*parts);
}

std::vector<std::uint16_t> extension_order(const ParsedHello& h) {
  std::vector<std::uint16_t> t;
  for (const auto& [type, body] : h.extensions) t.push_back(type);
  return t;
}

TEST(FirefoxHello, MatchesFirefoxsOwn) {
  if (!std::filesystem::exists(kFirefox)) GTEST_SKIP() << "no " << kFirefox;
  zv::testing::TempDir dir;
  const auto profile = dir / "profile", home = dir / "home";
  std::filesystem::create_directories(profile);
  std::filesystem::create_directories(home);
  zv::testing::write_file(profile / "user.js", std::string(kUserJs));
  const Capture cap = capture_browser_hello(
      std::string(kHost),
      [&](const std::string& url) {
        return std::vector<std::string>{kFirefox, "--headless", "--no-remote", "--profile", profile.string(), url};
      },
      {{"HOME", home.string()}, {"MOZ_CRASHREPORTER_DISABLE", "1"}});
  if (cap.code == CaptureCode::no_namespace) GTEST_SKIP() << "cannot make a network namespace for the browser";
  ASSERT_EQ(cap.code, CaptureCode::captured) << "no ClientHello from Firefox";
  const Bytes ours_wire = our_firefox_hello();
  const auto theirs = parse_hello(cap.hello);
  const auto ours = parse_hello(ours_wire);
  ASSERT_TRUE(theirs.has_value());
  ASSERT_TRUE(ours.has_value());

  EXPECT_EQ(ours->session_id.size(), theirs->session_id.size());
  EXPECT_EQ(ours->compression, theirs->compression);
  EXPECT_EQ(ours->cipher_suites, theirs->cipher_suites);
  // No GREASE and no shuffling: the very same order.
  EXPECT_EQ(extension_order(*ours), extension_order(*theirs));
  // Key shares of the same sizes and an ECH of the same size: the same
  // length to the byte.
  EXPECT_EQ(ours_wire.size(), cap.hello.size());

  for (const auto& [type, body] : theirs->extensions) {
    SCOPED_TRACE("extension " + std::to_string(type));
    const Bytes* mine = ours->find(type);
    ASSERT_NE(mine, nullptr);
    switch (type) {
      case ext::key_share:
        EXPECT_EQ(key_share_shape(*mine), key_share_shape(body));
        break;
      case 0xfe0d: {
        // Outer, HKDF-SHA256, one of the two AEADs Firefox draws from, a
        // 32-byte key and a payload of its one size; the config id, key
        // and payload are random.
        ASSERT_EQ(body.size(), 42u + 239);
        ASSERT_EQ(mine->size(), body.size());
        EXPECT_EQ(Bytes(mine->begin(), mine->begin() + 3), Bytes(body.begin(), body.begin() + 3));
        for (const Bytes* e : {mine, &body}) {
          const unsigned aead = get_u16(&(*e)[3]);
          EXPECT_TRUE(aead == 0x0001 || aead == 0x0003) << aead;
          EXPECT_EQ(get_u16(&(*e)[6]), 32u);
          EXPECT_EQ(get_u16(&(*e)[40]), 239u);
        }
        break;
      }
      default:
        EXPECT_EQ(*mine, body);
    }
  }
}

}  // namespace
}  // namespace zv::tls13
