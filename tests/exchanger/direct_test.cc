// Direct mode of the exchanger: dialling the node, the HTTPS check with its
// per-attempt budget, and verification through a real v2ray node.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>

#include "core/exchanger/exchanger.h"
#include "core/settings/settings.h"
#include "runtime/format.h"
#include "runtime/tasks.h"
#include "runtime/tcp.h"
#include "sandbox/probe.h"
#include "sandbox/reality.h"
#include "lib/node/node.h"
#include "lib/reality/config.h"
#include "lib/vless/header.h"
#include "testing/testing.h"
#include "v2ray_harness.h"

namespace zv {
namespace {

using namespace std::chrono_literals;
namespace h = zv::vmess::harness;
using protocol::NodeDescriptor;

// The user id given to the v2ray server when it starts and to the nodes that must be let in.
constexpr const char* kUuid = "0f3c8a52-93d2-4d43-9a3c-55e0f0a8b1c4";

// Plain HTTP on loopback: each path answers its scripted status, or never
// answers at all (status 0).
class StatusServer {
 public:
  std::map<std::string, int> status;  // path -> status; 0: hang
  // Raised when a request's headers are complete and before any answer, so hanging targets are
  // counted too.
  std::atomic<int> requests{0};
  // Empty until start() has chosen a port; url() is usable only after that.
  std::string addr;

  // Listens on a free port and accepts in the background. Both coroutines use this object, so a
  // test calls close() before the server goes out of scope.
  void start(Executor ex) {
    auto l = TcpListener::listen(ex, "127.0.0.1:0");
    if (!l) throw std::runtime_error(l.error().message());
    ln_ = std::move(*l);
    addr = ln_->address();
    asio::co_spawn(ex, loop(), asio::detached);
  }
  // Closing the accepted connections as well ends the handlers that are waiting in a read for a
  // client.
  void close() {
    if (ln_) ln_->close();
    for (auto& c : open_) c->close();
  }
  std::string url(const std::string& path) const { return "http://" + addr + path; }

 private:
  Task<void> loop() {
    for (;;) {
      auto c = co_await ln_->accept();
      if (!c) co_return;
      std::shared_ptr<Conn> conn = std::move(*c);
      open_.push_back(conn);
      asio::co_spawn(conn->get_executor(), serve(conn), asio::detached);
    }
  }
  Task<void> serve(std::shared_ptr<Conn> c) {
    std::string head;
    std::array<std::byte, 1024> buf{};
    while (head.find("\r\n\r\n") == std::string::npos) {
      auto n = co_await c->read_some(buf);
      if (!n) co_return;
      head.append(as_string(ConstBytes(buf.data(), *n)));
    }
    ++requests;
    auto sp = head.find(' ');
    // Cuts out what lies between the first two spaces: in "GET /generate_204 HTTP/1.1" they are at
    // 3 and 17, so 13 characters from position 4.
    std::string path = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
    // count comes first because status[path] would insert a 0 for an unknown path and make it
    // hang.
    int code = status.count(path) ? status[path] : 404;
    if (code == 0) {
      (void)co_await c->read_some(buf);  // until the client gives up
      co_return;
    }
    std::string reply = format("HTTP/1.1 %d Scripted\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", code);
    (void)co_await c->write(as_bytes(reply));
    c->close();
  }
  std::unique_ptr<TcpListener> ln_;
  std::vector<std::shared_ptr<Conn>> open_;
};

// A DialFn that connects straight to the address it is given, with no node between. With a
// counter, each attempt is counted before its outcome is known.
exchanger::DialFn tcpDial(std::shared_ptr<std::atomic<int>> dials = nullptr) {
  return [dials](Context ctx, std::string addr) -> Task<Result<ConnPtr>> {
    if (dials) ++*dials;
    auto c = co_await dial_tcp(ctx, addr);
    if (!c) co_return fail(c.error());
    co_return ConnPtr(std::move(*c));
  };
}

// The settings are shared by the whole process, so SetUp saves them and TearDown puts them back
// whatever a test changed. The log capture is renewed too, so logged() sees this test's lines
// only.
class DirectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = settings();
    logs_ = testing::LogCapture();
  }
  void TearDown() override { set_settings(saved_); }

