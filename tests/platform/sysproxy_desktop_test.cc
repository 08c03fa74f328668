// The Linux desktops' proxy settings with the real tools in a private session
// (own home, own session bus). Every check reads the value back with a fresh
// tool process, since a gsettings that reaches no bus exits 0 and keeps
// nothing.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <functional>

#include "platform/network.h"
#include "platform/sysproxy.h"
#include "runtime/command.h"
#include "runtime/log.h"
#include "testing/private_desktop.h"
#include "testing/testing.h"

namespace zv::platform {
namespace {

namespace fs = std::filesystem;

// The two ports differ so that a value read back shows which listener a kind was pointed at: 19909
// belongs to socks, 19910 to http and https.
constexpr const char* kSocks = "127.0.0.1:19909";
constexpr const char* kHttp = "127.0.0.1:19910";

// GoogleTest builds a new fixture object for each test, so a test gets its own desktop session and
// state folder. The helpers are public because the callbacks in GnomeCase call them from outside
// the class.
class GnomeProxy : public ::testing::Test {
 public:
  // The mode check proves two things before a test starts: the tools answer, and the session
  // begins at the default. A fatal failure here skips the test body, while TearDown still runs.
  void SetUp() override {
    ASSERT_TRUE(desk_.ok()) << "no private session bus (dbus-run-session missing?)";
    desk_.mapTools();
    ASSERT_EQ(get("", "mode"), "'none'");
  }
  // The program map is set through free functions and outlives the fixture object, so it is
  // emptied here; otherwise a later test could still resolve the tools to this test's session.
  void TearDown() override { clear_program_map(); }

  // The text comes back as gsettings prints it: strings keep their single quotes and numbers have
  // none, hence "'none'" but 19910 in the expectations. An empty sub means the top schema, while
  // "http" selects org.gnome.system.proxy.http.
  std::string get(const std::string& sub, const std::string& key) {
    return desk_.gsettings(
        {"get", sub.empty() ? "org.gnome.system.proxy" : "org.gnome.system.proxy." + sub, key});
  }
  // String values must carry their own single quotes, as in "'auto'". The outcome of the call is
  // not checked here, so a refused value shows up only when something is read back.
  void put(const std::string& sub, const std::string& key, const std::string& value) {
    desk_.gsettings(
        {"set", sub.empty() ? "org.gnome.system.proxy" : "org.gnome.system.proxy." + sub, key, value});
  }
  // kind -> "host port" as read back.
  std::string kind(const std::string& sub) { return get(sub, "host") + " " + get(sub, "port"); }

