// The built client in direct mode on one of the sandbox's v2ray VMess nodes:
// the node chosen from the broker's list, verified through the sandbox's
// HTTPS probe targets, then real curl through both local proxies and the
// public-IP check through the node.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "integration/isolated_browser.h"
#include "integration/stack.h"
#include "runtime/command.h"
#include "runtime/tcp.h"
#include "testing/testing.h"

namespace zv::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kTargetName = "target.sandbox.test";

std::string hostPort(const std::string& url) { return hostPortOf(url); }

// The body of a 200 answer, or nothing.
std::optional<std::string> httpCall(const std::string& addr, const std::string& method, const std::string& path,
                                    const std::string& body = "") {
  auto a = httpExchange(addr, method, path, addr, body);
  if (a.status != 200) return std::nullopt;
  return a.body;
}

class DirectNodeTest : public StackTest {
 protected:
  void beforeClient() override {
    if (ep_["vmess_nodes"].empty()) GTEST_SKIP() << "the sandbox has no VMess nodes (v2ray missing)";
  }
  // Every name goes through the node, mainland-China ones too, so nothing a
  // test's browser asks for by name is dialled from this machine.
  void editConfig(json& cfg) override { cfg["proxy_china"] = true; }
  // The account backend plays no part here: a fixed API address keeps the
  // client from racing its discovery sources.
  void editEnv(std::map<std::string, std::string>& env) override {
    env["ZORVANE_API_URL"] = ep_.value("api_plain", ep_.value("api", std::string()));
  }

  std::string targetPort() {
    std::string t = ep_["target"].get<std::string>();
    return t.substr(t.rfind(':') + 1);
  }
  std::string targetSha(std::uint64_t n) {
    auto body = httpCall(hostPort(ep_["target"].get<std::string>()), "GET", "/sha256/" + std::to_string(n));
    return body ? body->substr(0, 64) : "";
  }
  int probeAnswers() {
    auto body = httpCall(hostPort(ep_["control"].get<std::string>()), "GET", "/sandbox/stats");
    json s = body ? json::parse(*body, nullptr, false) : json();
    if (!s.is_object() || !s.contains("probe")) return -1;
    return s["probe"]["ip_answers"].get<int>() + s["probe"]["answers_204"].get<int>();
  }
};

TEST_F(DirectNodeTest, ConnectsOnAVMessNodeAndCarriesDownloads) {
  for (const auto& id : {"vmess-aes-128-gcm-tls", "vmess-chacha20-poly1305"}) {
    SCOPED_TRACE(id);
    json sel = control("POST", "/v1/select_node", json{{"id", id}}.dump());
    ASSERT_EQ(sel["ok"], true) << sel.dump() << client_->stderr_text();

    const int probesBefore = probeAnswers();
    json c = control("POST", "/v1/connect");
    ASSERT_EQ(c["ok"], true) << c.dump() << client_->stderr_text();
    EXPECT_GT(probeAnswers(), probesBefore) << "verification reached the probe targets";

    // The public-IP check through the node sees the address v2ray connects from.
    json ip = control("GET", "/v1/test_ip");
    EXPECT_EQ(ip["ip"], "127.0.0.1") << ip.dump();
    EXPECT_EQ(ip["rerr"], "<nil>") << ip.dump();
    EXPECT_GT(ip["nw"].get<int>(), 0);

    const std::uint64_t n = 32ull << 20;
    const std::string want = targetSha(n);
    ASSERT_EQ(want.size(), 64u);
    const std::string url = std::string("http://") + kTargetName + ":" + targetPort() + "/bytes/" + std::to_string(n);
    struct Case {
      const char* name;
      std::vector<std::string> proxyArgs;
    } cases[] = {
        {"socks5 with remote names", {"--socks5-hostname", socks_}},
        {"http proxy, absolute form", {"-x", "http://" + http_}},
        {"http proxy, CONNECT tunnel", {"-p", "-x", "http://" + http_}},
    };
    for (const auto& tc : cases) {
      fs::path out = dir_ / "dl";
      std::vector<std::string> args = {"-sS", "--noproxy", "", "-o", out.string()};
      args.insert(args.end(), tc.proxyArgs.begin(), tc.proxyArgs.end());
      args.push_back(url);
      auto r = runTool("curl", args);
      ASSERT_EQ(r.code, 0) << tc.name << ": " << r.out;
      auto sha = runTool("sha256sum", {out.string()});
      EXPECT_EQ(sha.out.substr(0, 64), want) << tc.name;
      fs::remove(out);
    }
    // The downloads went through the node, not around it.
    const std::string dest = std::string(kTargetName) + ":" + targetPort();
    EXPECT_NE(client_->stderr_text().find("dialDirect ok: " + dest), std::string::npos) << client_->stderr_text();

    json d = control("POST", "/v1/disconnect");
    EXPECT_EQ(d["ok"], true);
    // Back to the relay network so the broker's list is offered again.
    json back = control("POST", "/v1/select_node", json{{"id", ""}}.dump());
    EXPECT_EQ(back["ok"], true) << back.dump();
  }
}