  void useProbes(const std::string& ip_url, const std::string& url_204) {
    // Starts from the saved settings, so a second call replaces the first one's addresses and
    // nothing else. The check tries ip_url first, then url_204.
    Settings s = saved_;
    s.probe_ip_url = ip_url;
    s.probe_204_url = url_204;
    set_settings(s);
  }
  LogFn log() { return logs_.fn(); }
  bool logged(const std::string& part) { return logs_.has(part); }

  Settings saved_;
  testing::LogCapture logs_;
};

// The budget is the time left divided by the attempts left, at most 6 s: 4 s over 2 attempts is 2
// s, 20 s over 2 would be 10 s and is cut to 6 s, and without a deadline it is 6 s.
TEST(ProbeBudget, SharesTheRemainingTimeCappedAtSixSeconds) {
  struct Case {
    const char* name;
    std::optional<Duration> left;
    int attempts;
    Duration want;
  } cases[] = {
      {"no deadline, first", std::nullopt, 2, 6s},
      {"no deadline, second", std::nullopt, 1, 6s},
      {"4 s left, first attempt", 4s, 2, 2s},
      {"4 s left, last attempt", 4s, 1, 4s},
      {"20 s left is capped", 20s, 2, 6s},
      {"9 s left, last attempt capped", 9s, 1, 6s},
  };
  for (const auto& c : cases) {
    Context ctx = Context::background();
    if (c.left) ctx = ctx.with_timeout(*c.left);
    Duration got = probeBudget(ctx, c.attempts);
    EXPECT_LE(got, c.want) << c.name;
    // Some time passes between setting the deadline and asking, so the result may lie up to 200 ms
    // below the target, but not above it.
    EXPECT_GT(got, c.want - 200ms) << c.name;
  }
  Context ended = Context::background().with_timeout(-1s);
  EXPECT_EQ(probeBudget(ended, 2), Duration::zero());
}

// Of the statuses tried here only 200 and 204 pass. After any other at the first target the second
// is asked, and if it fails too its status is reported: 302 then 503 names 503.
TEST_F(DirectTest, ProbeOutcomesByStatus) {
  struct Case {
    const char* name;
    int first, second;
    bool ok;
    int wantRequests;
    std::string error;
  } cases[] = {
      {"200 at the first target", 200, 500, true, 1, ""},
      {"204 at the first target", 204, 500, true, 1, ""},
      {"302 then 204", 302, 204, true, 2, ""},
      {"500 then 200", 500, 200, true, 2, ""},
      {"302 then 503", 302, 503, false, 2, "node did not carry HTTPS traffic: HTTPS probe returned status 503"},
      {"404 then 201", 404, 201, false, 2, "node did not carry HTTPS traffic: HTTPS probe returned status 201"},
  };
  for (const auto& c : cases) {
    testing::run<void>([&]() -> Task<void> {
      StatusServer srv;
      srv.status = {{"/", c.first}, {"/generate_204", c.second}};
      srv.start(co_await asio::this_coro::executor);
      useProbes(srv.url("/"), srv.url("/generate_204"));
      exchanger x(log(), Config{});
      auto r = co_await x.verifyNodeHTTPS(Context::background(), tcpDial());
      EXPECT_EQ(r.has_value(), c.ok) << c.name;
      if (!r) {
        EXPECT_EQ(r.error().message(), c.error) << c.name;
        // The wrapped error keeps the bare one as its cause; it must exist before the next line
        // follows the pointer.
        CO_ASSERT_TRUE(r.error().cause() != nullptr);
        EXPECT_EQ(r.error().cause()->message(), format("HTTPS probe returned status %d", c.second)) << c.name;
      }
      EXPECT_EQ(srv.requests.load(), c.wantRequests) << c.name;
      srv.close();
    });
  }
}

TEST_F(DirectTest, BothDialsFailingWrapsTheLastError) {
  testing::run<void>([&]() -> Task<void> {
    useProbes("http://probe-ip.sandbox.test/", "http://probe-204.sandbox.test/generate_204");
    auto asked = std::make_shared<std::vector<std::string>>();
    // Never touches the network: it notes the address it was asked for and refuses. The list is
    // shared because the check may copy the function.
    exchanger::DialFn dial = [asked](Context, std::string addr) -> Task<Result<ConnPtr>> {
      asked->push_back(addr);
      co_return fail("refused " + addr);
    };
    exchanger x(log(), Config{});
    auto r = co_await x.verifyNodeHTTPS(Context::background(), dial);
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "node did not carry HTTPS traffic: refused probe-204.sandbox.test:80");
    // Both addresses get port 80 from the http scheme, and their order is the order of the
    // attempts.
    EXPECT_EQ(*asked, (std::vector<std::string>{"probe-ip.sandbox.test:80", "probe-204.sandbox.test:80"}));
  });
}

