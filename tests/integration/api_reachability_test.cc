// The account backend going away and coming back while the client runs:
// the offline mark, the recovery that finds it again, and the watch that
// leaves the fallback gateway, against the sandbox's HTTPS backend.
#include <gtest/gtest.h>

#include "integration/stack.h"

namespace zv::testing {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

class APIReachabilityTest : public StackTest {
 protected:
  // Schedules of 120 s and 30 s become 2.4 s and 0.6 s.
  void editSettings(json& s) override { s["time_scale"] = 0.02; }

  json status() { return control("GET", "/v1/status"); }
  std::string loginBody() {
    return json{{"email", ep_["demo_email"]}, {"password", ep_["demo_password"]}}.dump();
  }
  std::uint64_t frontConnections() {
    json s = sandboxStats();
    if (!s.contains("api_front")) return 0;
    return s["api_front"]["accepted"].get<std::uint64_t>() + s["api_front"]["refused"].get<std::uint64_t>();
  }
};

TEST_F(APIReachabilityTest, OfflineWhileSignedInThenRecovers) {
  // The first discovery runs at start and adopts the sandbox's primary host.
  std::string api = ep_["api"].get<std::string>();
  ASSERT_TRUE(eventually([&] { return status()["api_url"] == api; }, 10s)) << status().dump();

  json in = control("POST", "/v1/acct/login", loginBody());
  ASSERT_EQ(in["ok"], true) << in.dump() << client_->stderr_text();
  ASSERT_EQ(control("GET", "/v1/acct/me")["ok"], true);

  ASSERT_TRUE(setSwitch("api_down", true));
  json me = control("GET", "/v1/acct/me");
  EXPECT_EQ(me["ok"], false);
  EXPECT_EQ(me["msg"], "网络连接中，请稍后") << me.dump();
  json st = status();
  EXPECT_EQ(st["api_connecting"], true);
  EXPECT_EQ(st["api_message"], "网络连接中，请稍后");
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  EXPECT_GE(st["api_retry_at"].get<long long>(), now.count() - 1);

  // While offline a request is refused at once, without contacting anyone.
  auto before = frontConnections();
  me = control("GET", "/v1/acct/me");
  EXPECT_EQ(me["msg"], "网络连接中，请稍后");
  EXPECT_EQ(control("GET", "/v1/status")["api_email"], ep_["demo_email"]);

  ASSERT_TRUE(setSwitch("api_down", false));
  ASSERT_TRUE(eventually([&] { return status()["api_connecting"] == false; }, 20s)) << status().dump();
  EXPECT_GT(frontConnections(), before);
  st = status();
  EXPECT_EQ(st["api_message"], "");
  EXPECT_EQ(st["api_retry_at"], 0);
  EXPECT_EQ(st["api_email"], ep_["demo_email"]);
  me = control("GET", "/v1/acct/me");
  EXPECT_EQ(me["ok"], true) << me.dump();
}

TEST_F(APIReachabilityTest, GatewayWhilePrimaryIsDownThenBackToPrimary) {
  std::string api = ep_["api"].get<std::string>();
  ASSERT_TRUE(eventually([&] { return status()["api_url"] == api; }, 10s)) << status().dump();
  ASSERT_EQ(control("POST", "/v1/acct/login", loginBody())["ok"], true);

  // The primary host and the cloud function are gone; the gateway answers.
  ASSERT_TRUE(setSwitch("api_primary_down", true));
  ASSERT_TRUE(setSwitch("api_lambda_down", true));
  json me = control("GET", "/v1/acct/me");
  EXPECT_EQ(me["ok"], true) << me.dump() << client_->stderr_text();
  json st = status();
  EXPECT_EQ(st["api_route"], "aws-gateway");
  EXPECT_EQ(st["api_url"], ep_["api_gateway"].get<std::string>() + "/api");

  // The watch probes the primary every (scaled) 30 s and moves back to it.
  ASSERT_TRUE(setSwitch("api_primary_down", false));
  ASSERT_TRUE(eventually([&] { return status()["api_url"] == api; }, 10s)) << status().dump();
  EXPECT_NE(status()["api_route"], "aws-gateway");
  EXPECT_EQ(control("GET", "/v1/acct/me")["ok"], true);
}

// A forced API URL is in use from the first run at start, on the "fixed"
// route, and survives the backend being away (it is never replaced).
class ForcedAPIURLTest : public APIReachabilityTest {
 protected:
  void editEnv(std::map<std::string, std::string>& env) override {
    env["ZORVANE_API_URL"] = ep_["api_plain"].get<std::string>();
  }
};

TEST_F(ForcedAPIURLTest, UsedFromTheStart) {
  std::string plain = ep_["api_plain"].get<std::string>();
  ASSERT_TRUE(eventually([&] { return status()["api_route"] == "fixed"; }, 5s)) << status().dump();
  EXPECT_EQ(status()["api_url"], plain);
  json in = control("POST", "/v1/acct/login", loginBody());
  EXPECT_EQ(in["ok"], true) << in.dump();
}

}  // namespace
}  // namespace zv::testing
