// The macOS system proxy against a fake `networksetup` that records every call
// and answers from the test's table.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <set>

#include "fake_tools.h"
#include "platform/sysproxy.h"
#include "runtime/command.h"
#include "testing/testing.h"

namespace zv::platform {
namespace {

namespace fs = std::filesystem;

// The first line is an explanation, not a service, and a leading asterisk marks a disabled one.
// The padded name and the blank line are there to test trimming: just "Wi-Fi" and "USB 10/100 LAN"
// should come out.
constexpr const char* kListing =
    "An asterisk (*) denotes that a network service is disabled.\n"
    "Wi-Fi\n"
    "  USB 10/100 LAN  \n"
    "\n"
    "*Thunderbolt Bridge\n";

// The last line also contains "Enabled:", so a parser has to match the whole key at the start of a
// line. Matching anywhere would let the 0 there replace the real state.
std::string report(const std::string& enabled, const std::string& server, const std::string& port) {
  return "Enabled: " + enabled + "\nServer: " + server + "\nPort: " + port +
         "\nAuthenticated Proxy Enabled: 0\n";
}

// The fake tool. Calls are logged one per line, arguments joined by "|".
class FakeNetworksetup {
 public:
  std::string listing = kListing;
  // The listing is printed even when this is not 0, so a failing call can still carry output.
  int listExit = 0;
  std::map<std::string, std::string> reports;  // "option|service" -> output
  // Only the first two arguments are matched: "-setwebproxy|Wi-Fi" fails whatever address follows
  // it.
  std::set<std::string> failing;               // "option|service" exits 1

  explicit FakeNetworksetup(const fs::path& dir) : dir_(dir) {}
  // The map entry names a script in the test's temporary folder. The folder is declared before the
  // tool in each test, so it still exists while this runs.
  ~FakeNetworksetup() { clear_program_map(); }

  // The fields are turned into a script at this moment, so a field changed later takes effect only
  // after another install. The log of calls is not emptied.
  void install() {
    testing::write_file(dir_ / "listing", listing);
    // With IFS set to "|", the shell's "$*" joins the arguments with that sign. Logging comes
    // first, so calls that go on to fail are recorded too.
    std::string script = "#!/bin/sh\nIFS='|'\necho \"$*\" >> '" + (dir_ / "calls").string() + "'\n";
    script += "case \"$1|$2\" in\n";
    // The single quotes make the shell take the "|" and the spaces in a key literally; a key may
    // therefore hold no single quote itself.
    for (const auto& f : failing) script += "  '" + f + "') exit 1;;\n";
    script += "esac\n";
    script += "if [ \"$1\" = -listallnetworkservices ]; then cat '" + (dir_ / "listing").string() +
              "'; exit " + std::to_string(listExit) + "; fi\n";
    script += "case \"$1|$2\" in\n";
    int n = 0;
    for (const auto& [key, out] : reports) {
      auto file = dir_ / ("report" + std::to_string(n++));
      testing::write_file(file, out);
      script += "  '" + key + "') cat '" + file.string() + "';;\n";
    }
    // A call without a table entry prints nothing and succeeds, so a service with no report looks
    // like one with no proxy.
    script += "esac\nexit 0\n";
    testing::write_file(dir_ / "networksetup", script);
    ::chmod((dir_ / "networksetup").c_str(), 0755);
    map_program("networksetup", (dir_ / "networksetup").string());
  }

  std::vector<std::string> calls() const {
    // Without a log file the tool never ran, which is a valid outcome for some tests.
    if (!fs::exists(dir_ / "calls")) return {};
    return test::read_lines(dir_ / "calls");
  }
  // The calls that change something.
  std::vector<std::string> changes() const {
    std::vector<std::string> out;
    for (const auto& c : calls())
      if (c.rfind("-set", 0) == 0) out.push_back(c);
    return out;
  }