TEST_F(DirectTest, ASilentFirstTargetGetsItsShareAndTheSecondStillRuns) {
  testing::run<void>([&]() -> Task<void> {
    StatusServer srv;
    srv.status = {{"/", 0}, {"/generate_204", 204}};
    srv.start(co_await asio::this_coro::executor);
    useProbes(srv.url("/"), srv.url("/generate_204"));
    exchanger x(log(), Config{});
    // Half of the 1.6 s goes to the silent first target, the rest is
    // enough for the second.
    Context ctx = Context::background().with_timeout(1600ms);
    auto r = co_await x.verifyNodeHTTPS(ctx, tcpDial());
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    // With 1.6 s for two attempts the first is cut off after about 0.8 s, so the caller's own
    // deadline has not passed when the second answers.
    EXPECT_FALSE(ctx.done());
    EXPECT_EQ(srv.requests.load(), 2);
    srv.close();
  });
}

TEST_F(DirectTest, CancellationEndsTheCheckWithTheContextsError) {
  testing::run<void>([&]() -> Task<void> {
    StatusServer srv;
    srv.status = {{"/", 0}, {"/generate_204", 0}};
    auto ex = co_await asio::this_coro::executor;
    srv.start(ex);
    useProbes(srv.url("/"), srv.url("/generate_204"));
    exchanger x(log(), Config{});
    Context ctx = Context::background().child();
    // Cancels while the first target hangs. Without a deadline that attempt may take 6 s, so at
    // 150 ms it is the cancellation that ends it, not its budget.
    asio::co_spawn(
        ex,
        [ctx]() -> Task<void> {
          co_await sleep_for(150ms);
          ctx.cancel();
        },
        asio::detached);
    auto r = co_await x.verifyNodeHTTPS(ctx, tcpDial());
    CO_ASSERT_FALSE(r);
    EXPECT_TRUE(is_cancelled(r.error())) << r.error().message();
    // Cancellation says nothing about the node, so it must not come back worded as a node failure.
    EXPECT_EQ(r.error().message().find("node did not carry"), std::string::npos) << r.error().message();
    EXPECT_EQ(srv.requests.load(), 1);  // the second target was never tried
    srv.close();
  });
}

TEST_F(DirectTest, DialRefusals) {
  // An account node (its ID starts with "api-") marked for MCP/1, with no grant in the
  // configuration. Port 1 is taken to have no listener.
  auto mcpNode = [] {
    NodeDescriptor n;
    n.ID = "api-5";
    n.Protocol = "vmess";
    n.Address = "127.0.0.1";
    n.Port = 1;
    n.UUID = kUuid;
    n.Extra["transport_protocol"] = "mcp";
    return n;
  };
  struct Case {
    const char* name;
    NodeDescriptor node;
    std::string error;
  };
  NodeDescriptor vless;
  vless.ID = "relay-x";
  vless.Protocol = "vless";
  vless.Address = "127.0.0.1";
  vless.Port = 1;
  // The same node under an ID without the "api-" prefix; the ID is the only difference.
  NodeDescriptor notApi = mcpNode();
  notApi.ID = "relay-5";
  notApi.Port = 1;
  const Case cases[] = {
      {"no node", NodeDescriptor{}, "no direct node configured"},
      {"account node that needs an MCP/1 grant", mcpNode(), "未收到所选线路的有效 MCP/1 授权，请重试"},
      {"no transport", vless, "node: no transport registered for protocol \"vless\" (plug one in)"},
  };
  for (const auto& c : cases) {
    testing::run<void>([&]() -> Task<void> {
      Config cfg;
      cfg.DirectNode = c.node;
      exchanger x(log(), cfg);
      std::string dest = "example.test:80";
      auto r = co_await x.dialDirectContext(Context::background(), dest);
      CO_ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    });
  }
  EXPECT_TRUE(logged("dialDirect failed: node: no transport registered for protocol \"vless\""));

  // Only an account node ("api-") is held to the MCP/1 grant: another node
  // marked "mcp" is dialled (and here refused by the closed port).
  testing::run<void>([&]() -> Task<void> {
    Config cfg;
    cfg.DirectNode = notApi;
    exchanger x(log(), cfg);
    std::string dest = "example.test:80";
    auto r = co_await x.dialDirectContext(Context::background(), dest);
    CO_ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("vmess: dial server 127.0.0.1:1"), std::string::npos) << r.error().message();
  });
}

