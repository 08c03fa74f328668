// The extra listener pair and its control route.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/control/socks5.h"
#include "proxy/rig.h"

namespace zv {
namespace {

using testing::run;
using testing::TempDir;

// A loopback port that was free a moment ago.
std::string freeAddr(Executor ex) {
  // Port 0 lets the system pick. The listener is destroyed on return, so the code under test can
  // bind the address itself.
  auto ln = TcpListener::listen(ex, "127.0.0.1:0");
  return (*ln)->address();
}

// Drives one control object through its route handler, with the settings file in a temporary
// directory of its own. The directory is declared before the control, so it is destroyed after it.
struct ControlRig {
  TempDir dir;
  std::unique_ptr<control> c;

  // Opens no listener by itself; a test switches the pair on through post. The control and the
  // exchanger start from the same settings, and the exchanger, counters and task group are in
  // place before the first request.
  static Task<std::unique_ptr<ControlRig>> start(Config cfg) {
    auto r = std::make_unique<ControlRig>();
    auto ex = co_await asio::this_coro::executor;
    r->c = std::make_unique<control>(ex, r->dir / "zorvane-client.json", cfg);
    r->c->exch = std::make_shared<exchanger>([](const std::string&) {}, cfg);
    r->c->st = std::make_shared<stats>();
    r->c->tasks = std::make_shared<TaskGroup>(ex);
    co_return r;
  }

  Task<nlohmann::json> post(const std::string& body) {
    // The handler is called directly, with no HTTP server in between. It is made anew for each
    // request, so whatever carries over from one post to the next lives in the control.
    auto h = socks5Handler(*c);
    HttpRequest req;
    req.method = "POST";
    req.path = req.target = "/v1/socks5";
    req.body = body;
    HttpResponse w;
    co_await h(req, w);
    // Refusals are answered with status 200 too; callers read the outcome from the ok field of the
    // body.
    EXPECT_EQ(w.status, 200);
    EXPECT_TRUE(w.body.ends_with("\n"));
    co_return nlohmann::json::parse(w.body);
  }

  // Whether a SOCKS5 greeting on addr is answered.
  Task<bool> socksAnswers(const std::string& addr) {
    auto cl = co_await dial_tcp(Context::background(), addr);
    if (!cl) co_return false;
    // Version 5, one method offered, method 0. A refused dial gives false at once, while a port
    // that accepts but stays silent gives false after the five-second limit in readAll.
    co_await (*cl)->write(as_bytes(proxytest::bytes(5, 1, 0)));
    co_return co_await proxytest::readN(**cl, 2) == proxytest::bytes(5, 0);
  }
  Task<bool> httpAnswers(const std::string& addr) {
    auto cl = co_await dial_tcp(Context::background(), addr);
    if (!cl) co_return false;
    // The target is a bare path, which the proxy answers with its fixed 400 text. Reading goes on
    // until the stream ends, so extra bytes after that text would make this false.
    co_await (*cl)->write(as_bytes("GET / HTTP/1.1\r\n\r\n"));
    co_return co_await proxytest::readAll(**cl) == kHTTP400;
  }

