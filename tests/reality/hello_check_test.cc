/*
 * Tests how the relay takes or refuses a client hello, using one known hello and the relay key
 * that opens it. policy() fits that hello, and the table then changes the policy or the clock and
 * compares the outcome. The last test keeps policy and clock right and spoils the hello or the key
 * instead. The time is passed in, so results do not depend on the real clock.
 */
#include "lib/reality/hello_check.h"

#include <gtest/gtest.h>

#include <functional>

#include "reality/known_answer.h"

namespace zv::reality {
namespace {

using testdata::ka;
using testdata::ka_array;

// The known hello was sealed at this time, with version 26.7.28 and short
// id 0123456789abcdef, for www.example.com.
constexpr std::int64_t kSealedAt = 0x68000000;
constexpr ShortId kShortId = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};

// Both lists put a value the hello does not carry first, so a check that looked at just the first
// entry would fail. Minimum and maximum are equal, so one step either way in the table shuts the
// client out.
RelayPolicy policy() {
  return {.server_names = {"www.example.org", "www.example.com"},
          .short_ids = {ShortId{}, kShortId},
          .min_version = {26, 7, 28},
          .max_version = {26, 7, 28},
          .max_time_skew = std::chrono::seconds(120)};
}

TEST(RealityHelloCheck, AcceptsTheKnownHello) {
  auto a = check_client_hello(ka("clienthello_final"), ka("server_private_x25519"), policy(), kSealedAt);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->auth_key, ka_array<32>("auth_key"));
  EXPECT_EQ(a->server_name, "www.example.com");
}

TEST(RealityHelloCheck, Table) {
  struct Case {
    const char* what;
    std::function<void(RelayPolicy&)> change;
    std::int64_t now;
    bool accepted;
  };
  const Case cases[] = {
      {"clock 120 s behind the client", nullptr, kSealedAt - 120, true},
      {"clock 120 s ahead of the client", nullptr, kSealedAt + 120, true},
      {"clock 121 s behind", nullptr, kSealedAt - 121, false},
      {"clock 121 s ahead", nullptr, kSealedAt + 121, false},
      {"no skew allowed, same second", [](RelayPolicy& p) { p.max_time_skew = std::chrono::seconds(0); }, kSealedAt,
       true},
      {"server name not served", [](RelayPolicy& p) { p.server_names = {"www.example.org"}; }, kSealedAt, false},
      {"short id not listed", [](RelayPolicy& p) { p.short_ids = {ShortId{}}; }, kSealedAt, false},
      {"client older than the minimum", [](RelayPolicy& p) { p.min_version = {26, 7, 29}; }, kSealedAt, false},
      {"client newer than the maximum", [](RelayPolicy& p) { p.max_version = {26, 7, 27}; }, kSealedAt, false},
      {"a range around the client", [](RelayPolicy& p) {
         // Versions must compare from the first number on: 26.7.28 is below 27.0.0 although 7 and
         // 28 are above 0. Comparing each part by itself would refuse this client.
         p.min_version = {1, 0, 0};
         p.max_version = {27, 0, 0};
       }, kSealedAt, true},
  };
  for (const auto& c : cases) {
    RelayPolicy p = policy();
    if (c.change) c.change(p);
    auto a = check_client_hello(ka("clienthello_final"), ka("server_private_x25519"), p, c.now);
    EXPECT_EQ(a.has_value(), c.accepted) << c.what << (a ? "" : ": " + a.error().message());
  }
}

TEST(RealityHelloCheck, RefusesHellosItCannotTake) {
  const Bytes& hello = ka("clienthello_final");
  Bytes other_key = ka("server_private_x25519");
  // X25519 ignores some bits of the first and last key bytes; a bit in byte 3 counts, so this is
  // truly another key.
  other_key[3] ^= 1;
  Bytes longer = hello;
  longer.push_back(0);  // a byte past the message
  const std::pair<const char*, std::pair<Bytes, Bytes>> cases[] = {
      {"another relay key", {hello, other_key}},
      {"not one whole message", {longer, ka("server_private_x25519")}},
      {"unsealed", {ka("clienthello_with_zero_sid"), ka("server_private_x25519")}},
      {"empty", {Bytes(), ka("server_private_x25519")}},
  };
  for (const auto& [what, in] : cases)
    EXPECT_FALSE(check_client_hello(in.first, in.second, policy(), kSealedAt)) << what;
}

}  // namespace
}  // namespace zv::reality