// ---- through a real v2ray node and the sandbox's HTTPS probe targets ----------

class DirectV2ray : public DirectTest {
 protected:
  // One v2ray server is shared by the whole suite. It is null when v2ray is not installed; node()
  // and startProbe() read it, so they may be called only in test bodies, which SetUp skips in that
  // case.
  static inline std::unique_ptr<h::LoopbackVMess> vm_;

  static void SetUpTestSuite() {
    vm_ = h::LoopbackVMess::start(kUuid);
  }
  static void TearDownTestSuite() { vm_.reset(); }
  void SetUp() override {
    // The base comes first: TearDown runs even for a skipped test and would otherwise install
    // settings that were never saved.
    DirectTest::SetUp();
    if (!vm_) GTEST_SKIP() << "v2ray is not installed";
  }

  static NodeDescriptor node(bool tls, std::string security = "aes-128-gcm") {
    NodeDescriptor n;
    n.ID = "vmess-test";
    n.Name = "v2ray";
    n.Protocol = "vmess";
    n.Address = "127.0.0.1";
    // The server listens on two ports, one for VMess inside TLS and one for bare VMess; port, TLS
    // flag and SNI must change together.
    n.Port = tls ? vm_->tls_port : vm_->plain_port;
    n.UUID = kUuid;
    n.Network = "tcp";
    n.TLS = tls;
    if (tls) n.SNI = "localhost";
    n.Extra["security"] = security;
    return n;
  }

  // The sandbox's probe service on this executor.
  static Task<std::unique_ptr<sandbox::Probe>> startProbe() {
    auto ex = co_await asio::this_coro::executor;
    auto a = TcpListener::listen(ex, "127.0.0.1:0");
    auto b = TcpListener::listen(ex, "127.0.0.1:0");
    auto p = sandbox::Probe::start(ex, vm_->pki, std::move(*a), std::move(*b));
    co_return std::move(*p);
  }
};

// One exchanger is checked three times while the targets go down one after the other: the first
// target answers, the second takes over, both fail.
TEST_F(DirectV2ray, VerifiesThroughTheNodeOverHTTPS) {
  for (bool tls : {false, true}) {
    testing::run<void>([&]() -> Task<void> {
      auto probe = co_await startProbe();
      auto pe = probe->endpoints();
      useProbes(pe["https_ip"].get<std::string>(), pe["https_204"].get<std::string>());
      Config cfg;
      cfg.DirectNode = node(tls);
      exchanger x(log(), cfg);
      auto r = co_await x.verifyDirectNode(Context::background().with_timeout(20s));
      EXPECT_TRUE(r) << "tls=" << tls << ": " << (r ? "" : r.error().message());
      EXPECT_EQ(probe->stats()["ip_answers"].get<int>(), 1);

      // The what-is-my-IP service down: the connectivity check carries it.
      probe->set_ip_down(true);
      r = co_await x.verifyDirectNode(Context::background().with_timeout(20s));
      EXPECT_TRUE(r) << "tls=" << tls << ": " << (r ? "" : r.error().message());
      // The count is 1 after two checks, so the first check stopped at the first target.
      EXPECT_EQ(probe->stats()["answers_204"].get<int>(), 1);

      probe->set_204_down(true);
      r = co_await x.verifyDirectNode(Context::background().with_timeout(20s));
      CO_ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "node did not carry HTTPS traffic: HTTPS probe returned status 503");
      probe->close();
    });
  }
}

