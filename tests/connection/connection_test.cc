// The connection routes of the control API, driven through the route table
// against a scripted relay broker and bridge.
#include <gtest/gtest.h>

#include <fstream>

#include "core/control/control.h"
#include "core/control/routes.h"
#include "core/exchanger/exchanger.h"
#include "core/proxy/stats.h"
#include "core/settings/settings.h"
#include "exchanger/relay_fakes.h"
#include "runtime/process.h"
#include "testing/testing.h"

namespace zv {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedBridge;
using testing::ScriptedBroker;
using json = nlohmann::json;

// Records what the connection control asks of the system.
struct FakeSystemProxy : platform::SystemProxy {
  std::vector<std::string> calls;
  Task<Result<void>> set(std::string s, std::string h) override {
    calls.push_back("set " + s + " " + h);
    co_return Result<void>{};
  }
  Task<Result<void>> clear(std::string s, std::string h) override {
    calls.push_back("clear " + s + " " + h);
    co_return Result<void>{};
  }
  // Adds 1 for each recorded call that begins with prefix. "set " counts every set, while a prefix
  // with both addresses counts just the calls made for that pair.
  int count(std::string_view prefix) const {
    int n = 0;
    for (auto& c : calls) n += c.starts_with(prefix);
    return n;
  }
};

// A device that does nothing but log its life cycle. The methods use log without a check, so
// whoever makes a runner must set it first, as startTun2Socks does.
struct FakeRunner : platform::TunRunner {
  std::shared_ptr<std::vector<std::string>> log;
  std::string dns;
  std::string name() const override { return "utun7"; }
  Task<Result<void>> Activate() override {
    log->push_back("activate");
    co_return Result<void>{};
  }
  Task<Result<void>> Deactivate() override {
    log->push_back("deactivate");
    co_return Result<void>{};
  }
  Task<void> Stop() override {
    log->push_back("stop");
    co_return;
  }
};

// Hands out fake runners that write to its own log. With starts and later runner calls in one
// list, a test can check their order across several devices.
struct FakeGlobalMode : platform::GlobalMode {
  std::shared_ptr<std::vector<std::string>> log = std::make_shared<std::vector<std::string>>();
  // This fixed address can be followed through the code: it comes back in the "start" entry and as
  // LocalBindIP in the configuration.
  Task<Result<std::string>> detectPhysicalIP() override { co_return std::string("192.0.2.44"); }
  Task<Result<std::unique_ptr<platform::TunRunner>>> startTun2Socks(std::string socks, std::string dns,
                                                                    std::string ip,
                                                                    std::vector<std::string>) override {
    // The fourth argument is not recorded, so no test here depends on the list of strings passed
    // to a start.
    log->push_back("start " + socks + " " + dns + " " + ip);
    auto r = std::make_unique<FakeRunner>();
    r->log = log;
    co_return std::unique_ptr<platform::TunRunner>(std::move(r));
  }
};

class ConnectionTest : public ::testing::Test {
 protected:
  // The settings are shared by the whole process, so they are copied before the change. A test may
  // install others again, and TearDown still restores the copy taken here.
  void SetUp() override {
    saved_ = settings();
    Settings s = saved_;
    s.time_scale = 0.02;  // the 12 s first-attempt wait becomes 240 ms
    set_settings(s);
  }
  void TearDown() override {
    set_settings(saved_);
    // Runs after each test, so a pretended user id of 0 or 501 cannot carry over into the next
    // one.
    set_euid_override(std::nullopt);
  }