  testing::PrivateDesktop desk_;
  testing::TempDir state_;
};

// This drives the settings object directly, with no record file and no clear, so it covers just
// the values that set writes.
TEST_F(GnomeProxy, SetPointsEveryKindAtTheListenersInManualMode) {
  auto s = gnomeProxySettings();
  auto r = s->set(kSocks, kHttp);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(get("", "mode"), "'manual'");
  EXPECT_EQ(kind("http"), "'127.0.0.1' 19910");
  EXPECT_EQ(kind("https"), "'127.0.0.1' 19910");
  EXPECT_EQ(kind("socks"), "'127.0.0.1' 19909");
  // Manual mode is on, yet ftp stays unset, because set has no listener to offer for it.
  EXPECT_EQ(kind("ftp"), "'' 0");
}

// What the user had before connecting, what they changed while connected,
// and what must be there after the clear.
struct GnomeCase {
  std::string name;
  // Either callback may be null, which the test takes as "the user did nothing at that point".
  std::function<void(GnomeProxy&)> before, during;
  std::string mode;                          // after the clear
  std::map<std::string, std::string> kinds;  // after the clear
};

// Deriving from GnomeProxy lets the test hand *this to callbacks that expect a GnomeProxy&.
class GnomeClear : public GnomeProxy, public ::testing::WithParamInterface<GnomeCase> {};

// GoogleTest finds this by argument-dependent lookup and prints the case name in place of a dump
// of the object's bytes.
void PrintTo(const GnomeCase& c, std::ostream* os) { *os << c.name; }

// The order is the point: the user's earlier state, set, the user's changes while connected,
// clear. The values are compared only after the clear, and a kind that a case does not list is not
// checked.
TEST_P(GnomeClear, TakesBackOnlyOurs) {
  const auto& c = GetParam();
  if (c.before) c.before(*this);
  auto proxy = newSystemProxy(state_.path(), gnomeProxySettings);
  auto set = testing::run<Result<void>>([&]() { return proxy->set(kSocks, kHttp); });
  ASSERT_TRUE(set) << set.error().message();
  // The record has to exist for as long as the settings are in place, since a later start works
  // from it; after the clear it must be gone.
  EXPECT_TRUE(fs::exists(state_ / std::string(kProxyRecordFile)));
  if (c.during) c.during(*this);
  auto clear = testing::run<Result<void>>([&]() { return proxy->clear(kSocks, kHttp); });
  ASSERT_TRUE(clear) << clear.error().message();
  EXPECT_EQ(get("", "mode"), c.mode);
  for (const auto& [sub, want] : c.kinds) EXPECT_EQ(kind(sub), want) << sub;
  EXPECT_FALSE(fs::exists(state_ / std::string(kProxyRecordFile)));
}

// An unset host and port read back as '' and 0. The ftp entry is included to show that neither set
// nor clear writes to it.
const std::map<std::string, std::string> kNoneLeft{
    {"http", "'' 0"}, {"https", "'' 0"}, {"socks", "'' 0"}, {"ftp", "'' 0"}};

INSTANTIATE_TEST_SUITE_P(
    Cases, GnomeClear,
    ::testing::Values(
        GnomeCase{"nothing before", nullptr, nullptr, "'none'", kNoneLeft},
        GnomeCase{"automatic mode before comes back",
                  [](GnomeProxy& t) {
                    // The mode goes from 'auto' to 'manual' on set and must return to 'auto'.
                    // Going back to a fixed 'none' would switch off the user's PAC file.
                    t.put("", "autoconfig-url", "'http://10.1.2.3/proxy.pac'");
                    t.put("", "mode", "'auto'");
                  },
                  nullptr, "'auto'", kNoneLeft},
        GnomeCase{"a user's ftp proxy keeps the manual mode",
                  [](GnomeProxy& t) {
                    // After the clear the ftp proxy is still in use, and it works only in manual
                    // mode, so the mode must not drop to 'none'.
                    t.put("ftp", "host", "'10.9.8.7'");
                    t.put("ftp", "port", "3128");
                    t.put("", "mode", "'manual'");
                  },
                  nullptr,
                  "'manual'",
                  {{"http", "'' 0"}, {"https", "'' 0"}, {"socks", "'' 0"}, {"ftp", "'10.9.8.7' 3128"}}},
        GnomeCase{"a kind the user pointed elsewhere while connected stays",
                  nullptr,
                  [](GnomeProxy& t) {
                    // The mode was 'none' before set, but the clear must leave 'manual': https now
                    // names the user's own proxy, and restoring 'none' would disable it.
                    t.put("https", "host", "'proxy.corp.example'");
                    t.put("https", "port", "8443");
                  },
                  "'manual'",
                  {{"http", "'' 0"}, {"https", "'proxy.corp.example' 8443"}, {"socks", "'' 0"}}},
        GnomeCase{"a mode the user changed while connected stays", nullptr,
                  [](GnomeProxy& t) { t.put("", "mode", "'none'"); }, "'none'", kNoneLeft}),
    [](const auto& info) {
      // GoogleTest allows only letters, digits and underscores in these names, so "nothing before"
      // becomes "nothing_before". Names must stay unique after the replacement. The cast is needed
      // because isalnum is undefined for negative char values.
      std::string n;
      for (char ch : info.param.name) n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return n;
    });

// By the second set the mode already reads 'manual', put there by the first. Saving that value
// would make the clear restore 'manual' and lose the user's 'auto'.
TEST_F(GnomeProxy, ASecondSetKeepsTheModeFromBeforeTheFirst) {
  put("", "mode", "'auto'");
  auto proxy = newSystemProxy(state_.path(), gnomeProxySettings);
  ASSERT_TRUE(testing::run<Result<void>>([&]() { return proxy->set(kSocks, kHttp); }));
  ASSERT_TRUE(testing::run<Result<void>>([&]() { return proxy->set(kSocks, kHttp); }));
  ASSERT_TRUE(testing::run<Result<void>>([&]() { return proxy->clear(kSocks, kHttp); }));
  EXPECT_EQ(get("", "mode"), "'auto'");
}

TEST_F(GnomeProxy, StartUpTakesBackWhatADeadClientLeft) {
  put("ftp", "host", "'10.9.8.7'");
  put("ftp", "port", "3128");
  put("", "mode", "'manual'");
  {
    // Connected, then gone without a clear.
    auto proxy = newSystemProxy(state_.path(), gnomeProxySettings);
    ASSERT_TRUE(testing::run<Result<void>>([&]() { return proxy->set(kSocks, kHttp); }));
  }
  // Destroying the proxy object must not clear anything; if it did, the recovery below would have
  // nothing to prove.
  ASSERT_EQ(kind("http"), "'127.0.0.1' 19910");
  testing::LogCapture log;
  // The previous sink is kept and put back, because the new one feeds a LogCapture that ends with
  // this test.
  auto old = set_log_sink([f = log.fn()](std::string_view l) { f(std::string(l)); });
  auto s = gnomeProxySettings();
  // No addresses are passed in, so recovery must take them from the record; the log line checked
  // below shows which ones it found.
  recoverSystemProxy(state_.path(), s.get());
  set_log_sink(old);
  EXPECT_TRUE(
      log.has("system proxy: clearing settings left by an earlier run (socks 127.0.0.1:19909, http "
              "127.0.0.1:19910)"));
  EXPECT_EQ(kind("http"), "'' 0");
  EXPECT_EQ(kind("https"), "'' 0");
  EXPECT_EQ(kind("socks"), "'' 0");
  EXPECT_EQ(kind("ftp"), "'10.9.8.7' 3128");
  EXPECT_EQ(get("", "mode"), "'manual'");
  EXPECT_FALSE(fs::exists(state_ / std::string(kProxyRecordFile)));
}

TEST_F(GnomeProxy, TheDesktopIsFoundOnlyThroughASessionBus) {
  const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // The value is copied because the pointer from getenv may stop being valid once setenv changes
  // the variable.
  std::string keep = saved ? saved : "";
  struct Case {
    std::string bus;
    // A bus address that is set but empty counts as no session bus, so no settings object is
    // expected.
    bool found;
  } cases[] = {{desk_.env().at("DBUS_SESSION_BUS_ADDRESS"), true}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bus);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", c.bus.c_str(), 1);
    auto s = linuxDesktopProxySettings();
    EXPECT_EQ(s != nullptr, c.found);
    if (s) {
      EXPECT_EQ(s->name(), "gsettings");
    }
  }
  if (saved)
    ::setenv("DBUS_SESSION_BUS_ADDRESS", keep.c_str(), 1);
  else
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

class KdeProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(desk_.ok());
    desk_.mapTools();
  }
  void TearDown() override { clear_program_map(); }
  testing::PrivateDesktop desk_;
  testing::TempDir state_;
};

