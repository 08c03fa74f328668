// The built client against the sandbox's account backend through the
// control API: sign in, the account's node list, automatic choice, connect
// through the chosen VMess node with a fall-back to a same-country
// alternate, presence when switching nodes, and the sign-out when the
// account signs in elsewhere (a shortened watch period through time_scale).
// The VMess parts need the sandbox's VMess servers (vmess_nodes in its
// endpoint line); without them those steps are skipped.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "integration/stack.h"
#include "runtime/command.h"
#include "runtime/tcp.h"
#include "testing/testing.h"

namespace zv::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kEmail = "demo@zorvane.test";
constexpr const char* kPassword = "demo-pass-1";

// One request with "Connection: close"; the status and the body.
std::pair<int, std::string> httpCall(const std::string& addr, const std::string& method, const std::string& path,
                                     const std::string& body = "", const std::string& extraHeaders = "") {
  auto a = httpExchange(addr, method, path, addr, body, extraHeaders);
  return {a.status, a.body};
}

class LinesTest : public StackTest {
 protected:
  // The session watch runs every 30 s times time_scale: 1.5 s here.
  void editSettings(json& settings) override { settings["time_scale"] = 0.05; }
  void editConfig(json& cfg) override { cfg["selected_node"] = "auto"; }
  void editEnv(std::map<std::string, std::string>& env) override {
    env["ZORVANE_API_URL"] = ep_["api"].get<std::string>();
  }

  void beforeClient() override {
    // The sandbox's controls and the other device's sign-in go to the
    // backend's plain port when it also serves one behind TLS.
    api_ = hostPortOf(ep_.value("api_plain", ep_["api"].get<std::string>()));

    if (ep_.contains("vmess_nodes") && ep_["vmess_nodes"].is_array() && ep_["vmess_nodes"].size() >= 2) {
      auto r = httpCall(api_, "POST", "/sandbox/catalogue", json{{"vmess_nodes", ep_["vmess_nodes"]}}.dump());
      ASSERT_EQ(r.first, 200);
      vmess_ = json::parse(r.second)["data"]["vmess_nodes"].get<int>();
      // The servers may still be starting.
      for (const auto& n : ep_["vmess_nodes"]) {
        std::string addr = n["address"].get<std::string>() + ":" + std::to_string(n["port"].get<int>());
        bool up = false;
        for (int i = 0; i < 100 && !up; ++i) {
          up = run<bool>([&]() -> Task<bool> {
            auto c = co_await dial_tcp(Context::background().with_timeout(1s), addr);
            co_return c.has_value();
          });
          if (!up) std::this_thread::sleep_for(100ms);
        }
        ASSERT_TRUE(up) << addr;
      }
    }
  }

  json control(const std::string& method, const std::string& path, const json& body = json::object()) {
    auto r = httpCall(control_, method, path, body.dump());
    return r.first == 200 ? json::parse(r.second, nullptr, false) : json();
  }

  json presence() {
    auto r = httpCall(api_, "GET", "/sandbox/presence");
    return r.first == 200 ? json::parse(r.second)["data"]["events"] : json::array();
  }

  void signIn() {
    json r = control("POST", "/v1/acct/login", {{"email", kEmail}, {"password", kPassword}});
    ASSERT_EQ(r["ok"], true) << r.dump() << client_->stderr_text();
  }

  // Fetches the sandbox target's name through the local SOCKS proxy.
  bool fetchThroughProxy() {
    std::string url = "http://" + ep_["target_name"].get<std::string>() + ":" +
                      ep_["target"].get<std::string>().substr(ep_["target"].get<std::string>().rfind(':') + 1) +
                      "/bytes/100000";
    return run<bool>([&]() -> Task<bool> {
      CommandSpec spec{.program = "curl",
                       .args = {"-sS", "--noproxy", "", "--max-time", "30", "--socks5-hostname", socks_, "-o",
                                "/dev/null", "-w", "%{size_download}", url},
                       .timeout = 60s,
                       .capture = true};
      Context bg = Context::background();
      auto r = co_await run_command(bg, spec);
      co_return r && r->exit_code == 0 && r->out == "100000";
    }, 90s);
  }