  // A control record over a relay configuration, on the test's executor.
  std::unique_ptr<control> makeControl(Executor ex, const std::string& broker) {
    Config cfg = defaultConfig();
    cfg.BrokerURL = broker;
    cfg.UID = 77;
    cfg.Secret = "s3cret";
    // A named node, because "auto" makes connect refuse without a sign-in, as
    // AutomaticSelectionNeedsASignIn shows.
    cfg.SelectedNode = "relay-1";
    auto c = std::make_unique<control>(ex, dir_.path() / "zorvane-client.json", cfg);
    // The exchanger is built from the same cfg as the control. Tests later read both c->config()
    // and currentCfg() to see that a change has reached the two of them.
    c->exch = std::make_shared<exchanger>(LogFn{}, cfg);
    c->st = std::make_shared<stats>();
    c->tasks = std::make_shared<TaskGroup>(ex);
    // The fixture keeps its own pointers to both fakes, so their logs can be read while the
    // control uses them.
    c->sysProxy = proxy_;
    c->globalMode = global_;
    c->rulesDir = dir_.path().string();
    return c;
  }

  // Sends one request straight into the router, with no socket between. A 200 body is parsed as
  // JSON; for any other status the raw body comes back as a JSON string, so an error compares
  // equal to plain text, including its final newline. Cancelling ctx plays the part of a client
  // that goes away. The router is held by reference and must outlive the task.
  static Task<json> call(Router& r, std::string method, std::string path, std::string body = "",
                         Context ctx = Context::background(), int* status = nullptr) {
    HttpRequest req;
    req.method = method;
    req.path = path;
    req.target = path;
    req.body = body;
    req.ctx = ctx;
    HttpResponse w;
    co_await r.serve(req, w);
    if (status) *status = w.status;
    if (w.status != 200) co_return json(w.body);
    co_return json::parse(w.body);
  }

  // Disconnects, then stops the task group and waits until it has drained. Tests call this before
  // the control leaves scope, so that no task of the group outlives the object it works on.
  static Task<void> shutdown(control& c) {
    co_await c.disconnectNow();
    c.tasks->stop();
    co_await c.tasks->async_join();
  }

