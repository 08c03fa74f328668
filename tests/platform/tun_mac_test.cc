// The macOS global-mode backend against fake `route`, `ifconfig` and
// `networksetup` programs that record every call and answer from the test's
// table; and the utun framing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "fake_tools.h"
#include "platform/tun.h"
#include "platform/tun_state.h"
#include "runtime/command.h"
#include "testing/testing.h"

namespace zv::platform {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

constexpr const char* kListing =
    "An asterisk (*) denotes that a network service is disabled.\n"
    "Wi-Fi\n"
    "USB 10/100 LAN\n"
    "*Thunderbolt Bridge\n";

constexpr const char* kRouteGet =
    "   route to: default\n"
    "destination: default\n"
    "       mask: default\n"
    "    gateway: 192.168.1.1\n"
    "  interface: en0\n"
    "      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING>\n";

// The three tools. Every call is one line of the shared log ("route -n get
// default"); an answer applies to the calls whose line starts with its
// prefix (the first that matches), everything else succeeds silently.
// Calls that change something while no crash record exists are logged a
// second time as "unrecorded: ...".
class FakeTools {
 public:
  struct Answer {
    std::string prefix;
    std::string out;
    // This is the tool's exit status; the output is printed either way.
    int exit = 0;
  };
  // Order matters, because the shell takes the first pattern that fits. An answer meant to
  // override a usual one has to stand before it.
  std::vector<Answer> answers;

  // The record path is only watched by the scripts to see whether the file exists; these tools
  // never write it.
  explicit FakeTools(fs::path dir, fs::path record) : dir_(std::move(dir)), record_(std::move(record)) {}
  ~FakeTools() { clear_program_map(); }

  // The usual system: a gateway, two enabled services (manual servers on
  // one, none on the other) and a disabled one.
  static std::vector<Answer> usual() {
    // The two DNS answers cover both readable forms: a list of addresses, and the sentence that
    // stands for an empty list.
    return {{"route -n get default", kRouteGet},
            {"networksetup -listallnetworkservices", kListing},
            {"networksetup -getdnsservers Wi-Fi", "192.168.1.1\n8.8.8.8\n"},
            {"networksetup -getdnsservers USB 10/100 LAN", "There aren't any DNS Servers set on USB 10/100 LAN.\n"}};
  }

  // Deleting the log first means a second install starts a fresh one, so a test can look at
  // deactivation alone. The answers are written into the scripts now and later changes to them
  // need another install.
  void install() {
    fs::remove(dir_ / "calls");
    for (const std::string name : {"route", "ifconfig", "networksetup"}) {
      std::string script = "#!/bin/sh\nline=\"" + name + " $*\"\nprintf '%s\\n' \"$line\" >> '" + calls_() + "'\n";
      // These are the calls that must not run before the record is on disk: adding routes,
      // configuring an interface and setting DNS servers. Lookups and route deletions are not
      // watched.
      script += "case \"$line\" in\n  'route -n add'*|'ifconfig '*|'networksetup -setdnsservers'*)\n";
      // The extra line lands in the same log that the tests compare in full, so a change made too
      // early breaks the comparison without a check of its own.
      script += "    [ -e '" + record_.string() + "' ] || printf 'unrecorded: %s\\n' \"$line\" >> '" + calls_() +
                "';;\nesac\n";
      script += "case \"$line\" in\n";
      for (std::size_t i = 0; i < answers.size(); ++i) {
        const auto& a = answers[i];
        // Each script gets just the answers for its own tool. The index still counts through the
        // whole list, which keeps the answer file names distinct.
        if (!a.prefix.starts_with(name)) continue;
        auto file = dir_ / ("answer" + std::to_string(i));
        testing::write_file(file, a.out);
        script += "  '" + a.prefix + "'*) cat '" + file.string() + "'; exit " + std::to_string(a.exit) + ";;\n";
      }
      script += "esac\nexit 0\n";
      auto path = dir_ / name;
      testing::write_file(path, script);
      ::chmod(path.c_str(), 0755);
      map_program(name, path.string());
    }
  }