 private:
  fs::path dir_;
};

// The address is set before the state is switched on, kind by kind. Web and secure web both get
// the http listener, 9910.
std::vector<std::string> setCalls(const std::string& svc) {
  return {"-setsocksfirewallproxy|" + svc + "|127.0.0.1|9909", "-setsocksfirewallproxystate|" + svc + "|on",
          "-setwebproxy|" + svc + "|127.0.0.1|9910",           "-setwebproxystate|" + svc + "|on",
          "-setsecurewebproxy|" + svc + "|127.0.0.1|9910",     "-setsecurewebproxystate|" + svc + "|on"};
}

TEST(MacSystemProxy, ListsEnabledServicesInOrder) {
  testing::TempDir dir;
  FakeNetworksetup tool(dir.path());
  tool.install();
  auto s = mac::networkServices();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(*s, (std::vector<std::string>{"Wi-Fi", "USB 10/100 LAN"}));

  // The new exit status reaches the script only through a second install.
  tool.listExit = 3;
  tool.install();
  auto bad = mac::networkServices();
  ASSERT_FALSE(bad);
  // rfind with position 0 tests for a prefix; the rest of the message is left open.
  EXPECT_EQ(bad.error().message().rfind("networksetup -listallnetworkservices: ", 0), 0u)
      << bad.error().message();
}

TEST(MacSystemProxy, SetRunsSixCommandsForEveryEnabledService) {
  testing::TempDir dir;
  FakeNetworksetup tool(dir.path());
  tool.install();
  auto r = mac::setSystemProxy("127.0.0.1:9909", "127.0.0.1:9910");
  ASSERT_TRUE(r) << r.error().message();
  auto want = setCalls("Wi-Fi");
  auto usb = setCalls("USB 10/100 LAN");
  want.insert(want.end(), usb.begin(), usb.end());
  EXPECT_EQ(tool.changes(), want);
}

// One failed command must not leave the other kinds or services unset. The Wi-Fi failure comes
// first in call order, so its message is returned and the later one on the USB service is not.
TEST(MacSystemProxy, SetRunsEveryCommandAfterAFailureAndReturnsTheFirst) {
  testing::TempDir dir;
  FakeNetworksetup tool(dir.path());
  tool.failing = {"-setwebproxy|Wi-Fi", "-setsecurewebproxystate|USB 10/100 LAN"};
  tool.install();
  auto r = mac::setSystemProxy("127.0.0.1:9909", "127.0.0.1:9910");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "networksetup -setwebproxy: exit status 1");
  // Two enabled services with six commands each, counting the failed ones.
  EXPECT_EQ(tool.changes().size(), 12u);
}

// Both addresses and the service list must be good before the first change, otherwise the system
// could end up half configured.
TEST(MacSystemProxy, BadAddressesOrServiceListChangeNothing) {
  struct Case {
    std::string name, socks, http;
    int listExit;
    std::string wantPrefix;
  };
  const Case cases[] = {
      {"socks without port", "127.0.0.1", "127.0.0.1:9910", 0, "bad socks addr \"127.0.0.1\": "},
      {"http without port", "127.0.0.1:9909", "localhost", 0, "bad http addr \"localhost\": "},
      {"service list fails", "127.0.0.1:9909", "127.0.0.1:9910", 1, "networksetup -listallnetworkservices: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    FakeNetworksetup tool(dir.path());
    tool.listExit = c.listExit;
    tool.install();
    auto r = mac::setSystemProxy(c.socks, c.http);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind(c.wantPrefix, 0), 0u) << r.error().message();
    EXPECT_TRUE(tool.changes().empty());
  }
}

// Socks is ours in each case and secure web belongs to another proxy in each case; only the web
// report varies. The USB service has no reports, so nothing may be switched off there.
TEST(MacSystemProxy, ClearSwitchesOffOnlyWhatPointsAtTheListeners) {
  struct Case {
    std::string name;
    std::string webReport;
    bool webOff;
  };
  const Case cases[] = {
      {"ours", report("Yes", "127.0.0.1", "9910"), true},
      {"ours, state in lower case", report("yes", "127.0.0.1", "9910"), true},
      {"other port", report("Yes", "127.0.0.1", "8080"), false},
      {"already off", report("No", "127.0.0.1", "9910"), false},
      {"other server", report("Yes", "10.0.0.8", "9910"), false},
      {"mapped form of ours", report("Yes", "[::ffff:127.0.0.1]", "9910"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    FakeNetworksetup tool(dir.path());
    tool.reports["-getwebproxy|Wi-Fi"] = c.webReport;
    tool.reports["-getsocksfirewallproxy|Wi-Fi"] = report("Yes", "127.0.0.1", "9909");
    tool.reports["-getsecurewebproxy|Wi-Fi"] = report("Yes", "proxy.corp.example", "3128");
    tool.install();
    auto r = mac::clearSystemProxy("127.0.0.1:9909", "127.0.0.1:9910");
    ASSERT_TRUE(r) << r.error().message();
    std::vector<std::string> want{"-setsocksfirewallproxystate|Wi-Fi|off"};
    if (c.webOff) want.push_back("-setwebproxystate|Wi-Fi|off");
    EXPECT_EQ(tool.changes(), want);
    // Every kind of every enabled service was read, the disabled one never.
    EXPECT_EQ(tool.calls().size(), 1u + 6u + want.size());
  }
}

// With no address nothing can be recognised as ours, so not even the services are listed.
TEST(MacSystemProxy, ClearWithBothAddressesEmptyRunsNothing) {
  testing::TempDir dir;
  FakeNetworksetup tool(dir.path());
  tool.install();
  EXPECT_TRUE(mac::clearSystemProxy("", ""));
  EXPECT_TRUE(tool.calls().empty());
}

// Here the steps are passed in as functions, which allows a read failure on one service and a
// state failure on the other in a single run.
TEST(MacSystemProxy, ClearSkipsAKindWithoutAddressAndKeepsGoingAfterErrors) {
  std::vector<std::string> reads, offs;
  auto list = []() -> Result<std::vector<std::string>> { return std::vector<std::string>{"A", "B"}; };
  auto read = [&](const std::string& opt, const std::string& svc) -> Result<std::string> {
    reads.push_back(opt + "|" + svc);
    if (svc == "A" && opt == "-getwebproxy") return fail(std::string("read failed"));
    // Each report that can be read names the http listener, so each kind that was read
    // successfully should be switched off.
    return report("Yes", "127.0.0.1", "9910");
  };
  auto setState = [&](const std::string& opt, const std::string& svc, const std::string& st) -> Result<void> {
    offs.push_back(opt + "|" + svc + "|" + st);
    if (svc == "B") return fail(std::string("state failed"));
    return {};
  };
  // The empty socks address drops that kind altogether, so it is not even read.
  auto r = mac::clearOwnedSystemProxy("", "127.0.0.1:9910", list, read, setState);
  ASSERT_FALSE(r);
  // The read error on A happens before the state errors on B, and the first one is what comes
  // back.
  EXPECT_EQ(r.error().message(), "read failed");
  EXPECT_EQ(reads, (std::vector<std::string>{"-getwebproxy|A", "-getsecurewebproxy|A", "-getwebproxy|B",
                                             "-getsecurewebproxy|B"}));
  // A's web kind is absent since its state is unknown after the failed read. B's second command is
  // still tried after its first has failed.
  EXPECT_EQ(offs, (std::vector<std::string>{"-setsecurewebproxystate|A|off", "-setwebproxystate|B|off",
                                            "-setsecurewebproxystate|B|off"}));
}

TEST(ProxyPointsToClient, Table) {
  struct Case {
    std::string report, address;
    bool want;
  };
  const Case cases[] = {
      {report("Yes", "127.0.0.1", "9910"), "127.0.0.1:9910", true},
      {report("Yes", "127.0.0.1", "8080"), "127.0.0.1:9910", false},
      {report("No", "127.0.0.1", "9910"), "127.0.0.1:9910", false},
      {report("YES", "LocalHost", "9910"), "localhost:9910", true},
      {report("Yes", "::ffff:127.0.0.1", "9910"), "127.0.0.1:9910", true},
      {report("Yes", "[::1]", "9910"), "[::1]:9910", true},
      {report("Yes", "::1", "9910"), "127.0.0.1:9910", false},
      {report("Yes", "127.0.0.1", "09910"), "127.0.0.1:9910", false},
      {report("Yes", "127.0.0.1", "9910"), "127.0.0.1", false},
      {report("Yes", "127.0.0.1", "9910") + "Port: 1\n", "127.0.0.1:9910", false},  // the later line wins
      {"Enabled:Yes\r\nServer:  127.0.0.1 \r\nPort:9910\r\n", "127.0.0.1:9910", true},
      {"", "127.0.0.1:9910", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.report + " vs " + c.address);
    EXPECT_EQ(proxyPointsToClient(c.report, c.address), c.want);
  }
}

}  // namespace
}  // namespace zv::platform
