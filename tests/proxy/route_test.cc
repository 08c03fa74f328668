// The routing decision, the local bind rule and the plain dialer.
#include <gtest/gtest.h>

#include "core/proxy/upstream.h"
#include "lib/china/china.h"
#include "proxy/rig.h"

namespace zv {
namespace {

using testing::run;

// A small China rule set, so the decision does not depend on the real lists.
struct ChinaRules {
  ChinaRules() { china::install(china::RuleSet::parse("cn.test\n", "203.0.113.0/24\n")); }
  ~ChinaRules() { china::install(nullptr); }
};

TEST(Route, BypassDecisionTable) {
  ChinaRules rules;
  struct Case {
    std::string host;
    bool blockLAN, proxyChina;
    bool direct;
  } cases[] = {
      {"127.0.0.1", false, false, true},    {"127.0.0.1", true, false, true},   {"127.0.0.1", true, true, true},
      {"localhost", true, false, true},     {"::1", true, false, true},         {"[::1]", true, false, true},
      {"192.168.1.10", false, false, true}, {"192.168.1.10", true, false, false},
      {"10.1.2.3", false, true, true},      {"10.1.2.3", true, true, false},
      {"printer", false, false, true},      {"printer", true, false, false},   {"nas.local", true, false, false},
      {"www.cn.test", false, false, true},  {"www.cn.test", false, true, false},
      {"203.0.113.9", false, false, true},  {"203.0.113.9", false, true, false}, {"203.0.113.9", true, false, true},
      {"192.0.2.10", false, false, false},  {"example.test", false, false, false},
  };
  // Each row builds its own exchanger, so a row sees only the two switches set for it.
  for (const auto& c : cases) {
    Config cfg;
    cfg.BlockLAN = c.blockLAN;
    cfg.ProxyChina = c.proxyChina;
    exchanger ex([](const std::string&) {}, cfg);
    EXPECT_EQ(ex.bypass(c.host), c.direct) << c.host << " block_lan=" << c.blockLAN << " proxy_china=" << c.proxyChina;
  }
}

TEST(Route, BypassFollowsConfigUpdates) {
  Config cfg;
  exchanger ex([](const std::string&) {}, cfg);
  EXPECT_TRUE(ex.bypass("192.168.1.10"));
  cfg.BlockLAN = true;
  ex.updateConfig(cfg);
  EXPECT_FALSE(ex.bypass("192.168.1.10"));
  EXPECT_TRUE(ex.bypass("127.0.0.1"));
}

// A bind address is returned only if bindIP parses as an IP and the target is not loopback. Names
// other than localhost count as remote, so example.test:80 gets 192.168.1.5.
TEST(Route, LocalBindFor) {
  struct Case {
    std::string bindIP, target;
    std::string want;  // empty: none
  } cases[] = {
      {"", "192.0.2.10:443", ""},
      {"not-an-ip", "192.0.2.10:443", ""},
      {"192.168.1.5", "192.0.2.10:443", "192.168.1.5"},
      {"192.168.1.5", "example.test:80", "192.168.1.5"},
      {"192.168.1.5", "127.0.0.1:80", ""},
      {"192.168.1.5", "localhost:80", ""},
      {"192.168.1.5", "[::1]:80", ""},
      {"192.168.1.5", "192.0.2.10", "192.168.1.5"},  // no port: the whole target is the host
      {"192.168.1.5", "localhost", ""},
      {"fd00::5", "[2001:db8::1]:443", "fd00::5"},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.LocalBindIP = c.bindIP;
    exchanger ex([](const std::string&) {}, cfg);
    // The result may hold no address; that case maps to the empty string so that each row compares
    // plain text.
    auto got = ex.localBindFor(c.target);
    EXPECT_EQ(got ? got->to_string() : "", c.want) << c.bindIP << " " << c.target;
  }
}

TEST(Route, DialPlainLoopback) {
  run<void>([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    TaskGroup tasks(ex);
    auto srv = proxytest::startServer(tasks, "127.0.0.1:0", proxytest::echo);
    // A port that was just free: nothing listens there now.
    std::string refused;
    {
      auto ln = TcpListener::listen(ex, "127.0.0.1:0");
      // Only the text of the address leaves this block. The listener goes away with ln at the
      // closing brace, which is what makes the later dial fail.
      refused = (*ln)->address();
    }
    exchanger exch([](const std::string&) {}, Config{});
    struct Case {
      std::string target;
      bool ok;
      std::string errPrefix;
    } cases[] = {
        {srv.addr(), true, ""},
        {"localhost:" + std::to_string(srv.port()), true, ""},
        {refused, false, "dial tcp " + refused + ": "},
        {"127.0.0.1", false, "dial tcp 127.0.0.1: "},
    };
    for (const auto& c : cases) {
      auto conn = co_await exch.dialPlain(c.target);
      EXPECT_EQ(conn.has_value(), c.ok) << c.target;
      if (conn) {
        // A round trip through the echo server shows that the connection reaches the intended
        // listener, not just that a socket was opened.
        co_await (*conn)->write(as_bytes("ping"));
        EXPECT_EQ(co_await proxytest::readN(**conn, 4), "ping");
        (*conn)->close();
      } else {
        // Only the prefix is compared, since the rest is the reason for the failure. A target
        // without a port reports the same form as a refused one.
        EXPECT_TRUE(conn.error().message().starts_with(c.errPrefix)) << conn.error().message();
      }
    }
    // The accept loop runs until accept fails and keeps a raw pointer to tasks, so the group is
    // stopped first and joined before it leaves scope.
    tasks.stop();
    co_await tasks.async_join();
  });
}

TEST(Route, RouteChoosesDirectOrTunnel) {
  ChinaRules rules;
  run<void>([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    TaskGroup tasks(ex);
    auto srv = proxytest::startServer(tasks, "127.0.0.1:0", proxytest::echo);
    Config cfg;
    cfg.BlockLAN = true;
    auto exch = std::make_shared<exchanger>([](const std::string&) {}, cfg);

    // Loopback always goes direct.
    auto up = co_await exch->route("127.0.0.1", srv.addr());
    CO_ASSERT_TRUE(up.has_value());
    // A direct route carries a connection and no stream; the tunnel's stream pointer stays null.
    EXPECT_EQ(up->via, "direct");
    EXPECT_NE(up->conn, nullptr);
    EXPECT_EQ(up->stream, nullptr);
    up->Close();

    // Anything else needs the tunnel, which has no session yet: the decision
    // is visible in the error, and nothing is dialled.
    const std::string hosts[] = {"192.168.1.10", "192.0.2.10", "example.test"};
    for (const auto& host : hosts) {
      auto r = co_await exch->route(host, host + ":80");
      CO_ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), kErrNotConnected) << host;
    }
    tasks.stop();
    co_await tasks.async_join();
  });
}

}  // namespace
}  // namespace zv