  Lines calls() const {
    if (!fs::exists(dir_ / "calls")) return {};
    return test::read_lines(dir_ / "calls");
  }

 private:
  std::string calls_() const { return (dir_ / "calls").string(); }
  fs::path dir_;
  fs::path record_;
};

// One test's folder: the fake tools and the state folder.
struct World {
  // Member order matters: state and tools are built from dir, and on destruction the tools clear
  // the program map before the folder goes.
  testing::TempDir dir;
  fs::path state = dir / "state";
  FakeTools tools{dir.path(), state / kTunRecordFile};
  // The folder has to exist before activation so that the record can be written into it.
  World() { fs::create_directories(state); }
  TunSystemOptions opts() const { return {state}; }
  // The outer result is dereferenced unchecked, so this expects the read itself to succeed; an
  // empty optional means there is no record.
  std::optional<TunRecord> record() const { return *readTunRecord(state); }
};

const Lines kBypass{"198.51.100.7", "203.0.113.8"};

// Returns the error message, or an empty string on success, so a case can compare one value. The
// coroutine refers to the arguments by reference, which holds because run returns only once it has
// finished.
std::string activate(TunSystem& sys, Lines bypass = kBypass) {
  return testing::run<std::string>([&]() -> Task<std::string> {
    auto r = co_await sys.activateRoutes("utun5", bypass);
    co_return r ? std::string() : r.error().message();
  });
}

// The returned true carries no meaning. How the clean-up went is judged from the log of calls and
// from the record.
void deactivate(TunSystem& sys, Lines bypass = kBypass) {
  testing::run<bool>([&]() -> Task<bool> {
    co_await sys.deactivateRoutes("utun5", bypass);
    co_return true;
  });
}

// Only the options are passed, as in a fresh process: whatever recovery knows about the earlier
// run has to come from the state folder.
void recover(const TunSystemOptions& opts) {
  testing::run<bool>([&]() -> Task<bool> {
    co_await mac::macRecoverTunState(opts);
    co_return true;
  });
}

const Lines kActivateRoutes{"route -n get default", "route -n add -host 198.51.100.7 192.168.1.1",
                            "route -n add -host 203.0.113.8 192.168.1.1",
                            "route -n add -net 0.0.0.0/1 -interface utun5",
                            "route -n add -net 128.0.0.0/1 -interface utun5"};
// Both services are read before either is changed, because the record has to hold all saved
// servers before the first DNS change.
const Lines kActivateDNS{"networksetup -listallnetworkservices", "networksetup -getdnsservers Wi-Fi",
                         "networksetup -getdnsservers USB 10/100 LAN",
                         "networksetup -setdnsservers Wi-Fi 10.111.222.53",
                         "networksetup -setdnsservers USB 10/100 LAN 10.111.222.53"};

Lines concat(Lines a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(MacTunSystem, ActivateThenDeactivateRunTheCommandsInOrder) {
  World w;
  w.tools.answers = FakeTools::usual();
  w.tools.install();
  auto sys = mac::macTunSystem(w.opts());

  EXPECT_EQ(activate(*sys), "");
  // An exact match also proves the absence of "unrecorded:" lines and of calls naming Thunderbolt
  // Bridge.
  EXPECT_EQ(w.tools.calls(), concat(kActivateRoutes, kActivateDNS))
      << "every change comes after the record is written; the disabled service is never touched";

  w.tools.install();  // a fresh log
  deactivate(*sys);
  // The halves come out first, which ends the capture of traffic, then the host routes, then DNS
  // is restored. "Empty" is the word networksetup takes to clear a service's server list.
  EXPECT_EQ(w.tools.calls(), (Lines{"route -n delete -net 0.0.0.0/1 -interface utun5",
                                    "route -n delete -net 128.0.0.0/1 -interface utun5",
                                    "route -n delete -host 198.51.100.7", "route -n delete -host 203.0.113.8",
                                    // The manual servers come back; the other service gets its network's.
                                    "networksetup -setdnsservers Wi-Fi 192.168.1.1 8.8.8.8",
                                    "networksetup -setdnsservers USB 10/100 LAN Empty"}));
  EXPECT_FALSE(w.record());
}

TEST(MacTunSystem, ActivationCases) {
  struct Case {
    std::string name;
    // Being placed first, these win over the usual answers with the same prefix, which remain in
    // the list but are never reached.
    std::vector<FakeTools::Answer> answers;  // before the usual ones
    Lines calls;
    std::string error;  // empty: success
  };
  // Without a gateway a host route has no next hop, so none is added, yet the two halves still go
  // in because they name the device.
  const Lines noGatewayRoutes{"route -n get default", "route -n add -net 0.0.0.0/1 -interface utun5",
                              "route -n add -net 128.0.0.0/1 -interface utun5"};
  const Case cases[] = {
      {"the usual", {}, concat(kActivateRoutes, kActivateDNS), ""},
      {"no gateway line: no host routes, both halves",
       {{"route -n get default", "   route to: default\ndestination: default\n  interface: utun3\n"}},
       concat(noGatewayRoutes, kActivateDNS),
       ""},
      {"the gateway lookup fails: as without one",
       {{"route -n get default", "route: writing to routing socket: not in table\n", 1}},
       concat(noGatewayRoutes, kActivateDNS),
       ""},
      {"a failing bypass route is ignored",
       {{"route -n add -host 198.51.100.7", "route: writing to routing socket: File exists\n", 1}},
       concat(kActivateRoutes, kActivateDNS),
       ""},
      {"a failing half ends activation with its output; what went in comes out",
       {{"route -n add -net 128.0.0.0/1", "add net 128.0.0.0: gateway utun5: File exists\n", 1}},
       concat(kActivateRoutes, {"route -n delete -net 0.0.0.0/1 -interface utun5",
                                "route -n delete -host 198.51.100.7", "route -n delete -host 203.0.113.8"}),
       "add net 128.0.0.0: gateway utun5: File exists: exit status 1"},
      {"the services cannot be listed: DNS is left alone",
       {{"networksetup -listallnetworkservices", "", 4}},
       concat(kActivateRoutes, {"networksetup -listallnetworkservices"}),
       ""},
      {"a service whose servers cannot be read is left alone",
       {{"networksetup -getdnsservers Wi-Fi", "** Error: The parameters were not valid.\n", 0}},
       concat(kActivateRoutes, {"networksetup -listallnetworkservices", "networksetup -getdnsservers Wi-Fi",
                                "networksetup -getdnsservers USB 10/100 LAN",
                                "networksetup -setdnsservers USB 10/100 LAN 10.111.222.53"}),
       ""},
      {"a failing DNS change is ignored",
       {{"networksetup -setdnsservers Wi-Fi", "", 1}},
       concat(kActivateRoutes, kActivateDNS),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.tools.answers = c.answers;
    for (auto& a : FakeTools::usual()) w.tools.answers.push_back(a);
    w.tools.install();
    auto sys = mac::macTunSystem(w.opts());
    EXPECT_EQ(activate(*sys), c.error);
    EXPECT_EQ(w.tools.calls(), c.calls);
    // After success the record must stay, since it is what a restart would clean up from. After a
    // failure the routes are already taken out again and a record would only cause a needless
    // recovery.
    EXPECT_EQ(w.record().has_value(), c.error.empty()) << "a failed activation leaves no record";
  }
}

// A host route that could not be added may have been there before and belong to someone else, so
// deactivation must leave it in place.
TEST(MacTunSystem, DeactivationTakesOutOnlyTheHostRoutesThatWentIn) {
  World w;
  w.tools.answers = FakeTools::usual();
  // Inserted at the front so that it is matched before any usual answer; the other host route has
  // no answer and succeeds.
  w.tools.answers.insert(w.tools.answers.begin(), {"route -n add -host 198.51.100.7", "File exists\n", 1});
  w.tools.install();
  auto sys = mac::macTunSystem(w.opts());
  ASSERT_EQ(activate(*sys), "");
  ASSERT_TRUE(w.record());
  // The record lists the routes that really went in, not the ones asked for, so recovery after a
  // crash is equally careful.
  EXPECT_EQ(w.record()->bypass, (Lines{"203.0.113.8"}));
  w.tools.install();
  // The full bypass list is passed again, including the refused address; what went in during
  // activation decides.
  deactivate(*sys);
  auto calls = w.tools.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "route -n delete -host 198.51.100.7"), 0);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "route -n delete -host 203.0.113.8"), 1);
}

