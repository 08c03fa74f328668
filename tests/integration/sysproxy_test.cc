// The built client and the desktop's proxy settings (GNOME's, through real
// gsettings in a private session with its own bus): connecting points them at
// the client, disconnecting takes back only ours, and a client killed while
// connected takes them back at its next start. A proxy the user set for
// something else (FTP here) survives throughout.
#include "platform/sysproxy.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "integration/stack.h"
#include "testing/private_desktop.h"
#include "testing/testing.h"

namespace zv::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

class SystemProxyTest : public StackTest {
 protected:
  void beforeClient() override {
    if (!desk_.ok()) GTEST_SKIP() << "no private session bus (dbus-run-session missing?)";
    put("ftp", "host", "'10.9.8.7'");
    put("ftp", "port", "3128");
    put("", "mode", "'manual'");
  }
  void editEnv(std::map<std::string, std::string>& env) override {
    for (const auto& [k, v] : desk_.env()) env[k] = v;
  }

  std::string get(const std::string& sub, const std::string& key) {
    return desk_.gsettings(
        {"get", sub.empty() ? "org.gnome.system.proxy" : "org.gnome.system.proxy." + sub, key});
  }
  void put(const std::string& sub, const std::string& key, const std::string& value) {
    desk_.gsettings(
        {"set", sub.empty() ? "org.gnome.system.proxy" : "org.gnome.system.proxy." + sub, key, value});
  }
  std::string kind(const std::string& sub) { return get(sub, "host") + " " + get(sub, "port"); }
  static std::string asSetting(const std::string& addr) {
    return "'" + addr.substr(0, addr.rfind(':')) + "' " + addr.substr(addr.rfind(':') + 1);
  }
  fs::path record() { return cfgPath_.parent_path() / std::string(platform::kProxyRecordFile); }

  void expectOursPointsAtTheClient() {
    EXPECT_EQ(get("", "mode"), "'manual'");
    EXPECT_EQ(kind("http"), asSetting(http_));
    EXPECT_EQ(kind("https"), asSetting(http_));
    EXPECT_EQ(kind("socks"), asSetting(socks_));
    EXPECT_EQ(kind("ftp"), "'10.9.8.7' 3128");
  }
  void expectOnlyTheUsersOwn() {
    EXPECT_EQ(kind("http"), "'' 0");
    EXPECT_EQ(kind("https"), "'' 0");
    EXPECT_EQ(kind("socks"), "'' 0");
    EXPECT_EQ(kind("ftp"), "'10.9.8.7' 3128");
    EXPECT_EQ(get("", "mode"), "'manual'");
  }

  PrivateDesktop desk_;
};

TEST_F(SystemProxyTest, ConnectPointsTheDesktopAtTheClientAndDisconnectTakesItBack) {
  json c = control("POST", "/v1/connect");
  ASSERT_EQ(c["connected"], true) << c.dump() << client_->stderr_text();
  expectOursPointsAtTheClient();
  EXPECT_TRUE(fs::exists(record()));

  json d = control("POST", "/v1/disconnect");
  EXPECT_EQ(d["ok"], true) << d.dump();
  expectOnlyTheUsersOwn();
  EXPECT_FALSE(fs::exists(record()));
}

// A browser started after the connect, told nothing of proxies, follows the
// desktop's settings to the client. The page is asked for by the sandbox's
// own name, which only the service's exit resolves, so a browser going
// around the client would not load it at all.
TEST_F(SystemProxyTest, ABrowserStartedAfterTheConnectGoesThroughTheClient) {
  const fs::path chromium = "/usr/bin/chromium";
  if (!fs::exists(chromium)) GTEST_SKIP() << "chromium is not installed";
  json c = control("POST", "/v1/connect");
  ASSERT_EQ(c["connected"], true) << c.dump() << client_->stderr_text();
  expectOursPointsAtTheClient();

  const std::string target = ep_["target"].get<std::string>();
  const std::string host = ep_["target_name"].get<std::string>() + ":" + target.substr(target.rfind(':') + 1);
  // Chromium reads GNOME's proxy settings when it finds itself on that desktop.
  // Its own resolver answers no name at all, so a browser that went around
  // the client would fail here rather than ask anyone outside.
  std::vector<std::string> args{"env"};
  for (const auto& [k, v] : desk_.env()) args.push_back(k + "=" + v);
  args.insert(args.end(), {"XDG_CURRENT_DESKTOP=GNOME", "DESKTOP_SESSION=gnome", chromium.string(), "--headless",
                           "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                           "--disable-component-update", "--disable-sync", "--disable-default-apps",
                           "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
                           "--user-data-dir=" + (dir_ / "chromium").string(), "--dump-dom",
                           "http://" + host + "/page"});
  auto r = runTool("/usr/bin/env", std::vector<std::string>(args.begin() + 1, args.end()));
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("static part"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("script loaded from " + host), std::string::npos) << r.out << client_->stderr_text();

  // The same browser after the disconnect finds no proxy and no such name.
  json d = control("POST", "/v1/disconnect");
  EXPECT_EQ(d["ok"], true) << d.dump();
  expectOnlyTheUsersOwn();
  auto after = runTool("/usr/bin/env", std::vector<std::string>(args.begin() + 1, args.end()));
  EXPECT_EQ(after.out.find("static part"), std::string::npos) << after.out;
}

TEST_F(SystemProxyTest, QuittingWhileConnectedTakesItBack) {
  struct Case {
    const char* name;
    std::function<void()> quit;
  } cases[] = {
      {"the page's quit", [&] { EXPECT_EQ(control("POST", "/v1/quit")["ok"], true); }},
      {"SIGTERM", [&] { client_->signal(SIGTERM); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    json c = control("POST", "/v1/connect");
    ASSERT_EQ(c["connected"], true) << c.dump() << client_->stderr_text();
    expectOursPointsAtTheClient();
    tc.quit();
    EXPECT_EQ(client_->wait(30s), 0) << client_->stderr_text();
    expectOnlyTheUsersOwn();
    EXPECT_FALSE(fs::exists(record()));
    startClient();
    ASSERT_FALSE(HasFatalFailure());
  }
}

TEST_F(SystemProxyTest, AClientKilledWhileConnectedTakesItBackAtItsNextStart) {
  json c = control("POST", "/v1/connect");
  ASSERT_EQ(c["connected"], true) << c.dump() << client_->stderr_text();
  expectOursPointsAtTheClient();

  client_->signal(SIGKILL);
  ASSERT_EQ(client_->wait(10s), -SIGKILL);
  // Nothing ran at the kill: the settings still point at dead listeners.
  EXPECT_EQ(kind("http"), asSetting(http_));
  ASSERT_TRUE(fs::exists(record()));

  startClient();
  ASSERT_FALSE(HasFatalFailure());
  expectOnlyTheUsersOwn();
  EXPECT_FALSE(fs::exists(record()));
  EXPECT_NE(client_->stderr_text().find("system proxy: clearing settings left by an earlier run (socks " +
                                        socks_ + ", http " + http_ + ")"),
            std::string::npos)
      << client_->stderr_text();
}

}  // namespace
}  // namespace zv::testing
