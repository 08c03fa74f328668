// Replies that nest deeper than any real one are refused, not walked: a
// 1 MiB reply can nest half a million levels, and copying or dumping such a
// value recurses once per level.
#include <gtest/gtest.h>

#include <string>

#include "core/api/client.h"
#include "core/api/discovery.h"
#include "loopback.h"
#include "testing/testing.h"

namespace zv {
namespace {

using testing::Loopback;

std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(HostileReply, DeepEnvelopeIsABadBackendResponse) {
  struct Case {
    const char* name;
    std::string body;
  };
  const std::string deep = nested(500000);
  std::vector<Case> cases = {
      {"deep data", R"({"code":200,"msg":"ok","data":)" + deep + "}"},
      {"deep envelope member", R"({"code":200,"msg":"ok","extra":)" + deep + R"(,"data":null})"},
      {"deep top level", deep},
  };
  testing::run<void>([&]() -> Task<void> {
    std::string body;
    auto srv = co_await Loopback::start([&](const HttpRequest&, HttpResponse& w) -> Task<void> {
      w.set_header("Content-Type", "application/json");
      w.body = body;
      co_return;
    });
    acctClient c(srv->url("/api"));
    for (const auto& tc : cases) {
      body = tc.body;
      nlohmann::json out;
      auto r = co_await c.call(false, "GET", "user/info", "", std::nullopt, &out);
      if (r.has_value()) {
        ADD_FAILURE() << tc.name << ": the reply was taken";
        continue;
      }
      EXPECT_TRUE(r.error().message().starts_with("bad backend response: ")) << tc.name;
      EXPECT_NE(r.error().message().find("nesting deeper than 128 levels"), std::string::npos)
          << tc.name << ": " << r.error().message();
    }
    // A reply as deep as the limit allows still reads.
    body = R"({"code":200,"msg":"ok","data":)" + nested(127) + "}";
    auto ok = co_await c.call(false, "GET", "user/info", "", std::nullopt, nullptr);
    EXPECT_TRUE(ok.has_value());
    co_await srv->stop();
  });
}

TEST(HostileReply, DeepDiscoveryDocumentsAreRefused) {
  const std::string deep = nested(500000);
  EXPECT_EQ(parseFirstAPI(R"({"code":200,"data":)" + deep + "}"), std::nullopt);
  // Not unwrapped: the text comes back as it was, for the caller's own
  // object check to refuse.
  const std::string wrapped = R"({"code":200,"data":)" + deep + "}";
  auto u = unwrapAny(wrapped);
  ASSERT_TRUE(u.has_value());
  EXPECT_TRUE(*u == wrapped);
}

}  // namespace
}  // namespace zv