TEST_F(DirectV2ray, ANodeThatDoesNotCarryTrafficFailsVerification) {
  testing::run<void>([&]() -> Task<void> {
    auto probe = co_await startProbe();
    auto pe = probe->endpoints();
    useProbes(pe["https_ip"].get<std::string>(), pe["https_204"].get<std::string>());
    Config cfg;
    // Address, port and TLS are right; only the user id is wrong, so the connection opens and then
    // stays silent.
    cfg.DirectNode = node(true);
    cfg.DirectNode.UUID = "11111111-2222-4333-8444-555555555555";  // unknown to the server
    exchanger x(log(), cfg);
    // The server drains a request it cannot authenticate and never answers:
    // both attempts run out of their share and the check ends with the
    // caller's deadline.
    auto r = co_await x.verifyDirectNode(Context::background().with_timeout(2s));
    CO_ASSERT_FALSE(r);
    EXPECT_TRUE(is_timeout(r.error())) << r.error().message();
    // No answer may have been given, or the check would have reached the target by another way
    // than the node.
    EXPECT_EQ(probe->stats()["ip_answers"].get<int>(), 0);
    probe->close();
  });
}

TEST_F(DirectV2ray, DialDirectCarriesAStreamAndLogsIt) {
  testing::run<void>([&]() -> Task<void> {
    Config cfg;
    cfg.DirectNode = node(true, "chacha20-poly1305");
    exchanger x(log(), cfg);
    std::string dest = "127.0.0.1:" + std::to_string(vm_->target->port4());
    auto c = co_await x.dialDirectContext(Context::background(), dest);
    CO_ASSERT_TRUE(c);
    // The target answers a message starting with E with the rest of it: "Edirect" comes back as
    // "direct". The buffer must have exactly that length, because read_full waits until it is
    // full.
    CO_ASSERT_TRUE(co_await (*c)->write(as_bytes("Edirect")));
    std::string back(6, '\0');
    CO_ASSERT_TRUE(co_await read_full(**c, std::as_writable_bytes(std::span(back))));
    EXPECT_EQ(back, "direct");
    (*c)->close();
    EXPECT_TRUE(logged("dialDirect ok: " + dest));
  });
}

TEST_F(DirectV2ray, VerifyUsingHandsTheProbeADialThroughTheNode) {
  // A non-TLS node is dialled through dialDirectContext, a TLS node through
  // its own transport: either way the probe's connection reaches the
  // target through v2ray.
  for (bool tls : {false, true}) {
    testing::run<void>([&]() -> Task<void> {
      Config cfg;
      cfg.DirectNode = node(tls);
      exchanger x(log(), cfg);
      const std::string dest = "127.0.0.1:" + std::to_string(vm_->target->port4());
      // Shared, so that every copy of the probe function writes to the string this test reads.
      auto seen = std::make_shared<std::string>();
      exchanger::ProbeFn probe = [dest, seen](Context ctx, exchanger::DialFn dial) -> Task<Result<void>> {
        auto c = co_await dial(ctx, dest);
        if (!c) co_return fail(c.error());
        if (auto w = co_await (*c)->write(as_bytes("Eprobe")); !w) co_return fail(w.error());
        std::string back(5, '\0');
        auto r = co_await read_full(**c, std::as_writable_bytes(std::span(back)));
        (*c)->close();
        if (!r) co_return fail(r.error());
        *seen = back;
        co_return Result<void>{};
      };
      auto r = co_await x.verifyDirectUsing(Context::background(), probe);
      EXPECT_TRUE(r) << (r ? "" : r.error().message());
      EXPECT_EQ(*seen, "probe");
    });
  }
}

}  // namespace
}  // namespace zv

// ---- through the node's REALITY route ---------------------------------------

namespace zv {
namespace {

// The node's REALITY relay runs in the test, in front of the v2ray node: the
// route carries VMess inside VLESS inside REALITY, and a route that fails
// falls back to VMess over TLS straight to the node.
class DirectReality : public DirectV2ray {
 protected:
  // The relay's user, separate from kUuid: the VLESS layer and the VMess inside it each check an
  // id of their own.
  static constexpr const char* kRelayUuid = "6a1e2c57-0c8f-4f62-bb1e-3d4a9c0f7e21";
  static constexpr const char* kShortId = "0123456789abcdef";

  static Task<std::unique_ptr<sandbox::RealityRelay>> startRelay() {
    auto ex = co_await asio::this_coro::executor;
    sandbox::RealityRelay::Options o;
    o.server_names = {"reality.sandbox.test"};
    o.short_ids = {*reality::parse_short_id(kShortId)};
    o.users = {*vless::parse_user_id(kRelayUuid)};
    // A connection failing the checks meets an ordinary TLS server.
    o.fallback = "127.0.0.1:" + std::to_string(vm_->tls_port);
    auto r = sandbox::RealityRelay::start(ex, TcpListener::listen(ex, "127.0.0.1:0").value(), std::move(o));
    co_return std::move(*r);
  }