// With no activation and no record, the bypass list passed in is all there is to go by. No saved
// servers are known, so touching DNS could overwrite the user's settings.
TEST(MacTunSystem, DeactivateWithoutActivationRemovesTheRoutesAndLeavesDNSAlone) {
  // Failures change nothing: every step runs.
  World w;
  w.tools.answers = {{"route -n delete", "not in table\n", 1}};
  w.tools.install();
  auto sys = mac::macTunSystem(w.opts());
  deactivate(*sys, {"198.51.100.7"});
  EXPECT_EQ(w.tools.calls(),
            (Lines{"route -n delete -net 0.0.0.0/1 -interface utun5",
                   "route -n delete -net 128.0.0.0/1 -interface utun5", "route -n delete -host 198.51.100.7"}));
}

TEST(MacTunSystem, OurOwnAddressIsNotSavedAsTheServicesServers) {
  // Left by a run that could not clean up: restoring it would make it stay.
  World w;
  w.tools.answers = FakeTools::usual();
  // Wi-Fi reports the address that activation itself sets, as after an unclean end.
  w.tools.answers.insert(w.tools.answers.begin(), {"networksetup -getdnsservers Wi-Fi", "10.111.222.53\n"});
  w.tools.install();
  auto sys = mac::macTunSystem(w.opts());
  ASSERT_EQ(activate(*sys), "");
  w.tools.install();
  deactivate(*sys);
  // Index 4 is the first DNS call, after two net and two host deletions. "Empty" gives the service
  // its network's servers, where the saved address would point it at a resolver that is gone.
  EXPECT_EQ(w.tools.calls()[4], "networksetup -setdnsservers Wi-Fi Empty");
}