  Task<void> stop() {
    // The listener pair goes first, then the group is told to stop, and only then is it joined,
    // because the join waits for the tasks to finish.
    socks5Stop(*c);
    c->tasks->stop();
    co_await c->tasks->async_join();
  }
};

nlohmann::json errJSON(const std::string& msg, const std::string& field) {
  // Tests compare the whole object, so a refusal with an extra or missing key fails as well.
  return {{"ok", false}, {"code", 0}, {"msg", msg}, {"field", field}};
}

// Outside the coroutines: g++ 12 cannot keep an initializer list's array in a
// coroutine frame.
nlohmann::json stateJSON(bool enabled, const std::string& addr, const std::string& httpAddr, bool running) {
  // One flag fills both running fields because these tests expect the two listeners to be up
  // together or down together. The ports are taken from the address strings, so the two cannot
  // disagree.
  return {{"enabled", enabled},          {"addr", addr},       {"port", portOf(addr)},
          {"http_addr", httpAddr},       {"http_port", portOf(httpAddr)},
          {"running", running},          {"http_running", running}};
}

TEST(Socks5Route, RefusedRequestsChangeNothing) {
  run<void>([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    Config cfg;
    cfg.Socks5Addr = freeAddr(ex);
    cfg.HTTPProxyAddr = freeAddr(ex);
    auto rig = co_await ControlRig::start(cfg);
    struct Case {
      std::string body;
      nlohmann::json want;
    } cases[] = {
        {R"({"enabled":true,"addr":"0.0.0.0:1080"})",
         errJSON("SOCKS5 只能使用本机地址 127.0.0.1，避免被局域网访问", "addr")},
        {R"({"addr":" 127.0.0.1:80 "})", errJSON("SOCKS5 端口范围为 1024-65535", "addr")},
        {R"({"addr":"1080"})", errJSON("SOCKS5 地址格式应为 127.0.0.1:端口", "addr")},
        {R"({"http_addr":"localhost:2080"})", errJSON("HTTP 代理只能使用本机地址 127.0.0.1，避免被局域网访问", "http_addr")},
        {R"({"enabled":true,"addr":"127.0.0.1:20801","http_addr":"127.0.0.1:20801"})",
         errJSON("SOCKS5 和 HTTP 代理端口不能相同", "addr")},
        {R"({"http_addr":")" + cfg.Socks5Addr + R"("})", errJSON("SOCKS5 和 HTTP 代理端口不能相同", "addr")},
    };
    for (const auto& c : cases) {
      EXPECT_EQ(co_await rig->post(c.body), c.want) << c.body;
      // The settings are read again after each row. Rows that also ask for enabled must leave the
      // switch off.
      Config now = rig->c->config();
      EXPECT_EQ(now.Socks5Addr, cfg.Socks5Addr);
      EXPECT_EQ(now.HTTPProxyAddr, cfg.HTTPProxyAddr);
      EXPECT_FALSE(now.Socks5Enabled);
      EXPECT_FALSE(socks5State(*rig->c)["running"].get<bool>());
    }
    // Nothing may be written for a refused request, so the settings file does not exist even after
    // all the rows.
    EXPECT_FALSE(std::filesystem::exists(rig->dir / "zorvane-client.json"));
    co_await rig->stop();
  });
}

// Takes one control through on, move, off and an unreadable body; each step starts from the state
// the last one left.
TEST(Socks5Route, EnableDisableAndMove) {
  run<void>([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    Config cfg;
    cfg.Socks5Addr = freeAddr(ex);
    cfg.HTTPProxyAddr = freeAddr(ex);
    auto rig = co_await ControlRig::start(cfg);

    // Fields left out of the body keep their values, so this turns on both listeners at the
    // configured addresses.
    auto on = co_await rig->post(R"({"enabled":true})");
    EXPECT_EQ(on["ok"], true);
    EXPECT_EQ(on["data"], stateJSON(true, cfg.Socks5Addr, cfg.HTTPProxyAddr, true));
    // The state goes through text and back, as the reply did, so both sides are compared in parsed
    // form.
    EXPECT_EQ(nlohmann::json::parse(socks5State(*rig->c).dump()), on["data"]);
    // Real connections back up the reported running flags.
    EXPECT_TRUE(co_await rig->socksAnswers(cfg.Socks5Addr));
    EXPECT_TRUE(co_await rig->httpAnswers(cfg.HTTPProxyAddr));
    auto saved = nlohmann::json::parse(testing::read_file(rig->dir / "zorvane-client.json"));
    EXPECT_EQ(saved["socks5_enabled"], true);

    // Moving the SOCKS5 listener while on: the old port closes, the new opens.
    std::string moved = freeAddr(ex);
    auto mv = co_await rig->post(R"({"addr":")" + moved + R"("})");
    EXPECT_EQ(mv["ok"], true);
    EXPECT_EQ(mv["data"]["addr"], moved);
    EXPECT_FALSE(co_await rig->socksAnswers(cfg.Socks5Addr));
    EXPECT_TRUE(co_await rig->socksAnswers(moved));
    // Only the SOCKS5 address was sent, so the HTTP listener must still answer at its old address.
    EXPECT_TRUE(co_await rig->httpAnswers(cfg.HTTPProxyAddr));

    // A connection accepted before the switch-off goes on.
    auto early = co_await dial_tcp(Context::background(), moved);
    CO_ASSERT_TRUE(early.has_value());
    co_await (*early)->write(as_bytes(proxytest::bytes(5, 1, 0)));
    // Waiting for the greeting reply matters: a dial can succeed while the connection still sits
    // in the listener's queue, and this shows that the proxy is already serving it.
    EXPECT_EQ(co_await proxytest::readN(**early, 2), proxytest::bytes(5, 0));

    auto off = co_await rig->post(R"({"enabled":false})");
    EXPECT_EQ(off["ok"], true);
    EXPECT_EQ(off["data"]["enabled"], false);
    EXPECT_EQ(off["data"]["running"], false);
    EXPECT_EQ(off["data"]["http_running"], false);
    EXPECT_FALSE(co_await rig->socksAnswers(moved));
    EXPECT_FALSE(co_await rig->httpAnswers(cfg.HTTPProxyAddr));
    // The early client is still served: a refused UDP ASSOCIATE proves it.
    co_await (*early)->write(as_bytes(proxytest::bytes(5, 3, 0, 1, 127, 0, 0, 1, 0, 53)));
    EXPECT_EQ(co_await proxytest::readN(**early, 10), proxytest::bytes(5, 7, 0, 1, 0, 0, 0, 0, 0, 0));
    saved = nlohmann::json::parse(testing::read_file(rig->dir / "zorvane-client.json"));
    // The lookup falls back to false, so the file may hold false or leave the key out. The moved
    // address must be kept although the listeners are off.
    EXPECT_FALSE(saved.value("socks5_enabled", false));
    EXPECT_EQ(saved["socks5_addr"], moved);

    // Garbage bodies change nothing and report the state.
    auto same = co_await rig->post("{not json");
    EXPECT_EQ(same["ok"], true);
    EXPECT_EQ(same["data"]["addr"], moved);
    co_await rig->stop();
  });
}

TEST(Socks5Route, BusyPortsAndRestore) {
  run<void>([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    // Held until the end of the test, so this port stays taken for every row.
    auto busy = TcpListener::listen(ex, "127.0.0.1:0").value();
    std::string busyAddr = busy->address();
    int busyPort = busy->port();

    struct Case {
      std::string name;
      bool wasOn;
      bool moveSocks;  // else move the HTTP listener
      std::string wantMsg;
      bool wantOn;  // the switch after the failure
    } cases[] = {
        {"socks port busy, was off", false, true, "SOCKS5 端口 %d 无法监听（可能被占用）", false},
        {"http port busy, was off", false, false, "HTTP 代理端口 %d 无法监听（可能被占用）", false},
        {"socks port busy, was on", true, true, "SOCKS5 端口 %d 无法监听（可能被占用）", true},
        {"http port busy, was on", true, false, "HTTP 代理端口 %d 无法监听（可能被占用）", true},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      Config cfg;
      cfg.Socks5Addr = freeAddr(ex);
      cfg.HTTPProxyAddr = freeAddr(ex);
      auto rig = co_await ControlRig::start(cfg);
      // These rows start from a running pair, so a failed move has something to lose.
      if (c.wasOn) {
        EXPECT_EQ((co_await rig->post(R"({"enabled":true})"))["ok"], true);
      }

      std::string key = c.moveSocks ? "addr" : "http_addr";
      // Each request asks for the switch and the busy address at once, for example enabled true
      // with http_addr set to the busy one. Neither part may take effect alone.
      auto r = co_await rig->post(R"({"enabled":true,")" + key + R"(":")" + busyAddr + R"("})");
      // The message names the busy port, and the field is addr even when the HTTP listener is the
      // one that failed.
      EXPECT_EQ(r, errJSON(format(c.wantMsg, busyPort), "addr"));
      Config now = rig->c->config();
      EXPECT_EQ(now.Socks5Addr, cfg.Socks5Addr);
      EXPECT_EQ(now.HTTPProxyAddr, cfg.HTTPProxyAddr);
      EXPECT_EQ(now.Socks5Enabled, c.wantOn);
      auto st = socks5State(*rig->c);
      EXPECT_EQ(st["running"], c.wantOn);
      EXPECT_EQ(st["http_running"], c.wantOn);
      // After a failed move the old SOCKS5 address must answer again if the pair was on, and stay
      // closed if it was off.
      EXPECT_EQ(co_await rig->socksAnswers(cfg.Socks5Addr), c.wantOn);
      // Unlike a refused address, a failed listen leaves a settings file in each row, and it must
      // hold the old address and switch.
      auto saved = nlohmann::json::parse(testing::read_file(rig->dir / "zorvane-client.json"));
      EXPECT_EQ(saved.value("socks5_enabled", false), c.wantOn);
      EXPECT_EQ(saved["socks5_addr"], cfg.Socks5Addr);
      co_await rig->stop();
    }
  });
}

TEST(Socks5Route, DefaultHTTPAddress) {
  Config cfg;
  cfg.HTTPProxyAddr = "";
  // No exchanger, counters or task group are set here, so socks5State has to work from the
  // settings alone.
  control c(asio::system_executor(), "unused.json", cfg);
  auto st = socks5State(c);
  // The expected value comes from shiftAddr itself, so the test does not fix the size of the
  // shift.
  EXPECT_EQ(st["http_addr"], shiftAddr("127.0.0.1:1081"));
  EXPECT_EQ(st["http_port"], portOf(shiftAddr("127.0.0.1:1081")));
  EXPECT_EQ(st["running"], false);
}

}  // namespace
}  // namespace zv