  Settings saved_;
  testing::TempDir dir_;
  std::shared_ptr<FakeSystemProxy> proxy_ = std::make_shared<FakeSystemProxy>();
  std::shared_ptr<FakeGlobalMode> global_ = std::make_shared<FakeGlobalMode>();
};

// Follows one session through the routes: the broker offers a bridge, connect sets the system
// proxy, status names the bridge, and disconnect undoes it all.
TEST_F(ConnectionTest, RelayConnectThenDisconnect) {
  testing::run<void>([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    ScriptedBroker broker;
    broker.start(ex);
    ScriptedBridge bridge;
    bridge.start(ex);
    // The bridge has to be started before this line, since the address is read from its listener.
    broker.bridges = {{"bridge-a", bridge.ln->address(), ""}};
    auto c = makeControl(ex, broker.url);
    Router r = buildRoutes(*c);
    std::string post = "POST";

    json j = co_await call(r, post, "/v1/connect");
    EXPECT_EQ(j["ok"], true) << j.dump();
    EXPECT_EQ(j["connected"], true);
    EXPECT_TRUE(c->connRunning);
    // The pair is the default SOCKS address and the default HTTP address. A count of exactly 1
    // also rules out a repeated set during one connect.
    EXPECT_EQ(proxy_->count("set 127.0.0.1:9909 127.0.0.1:9910"), 1);

    // Connecting again while running succeeds at once and re-applies the
    // system proxy.
    int routes = broker.count("v1.get_routes");
    j = co_await call(r, post, "/v1/connect");
    EXPECT_EQ(j["ok"], true);
    // The count was taken just before the second connect. An equal count means that the reply came
    // from the running session, without asking the broker for routes again.
    EXPECT_EQ(broker.count("v1.get_routes"), routes);
    EXPECT_EQ(proxy_->count("set "), 2);

    j = co_await call(r, "GET", "/v1/status");
    EXPECT_EQ(j["connected"]["connected"], true);
    EXPECT_EQ(j["connected"]["bridge"], "bridge-a");

    j = co_await call(r, post, "/v1/disconnect");
    // The whole object is compared, so an additional key in the reply would fail too.
    EXPECT_EQ(j, json::parse(R"({"ok":true})"));
    EXPECT_FALSE(c->connRunning);
    EXPECT_FALSE(c->exch->connected());
    EXPECT_EQ(proxy_->count("clear 127.0.0.1:9909 127.0.0.1:9910"), 1);
    std::string dest = "127.0.0.1:1";
    // With no session, streamFor has to come back with a failed result instead of waiting for a
    // new one. Nothing needs to listen at the destination.
    auto s = co_await c->exch->streamFor(dest);
    EXPECT_FALSE(s) << "the session is gone";

    // This disconnects a second time after the route has already done so, which the control must
    // accept. The bridge and the broker are closed after it, when the control's tasks have ended.
    co_await shutdown(*c);
    bridge.stop();
    co_await bridge.tasks->async_join();
    broker.srv->close();
  });
}

// A broker that never answers: the connect reply comes after the (scaled)
// first-attempt wait, not connected, while the loop keeps trying; a second
// connect meanwhile is refused; status answers while the attempt holds
// connMu; a disconnect ends it all.
TEST_F(ConnectionTest, SlowBrokerPendingSlotAndStatus) {
  testing::run<void>([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    ScriptedBroker broker;
    // Set before start, so the broker has no moment in which it would answer.
    broker.hang = true;
    broker.start(ex);
    auto c = makeControl(ex, broker.url);
    Router r = buildRoutes(*c);

    // Stays empty until the connect route has replied, which lets the loop below tell "still
    // waiting" from any reply.
    std::optional<json> first;
    // The lambda needs a name: a coroutine lambda reaches its captures through the closure object,
    // and a temporary one would be gone after the first suspension. It also refers to first and r
    // in this frame, so the test waits for the reply before it ends.
    auto connect = [&]() -> Task<void> { first = co_await call(r, "POST", "/v1/connect"); };
    asio::co_spawn(ex, connect(), asio::detached);
    // Long enough for the first connect to get going, and well below its 240 ms wait, so the next
    // request finds it pending.
    co_await sleep_for(20ms);

    json second = co_await call(r, "POST", "/v1/connect");
    // Compare the relay test, where a second connect succeeds: there the session is up, here the
    // first request has not been answered yet.
    EXPECT_EQ(second["ok"], false);
    EXPECT_EQ(second["msg"], "正在连接，请稍候");

    auto t0 = Clock::now();
    json st = co_await call(r, "GET", "/v1/status");
    EXPECT_LT(Clock::now() - t0, 3s) << "status must not wait for the attempt";
    EXPECT_EQ(st["connected"]["connected"], false);

    // Polls for at most 300 x 10 ms = 3 s, over ten times the scaled wait, and stops as soon as
    // the reply is there.
    for (int i = 0; i < 300 && !first; ++i) co_await sleep_for(10ms);
    // The CO_ form is needed because gtest's own ASSERT macros use a plain return, which a
    // coroutine does not allow. It guards the dereferences that follow.
    CO_ASSERT_TRUE(first.has_value());
    // Here ok and connected differ: the request was accepted, but no session exists yet.
    EXPECT_EQ((*first)["ok"], true) << first->dump();
    EXPECT_EQ((*first)["connected"], false);
    EXPECT_TRUE(c->connRunning) << "the loop keeps trying";

    json d = co_await call(r, "POST", "/v1/disconnect");
    EXPECT_EQ(d["ok"], true);
    EXPECT_FALSE(c->connRunning);
    co_await shutdown(*c);
    broker.srv->close();
  });
}

TEST_F(ConnectionTest, DisconnectDuringConnectWaitCancelsIt) {
  Settings s = settings();
  s.time_scale = 1;  // the full 12 s wait: only the disconnect can end it early
  set_settings(s);
  testing::run<void>([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    ScriptedBroker broker;
    broker.hang = true;
    broker.start(ex);
    auto c = makeControl(ex, broker.url);
    Router r = buildRoutes(*c);

    std::optional<json> first;
    auto connect = [&]() -> Task<void> { first = co_await call(r, "POST", "/v1/connect"); };
    asio::co_spawn(ex, connect(), asio::detached);
    co_await sleep_for(50ms);
    // The clock starts before the disconnect, so the limit below covers both the disconnect and
    // the reply of the waiting connect. Under 3 s can't be the 12 s wait running out.
    auto t0 = Clock::now();
    json d = co_await call(r, "POST", "/v1/disconnect");
    EXPECT_EQ(d["ok"], true);
    for (int i = 0; i < 300 && !first; ++i) co_await sleep_for(10ms);
    CO_ASSERT_TRUE(first.has_value());
    EXPECT_LT(Clock::now() - t0, 3s);
    EXPECT_EQ((*first)["ok"], false);
    EXPECT_EQ((*first)["error"], "已取消连接");
    EXPECT_EQ((*first)["msg"], "已取消连接");
    EXPECT_FALSE(c->connRunning);
    // The proxy is cleared even though it was never set. The exact number of clears is left open,
    // while a single set would fail the test.
    EXPECT_GE(proxy_->count("clear "), 1);
    EXPECT_EQ(proxy_->count("set "), 0);
    {
      // The lock has its own block, so it is released before the next co_await. A mutex held
      // across a suspension could block the very tasks that shutdown waits for.
      std::lock_guard lock(c->pendingMu);
      EXPECT_EQ(c->pendingConnect, nullptr);
    }
    co_await shutdown(*c);
    broker.srv->close();
  });
}

TEST_F(ConnectionTest, PageDroppingTheRequestDisconnects) {
  testing::run<void>([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    ScriptedBroker broker;
    broker.hang = true;
    broker.start(ex);
    auto c = makeControl(ex, broker.url);
    Router r = buildRoutes(*c);
    // A context of its own for this request, so cancel() ends this one and not the background
    // context.
    Context reqCtx = Context::background().child();
    std::optional<json> first;
    auto connect = [&]() -> Task<void> { first = co_await call(r, "POST", "/v1/connect", "", reqCtx); };
    asio::co_spawn(ex, connect(), asio::detached);
    co_await sleep_for(50ms);
    // No disconnect request is sent; the cancelled context alone must end the attempt. It comes at
    // 50 ms, before the 240 ms wait is over.
    reqCtx.cancel();
    for (int i = 0; i < 300 && !first; ++i) co_await sleep_for(10ms);
    CO_ASSERT_TRUE(first.has_value());
    // The message shows that the cancel decided the outcome. Had the wait run out instead, the
    // reply would be ok and not connected, with the loop still trying, as in the slow broker test.
    EXPECT_EQ((*first)["msg"], "已取消连接");
    EXPECT_FALSE(c->connRunning);
    co_await shutdown(*c);
    broker.srv->close();
  });
}

TEST_F(ConnectionTest, AutomaticSelectionNeedsASignIn) {
  testing::run<void>([&]() -> Task<void> {
    auto c = makeControl(co_await asio::this_coro::executor, "http://127.0.0.1:1");
    // Replaces the fixed node from makeControl. No broker runs in this test, so the refusal has to
    // come without one.
    c->updateConfig([](Config& cfg) { cfg.SelectedNode = "auto"; });
    Router r = buildRoutes(*c);
    json j = co_await call(r, "POST", "/v1/connect");
    EXPECT_EQ(j["ok"], false);
    EXPECT_EQ(j["msg"], "登录已过期，请重新登录");
    EXPECT_FALSE(c->connRunning);
    // There is still no sign-in, so both reasons to refuse now hold at once, and the required
    // update is the one reported.
    c->pcUpdate.required = true;
    j = co_await call(r, "POST", "/v1/connect");
    EXPECT_EQ(j["msg"], "升级后才能继续使用");
    co_await shutdown(*c);
  });
}

// A DNS address without a port gets :53, and a bare IPv6 address gets brackets as well:
// 2606:4700:4700::1111 is stored as [2606:4700:4700::1111]:53. The mode is matched without regard
// to case. A body that is not JSON changes nothing and still answers 200, while an unknown mode
// answers 400 and leaves the configuration as it was.
TEST_F(ConnectionTest, SetModeStoresAndValidates) {
  struct Case {
    const char* body;
    int wantStatus;
    std::string wantDNS;
    bool wantAllowLAN, wantBypassChina;
  } cases[] = {
      {R"({"dns_upstream":"1.1.1.1"})", 200, "1.1.1.1:53", true, true},
      {R"({"dns_upstream":"9.9.9.9:5353"})", 200, "9.9.9.9:5353", true, true},
      {R"({"dns_upstream":"[2001:db8::1]:53"})", 200, "[2001:db8::1]:53", true, true},
      {R"({"dns_upstream":"2606:4700:4700::1111"})", 200, "[2606:4700:4700::1111]:53", true, true},
      {R"({"dns_upstream":"[2001:db8::2]"})", 200, "[2001:db8::2]:53", true, true},
      {R"({"dns_upstream":"dns.example"})", 200, "dns.example:53", true, true},
      {R"({"allow_lan":false,"bypass_china":false})", 200, "8.8.8.8:53", false, false},
      {R"({"mode":"SOCKS"})", 200, "8.8.8.8:53", true, true},
      {R"(not json)", 200, "8.8.8.8:53", true, true},
      {R"({"mode":"vpn"})", 400, "8.8.8.8:53", true, true},
  };
  // Each row gets a new control with default values, so a row lists the complete result and does
  // not build on the one before.
  for (const auto& tc : cases) {
    testing::run<void>([&]() -> Task<void> {
      auto c = makeControl(co_await asio::this_coro::executor, "http://127.0.0.1:1");
      Router r = buildRoutes(*c);
      int status = 0;
      json j = co_await call(r, "POST", "/v1/set_mode", tc.body, Context::background(), &status);
      EXPECT_EQ(status, tc.wantStatus) << tc.body;
      Config cfg = c->config();
      EXPECT_EQ(cfg.DnsUpstream, tc.wantDNS) << tc.body;
      // The API and the configuration state this the opposite way round: allow_lan true is stored
      // as BlockLAN false, and bypass_china true as ProxyChina false.
      EXPECT_EQ(!cfg.BlockLAN, tc.wantAllowLAN) << tc.body;
      EXPECT_EQ(!cfg.ProxyChina, tc.wantBypassChina) << tc.body;
      if (status == 200) {
        EXPECT_EQ(j["ok"], true);
        EXPECT_EQ(j["mode"], "socks");
        EXPECT_EQ(j["dns_upstream"], tc.wantDNS);
        // Saved to the file too.
        std::string file = testing::read_file(c->cfgPath);
        EXPECT_NE(file.find(tc.wantDNS), std::string::npos) << tc.body;
      } else {
        // call() hands back a body that is not a 200 as a JSON string, hence the comparison with
        // text.
        EXPECT_EQ(j, "mode must be socks|tun\n");
      }
      co_await shutdown(*c);
    });
  }
}

TEST_F(ConnectionTest, GlobalModeNeedsTheAdministrator) {
  // Any id other than 0 is an ordinary user; the override makes the result independent of who runs
  // the test.
  set_euid_override(501);
  testing::run<void>([&]() -> Task<void> {
    auto c = makeControl(co_await asio::this_coro::executor, "http://127.0.0.1:1");
    Router r = buildRoutes(*c);
    // Carries a DNS change along with the mode. The refusal must cover the whole request, so the
    // DNS address below is still the default.
    json j = co_await call(r, "POST", "/v1/set_mode", R"({"mode":"tun","dns_upstream":"1.1.1.1"})");
    EXPECT_EQ(j, json::parse(R"({"ok":false,"need_admin":true,"error":"全局路由需要管理员权限"})"));
    EXPECT_EQ(c->config().Mode, "socks");
    EXPECT_EQ(c->config().DnsUpstream, "8.8.8.8:53");
    EXPECT_TRUE(global_->log->empty());

    // Fails under the overridden id 501, whereas the next test, with id 0, gets elevated true from
    // the same route.
    j = co_await call(r, "POST", "/v1/elevate");
    EXPECT_EQ(j["ok"], false);
    EXPECT_EQ(j["msg"], "未获得管理员权限（已取消或启动失败），保持智能路由");
    co_await shutdown(*c);
  });
}

TEST_F(ConnectionTest, ModeSwitchesKeepTheDeviceAndCloseConnections) {
  // Lets the tun mode pass the administrator check. No real rights are needed, as the device is a
  // fake.
  set_euid_override(0);
  testing::run<void>([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto c = makeControl(ex, "http://127.0.0.1:1");
    Router r = buildRoutes(*c);

    // A proxied connection that a routing change must close.
    auto ln = std::move(*TcpListener::listen(ex, "127.0.0.1:0"));
    Context bg = Context::background();
    auto client = std::move(*co_await dial_tcp(bg, ln->address()));
    auto peer = std::move(*co_await ln->accept());
    // Tracking takes a raw pointer and the test keeps ownership. The returned function removes the
    // entry again.
    auto untrack = c->exch->trackConn(client.get());

    json j = co_await call(r, "POST", "/v1/set_mode", R"({"mode":"tun"})");
    EXPECT_EQ(j["ok"], true) << j.dump();
    EXPECT_EQ(j["mode"], "tun");
    // The full list is compared: one start, made of the SOCKS address, the DNS upstream and the
    // detected address.
    EXPECT_EQ(*global_->log, (std::vector<std::string>{"start 127.0.0.1:9909 8.8.8.8:53 192.0.2.44"}));
    EXPECT_EQ(c->config().LocalBindIP, "192.0.2.44");
    EXPECT_EQ(c->exch->currentCfg().LocalBindIP, "192.0.2.44");
    EXPECT_EQ(c->exch->activeConnCount(), 0u) << "the mode change closed it";
    std::byte b[1];
    // Nobody writes to this connection, so the read can finish only through the close, seen either
    // as an error or as zero bytes.
    auto rd = co_await peer->read_some(b);
    EXPECT_TRUE(!rd || *rd == 0);
    // The exchanger has already dropped this entry, so untracking must also work when nothing is
    // left to remove.
    untrack();

    j = co_await call(r, "POST", "/v1/set_mode", R"({"mode":"socks"})");
    EXPECT_EQ(global_->log->back(), "deactivate");
    j = co_await call(r, "POST", "/v1/set_mode", R"({"mode":"tun"})");
    EXPECT_EQ(global_->log->back(), "activate") << "same device, no new start";
    // The DNS address is given to the device when it starts, so a new one needs a stop and a fresh
    // start, unlike the switches above.
    j = co_await call(r, "POST", "/v1/set_mode", R"({"dns_upstream":"1.1.1.1"})");
    auto& log = *global_->log;
    // Protects the index size() - 2 below, which would wrap around on a shorter log.
    CO_ASSERT_TRUE(log.size() >= 2);
    EXPECT_EQ(log[log.size() - 2], "stop");
    EXPECT_EQ(log.back(), "start 127.0.0.1:9909 1.1.1.1:53 192.0.2.44");

    // Only allow_lan changes: still closes open connections.
    auto client2 = std::move(*co_await dial_tcp(bg, ln->address()));
    auto peer2 = std::move(*co_await ln->accept());
    auto untrack2 = c->exch->trackConn(client2.get());
    j = co_await call(r, "POST", "/v1/set_mode", R"({"allow_lan":false})");
    EXPECT_EQ(c->exch->activeConnCount(), 0u);
    untrack2();
    // Nothing changed: nothing closed.
    auto untrack3 = c->exch->trackConn(client2.get());
    j = co_await call(r, "POST", "/v1/set_mode", R"({"allow_lan":false})");
    EXPECT_EQ(c->exch->activeConnCount(), 1u);
    untrack3();

    j = co_await call(r, "POST", "/v1/elevate");
    EXPECT_EQ(j["ok"], true);
    EXPECT_EQ(j["data"]["elevated"], true) << j.dump();

    // Called while tun mode is active: the device is stopped for good, not just deactivated, and
    // the bind address that came with it is emptied.
    co_await c->disconnectNow();
    EXPECT_EQ(global_->log->back(), "stop");
    EXPECT_EQ(c->config().LocalBindIP, "");
    co_await shutdown(*c);
  });
}

TEST_F(ConnectionTest, AuthenticateStoresCredentials) {
  testing::run<void>([&]() -> Task<void> {
    auto c = makeControl(co_await asio::this_coro::executor, "http://127.0.0.1:1");
    Router r = buildRoutes(*c);
    int status = 0;
    // Unlike set_mode, this route refuses a body it cannot parse.
    json j = co_await call(r, "POST", "/v1/authenticate", "{oops", Context::background(), &status);
    EXPECT_EQ(status, 400);
    EXPECT_EQ(j, "bad json\n");
    j = co_await call(r, "POST", "/v1/authenticate",
                      R"({"broker_url":"http://127.0.0.1:2078","uid":18446744073709551615,"secret":""})");
    EXPECT_EQ(j["ok"], true);
    // The largest 64-bit unsigned value. It fits neither a signed integer nor a double exactly, so
    // any detour through those types would show.
    EXPECT_EQ(j["uid"], 18446744073709551615ull);
    EXPECT_EQ(c->config().UID, 18446744073709551615ull);
    // An empty secret in the request replaces the "s3cret" from makeControl; it is not treated as
    // a missing key.
    EXPECT_EQ(c->config().Secret, "");
    EXPECT_EQ(c->exch->currentCfg().BrokerURL, "http://127.0.0.1:2078");
    EXPECT_NE(testing::read_file(c->cfgPath).find("18446744073709551615"), std::string::npos);
    co_await shutdown(*c);
  });
}

TEST_F(ConnectionTest, QuitAnswersBeforeTheServiceStops) {
  testing::run<void>([&]() -> Task<void> {
    auto c = makeControl(co_await asio::this_coro::executor, "http://127.0.0.1:1");
    std::atomic<bool> stopped{false};
    c->shutdown = [&] { stopped = true; };
    Router r = buildRoutes(*c);
    json j = co_await call(r, "POST", "/v1/quit");
    EXPECT_EQ(j, json::parse(R"({"ok":true})"));
    // Checked right after the reply: the hook must not have run yet, and the loop below then gives
    // it up to 2 s to do so.
    EXPECT_FALSE(stopped.load());
    for (int i = 0; i < 200 && !stopped; ++i) co_await sleep_for(10ms);
    EXPECT_TRUE(stopped.load());
    co_await shutdown(*c);
  });
}

TEST_F(ConnectionTest, StatusHasEveryKeyInOrder) {
  testing::run<void>([&]() -> Task<void> {
    auto c = makeControl(co_await asio::this_coro::executor, "http://127.0.0.1:1");
    Router r = buildRoutes(*c);
    HttpRequest req;
    req.method = "GET";
    req.path = req.target = "/v1/status";
    HttpResponse w;
    // Goes around call(), whose nlohmann::json sorts its keys. ordered_json keeps them as they
    // stand in the body.
    co_await r.serve(req, w);
    auto j = nlohmann::ordered_json::parse(w.body);
    std::vector<std::string> keys;
    for (auto& [k, v] : j.items()) keys.push_back(k);
    // Names and order are both fixed, so adding, removing or moving a status key means changing
    // this list.
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "connected", "usage", "mode", "selected_node", "socks_addr", "socks5", "dns_upstream",
                        "allow_lan", "bypass_china", "api_url", "api_route", "api_connecting", "api_message",
                        "api_retry_at", "api_email", "app_version", "app_brand", "process_id", "elevated",
                        "control_url", "rules", "kicked", "disconnect_reason", "is_mobile"}));
    EXPECT_EQ(j["selected_node"], "relay-1");
    EXPECT_EQ(j["usage"]["nconns"], 0);
    // rulesDir is the test's fresh temporary folder, and with no rules placed there the source is
    // the built-in set.
    EXPECT_EQ(j["rules"]["source"], "builtin");
    // The configured uid is reported under "connected" even though no session was started.
    EXPECT_EQ(j["connected"]["uid"], 77);
    co_await shutdown(*c);
  });
}

}  // namespace
}  // namespace zv