TEST(MacTunSystem, ConfigureAdapter) {
  struct Case {
    std::vector<FakeTools::Answer> answers;
    // The message is the tool's output without its newline, then the exit status; with no output
    // it is the status alone.
    std::string error;
  };
  const Case cases[] = {
      {{}, ""},
      {{{"ifconfig utun5", "ifconfig: interface utun5 does not exist\n", 1}},
       "ifconfig: interface utun5 does not exist: exit status 1"},
      {{{"ifconfig utun5", "", 1}}, "exit status 1"},
  };
  for (const auto& c : cases) {
    World w;
    w.tools.answers = c.answers;
    w.tools.install();
    auto sys = mac::macTunSystem(w.opts());
    auto err = testing::run<std::string>([&]() -> Task<std::string> {
      auto r = co_await sys->configureAdapter("utun5");
      co_return r ? std::string() : r.error().message();
    });
    EXPECT_EQ(err, c.error);
    // The "unrecorded:" line is expected here, as no record exists when the adapter is configured.
    EXPECT_EQ(w.tools.calls(), (Lines{"ifconfig utun5 inet 10.111.222.1 10.111.222.1 netmask 255.255.255.0 up",
                                      "unrecorded: ifconfig utun5 inet 10.111.222.1 10.111.222.1 netmask "
                                      "255.255.255.0 up"}))
        << "the adapter's address needs no record: it goes with the device";
  }
}

