// The built client, signed in to the sandbox's account, on the lines that
// carry Encrypted Client Hello lists: the MCP/1 line whose lease carries the
// list of the front before the sandbox's MCP/1 endpoint, the line whose
// lease carries a list gone stale, and the VMess node behind the other ECH
// front. The fronts keep the hello record as it crossed the wire, so the
// tests can look for the names in it.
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

constexpr const char* kEmail = "demo@zorvane.test";
constexpr const char* kPassword = "demo-pass-1";

std::string lineID(int product) { return "api-" + std::to_string(product); }

std::string unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

class EchLinesTest : public StackTest {
 protected:
  // Every name goes through the line, mainland-China ones too, so nothing a
  // test's browser asks for by name is dialled from this machine.
  void editConfig(json& cfg) override {
    cfg["selected_node"] = "auto";
    cfg["proxy_china"] = true;
  }
  void editEnv(std::map<std::string, std::string>& env) override {
    env["ZORVANE_API_URL"] = ep_["api"].get<std::string>();
  }
  void beforeClient() override {
    if (ep_["vmess_nodes"].empty()) GTEST_SKIP() << "the sandbox has no VMess nodes (v2ray missing)";
    if (!ep_.contains("mcp_ech")) GTEST_SKIP() << "the sandbox has no MCP/1 endpoint behind ECH";
  }

  json call(const std::string& method, const std::string& path, const json& body = json::object()) {
    return control(method, path, body.dump());
  }
  json stats(const char* what) {
    json s = sandboxStats();
    return s.is_object() && s.contains(what) ? s[what] : json::object();
  }
  long stat(const char* what, const char* key) { return stats(what).value(key, -1L); }
  std::string targetPort() { return portOf(ep_["target"].get<std::string>()); }
  std::string targetHost() { return std::string(sandbox::kTargetName) + ":" + targetPort(); }
  std::string targetSha(std::uint64_t n) {
    auto body = httpCall(hostPortOf(ep_["target"].get<std::string>()), "GET", "/sha256/" + std::to_string(n),
                         hostPortOf(ep_["target"].get<std::string>()));
    return body ? body->substr(0, 64) : "";
  }
  void signIn() {
    json in = call("POST", "/v1/acct/login", {{"email", kEmail}, {"password", kPassword}});
    ASSERT_EQ(in["ok"], true) << in.dump() << client_->stderr_text();
    json nodes = call("GET", "/v1/acct/nodes");
    ASSERT_EQ(nodes["ok"], true) << nodes.dump();
    std::set<std::string> ids;
    for (const auto& n : nodes["data"]["nodes"]) ids.insert(n["id"].get<std::string>());
    for (const auto& id : ep_["mcp_ech"]["lines"])
      ASSERT_TRUE(ids.contains(id.get<std::string>())) << nodes.dump();
  }
  void select(const std::string& id) {
    json sel = call("POST", "/v1/select_node", {{"id", id}});
    ASSERT_EQ(sel["ok"], true) << sel.dump() << client_->stderr_text();
  }
};

// Connected on the MCP/1 line behind ECH, a download through the SOCKS5
// port arrives whole; the front opened the client's offer and answered for
// the endpoint's real name, which the hello on the wire never shows: it
// names only the public name of the front's configuration.
TEST_F(EchLinesTest, TheMCPLineCarriesADownloadThroughEchAndHidesTheEndpointName) {
  ASSERT_NO_FATAL_FAILURE(signIn());
  ASSERT_NO_FATAL_FAILURE(select(lineID(sandbox::kMCPECHProduct)));
  const long tunnelsBefore = stat("mcp_ech", "tunnels");
  const long plainTunnelsBefore = stat("mcp", "tunnels");
  json c = call("POST", "/v1/connect");
  ASSERT_EQ(c["ok"], true) << c.dump() << client_->stderr_text();

  const std::uint64_t n = (4ull << 20) + 33;
  const std::string want = targetSha(n);
  ASSERT_EQ(want.size(), 64u);
  fs::path out = dir_ / "dl";
  auto r = runTool("/usr/bin/curl",
                   {"-sS", "--noproxy", "", "--max-time", "60", "-o", out.string(), "--socks5-hostname",
                    socks_, "http://" + targetHost() + "/bytes/" + std::to_string(n)});
  ASSERT_EQ(r.code, 0) << r.out << client_->stderr_text();
  EXPECT_EQ(runTool("sha256sum", {out.string()}).out.substr(0, 64), want);

  // The verification and the download each went through a tunnel of the
  // endpoint behind the front, none through the one without ECH.
  EXPECT_GE(stat("mcp_ech", "tunnels") - tunnelsBefore, 2) << sandboxStats().dump();
  EXPECT_EQ(stat("mcp", "tunnels"), plainTunnelsBefore);
  json front = stats("mcp_ech_front");
  EXPECT_GT(front.value("accepted", 0), 0) << front.dump();
  EXPECT_EQ(front.value("refused", 0), 0) << front.dump();

  const std::string realName = ep_["mcp_ech"]["server_name"].get<std::string>();
  const std::string publicName = ep_["mcp_ech"]["public_name"].get<std::string>();
  ASSERT_EQ(realName, std::string(sandbox::kMcpEchServerName));
  // The front answered for the name inside the sealed hello...
  EXPECT_EQ(front.value("server_name", ""), realName) << front.dump();
  // ...while the record that crossed the wire is a handshake record naming
  // only the public name.
  const std::string hello = unhex(front.value("outer_hello", ""));
  ASSERT_GT(hello.size(), 5u) << front.dump();
  EXPECT_EQ(static_cast<unsigned char>(hello[0]), 0x16);
  EXPECT_NE(hello.find(publicName), std::string::npos);
  EXPECT_EQ(hello.find(realName), std::string::npos);
  std::string upper = realName;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(hello.find(upper), std::string::npos);
  EXPECT_EQ(call("POST", "/v1/disconnect")["ok"], true);
}