// All cases share one desktop and one state folder, so each has to begin from emptied keys and end
// with a clear.
TEST_F(KdeProxy, SetAndClearKeepTheUsersOwn) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> before;
    std::map<std::string, std::string> after;
  };
  const Case cases[] = {
      {"nothing before", {}, {{"ProxyType", "0"}, {"httpProxy", ""}, {"socksProxy", ""}}},
      {"PAC mode comes back",
       {{"ProxyType", "2"}, {"Proxy Config Script", "http://10.1.2.3/proxy.pac"}},
       {{"ProxyType", "2"}, {"Proxy Config Script", "http://10.1.2.3/proxy.pac"}, {"httpsProxy", ""}}},
      {"a user's ftp proxy keeps manual mode",
       {{"ProxyType", "1"}, {"ftpProxy", "http://10.9.8.7 3128"}},
       {{"ProxyType", "1"}, {"ftpProxy", "http://10.9.8.7 3128"}, {"httpProxy", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this reset, the ProxyType or script left by the previous case would be taken for the
    // user's own setting.
    for (const auto& k :
         {"ProxyType", "httpProxy", "httpsProxy", "socksProxy", "ftpProxy", "Proxy Config Script"})
      desk_.kwrite(k, "");
    for (const auto& [k, v] : c.before) desk_.kwrite(k, v);
    auto proxy = newSystemProxy(state_.path(), kdeProxySettings);
    ASSERT_TRUE(testing::run<Result<void>>([&]() { return proxy->set(kSocks, kHttp); }));
    EXPECT_EQ(desk_.kread("ProxyType"), "1");
    // KDE's form has a space between host and port, not a colon. ProxyType 1 is manual, 2 is a PAC
    // script and 0 is no proxy.
    EXPECT_EQ(desk_.kread("httpProxy"), "http://127.0.0.1 19910");
    EXPECT_EQ(desk_.kread("httpsProxy"), "http://127.0.0.1 19910");
    EXPECT_EQ(desk_.kread("socksProxy"), "socks://127.0.0.1 19909");
    ASSERT_TRUE(testing::run<Result<void>>([&]() { return proxy->clear(kSocks, kHttp); }));
    for (const auto& [k, v] : c.after) EXPECT_EQ(desk_.kread(k), v) << k;
  }
}

}  // namespace
}  // namespace zv::platform