  // A TLS node with the route added, so that the node can still be reached when the route fails.
  // An empty publicKey means the relay's own key; a test passes another to make the route fail.
  static NodeDescriptor realityNode(const sandbox::RealityRelay& relay, std::string publicKey = "") {
    NodeDescriptor n = node(true);
    protocol::RealityRelay rr;
    auto hp = split_host_port(relay.address()).value();
    rr.Address = hp.host;
    rr.Port = static_cast<std::uint16_t>(std::stoi(hp.port));
    rr.ServerName = "reality.sandbox.test";
    rr.UUID = kRelayUuid;
    rr.PublicKey = publicKey.empty() ? relay.public_key_text() : publicKey;
    rr.ShortID = kShortId;
    n.Native = std::make_shared<protocol::NativeRoutes>(protocol::NativeRoutes{.Reality = rr});
    return n;
  }

  // A probe that sends through the dial it is handed and reads the echo.
  exchanger::ProbeFn echoProbe(std::string dest) {
    // Each failed step is returned as an error, because the exchanger judges the route by this
    // result. A wrong echo counts as a failure too.
    return [dest](Context ctx, exchanger::DialFn dial) -> Task<Result<void>> {
      auto c = co_await dial(ctx, dest);
      if (!c) co_return fail(c.error());
      if (auto w = co_await (*c)->write(as_bytes("Eprobe")); !w) co_return fail(w.error());
      std::string back(5, '\0');
      auto r = co_await read_full(**c, std::as_writable_bytes(std::span(back)));
      (*c)->close();
      if (!r) co_return fail(r.error());
      if (back != "probe") co_return fail("probe: wrong echo");
      co_return Result<void>{};
    };
  }

