// The built client, signed in to the sandbox's account, on the REALITY
// lines: the preparation of each hands out a REALITY route in front of the
// same v2ray node, and curl downloads through both local proxies. A route
// that works carries the traffic (the relay's counters show it, with the
// key share group the relay prefers); a route with another key or a dead
// relay fails its probe, the node is verified over VMess + TLS instead and
// the downloads still arrive whole. A real browser loads a page through
// the working route.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "integration/isolated_browser.h"
#include "integration/stack.h"
#include "sandbox/catalogue.h"
#include "sandbox/sandbox.h"
#include "testing/testing.h"

namespace zv::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kEmail = "demo@zorvane.test";
constexpr const char* kPassword = "demo-pass-1";
constexpr const char* kProbeFellBack = "REALITY probe unavailable; verifying VMess + TLS";
constexpr const char* kDialFellBack = "REALITY unavailable; retrying through VMess + TLS";

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

class RealityLinesTest : public StackTest {
 protected:
  void editConfig(json& cfg) override { cfg["selected_node"] = "auto"; }
  void editEnv(std::map<std::string, std::string>& env) override {
    env["ZORVANE_API_URL"] = ep_["api"].get<std::string>();
  }
  void beforeClient() override {
    if (ep_["vmess_nodes"].empty()) GTEST_SKIP() << "the sandbox has no VMess nodes (v2ray missing)";
    if (!ep_.contains("reality_hybrid")) GTEST_SKIP() << "the sandbox has no second REALITY relay";
  }

  json call(const std::string& method, const std::string& path, const json& body = json::object()) {
    return control(method, path, body.dump());
  }
  json relayStats(const std::string& name) {
    json s = sandboxStats();
    return s.is_object() && s.contains(name) ? s[name] : json();
  }
  std::string targetPort() {
    std::string t = ep_["target"].get<std::string>();
    return t.substr(t.rfind(':') + 1);
  }
  std::string targetSha(std::uint64_t n) {
    auto body = httpCall(hostPortOf(ep_["target"].get<std::string>()), "GET", "/sha256/" + std::to_string(n),
                         hostPortOf(ep_["target"].get<std::string>()));
    return body ? body->substr(0, 64) : "";
  }
};

