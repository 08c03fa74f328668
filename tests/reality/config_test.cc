/*
 * Checks how the text of a relay's settings becomes a client configuration. The parsers for the
 * public key and the short id are tested alone first, then the choice of a fingerprint from the
 * uuid, and last make_client_config, which brings them together and also refuses empty fields.
 * Every refusal is compared by its exact message, and the key has one of its own, which shows what
 * was checked first.
 */
#include "lib/reality/config.h"

#include <gtest/gtest.h>

#include "reality/known_answer.h"

namespace zv::reality {
namespace {

using testdata::ka_array;

// The relay public key of the known-answer vector, base64url without padding.
constexpr std::string_view kRelayKey = "E59WjnvZcQMu7tR7_BgyhycuEdBS-CtKxfImRCdAvFM";

TEST(RealityConfig, PublicKeyDecodesToTheKnownKey) {
  auto k = parse_public_key(kRelayKey);
  ASSERT_TRUE(k) << k.error().message();
  EXPECT_EQ(*k, ka_array<32>("server_public_x25519"));
}

// Line breaks are skipped wherever they stand, inside the key or behind it. The refusals below
// show that a space is not.
TEST(RealityConfig, PublicKeyToleratesLineBreaks) {
  std::string s(kRelayKey);
  s.insert(20, "\r\n");
  s += "\n";
  auto k = parse_public_key(s);
  ASSERT_TRUE(k) << k.error().message();
  EXPECT_EQ(*k, ka_array<32>("server_public_x25519"));
}

// A 32-byte key takes 43 digits: 43 * 6 = 258 bits, which is 256 and two spare. By the same count
// 42 digits hold 31 bytes, 40 hold 30 and 47 hold 35, so those rows are good base64url of the
// wrong length.
TEST(RealityConfig, PublicKeyRefusals) {
  const std::string key(kRelayKey);
  const std::string cases[] = {
      "",
      key + "=",                                       // padded
      "E59WjnvZcQMu7tR7/BgyhycuEdBS+CtKxfImRCdAvFM",  // standard alphabet
      key.substr(0, 42),                               // 31 bytes
      key + "A",                                       // one digit too many
      key + "AAAA",                                    // 35 bytes
      key.substr(0, 40),                               // 30 bytes
      key.substr(0, 21) + " " + key.substr(22),        // a space
      key.substr(0, 10) + "." + key.substr(11),
  };
  for (const auto& c : cases) {
    auto k = parse_public_key(c);
    // ASSERT rather than EXPECT, because the next line needs an error to read.
    ASSERT_FALSE(k) << c;
    EXPECT_EQ(k.error().message(), "invalid REALITY public key") << c;
  }
}

TEST(RealityConfig, ShortIds) {
  struct Case {
    std::string_view text;
    bool ok;
    // Short ids fill from the left and the remaining bytes are zero: "a1b2" is a1 b2 and six
    // zeros. Compared only when ok is set.
    ShortId want;
  };
  const Case cases[] = {
      {"", true, {}},
      {"01", true, {0x01}},
      {"0123456789abcdef", true, {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}},
      {"0123456789ABCDEF", true, {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}},
      {"a1b2", true, {0xa1, 0xb2}},
      {"0", false, {}},
      {"abc", false, {}},
      {"0123456789abcdef00", false, {}},  // 9 bytes
      {"0g", false, {}},
      {"-1", false, {}},
  };
  for (const auto& c : cases) {
    auto id = parse_short_id(c.text);
    ASSERT_EQ(id.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*id, c.want) << c.text;
    } else {
      EXPECT_EQ(id.error().message(), "invalid REALITY endpoint") << c.text;
    }
  }
}

// The expected names agree with the low two bits of the hash: 0 chrome, 1 safari, 2 firefox, 3
// edge. For example 0x39793206 ends in binary 10, so firefox. The empty text is a case of its own:
// the hash would be FNV's start value 0x811c9dc5, which ends in 01, yet chrome is wanted.
TEST(RealityConfig, FingerprintByUuid) {
  // FNV-1a 32 values computed outside the project.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "chrome"},
      {"a", "chrome"},                                      // 0xe40c292c
      {"00000000-0000-0000-0000-000000000000", "safari"},   // 0xbe478ed1
      {"9f1c2d3e-4b5a-6978-8a9b-0c1d2e3f4a5b", "firefox"},  // 0x39793206
      {"b2c5a6d4-1f0e-4c7a-9d3b-2e8f6a1c0b57", "edge"},     // 0xeff9202f
      {"c0ffee00-1234-5678-9abc-def012345678", "firefox"},  // 0xac985ba6
  };
  for (const auto& [uuid, want] : cases) EXPECT_EQ(realityFingerprint(uuid), want) << uuid;
}

TEST(RealityConfig, ClientConfigChecksInOrder) {
  const RelayText good{"203.0.113.7", 443, "www.example.com", "b2c5a6d4-1f0e-4c7a-9d3b-2e8f6a1c0b57", kRelayKey,
                       "0123456789abcdef"};
  auto c = make_client_config(good);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->address, "203.0.113.7");
  EXPECT_EQ(c->port, 443);
  EXPECT_EQ(c->server_name, "www.example.com");
  EXPECT_EQ(c->public_key, ka_array<32>("server_public_x25519"));
  EXPECT_EQ(c->short_id, (ShortId{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}));
  EXPECT_EQ(c->fingerprint, "edge");

  struct Case {
    const char* what;
    RelayText relay;
    std::string_view error;
  };
  // Each row starts from a fresh copy of the good relay, so the refusal can come only from the
  // fields that row changes.
  auto with = [&](auto change) {
    RelayText r = good;
    change(r);
    return r;
  };
  const Case cases[] = {
      {"31-byte key", with([](RelayText& r) { r.public_key = r.public_key.substr(0, 42); }),
       "invalid REALITY public key"},
      // The key is checked before the rest.
      {"bad key and no address", with([](RelayText& r) { r.public_key = ""; r.address = ""; }),
       "invalid REALITY public key"},
      {"9-byte short id", with([](RelayText& r) { r.short_id = "0123456789abcdef00"; }), "invalid REALITY endpoint"},
      {"no address", with([](RelayText& r) { r.address = ""; }), "invalid REALITY endpoint"},
      {"no port", with([](RelayText& r) { r.port = 0; }), "invalid REALITY endpoint"},
      {"no server name", with([](RelayText& r) { r.server_name = ""; }), "invalid REALITY endpoint"},
      {"no uuid", with([](RelayText& r) { r.uuid = ""; }), "invalid REALITY endpoint"},
  };
  for (const auto& k : cases) {
    auto r = make_client_config(k.relay);
    ASSERT_FALSE(r) << k.what;
    EXPECT_EQ(r.error().message(), k.error) << k.what;
  }
}

}  // namespace
}  // namespace zv::reality