  std::string api_;
  int vmess_ = 0;
};

TEST_F(LinesTest, SignInListChooseAndSignedOutFromElsewhere) {
  signIn();
  json nodes = control("GET", "/v1/acct/nodes");
  ASSERT_EQ(nodes["ok"], true) << nodes.dump();
  std::vector<std::string> codes;
  for (const auto& c : nodes["data"]["countries"]) codes.push_back(c["code"]);
  EXPECT_EQ(codes, (std::vector<std::string>{"JP", "US", "SG"}));
  EXPECT_FALSE(nodes["data"]["latency_ids"].empty());

  json lat = control("POST", "/v1/acct/node_latency", {{"ids", nodes["data"]["latency_ids"]}});
  ASSERT_EQ(lat["ok"], true) << lat.dump();
  for (const auto& [id, ms] : lat["data"].items()) EXPECT_TRUE(ms.get<int>() >= 1 || ms.get<int>() == -1) << id;

  json sel = control("POST", "/v1/select_node", {{"id", "auto"}});
  ASSERT_EQ(sel["ok"], true) << sel.dump() << client_->stderr_text();
  EXPECT_EQ(control("GET", "/v1/status")["selected_node"], "auto");
  json locked = control("POST", "/v1/select_node", {{"id", "api-204"}});
  EXPECT_EQ(locked["ok"], false);
  EXPECT_EQ(locked["lock"], "vip");

  // The same account signs in on another device.
  auto other = httpCall(api_, "POST", "/api/login", json{{"email", kEmail}, {"password", kPassword}}.dump(),
                        "X-Dist-Code: ZV000001\r\n");
  ASSERT_EQ(other.first, 200);
  ASSERT_EQ(json::parse(other.second)["code"], 200) << other.second;
  json st;
  auto until = std::chrono::steady_clock::now() + 10s;
  do {
    std::this_thread::sleep_for(200ms);
    st = control("GET", "/v1/status");
  } while (st["kicked"] == "" && std::chrono::steady_clock::now() < until);
  EXPECT_EQ(st["kicked"], "账号已在其他设备登录，本机已断开连接并退出登录") << client_->stderr_text();
  EXPECT_EQ(st["api_email"], "");
  EXPECT_NE(client_->stderr_text().find("session: token revoked (logged in elsewhere), disconnecting"),
            std::string::npos);
  signIn();
  EXPECT_EQ(control("GET", "/v1/status")["kicked"], "");
}

// A configuration file from an older version that still holds the account
// keys: they move into the sealed cache once and never come back, so a
// sign-out survives a restart.
class LegacyKeysTest : public LinesTest {
 protected:
  void editConfig(json& cfg) override {
    LinesTest::editConfig(cfg);
    cfg["api_url"] = ep_["api"].get<std::string>() + "/api";
    cfg["api_token"] = kOldToken;
    cfg["api_email"] = "old@zorvane.test";
  }
  // The legacy keys (and the old token anywhere) in the file right now.
  std::vector<std::string> legacyInFile() {
    std::string text = read_file(cfgPath_);
    json f = json::parse(text);
    std::vector<std::string> out;
    for (const char* k : {"api_url", "api_token", "api_email"})
      if (f.contains(k)) out.push_back(k);
    if (text.find(kOldToken) != std::string::npos) out.push_back(kOldToken);
    return out;
  }
  void restart() {
    client_->signal(SIGTERM);
    ASSERT_EQ(client_->wait(15s), 0);
    startClient();
  }
  static constexpr const char* kOldToken = "0ld-t0ken-from-an-older-version";
};