// A node whose line carries an ECH list: the sandbox's ECH front opens the
// offer and relays to the node, and downloads arrive whole. A list the front
// no longer holds the key for fails the connect, naming both names, and
// nothing falls back to sending the real name in clear.
TEST_F(DirectNodeTest, ConnectsOnAnEchNodeAndRefusesAStaleList) {
  if (!ep_.contains("ech")) GTEST_SKIP() << "the sandbox has no ECH front";
  auto echStats = [&](const char* front) {
    auto body = httpCall(hostPort(ep_["control"].get<std::string>()), "GET", "/sandbox/stats");
    json s = body ? json::parse(*body, nullptr, false) : json();
    return s.is_object() && s.contains(front) ? s[front] : json();
  };
  json sel = control("POST", "/v1/select_node", json{{"id", "vmess-ech"}}.dump());
  ASSERT_EQ(sel["ok"], true) << sel.dump() << client_->stderr_text();
  json c = control("POST", "/v1/connect");
  ASSERT_EQ(c["ok"], true) << c.dump() << client_->stderr_text();
  const std::uint64_t n = 4ull << 20;
  const std::string want = targetSha(n);
  fs::path out = dir_ / "dl";
  auto r = runTool("curl", {"-sS", "--noproxy", "", "-o", out.string(), "--socks5-hostname", socks_,
                            std::string("http://") + kTargetName + ":" + targetPort() + "/bytes/" + std::to_string(n)});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(runTool("sha256sum", {out.string()}).out.substr(0, 64), want);
  json st = echStats("ech_front");
  EXPECT_GT(st.value("accepted", 0), 0) << st.dump();
  EXPECT_EQ(st.value("refused", 0), 0) << st.dump();
  EXPECT_EQ(control("POST", "/v1/disconnect")["ok"], true);
  // Back to the relay network, whose list offers the other line.
  EXPECT_EQ(control("POST", "/v1/select_node", json{{"id", ""}}.dump())["ok"], true);

  sel = control("POST", "/v1/select_node", json{{"id", "vmess-ech-stale"}}.dump());
  ASSERT_EQ(sel["ok"], true) << sel.dump();
  c = control("POST", "/v1/connect");
  EXPECT_EQ(c["ok"], false) << c.dump();
  EXPECT_NE(c.value("msg", "").find("ECH rejected: the server answered for " +
                                     ep_["ech"]["public_name"].get<std::string>() + " instead of " +
                                     ep_["ech"]["server_name"].get<std::string>() + " and sent new ECH configurations"),
            std::string::npos)
      << c.dump();
  EXPECT_GT(echStats("ech_front_stale").value("refused", 0), 0);
}

// A real browser (Debian's Chromium, headless) loads a page and the script
// it refers to through each local proxy while the client is connected on a
// VMess node. The browser runs in a network namespace of its own that
// leads only to the proxy, and the sandbox's nodes only reach loopback and
// its own names, so the browser's own background requests end there.
TEST_F(DirectNodeTest, ABrowserLoadsAPageThroughEitherProxy) {
  const fs::path chromium = "/usr/bin/chromium";
  if (!fs::exists(chromium)) GTEST_SKIP() << "chromium is not installed";
  json sel = control("POST", "/v1/select_node", json{{"id", "vmess-aes-128-gcm-tls"}}.dump());
  ASSERT_EQ(sel["ok"], true) << sel.dump() << client_->stderr_text();
  json c = control("POST", "/v1/connect");
  ASSERT_EQ(c["ok"], true) << c.dump() << client_->stderr_text();

  const std::string host = std::string(kTargetName) + ":" + targetPort();
  const std::string url = "http://" + host + "/page";
  struct Case {
    const char* name;
    std::string scheme;
    std::string upstream;  // the local proxy the browser's namespace leads to
  } cases[] = {{"socks5", "socks5://", socks_}, {"http", "http://", http_}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = runIsolatedBrowser(
        chromium, tc.upstream,
        [&](const std::string& proxy) {
          return std::vector<std::string>{"--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                                          "--disable-background-networking", "--disable-component-update",
                                          "--disable-sync", "--disable-default-apps",
                                          "--user-data-dir=" + (dir_ / (std::string("chromium-") + tc.name)).string(),
                                          "--proxy-server=" + tc.scheme + proxy, "--dump-dom", url};
        },
        dir_ / (std::string("chromium-") + tc.name + ".out"));
    if (!r.isolated) GTEST_SKIP() << "cannot make a network namespace for the browser";
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("static part"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("script loaded from " + host), std::string::npos) << r.out << client_->stderr_text();
  }
  EXPECT_NE(client_->stderr_text().find("dialDirect ok: " + host), std::string::npos) << client_->stderr_text();
}

TEST_F(DirectNodeTest, ANodeWhoseProbesFailIsNotConnected) {
  // Both probe targets answer 503: the node carries traffic but the check
  // cannot see it pass, so the connect reports the failure.
  for (const char* sw : {"probe_ip_down", "probe_204_down"}) {
    auto r = httpCall(hostPort(ep_["control"].get<std::string>()), "POST", std::string("/sandbox/switches/") + sw + "?on=1");
    ASSERT_TRUE(r.has_value()) << sw;
  }
  json sel = control("POST", "/v1/select_node", json{{"id", "vmess-none-tls"}}.dump());
  ASSERT_EQ(sel["ok"], true) << sel.dump();
  json c = control("POST", "/v1/connect");
  EXPECT_EQ(c["ok"], false) << c.dump();
  // Without a diagnostic id from the backend the reply names the cause.
  const std::string msg = c.value("msg", "");
  EXPECT_TRUE(msg.find("节点连接失败: node did not carry HTTPS traffic: HTTPS probe returned status 503") !=
                  std::string::npos ||
              msg.starts_with("线路未能连通，请重试或切换节点。诊断编号 "))
      << c.dump();
  json st = control("GET", "/v1/status");
  EXPECT_NE(st["connected"]["connected"], true) << st.dump();
}

}  // namespace
}  // namespace zv::testing
