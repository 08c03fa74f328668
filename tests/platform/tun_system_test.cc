/*
 * Runs the tunnel's system setup against a scripted command runner, so the exact command lines and
 * their order can be compared without changing the machine's network. The Linux tests install a
 * ScriptedRunner through RunnerScope, then create the system or start recovery, drive the
 * coroutine with testing::run and compare the recorded calls. The DNS tests add a DNSWorld, a
 * temporary resolver file and state folder, and also check the file's contents and the saved
 * record. The interface lookup at the end asks the real machine instead.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>

#include "platform/tun.h"
#include "platform/tun_state.h"
#include "runtime/command.h"
#include "testing/testing.h"

namespace zv::platform {
namespace {

// Records every command as one line and answers from a table of line
// prefixes (first match; no match: success with no output).
class ScriptedRunner final : public CommandRunner {
 public:
  struct Answer {
    std::string prefix;
    CommandResult result;
  };
  explicit ScriptedRunner(std::vector<Answer> answers) : answers_(std::move(answers)) {}

  // The hook runs before the lock is taken and before the line is recorded, so it may call calls()
  // without blocking itself and sees only earlier commands. Answers are tried in table order, so a
  // short prefix placed first hides a longer one after it.
  Result<CommandResult> run(const CommandSpec& spec) override {
    std::string line = spec.program;
    for (const auto& a : spec.args) line += " " + a;
    if (onCall) onCall(line);
    std::lock_guard lock(mu_);
    calls_.push_back(line);
    for (const auto& a : answers_)
      if (line.starts_with(a.prefix)) return a.result;
    return CommandResult{};
  }
  // Called with each command line before it is answered.
  std::function<void(const std::string&)> onCall;
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::vector<Answer> answers_;
  std::vector<std::string> calls_;
};

// set_command_runner hands back the runner it replaces, which is kept here and put back when the
// scope ends, also when a failed ASSERT leaves the test early. The tests declare it before the
// system, so it outlives the system.
struct RunnerScope {
  explicit RunnerScope(std::shared_ptr<ScriptedRunner> r) : old(set_command_runner(std::move(r))) {}
  ~RunnerScope() { set_command_runner(old); }
  std::shared_ptr<CommandRunner> old;
};

using Lines = std::vector<std::string>;

#if defined(__linux__)
const std::string kShow = "ip -4 route show default";

TEST(LinuxTunSystem, ActivateRoutes) {
  const CommandResult gateway{0, "default via 192.168.1.1 dev eth0 proto dhcp src 192.168.1.20 metric 100\n", ""};
  const CommandResult exists{2, "", "RTNETLINK answers: File exists\n"};
  struct Case {
    std::string name;
    std::vector<ScriptedRunner::Answer> answers;
    Lines calls;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {"bypass host routes through the gateway, then both halves",
       {{kShow, gateway}},
       {kShow, "ip route add 198.51.100.7/32 via 192.168.1.1", "ip route add 203.0.113.8/32 via 192.168.1.1",
        "ip route add 0.0.0.0/1 dev utun0", "ip route add 128.0.0.0/1 dev utun0"},
       ""},
      {"no default route: no host routes, both halves",
       {},
       {kShow, "ip route add 0.0.0.0/1 dev utun0", "ip route add 128.0.0.0/1 dev utun0"},
       ""},
      {"the gateway lookup fails: as without one",
       {{kShow, {1, "", "Error: something\n"}}},
       {kShow, "ip route add 0.0.0.0/1 dev utun0", "ip route add 128.0.0.0/1 dev utun0"},
       ""},
      {"a failing host route is ignored",
       {{kShow, gateway}, {"ip route add 198.51.100.7/32", exists}},
       {kShow, "ip route add 198.51.100.7/32 via 192.168.1.1", "ip route add 203.0.113.8/32 via 192.168.1.1",
        "ip route add 0.0.0.0/1 dev utun0", "ip route add 128.0.0.0/1 dev utun0"},
       ""},
      {"the first failing half ends activation",
       {{"ip route add 0.0.0.0/1", exists}},
       {kShow, "ip route add 0.0.0.0/1 dev utun0"},
       "tun: ip route add 0.0.0.0/1 dev utun0: RTNETLINK answers: File exists (exit status 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto runner = std::make_shared<ScriptedRunner>(c.answers);
    RunnerScope scope(runner);
    auto sys = defaultTunSystem();
    auto err = testing::run<std::string>([&]() -> Task<std::string> {
      std::vector<std::string> bypass{"198.51.100.7", "203.0.113.8"};
      auto r = co_await sys->activateRoutes("utun0", std::move(bypass));
      co_return r ? std::string() : r.error().message();
    });
    EXPECT_EQ(err, c.error);
    EXPECT_EQ(runner->calls(), c.calls);
  }
}

TEST(LinuxTunSystem, DeactivateRunsEveryStepDespiteFailures) {
  // Every deletion is answered with exit status 2, yet all three are expected: cleanup goes on
  // past a failure. This system was never activated, so it has looked up no gateway and the host
  // route is removed without "via".
  auto runner = std::make_shared<ScriptedRunner>(
      std::vector<ScriptedRunner::Answer>{{"ip route del", {2, "", "RTNETLINK answers: No such process\n"}}});
  RunnerScope scope(runner);
  auto sys = defaultTunSystem();
  testing::run<bool>([&]() -> Task<bool> {
    std::vector<std::string> bypass{"198.51.100.7"};
    co_await sys->deactivateRoutes("utun0", std::move(bypass));
    co_return true;
  });
  EXPECT_EQ(runner->calls(), (Lines{"ip route del 0.0.0.0/1 dev utun0", "ip route del 128.0.0.0/1 dev utun0",
                                    "ip route del 198.51.100.7/32"}));
}

TEST(LinuxTunSystem, ConfigureAdapter) {
  struct Case {
    std::vector<ScriptedRunner::Answer> answers;
    Lines calls;
    std::string error;
  };
  // The address goes on before the link comes up, and a failed address ends the setup: the second
  // case expects no "ip link set" call. The error joins the command, its trimmed stderr and the
  // exit status.
  const Case cases[] = {
      {{}, {"ip addr add 10.111.222.1/24 dev utun0", "ip link set dev utun0 up"}, ""},
      {{{"ip addr add", {2, "", "Cannot find device \"utun0\"\n"}}},
       {"ip addr add 10.111.222.1/24 dev utun0"},
       "tun: ip addr add 10.111.222.1/24 dev utun0: Cannot find device \"utun0\" (exit status 2)"},
  };
  for (const auto& c : cases) {
    auto runner = std::make_shared<ScriptedRunner>(c.answers);
    RunnerScope scope(runner);
    auto sys = defaultTunSystem();
    auto err = testing::run<std::string>([&]() -> Task<std::string> {
      auto r = co_await sys->configureAdapter("utun0");
      co_return r ? std::string() : r.error().message();
    });
    EXPECT_EQ(err, c.error);
    EXPECT_EQ(runner->calls(), c.calls);
  }
}


// The resolver file, the resolved folder and the state folder of one test.
struct DNSWorld {
  // Must stay the first member: the three paths below are built from it in declaration order.
  testing::TempDir dir;
  std::filesystem::path resolv = dir / "resolv.conf";
  std::filesystem::path state = dir / "state";
  std::filesystem::path resolvedRun = dir / "resolve";
  TunSystemOptions opts() const { return {state, resolv, resolvedRun}; }
  DNSWorld(const std::string& resolvConf, bool resolvedRuns) {
    std::filesystem::create_directories(state);
    if (resolvedRuns) std::filesystem::create_directories(resolvedRun);
    std::ofstream(resolv, std::ios::binary) << resolvConf;
  }
  std::string resolvConf() const { return *readWholeFile(resolv); }
  std::optional<TunRecord> record() const { return *readTunRecord(state); }
};

// The comment and search lines matter: a restore has to bring back the whole text, not just the
// nameservers.
const std::string kOldResolv = "# from the network\nsearch lan\nnameserver 192.168.1.1\nnameserver 192.168.1.2\n";
const CommandResult kGateway{0, "default via 192.168.1.1 dev eth0\n", ""};

// Leaves the routes in place on success, so a test can inspect the active state before it calls
// deactivate with the same bypass list.
Task<bool> activateThenKeep(TunSystem& sys) {
  std::vector<std::string> bypass{"198.51.100.7"};
  auto r = co_await sys.activateRoutes("utun0", std::move(bypass));
  co_return r.has_value();
}
Task<bool> deactivate(TunSystem& sys) {
  std::vector<std::string> bypass{"198.51.100.7"};
  co_await sys.deactivateRoutes("utun0", std::move(bypass));
  co_return true;
}

TEST(LinuxTunSystemDNS, ResolverFileRewrittenInPlaceAndRestored) {
  DNSWorld w(kOldResolv, false);
  // Keeps the inode number for a later comparison: a new file renamed over the old one would have
  // a different number.
  struct stat before {};
  ASSERT_EQ(::stat(w.resolv.c_str(), &before), 0);
  auto runner = std::make_shared<ScriptedRunner>(std::vector<ScriptedRunner::Answer>{{kShow, kGateway}});
  // The record must be on disk before the first change.
  std::vector<bool> recorded;
  // Called before each command is answered, so it looks at the disk at the moment a route is about
  // to be added. One host route and two halves give three entries.
  runner->onCall = [&](const std::string& line) {
    if (line.starts_with("ip route add")) recorded.push_back(std::filesystem::exists(w.state / kTunRecordFile));
  };
  RunnerScope scope(runner);
  auto sys = defaultTunSystem(w.opts());

  ASSERT_TRUE(testing::run<bool>([&] { return activateThenKeep(*sys); }));
  EXPECT_EQ(runner->calls(), (Lines{kShow, "ip route add 198.51.100.7/32 via 192.168.1.1",
                                    "ip route add 0.0.0.0/1 dev utun0", "ip route add 128.0.0.0/1 dev utun0"}));
  EXPECT_EQ(recorded, (std::vector<bool>{true, true, true}));
  EXPECT_EQ(w.resolvConf(), tunResolvConf());
  struct stat after {};
  ASSERT_EQ(::stat(w.resolv.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the file is rewritten, not replaced";
  auto rec = w.record();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->device, "utun0");
  EXPECT_EQ(rec->gateway, "192.168.1.1");
  EXPECT_EQ(rec->bypass, (Lines{"198.51.100.7"}));
  EXPECT_EQ(rec->dns, TunDNSMethod::resolvConf);
  EXPECT_EQ(rec->resolvConfBackup, kOldResolv);

  ASSERT_TRUE(testing::run<bool>([&] { return deactivate(*sys); }));
  EXPECT_EQ(w.resolvConf(), kOldResolv);
  EXPECT_FALSE(w.record());
  auto calls = runner->calls();
  // Skips the four activation calls checked above. The host route is now deleted with the gateway
  // learned during activation.
  EXPECT_EQ(Lines(calls.begin() + 4, calls.end()),
            (Lines{"ip route del 0.0.0.0/1 dev utun0", "ip route del 128.0.0.0/1 dev utun0",
                   "ip route del 198.51.100.7/32 via 192.168.1.1"}));
}

TEST(LinuxTunSystemDNS, SystemdResolvedGetsTheDeviceAsResolverForEveryDomain) {
  const std::string stub = "nameserver 127.0.0.53\noptions edns0 trust-ad\n";
  DNSWorld w(stub, true);
  // With no answer scripted for the route lookup there is no gateway, so the bypass host route is
  // missing from the expected calls.
  auto runner = std::make_shared<ScriptedRunner>(std::vector<ScriptedRunner::Answer>{});
  RunnerScope scope(runner);
  auto sys = defaultTunSystem(w.opts());
  ASSERT_TRUE(testing::run<bool>([&] { return activateThenKeep(*sys); }));
  // The domain "~." makes resolved send lookups for all names to this device's server. Both
  // resolvectl calls come after the routes, and the stub file stays as it was.
  EXPECT_EQ(runner->calls(), (Lines{kShow, "ip route add 0.0.0.0/1 dev utun0", "ip route add 128.0.0.0/1 dev utun0",
                                    "resolvectl dns utun0 10.111.222.53", "resolvectl domain utun0 ~."}));
  EXPECT_EQ(w.resolvConf(), stub);
  ASSERT_TRUE(w.record());
  EXPECT_EQ(w.record()->dns, TunDNSMethod::resolved);
  ASSERT_TRUE(testing::run<bool>([&] { return deactivate(*sys); }));
  EXPECT_EQ(runner->calls().back(), "resolvectl revert utun0");
  EXPECT_FALSE(w.record());
}

TEST(LinuxTunSystemDNS, FailedActivationTakesBackWhatWentIn) {
  DNSWorld w(kOldResolv, false);
  // Only the second half fails. The undo removes the first half and then the host route, in
  // reverse order of adding, and has no deletion for the route that never went in.
  auto runner = std::make_shared<ScriptedRunner>(std::vector<ScriptedRunner::Answer>{
      {kShow, kGateway}, {"ip route add 128.0.0.0/1", {2, "", "RTNETLINK answers: File exists\n"}}});
  RunnerScope scope(runner);
  auto sys = defaultTunSystem(w.opts());
  EXPECT_FALSE(testing::run<bool>([&] { return activateThenKeep(*sys); }));
  EXPECT_EQ(runner->calls(),
            (Lines{kShow, "ip route add 198.51.100.7/32 via 192.168.1.1", "ip route add 0.0.0.0/1 dev utun0",
                   "ip route add 128.0.0.0/1 dev utun0", "ip route del 0.0.0.0/1 dev utun0",
                   "ip route del 198.51.100.7/32 via 192.168.1.1"}));
  EXPECT_EQ(w.resolvConf(), kOldResolv);
  EXPECT_FALSE(w.record());
}

TEST(LinuxTunSystemDNS, RecoveryUndoesALeftOverRecord) {
  struct Case {
    std::string name;
    std::string resolvNow;   // the file when the client starts again
    std::string resolvWant;  // after recovery
  };
  const std::string other = "nameserver 10.9.9.9\n";
  const Case cases[] = {
      {"our resolver file gets its old contents back", tunResolvConf(), kOldResolv},
      {"a file someone rewrote since is left alone", other, other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DNSWorld w(c.resolvNow, false);
    TunRecord rec{"utun3", "192.168.1.1", {"198.51.100.7", "203.0.113.8"}, TunDNSMethod::resolvConf,
                  w.resolv.string(), kOldResolv};
    ASSERT_TRUE(writeTunRecord(w.state, rec));
    auto runner = std::make_shared<ScriptedRunner>(std::vector<ScriptedRunner::Answer>{});
    RunnerScope scope(runner);
    testing::run<bool>([&]() -> Task<bool> {
      co_await recoverTunState(w.opts());
      co_return true;
    });
    // The device went with the process: only the host routes are removed.
    EXPECT_EQ(runner->calls(), (Lines{"ip route del 198.51.100.7/32 via 192.168.1.1",
                                      "ip route del 203.0.113.8/32 via 192.168.1.1"}));
    EXPECT_EQ(w.resolvConf(), c.resolvWant);
    EXPECT_FALSE(w.record());
  }
}

TEST(LinuxTunSystemDNS, RecoveryLeavesResolvedAlone) {
  // resolved dropped the dead device's settings itself; a device of the
  // same name now belongs to someone else.
  DNSWorld w("nameserver 127.0.0.53\n", true);
  // Without bypass addresses there are no host routes to remove, so the empty call list below also
  // shows that "resolvectl revert" is not run.
  ASSERT_TRUE(writeTunRecord(w.state, {"utun0", "", {}, TunDNSMethod::resolved, "", ""}));
  auto runner = std::make_shared<ScriptedRunner>(std::vector<ScriptedRunner::Answer>{});
  RunnerScope scope(runner);
  testing::run<bool>([&]() -> Task<bool> {
    co_await recoverTunState(w.opts());
    co_return true;
  });
  EXPECT_TRUE(runner->calls().empty());
  EXPECT_FALSE(w.record());
}

TEST(LinuxTunSystemDNS, RecoveryWithoutARecordDoesNothingAndADamagedOneIsDropped) {
  DNSWorld w(kOldResolv, false);
  auto runner = std::make_shared<ScriptedRunner>(std::vector<ScriptedRunner::Answer>{});
  RunnerScope scope(runner);
  auto recover = [&] {
    testing::run<bool>([&]() -> Task<bool> {
      co_await recoverTunState(w.opts());
      co_return true;
    });
  };
  recover();
  EXPECT_TRUE(runner->calls().empty());
  // "garbage" is no known key, so the record cannot be decoded. Nothing in it is acted on, not
  // even the device named in its well-formed first line, but the file is deleted so the next start
  // does not meet it again.
  std::ofstream(w.state / kTunRecordFile) << "device utun0\ngarbage here\n";
  recover();
  EXPECT_TRUE(runner->calls().empty());
  EXPECT_FALSE(std::filesystem::exists(w.state / kTunRecordFile));
  EXPECT_EQ(w.resolvConf(), kOldResolv);
}

#endif

TEST(PhysicalInterface, InterfaceOfAnAddress) {
  EXPECT_EQ(interfaceNameForIP("192.0.2.254"), "");
  EXPECT_EQ(interfaceNameForIP("not an address"), "");
  EXPECT_NE(interfaceNameForIP("127.0.0.1"), "") << "the loopback interface carries 127.0.0.1";
}

}  // namespace
}  // namespace zv::platform