  // One round trip on a new connection through whatever path the exchanger picks now. The word
  // sets how many bytes are awaited: "direct" is sent as "Edirect" and 6 are read.
  static Task<Result<std::string>> echo(exchanger& x, const std::string& dest, std::string word) {
    auto c = co_await x.dialDirectContext(Context::background(), dest);
    if (!c) co_return fail(c.error());
    std::string msg = "E" + word;
    if (auto w = co_await (*c)->write(as_bytes(msg)); !w) co_return fail(w.error());
    std::string back(word.size(), '\0');
    auto r = co_await read_full(**c, std::as_writable_bytes(std::span(back)));
    (*c)->close();
    if (!r) co_return fail(r.error());
    co_return back;
  }
};

TEST_F(DirectReality, VerifiedRouteCarriesTrafficAndAFailedOneFallsBack) {
  testing::run<void>([&]() -> Task<void> {
    auto relay = co_await startRelay();
    const std::string dest = "127.0.0.1:" + std::to_string(vm_->target->port4());
    Config cfg;
    cfg.DirectNode = realityNode(*relay);
    exchanger x(log(), cfg);
    x.updateConfig(cfg);

    auto v = co_await x.verifyDirectUsing(Context::background().with_timeout(20s), echoProbe(dest));
    EXPECT_TRUE(v) << (v ? "" : v.error().message());
    // Verification also succeeds by falling back, so success alone would not show that the route
    // worked.
    EXPECT_FALSE(logged("REALITY probe unavailable"));
    // Taken as a baseline, since verification may relay more than one connection.
    const int afterVerify = relay->stats()["relayed"].get<int>();
    EXPECT_GE(afterVerify, 1) << relay->stats().dump();

    // Connections now take the route.
    auto got = co_await echo(x, dest, "through-reality");
    EXPECT_TRUE(got && *got == "through-reality") << (got ? *got : got.error().message());
    EXPECT_EQ(relay->stats()["relayed"].get<int>(), afterVerify + 1) << relay->stats().dump();
    // That line belongs to the direct path, as the fallback below shows, so its absence means the
    // route carried the stream.
    EXPECT_FALSE(logged("dialDirect ok"));

    // The relay goes away: the next connection falls back to VMess over TLS
    // and later ones go straight there.
    relay->close();
    got = co_await echo(x, dest, "fell-back");
    EXPECT_TRUE(got && *got == "fell-back") << (got ? *got : got.error().message());
    EXPECT_TRUE(logged("REALITY unavailable; retrying through VMess + TLS"));
    EXPECT_TRUE(logged("dialDirect ok: " + dest));
  });
}

TEST_F(DirectReality, AWrongKeyFailsTheRouteProbeAndVerifiesTheNodeItself) {
  testing::run<void>([&]() -> Task<void> {
    auto relay = co_await startRelay();
    const std::string dest = "127.0.0.1:" + std::to_string(vm_->target->port4());
    // The key used below has 43 base64url characters, which is 32 bytes, so it is well formed and
    // fails in the handshake, not when it is read.
    Config cfg;
    // Another relay's key: the hello lands on the fallback site, whose
    // certificate is no REALITY proof.
    cfg.DirectNode = realityNode(*relay, "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_aBcDe");
    exchanger x(log(), cfg);
    x.updateConfig(cfg);
    auto v = co_await x.verifyDirectUsing(Context::background().with_timeout(20s), echoProbe(dest));
    // The node itself works, so verification passes although its route does not.
    EXPECT_TRUE(v) << (v ? "" : v.error().message());
    EXPECT_TRUE(logged("REALITY probe unavailable; verifying VMess + TLS"));
    // No relayed connection but at least one fallback: the client did reach the relay and was not
    // recognised.
    EXPECT_EQ(relay->stats()["relayed"].get<int>(), 0);
    EXPECT_GE(relay->stats()["fallbacks"].get<int>(), 1) << relay->stats().dump();
    // The route is not used afterwards.
    auto got = co_await echo(x, dest, "direct");
    EXPECT_TRUE(got && *got == "direct");
    EXPECT_FALSE(logged("REALITY unavailable; retrying"));
    relay->close();
  });
}

TEST_F(DirectReality, DialsFromTheBindAddress) {
  // Global mode sets the bind address; the dial that carries it must work
  // like any other.
  testing::run<void>([&]() -> Task<void> {
    auto relay = co_await startRelay();
    const std::string dest = "127.0.0.1:" + std::to_string(vm_->target->port4());
    // This setting is shared by the process. It is cleared right after the dial and before the
    // assertions, which can leave the test early and would pass it on to later tests.
    node::SetBindIP(asio::ip::make_address("127.0.0.1"));
    // The dialer is used without an exchanger, so no fallback can hide a failed dial.
    node::RealityDialer d(realityNode(*relay).Native->Reality.value());
    auto c = co_await d.Dial(Context::background(), dest);
    node::SetBindIP(std::nullopt);
    CO_ASSERT_TRUE(c.has_value());
    CO_ASSERT_TRUE(co_await (*c)->write(as_bytes("Ebound")));
    std::string back(5, '\0');
    CO_ASSERT_TRUE(co_await read_full(**c, std::as_writable_bytes(std::span(back))));
    EXPECT_EQ(back, "bound");
    (*c)->close();
    d.Close();
    relay->close();
  });
}

// Each dialer has one obstacle that the expected error names: the key, the server name, or having
// been closed.
TEST_F(DirectReality, ADialerChecksItsRelayAndEndsWhenClosed) {
  testing::run<void>([&]() -> Task<void> {
    auto relay = co_await startRelay();
    // Nothing needs to listen on port 1, as the error comes from the key check and not from a
    // connection.
    node::RealityDialer bad(protocol::RealityRelay{.Address = "127.0.0.1", .Port = 1, .ServerName = "x.test",
                                                   .UUID = kRelayUuid, .PublicKey = "short", .ShortID = ""});
    auto r = co_await bad.Dial(Context::background(), "127.0.0.1:80");
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid REALITY public key");
    node::RealityDialer noName(protocol::RealityRelay{.Address = "127.0.0.1", .Port = 1, .ServerName = "",
                                                      .UUID = kRelayUuid, .PublicKey = relay->public_key_text()});
    r = co_await noName.Dial(Context::background(), "127.0.0.1:80");
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid REALITY endpoint");
    // Complete and matching a running relay, so closing is the only reason for the failure.
    node::RealityDialer closed(realityNode(*relay).Native->Reality.value());
    closed.Close();
    r = co_await closed.Dial(Context::background(), "127.0.0.1:80");
    CO_ASSERT_FALSE(r);
    EXPECT_TRUE(is_closed(r.error())) << r.error().message();
    relay->close();
  });
}

}  // namespace
}  // namespace zv