TEST_F(LegacyKeysTest, SignOutSurvivesARestart) {
  EXPECT_EQ(legacyInFile(), std::vector<std::string>{});  // moved at start
  signIn();
  struct Step {
    const char* name;
    std::function<json()> act;
  };
  std::vector<Step> saves = {
      {"select a node", [&] { return control("POST", "/v1/select_node", {{"id", "auto"}}); }},
      {"sign out", [&] { return control("POST", "/v1/acct/logout"); }},
  };
  for (const auto& s : saves) {
    json r = s.act();
    EXPECT_EQ(r["ok"], true) << s.name << ": " << r.dump();
    EXPECT_EQ(legacyInFile(), std::vector<std::string>{}) << s.name;
  }
  restart();
  EXPECT_EQ(legacyInFile(), std::vector<std::string>{});
  json st = control("GET", "/v1/status");
  EXPECT_EQ(st["api_email"], "") << st.dump();
  EXPECT_EQ(st["kicked"], "") << st.dump();
  EXPECT_EQ(control("POST", "/v1/acct/me")["msg"], "未登录");
}

TEST_F(LinesTest, ConnectThroughVMessFallBackAndPresence) {
  if (vmess_ < 2) GTEST_SKIP() << "the sandbox lists no VMess servers (vmess_nodes)";
  signIn();
  // A decoy that accepts TCP but carries no VMess, and that automatic
  // choice prefers: the connect must fall back to a same-country line.
  // The decoy is the backend's plain HTTP port.
  ASSERT_EQ(httpCall(api_, "POST", "/sandbox/catalogue?decoy=1&decoy_addr=" + api_).first, 200);
  json sel = control("POST", "/v1/select_node", {{"id", "auto"}});
  ASSERT_EQ(sel["ok"], true) << sel.dump();
  json c = control("POST", "/v1/connect");
  ASSERT_EQ(c["ok"], true) << c.dump() << client_->stderr_text();
  json st = control("GET", "/v1/status");
  EXPECT_EQ(st["connected"]["connected"], true);
  EXPECT_TRUE(fetchThroughProxy()) << client_->stderr_text();

  // Results: the decoy unreachable, then a VMess line verified.
  json ev;
  auto until = std::chrono::steady_clock::now() + 10s;
  std::vector<std::string> seq;
  while (std::chrono::steady_clock::now() < until) {
    ev = presence();
    seq.clear();
    for (const auto& e : ev)
      seq.push_back(e["kind"].get<std::string>() + (e["kind"] == "result" ? " " + e["result"].get<std::string>() : "") +
                    " " + std::to_string(e["node_id"].get<int>()));
    if (seq.size() >= 3) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_GE(seq.size(), 3u) << ev.dump();
  EXPECT_EQ(seq[0], "result line_unreachable 150");
  ASSERT_TRUE(seq[1].starts_with("result verified 10")) << seq[1];
  const std::string first = seq[1].substr(seq[1].rfind(' ') + 1);
  EXPECT_EQ(seq[2], "heartbeat " + first);

  // Switch to another VMess node: leave, then heartbeat for the new one.
  ASSERT_EQ(control("POST", "/v1/disconnect")["ok"], true);
  const std::string next = first == "101" ? "102" : "101";
  ASSERT_EQ(control("POST", "/v1/select_node", {{"id", "api-" + next}})["ok"], true);
  c = control("POST", "/v1/connect");
  ASSERT_EQ(c["ok"], true) << c.dump();
  EXPECT_TRUE(fetchThroughProxy());
  ASSERT_EQ(control("POST", "/v1/disconnect")["ok"], true);
  until = std::chrono::steady_clock::now() + 10s;
  std::vector<std::string> presenceSeq;
  while (std::chrono::steady_clock::now() < until) {
    presenceSeq.clear();
    for (const auto& e : presence())
      if (e["kind"] != "result") presenceSeq.push_back(e["kind"].get<std::string>() + " " + std::to_string(e["node_id"].get<int>()));
    if (presenceSeq.size() >= 4 && presenceSeq.back() == "leave " + next) break;
    std::this_thread::sleep_for(100ms);
  }
  // Periodic heartbeats may repeat one; the order of the changes is fixed.
  std::vector<std::string> changes;
  for (const auto& s : presenceSeq)
    if (changes.empty() || changes.back() != s) changes.push_back(s);
  EXPECT_EQ(changes, (std::vector<std::string>{"heartbeat " + first, "leave " + first, "heartbeat " + next,
                                               "leave " + next}));
}

}  // namespace
}  // namespace zv::testing
