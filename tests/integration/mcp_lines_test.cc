// The built client, signed in to the sandbox's account, on the MCP/1 lines:
// the preparation of each hands out an MCP/1 lease. On the working line a
// download through the SOCKS5 port arrives whole through the sandbox's
// MCP/1 endpoint; on the line whose endpoint is gone the client turns to
// the standby REALITY route, which carries only ordinary web targets.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "integration/isolated_browser.h"
#include "integration/stack.h"
#include "testing/own_netns.h"
#include "sandbox/catalogue.h"
#include "sandbox/sandbox.h"
#include "testing/testing.h"

namespace zv::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr const char* kEmail = "demo@zorvane.test";
constexpr const char* kPassword = "demo-pass-1";
constexpr const char* kStandbyLog = "MCP endpoint unavailable; using the configured standby routes";
constexpr const char* kTargetRefused = "目标地址不在 MCP/1 允许范围内";

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

class MCPLinesTest : public StackTest {
 protected:
  void editConfig(json& cfg) override { cfg["selected_node"] = "auto"; }
  void editEnv(std::map<std::string, std::string>& env) override {
    env["ZORVANE_API_URL"] = ep_["api"].get<std::string>();
  }
  void beforeClient() override {
    if (ep_["vmess_nodes"].empty()) GTEST_SKIP() << "the sandbox has no VMess nodes (v2ray missing)";
    if (!ep_.contains("mcp")) GTEST_SKIP() << "the sandbox has no MCP/1 endpoint";
  }