TEST(MacTunSystem, TheCrashRecordHoldsTheSavedServersAndARestartGivesThemBack) {
  World w;
  w.tools.answers = FakeTools::usual();
  w.tools.install();
  {
    // The inner scope destroys the object without deactivation, so the test also shows that the
    // destructor leaves the record in place.
    auto sys = mac::macTunSystem(w.opts());
    ASSERT_EQ(activate(*sys), "");
    // The process dies here: no deactivation.
  }
  auto rec = w.record();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->device, "utun5");
  EXPECT_EQ(rec->gateway, "192.168.1.1");
  EXPECT_EQ(rec->bypass, kBypass);
  EXPECT_EQ(rec->dns, TunDNSMethod::networksetup);
  // USB 10/100 LAN is kept with an empty list rather than left out: it was changed and has to be
  // set back to "Empty", unlike a service that was never touched.
  EXPECT_EQ(rec->services, (std::vector<TunServiceDNS>{{"Wi-Fi", {"192.168.1.1", "8.8.8.8"}}, {"USB 10/100 LAN", {}}}));

  struct Case {
    std::string name;
    std::string usbNow;  // what the second service has at the restart
    Lines dnsCalls;
  };
  const Case cases[] = {
      {"both still ours", "10.111.222.53\n",
       {"networksetup -getdnsservers Wi-Fi", "networksetup -setdnsservers Wi-Fi 192.168.1.1 8.8.8.8",
        "networksetup -getdnsservers USB 10/100 LAN", "networksetup -setdnsservers USB 10/100 LAN Empty"}},
      {"one changed since by someone else", "1.1.1.1\n",
       {"networksetup -getdnsservers Wi-Fi", "networksetup -setdnsservers Wi-Fi 192.168.1.1 8.8.8.8",
        "networksetup -getdnsservers USB 10/100 LAN"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Recovery removes the record, so each case has to write it again.
    ASSERT_TRUE(writeTunRecord(w.state, *rec));
    w.tools.answers = {{"networksetup -getdnsservers Wi-Fi", "10.111.222.53\n"},
                       {"networksetup -getdnsservers USB 10/100 LAN", c.usbNow}};
    w.tools.install();
    recover(w.opts());
    // The device's own routes went with it.
    EXPECT_EQ(w.tools.calls(),
              concat({"route -n delete -host 198.51.100.7", "route -n delete -host 203.0.113.8"}, c.dnsCalls));
    EXPECT_FALSE(w.record());
  }
}

// A record that cannot be understood leads to no command at all, and it is deleted so that it does
// not come up again at the next start.
TEST(MacTunSystem, RecoveryWithoutARecordDoesNothingAndADamagedOneIsDropped) {
  World w;
  w.tools.install();
  recover(w.opts());
  EXPECT_TRUE(w.tools.calls().empty());
  testing::write_file(w.state / kTunRecordFile, "device utun5\nserver 1.1.1.1\ndns networksetup\n");
  recover(w.opts());
  // The tools were installed once, so this empty log covers both recoveries.
  EXPECT_TRUE(w.tools.calls().empty());
  EXPECT_FALSE(fs::exists(w.state / kTunRecordFile));
}

// The key must start the trimmed line, so "my gateway:" does not count, and the first match wins
// over a second one. Spaces and the carriage return are cut from the value, while an IPv6 zone
// such as %en0 stays.
TEST(MacTunReports, GatewayFromRouteGet) {
  const std::pair<std::string, std::string> cases[] = {
      {kRouteGet, "192.168.1.1"},
      {"   route to: default\ndestination: default\n  interface: utun3\n", ""},
      {"", ""},
      {"route: writing to routing socket: not in table\n", ""},
      {"gateway:   10.0.0.1  \r\ngateway: 10.0.0.2\n", "10.0.0.1"},
      {"    gateway: fe80::1%en0\n", "fe80::1%en0"},
      {"  my gateway: 10.9.9.9\n", ""},
  };
  for (const auto& [report, want] : cases) {
    SCOPED_TRACE(report);
    EXPECT_EQ(mac::gatewayFromRouteGet(report), want);
  }
}

// An empty list and no value mean different things: the first is a service without servers of its
// own, restored with "Empty", the second is an unreadable answer, after which the service is left
// alone. A single line that is no address spoils the whole report.
TEST(MacTunReports, DNSServersFromReport) {
  using Servers = std::optional<Lines>;
  const std::pair<std::string, Servers> cases[] = {
      {"192.168.1.1\n8.8.8.8\n", Lines{"192.168.1.1", "8.8.8.8"}},
      {"2001:db8::53\n", Lines{"2001:db8::53"}},
      {"There aren't any DNS Servers set on Wi-Fi.\n", Lines{}},
      {"** Error: The parameters were not valid.\n", std::nullopt},
      {"Wi-Fi is not a recognized network service.\n", std::nullopt},
      {"192.168.1.1\nsomething else\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [report, want] : cases) {
    SCOPED_TRACE(report);
    EXPECT_EQ(mac::dnsServersFromReport(report), want);
  }
}

// std::byte has no implicit conversion from int, hence the explicit one; values are expected to be
// 0 to 255.
std::vector<std::byte> bytes(std::initializer_list<int> l) {
  std::vector<std::byte> out;
  for (int b : l) out.push_back(std::byte(b));
  return out;
}

TEST(UtunFraming, StripAndAdd) {
  // The high four bits of the first byte give the IP version, 4 in 0x45 and 6 in 0x60, and that
  // decides the header.
  const auto v4 = bytes({0x45, 0x00, 0x00, 0x14, 0xaa});
  const auto v6 = bytes({0x60, 0x00, 0x00, 0x00, 0xbb, 0xcc});
  struct Case {
    std::string name;
    std::vector<std::byte> packet;
    std::vector<std::byte> frame;  // empty: refused
  };
  // The header is four bytes with the address family in network order. 30 is the macOS value of
  // AF_INET6, written as a number because other systems use a different one, such as 10 on Linux.
  const Case cases[] = {
      {"IPv4 gets AF_INET", v4, bytes({0, 0, 0, 2, 0x45, 0x00, 0x00, 0x14, 0xaa})},
      {"IPv6 gets the system's AF_INET6", v6, bytes({0, 0, 0, 30, 0x60, 0x00, 0x00, 0x00, 0xbb, 0xcc})},
      {"not IP", bytes({0x50, 1, 2, 3}), {}},
      {"empty", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto frame = mac::addUtunHeader(c.packet);
    if (c.frame.empty()) {
      EXPECT_FALSE(frame);
      continue;
    }
    ASSERT_TRUE(frame) << frame.error().message();
    EXPECT_EQ(*frame, c.frame);
    auto back = mac::stripUtunHeader(*frame);
    ASSERT_TRUE(back) << back.error().message();
    // Stripping gives a view into the frame, so its bytes are copied into a vector for the
    // comparison.
    EXPECT_EQ(std::vector<std::byte>(back->begin(), back->end()), c.packet);
  }
}

TEST(UtunFraming, StripRefusesFramesWithoutAPacket) {
  for (std::size_t n = 0; n <= 5; ++n) {
    SCOPED_TRACE(n);
    std::vector<std::byte> frame(n, std::byte(0));
    // This gives the header the IPv4 family once it is complete, so the refusal at n = 4 comes
    // from the absent packet and not from the family. At n = 5 the one remaining byte is accepted
    // as it is, though its zero is no IP version.
    if (n > 3) frame[3] = std::byte(2);
    auto r = mac::stripUtunHeader(frame);
    EXPECT_EQ(r.has_value(), n > 4);
    if (r) {
      EXPECT_EQ(r->size(), n - 4);
      // Nothing is copied, so the result is valid only as long as the frame it came from.
      EXPECT_EQ(r->data(), frame.data() + 4) << "the packet is the frame's own bytes";
    }
  }
}

}  // namespace
}  // namespace zv::platform