TEST_F(RealityLinesTest, EachLineCarriesDownloadsThroughItsRouteOrTheFallback) {
  json in = call("POST", "/v1/acct/login", {{"email", kEmail}, {"password", kPassword}});
  ASSERT_EQ(in["ok"], true) << in.dump() << client_->stderr_text();
  json nodes = call("GET", "/v1/acct/nodes");
  ASSERT_EQ(nodes["ok"], true) << nodes.dump();
  std::set<std::string> ids;
  for (const auto& n : nodes["data"]["nodes"])
    if (n.value("country", "") == "SG") ids.insert(n["id"].get<std::string>());
  // Automatic choice stays on the other lines.
  for (const auto& id : nodes["data"]["latency_ids"])
    EXPECT_FALSE(id.get<std::string>().starts_with("api-31")) << id;

  const std::uint64_t n = 8ull << 20;
  const std::string want = targetSha(n);
  ASSERT_EQ(want.size(), 64u);
  const std::string dest = std::string(sandbox::kTargetName) + ":" + targetPort();
  const std::string url = "http://" + dest + "/bytes/" + std::to_string(n);

  struct Case {
    const char* name;
    int product;
    const char* relay;  // the relay the route dials (its stats key), or none
    const char* group;  // the key share group that relay must take
    bool fallsBack;     // the route fails and VMess + TLS carries the traffic
  };
  const Case cases[] = {
      {"working relay", sandbox::kRealityProduct, "reality", "x25519", false},
      {"relay preferring X25519MLKEM768", sandbox::kRealityHybridProduct, "reality_hybrid", "x25519mlkem768",
       false},
      {"route with another public key", sandbox::kRealityWrongKeyProduct, "reality", nullptr, true},
      {"relay gone (closed port)", sandbox::kRealityDeadProduct, nullptr, nullptr, true},
  };
  const std::vector<std::pair<const char*, std::vector<std::string>>> proxies = {
      {"socks5", {"--socks5-hostname", socks_}},
      {"http proxy", {"-x", "http://" + http_}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string id = "api-" + std::to_string(tc.product);
    ASSERT_TRUE(ids.contains(id)) << nodes.dump();
    json sel = call("POST", "/v1/select_node", {{"id", id}});
    ASSERT_EQ(sel["ok"], true) << sel.dump();

    const json before = tc.relay ? relayStats(tc.relay) : json();
    const std::string logBefore = client_->stderr_text();
    json c = call("POST", "/v1/connect");
    ASSERT_EQ(c["ok"], true) << c.dump() << client_->stderr_text();

    for (const auto& [proxy, args] : proxies) {
      fs::path out = dir_ / "dl";
      std::vector<std::string> a = {"-sS", "--noproxy", "", "--max-time", "60", "-o", out.string()};
      a.insert(a.end(), args.begin(), args.end());
      a.push_back(url);
      auto r = runTool("/usr/bin/curl", a);
      ASSERT_EQ(r.code, 0) << proxy << ": " << r.out << client_->stderr_text();
      auto sha = runTool("sha256sum", {out.string()});
      EXPECT_EQ(sha.out.substr(0, 64), want) << proxy;
      fs::remove(out);
    }

    const std::string log = client_->stderr_text().substr(logBefore.size());
    const json after = tc.relay ? relayStats(tc.relay) : json();
    auto grew = [&](const json& path) {
      return after[json::json_pointer(path.get<std::string>())].get<long>() -
             before[json::json_pointer(path.get<std::string>())].get<long>();
    };
    if (!tc.fallsBack) {
      // The probe and both downloads went through the relay, on the group
      // it prefers; nothing fell back.
      EXPECT_GE(grew("/relayed"), 3) << before.dump() << " → " << after.dump();
      EXPECT_GE(grew(std::string("/groups/") + tc.group), 3) << after.dump();
      const std::string other = std::string(tc.group) == "x25519" ? "x25519mlkem768" : "x25519";
      EXPECT_EQ(grew("/groups/" + other), 0) << after.dump();
      EXPECT_EQ(count(log, kProbeFellBack), 0u) << log;
      EXPECT_EQ(count(log, kDialFellBack), 0u) << log;
      EXPECT_EQ(count(log, "dialDirect ok: " + dest), 0u) << log;
    } else {
      EXPECT_EQ(count(log, kProbeFellBack), 1u) << log;
      // Later connections go straight to the node without trying the route.
      EXPECT_EQ(count(log, kDialFellBack), 0u) << log;
      EXPECT_EQ(count(log, "dialDirect ok: " + dest), proxies.size()) << log;
      if (tc.relay) {
        // The hello the relay could not open went on to its cover site.
        EXPECT_EQ(grew("/relayed"), 0) << after.dump();
        EXPECT_GE(grew("/fallbacks"), 1) << before.dump() << " → " << after.dump();
      }
    }
    json d = call("POST", "/v1/disconnect");
    EXPECT_EQ(d["ok"], true) << d.dump();
  }
}

// Debian's Chromium, headless in a network namespace of its own, loads a
// page and the script it refers to through the SOCKS5 proxy while the
// client is on the working REALITY line: the relay carries the page's
// connection and the node is never dialled straight.
TEST_F(RealityLinesTest, ABrowserLoadsAPageThroughTheRoute) {
  const fs::path chromium = "/usr/bin/chromium";
  if (!fs::exists(chromium)) GTEST_SKIP() << "chromium is not installed";
  json in = call("POST", "/v1/acct/login", {{"email", kEmail}, {"password", kPassword}});
  ASSERT_EQ(in["ok"], true) << in.dump() << client_->stderr_text();
  json nodes = call("GET", "/v1/acct/nodes");
  ASSERT_EQ(nodes["ok"], true) << nodes.dump();
  json sel = call("POST", "/v1/select_node", {{"id", "api-" + std::to_string(sandbox::kRealityProduct)}});
  ASSERT_EQ(sel["ok"], true) << sel.dump();
  json c = call("POST", "/v1/connect");
  ASSERT_EQ(c["ok"], true) << c.dump() << client_->stderr_text();

  const std::string host = std::string(sandbox::kTargetName) + ":" + targetPort();
  const json before = relayStats("reality");
  const std::string logBefore = client_->stderr_text();
  auto r = runIsolatedBrowser(
      chromium, socks_,
      [&](const std::string& proxy) {
        return std::vector<std::string>{
            "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
            "--disable-component-update", "--disable-sync", "--disable-default-apps",
            "--user-data-dir=" + (dir_ / "chromium").string(), "--proxy-server=socks5://" + proxy,
            // Names go to the proxy; nothing is looked up here.
            "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1", "--dump-dom", "http://" + host + "/page"};
      },
      dir_ / "chromium.out");
  if (!r.isolated) GTEST_SKIP() << "cannot make a network namespace for the browser";
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("static part"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("script loaded from " + host), std::string::npos) << r.out << client_->stderr_text();

  const std::string log = client_->stderr_text().substr(logBefore.size());
  const json after = relayStats("reality");
  EXPECT_GE(after["relayed"].get<long>() - before["relayed"].get<long>(), 1) << before.dump() << " → " << after.dump();
  EXPECT_EQ(count(log, kDialFellBack), 0u) << log;
  EXPECT_EQ(count(log, "dialDirect ok: " + host), 0u) << log;
  json d = call("POST", "/v1/disconnect");
  EXPECT_EQ(d["ok"], true) << d.dump();
}

}  // namespace
}  // namespace zv::testing
