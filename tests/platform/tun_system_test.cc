#include <gtest/gtest.h>

#include <mutex>

#include "platform/tun.h"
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

  Result<CommandResult> run(const CommandSpec& spec) override {
    std::string line = spec.program;
    for (const auto& a : spec.args) line += " " + a;
    std::lock_guard lock(mu_);
    calls_.push_back(line);
    for (const auto& a : answers_)
      if (line.starts_with(a.prefix)) return a.result;
    return CommandResult{};
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::vector<Answer> answers_;
  std::vector<std::string> calls_;
};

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

#endif

TEST(PhysicalInterface, InterfaceOfAnAddress) {
  EXPECT_EQ(interfaceNameForIP("192.0.2.254"), "");
  EXPECT_EQ(interfaceNameForIP("not an address"), "");
  EXPECT_NE(interfaceNameForIP("127.0.0.1"), "") << "the loopback interface carries 127.0.0.1";
}

}  // namespace
}  // namespace zv::platform