  json call(const std::string& method, const std::string& path, const json& body = json::object()) {
    return control(method, path, body.dump());
  }
  long mcpStat(const char* key) {
    json s = sandboxStats();
    if (!s.is_object() || !s.contains("mcp") || !s["mcp"].contains(key)) return -1;
    return s["mcp"][key].get<long>();
  }
  long relayed() {
    json s = sandboxStats();
    if (!s.is_object() || !s.contains("reality")) return -1;
    return s["reality"]["relayed"].get<long>();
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
  // curl through the SOCKS5 port into out.
  CommandOut fetch(const std::string& url, const fs::path& out) {
    return runTool("/usr/bin/curl", {"-sS", "--noproxy", "", "--max-time", "60", "-o", out.string(),
                                     "--socks5-hostname", socks_, url});
  }
  // n bytes from the target through the SOCKS5 port, compared with the
  // target's own SHA-256 of them.
  void downloadsByteExact(std::uint64_t n) {
    const std::string want = targetSha(n);
    ASSERT_EQ(want.size(), 64u);
    fs::path out = dir_ / "dl";
    auto r = fetch("http://" + std::string(sandbox::kTargetName) + ":" + targetPort() + "/bytes/" + std::to_string(n),
                   out);
    ASSERT_EQ(r.code, 0) << r.out << client_->stderr_text();
    EXPECT_EQ(runTool("sha256sum", {out.string()}).out.substr(0, 64), want);
  }
  void signIn(std::set<std::string>& ids) {
    json in = call("POST", "/v1/acct/login", {{"email", kEmail}, {"password", kPassword}});
    ASSERT_EQ(in["ok"], true) << in.dump() << client_->stderr_text();
    json nodes = call("GET", "/v1/acct/nodes");
    ASSERT_EQ(nodes["ok"], true) << nodes.dump();
    for (const auto& n : nodes["data"]["nodes"]) ids.insert(n["id"].get<std::string>());
  }
};

TEST_F(MCPLinesTest, TheWorkingLineCarriesADownloadThroughTheEndpoint) {
  std::set<std::string> ids;
  ASSERT_NO_FATAL_FAILURE(signIn(ids));
  const std::string id = "api-" + std::to_string(sandbox::kMCPProduct);
  ASSERT_TRUE(ids.contains(id));
  json sel = call("POST", "/v1/select_node", {{"id", id}});
  ASSERT_EQ(sel["ok"], true) << sel.dump();
  const long tunnelsBefore = mcpStat("tunnels");
  json c = call("POST", "/v1/connect");
  ASSERT_EQ(c["ok"], true) << c.dump() << client_->stderr_text();

  ASSERT_NO_FATAL_FAILURE(downloadsByteExact((4ull << 20) + 17));
  // The verification and the download each went through a tunnel.
  EXPECT_GE(mcpStat("tunnels") - tunnelsBefore, 2) << sandboxStats().dump();
  EXPECT_EQ(count(client_->stderr_text(), kStandbyLog), 0u);
  json d = call("POST", "/v1/disconnect");
  EXPECT_EQ(d["ok"], true) << d.dump();
}

// A hundred downloads at once through the SOCKS5 port, each of its own size:
// every one arrives byte-exact, each through a CONNECT stream of its own,
// and all of them share the one HTTP/2 connection the client holds to the
// endpoint.
TEST_F(MCPLinesTest, AHundredParallelDownloadsShareOneConnection) {
  constexpr int kDownloads = 100;
  std::set<std::string> ids;
  ASSERT_NO_FATAL_FAILURE(signIn(ids));
  const std::string id = "api-" + std::to_string(sandbox::kMCPProduct);
  ASSERT_TRUE(ids.contains(id));
  json sel = call("POST", "/v1/select_node", {{"id", id}});
  ASSERT_EQ(sel["ok"], true) << sel.dump();
  const long connectionsBefore = mcpStat("connections");
  ASSERT_GE(connectionsBefore, 0) << sandboxStats().dump();
  json c = call("POST", "/v1/connect");
  ASSERT_EQ(c["ok"], true) << c.dump() << client_->stderr_text();
  const long tunnelsBefore = mcpStat("tunnels");

  std::vector<std::uint64_t> sizes;
  std::vector<std::string> want;
  // Each transfer read slowly (a second or more), so that all of them are
  // open at the same time: their streams' flow control holds the endpoint
  // back while the rest go on.
  std::vector<std::string> args{"-sS", "--noproxy", "", "--max-time", "100", "--parallel", "--parallel-immediate",
                                "--parallel-max", std::to_string(kDownloads), "--limit-rate", "96k",
                                "--socks5-hostname", socks_};
  const std::string base = "http://" + std::string(sandbox::kTargetName) + ":" + targetPort() + "/bytes/";
  for (int i = 0; i < kDownloads; ++i) {
    // Distinct sizes, a few not a multiple of the padding record's size.
    sizes.push_back((96u << 10) + 4099u * i + (i % 7));
    want.push_back(targetSha(sizes.back()));
    ASSERT_EQ(want.back().size(), 64u) << sizes.back();
    args.insert(args.end(), {"-o", (dir_ / ("dl-" + std::to_string(i))).string(), base + std::to_string(sizes.back())});
  }
  auto r = runTool("/usr/bin/curl", args);
  ASSERT_EQ(r.code, 0) << r.out << client_->stderr_text();
  std::vector<std::string> files;
  for (int i = 0; i < kDownloads; ++i) files.push_back((dir_ / ("dl-" + std::to_string(i))).string());
  auto sums = runTool("sha256sum", files);
  ASSERT_EQ(sums.code, 0) << sums.out;
  std::istringstream lines(sums.out);
  std::string line;
  for (int i = 0; i < kDownloads; ++i) {
    ASSERT_TRUE(std::getline(lines, line)) << sums.out;
    SCOPED_TRACE("download " + std::to_string(i) + " of " + std::to_string(sizes[i]) + " bytes");
    EXPECT_EQ(fs::file_size(files[i]), sizes[i]);
    EXPECT_EQ(line.substr(0, 64), want[i]);
  }
  // One CONNECT stream per download, all on the connection the client opened
  // for the line: the endpoint accepted no other.
  EXPECT_EQ(mcpStat("tunnels") - tunnelsBefore, kDownloads) << sandboxStats().dump();
  EXPECT_GE(mcpStat("peak_tunnels"), kDownloads * 9 / 10) << sandboxStats().dump();
  // Every stream ends with its download.
  EXPECT_TRUE(eventually([&] { return mcpStat("open_tunnels") == 0; }, std::chrono::seconds(10)))
      << sandboxStats().dump();
  EXPECT_EQ(mcpStat("connections") - connectionsBefore, 1) << sandboxStats().dump();
  EXPECT_EQ(mcpStat("rejected"), 0) << sandboxStats().dump();
  EXPECT_EQ(count(client_->stderr_text(), kStandbyLog), 0u);
  json d = call("POST", "/v1/disconnect");
  EXPECT_EQ(d["ok"], true) << d.dump();
}

TEST_F(MCPLinesTest, AGoneEndpointTurnsToTheStandbyRealityRoute) {
  std::set<std::string> ids;
  ASSERT_NO_FATAL_FAILURE(signIn(ids));
  const std::string id = "api-" + std::to_string(sandbox::kMCPStandbyProduct);
  ASSERT_TRUE(ids.contains(id));
  json sel = call("POST", "/v1/select_node", {{"id", id}});
  ASSERT_EQ(sel["ok"], true) << sel.dump();
  const long tunnelsBefore = mcpStat("tunnels");
  const long relayedBefore = relayed();
  json c = call("POST", "/v1/connect");
  ASSERT_EQ(c["ok"], true) << c.dump() << client_->stderr_text();
  EXPECT_EQ(count(client_->stderr_text(), kStandbyLog), 1u) << client_->stderr_text();
  // The node was verified through the standby's REALITY relay.
  EXPECT_GE(relayed() - relayedBefore, 1) << sandboxStats().dump();

  // The standby carries ordinary web ports only: the target's port is not
  // one of them.
  fs::path out = dir_ / "dl";
  auto r = fetch("http://" + std::string(sandbox::kTargetName) + ":" + targetPort() + "/bytes/64", out);
  EXPECT_NE(r.code, 0) << r.out;
  EXPECT_GE(count(client_->stderr_text(), kTargetRefused), 1u) << client_->stderr_text();
  EXPECT_EQ(mcpStat("tunnels"), tunnelsBefore);
  // The standby was prepared once and serves every later connection.
  EXPECT_EQ(count(client_->stderr_text(), kStandbyLog), 1u);
  json d = call("POST", "/v1/disconnect");
  EXPECT_EQ(d["ok"], true) << d.dump();
}

TEST_F(MCPLinesTest, ABrowserLoadsAPageThroughTheWorkingLine) {
  const fs::path chromium = "/usr/bin/chromium";
  if (!fs::exists(chromium)) GTEST_SKIP() << "chromium is not installed";
  std::set<std::string> ids;
  ASSERT_NO_FATAL_FAILURE(signIn(ids));
  const std::string id = "api-" + std::to_string(sandbox::kMCPProduct);
  ASSERT_TRUE(ids.contains(id));
  json sel = call("POST", "/v1/select_node", {{"id", id}});
  ASSERT_EQ(sel["ok"], true) << sel.dump();
  json c = call("POST", "/v1/connect");
  ASSERT_EQ(c["ok"], true) << c.dump() << client_->stderr_text();

  const std::string host = std::string(sandbox::kTargetName) + ":" + targetPort();
  const long tunnelsBefore = mcpStat("tunnels");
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
  // The page's script came through the line too and ran.
  EXPECT_NE(r.out.find("script loaded from " + host), std::string::npos) << r.out << client_->stderr_text();
  // The page came through a CONNECT stream of the endpoint (its script may
  // share the browser's connection).
  EXPECT_GE(mcpStat("tunnels") - tunnelsBefore, 1) << sandboxStats().dump();
  EXPECT_EQ(count(client_->stderr_text(), kStandbyLog), 0u);
  json d = call("POST", "/v1/disconnect");
  EXPECT_EQ(d["ok"], true) << d.dump();
}

// With an ingress-only line in the catalogue, automatic choice keeps to
// ingress lines: the only one is the MCP/1 ingress line, which "auto" picks
// and connects through.
TEST_F(MCPLinesTest, AutoPicksTheIngressOnlyLineAndConnectsThroughIt) {
  const std::string api = hostPortOf(ep_.value("api_plain", ep_["api"].get<std::string>()));
  auto sw = httpExchange(api, "POST", "/sandbox/catalogue", api, json{{"mcp_ingress", true}}.dump());
  ASSERT_EQ(sw.status, 200) << sw.body;
  ASSERT_EQ(sw.json()["data"]["mcp_ingress"], true) << sw.body;
  std::set<std::string> ids;
  ASSERT_NO_FATAL_FAILURE(signIn(ids));
  const std::string id = "api-" + std::to_string(sandbox::kMCPIngressProduct);
  ASSERT_TRUE(ids.contains(id));
  // Ordinary lines are listed beside it.
  ASSERT_TRUE(ids.contains("api-" + std::to_string(sandbox::kFirstVMessProduct)));

  json sel = call("POST", "/v1/select_node", {{"id", "auto"}});
  ASSERT_EQ(sel["ok"], true) << sel.dump() << client_->stderr_text();
  EXPECT_EQ(sel["selected"], "auto");
  EXPECT_EQ(count(client_->stderr_text(), "auto-select: chose " + id + " ("), 1u) << client_->stderr_text();
  const long tunnelsBefore = mcpStat("tunnels");
  json c = call("POST", "/v1/connect");
  ASSERT_EQ(c["ok"], true) << c.dump() << client_->stderr_text();

  ASSERT_NO_FATAL_FAILURE(downloadsByteExact((1ull << 20) + 3));
  // The verification and the download went through the endpoint.
  EXPECT_GE(mcpStat("tunnels") - tunnelsBefore, 2) << sandboxStats().dump();
  // The choice made again on connect kept to the ingress line: the
  // presence heartbeat names it.
  json last;
  EXPECT_TRUE(eventually(
      [&] {
        auto p = httpExchange(api, "GET", "/sandbox/presence", api).json();
        if (!p.is_object() || !p["data"]["events"].is_array()) return false;
        for (const auto& e : p["data"]["events"])
          if (e["kind"] == "heartbeat") last = e;
        return last.is_object();
      },
      std::chrono::seconds(10)));
  EXPECT_EQ(last.value("node_id", 0), sandbox::kMCPIngressProduct) << last.dump();
  json d = call("POST", "/v1/disconnect");
  EXPECT_EQ(d["ok"], true) << d.dump();
}

// The standby route carries ordinary web ports only, so here the sandbox's
// target listens on 443: the whole stack (sandbox, its VMess servers, the
// client, curl) runs in a network namespace this test makes, where that
// port is free and nothing leads out.
class MCPStandbyWebPortTest : public MCPLinesTest {
 protected:
  void SetUp() override {
    ns_ = std::make_unique<OwnNetworkNamespace>();
    if (!ns_->ok()) GTEST_SKIP() << "cannot make a network namespace (needs root)";
    MCPLinesTest::SetUp();
  }
  void TearDown() override {
    MCPLinesTest::TearDown();
    ns_.reset();  // after every process of the test has stopped
  }
  void editSandboxArgs(std::vector<std::string>& args) override {
    args.insert(args.end(), {"--target-addr", "127.0.0.1:443"});
  }
  // program with args, started from this thread (runTool's pool may have
  // threads in the machine's namespace); its exit code and output.
  CommandOut runHere(const fs::path& program, std::vector<std::string> args) {
    Child c(program, std::move(args), {}, dir_.path());
    auto code = c.wait(std::chrono::seconds(120));
    return CommandOut{code.value_or(-1), c.stdout_text() + c.stderr_text()};
  }
  std::unique_ptr<OwnNetworkNamespace> ns_;
};

TEST_F(MCPStandbyWebPortTest, TheStandbyRouteCarriesADownloadByteExact) {
  ASSERT_EQ(targetPort(), "443");
  std::set<std::string> ids;
  ASSERT_NO_FATAL_FAILURE(signIn(ids));
  const std::string id = "api-" + std::to_string(sandbox::kMCPStandbyProduct);
  ASSERT_TRUE(ids.contains(id));
  json sel = call("POST", "/v1/select_node", {{"id", id}});
  ASSERT_EQ(sel["ok"], true) << sel.dump();
  const long tunnelsBefore = mcpStat("tunnels");
  json c = call("POST", "/v1/connect");
  ASSERT_EQ(c["ok"], true) << c.dump() << client_->stderr_text();
  EXPECT_EQ(count(client_->stderr_text(), kStandbyLog), 1u) << client_->stderr_text();

  const long relayedBefore = relayed();
  const std::uint64_t n = (8ull << 20) + 5;
  const std::string want = targetSha(n);
  ASSERT_EQ(want.size(), 64u);
  fs::path out = dir_ / "dl";
  auto r = runHere("/usr/bin/curl", {"-sS", "--noproxy", "", "--max-time", "60", "-o", out.string(),
                                     "--socks5-hostname", socks_,
                                     "http://" + std::string(sandbox::kTargetName) + ":443/bytes/" + std::to_string(n)});
  ASSERT_EQ(r.code, 0) << r.out << client_->stderr_text();
  EXPECT_EQ(fs::file_size(out), n);
  EXPECT_EQ(runHere("/usr/bin/sha256sum", {out.string()}).out.substr(0, 64), want);
  // Through the standby's REALITY relay, never the (gone) endpoint; and no
  // destination was refused.
  EXPECT_GE(relayed() - relayedBefore, 1) << sandboxStats().dump();
  EXPECT_EQ(mcpStat("tunnels"), tunnelsBefore);
  EXPECT_EQ(count(client_->stderr_text(), kTargetRefused), 0u) << client_->stderr_text();
  // The standby was prepared once, at the verification.
  EXPECT_EQ(count(client_->stderr_text(), kStandbyLog), 1u);
  json d = call("POST", "/v1/disconnect");
  EXPECT_EQ(d["ok"], true) << d.dump();
}

}  // namespace
}  // namespace zv::testing