// A lease whose list the front holds no key for: the front answers for the
// public name and sends its current list back, and the connect fails naming
// both names; the real name is never sent in clear instead.
TEST_F(EchLinesTest, AStaleListOnTheLeaseIsRefusedNamingBothNames) {
  ASSERT_NO_FATAL_FAILURE(signIn());
  ASSERT_NO_FATAL_FAILURE(select(lineID(sandbox::kMCPECHStaleProduct)));
  // A backend that takes no connection reports gives no diagnostic number,
  // so the reply names the cause itself.
  const std::string backend = hostPortOf(ep_.value("api_plain", ep_["api"].get<std::string>()));
  ASSERT_EQ(httpExchange(backend, "POST", "/sandbox/catalogue", backend, R"({"refuse_reports":true})").status,
            200);
  const long tunnelsBefore = stat("mcp_ech", "tunnels");
  json c = call("POST", "/v1/connect");
  EXPECT_EQ(c["ok"], false) << c.dump();
  const std::string realName = ep_["mcp_ech"]["server_name"].get<std::string>();
  const std::string publicName = ep_["mcp_ech"]["public_name"].get<std::string>();
  const std::string want = "ECH rejected: the server answered for " + publicName + " instead of " + realName +
                           " and sent new ECH configurations";
  EXPECT_NE(c.value("msg", "").find(want), std::string::npos) << c.dump() << client_->stderr_text();
  json front = stats("mcp_ech_front");
  EXPECT_GT(front.value("refused", 0), 0) << front.dump();
  EXPECT_EQ(front.value("accepted", 0), 0) << front.dump();
  EXPECT_EQ(front.value("server_name", ""), publicName) << front.dump();
  const std::string hello = unhex(front.value("outer_hello", ""));
  EXPECT_EQ(hello.find(realName), std::string::npos);
  EXPECT_EQ(stat("mcp_ech", "tunnels"), tunnelsBefore);
  json st = call("GET", "/v1/status");
  EXPECT_NE(st["connected"]["connected"], true) << st.dump();
}

// A real browser (Debian's Chromium, headless, in a network namespace of
// its own that leads only to the SOCKS5 port) loads a page and the script
// it refers to while the client is connected on each line that carries an
// ECH list; the line's front opened an offer for it.
TEST_F(EchLinesTest, ABrowserLoadsAPageThroughEitherEchLine) {
  const fs::path chromium = "/usr/bin/chromium";
  if (!fs::exists(chromium)) GTEST_SKIP() << "chromium is not installed";
  if (!ep_.contains("ech")) GTEST_SKIP() << "the sandbox has no ECH front before a VMess node";
  ASSERT_NO_FATAL_FAILURE(signIn());
  const std::string host = targetHost();
  const std::string url = "http://" + host + "/page";
  struct Case {
    std::string id;
    const char* front;  // the stats of the ECH front the line goes through
    // A count of the sandbox that grows with every connection the line
    // carries: connections the front relays to the VMess node, CONNECT
    // tunnels of the endpoint behind the front.
    const char* carrier;
    const char* carried;
  } cases[] = {{"vmess-ech", "ech_front", "ech_front", "relayed"},
               {lineID(sandbox::kMCPECHProduct), "mcp_ech_front", "mcp_ech", "tunnels"}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.id);
    ASSERT_NO_FATAL_FAILURE(select(tc.id));
    json c = call("POST", "/v1/connect");
    ASSERT_EQ(c["ok"], true) << c.dump() << client_->stderr_text();
    const long carriedBefore = stat(tc.carrier, tc.carried);
    const fs::path profile = dir_ / ("chromium-" + tc.id);
    auto r = runIsolatedBrowser(
        chromium, socks_,
        [&](const std::string& proxy) {
          return std::vector<std::string>{"--headless",
                                          "--no-sandbox",
                                          "--disable-gpu",
                                          "--no-first-run",
                                          "--disable-background-networking",
                                          "--disable-component-update",
                                          "--disable-sync",
                                          "--disable-default-apps",
                                          "--user-data-dir=" + profile.string(),
                                          "--proxy-server=socks5://" + proxy,
                                          "--dump-dom",
                                          url};
        },
        dir_ / ("chromium-" + tc.id + ".out"));
    if (!r.isolated) GTEST_SKIP() << "cannot make a network namespace for the browser";
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("static part"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("script loaded from " + host), std::string::npos) << r.out << client_->stderr_text();
    // The page and its script came through the line, whose front took
    // only offers that opened.
    EXPECT_GT(stat(tc.carrier, tc.carried), carriedBefore) << sandboxStats().dump();
    json front = stats(tc.front);
    EXPECT_GT(front.value("accepted", 0), 0) << front.dump();
    EXPECT_EQ(front.value("refused", 0), 0) << front.dump();
    EXPECT_EQ(call("POST", "/v1/disconnect")["ok"], true);
  }
  EXPECT_NE(client_->stderr_text().find("dialDirect ok: " + host), std::string::npos)
      << client_->stderr_text();
}

}  // namespace
}  // namespace zv::testing
