// The MCP/1 member dialer: grant decisions and renewals, the construction
// checks, and when (and only when) the standby REALITY route takes over.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "core/control/nodechoice.h"
#include "core/exchanger/exchanger.h"
#include "core/exchanger/member_mcp.h"
#include "core/proxy/iface_bind.h"
#include "lib/node/node.h"
#include "sandbox/mcp.h"
#include "sandbox/pki.h"
#include "testing/own_netns.h"
#include "testing/testing.h"

namespace zv {
namespace {

// Drives memberMCP, its grant provider and verifyThroughMCP with scripted callbacks and loopback
// endpoints, and judges them by error text, call counts and log lines. Tests of the provider alone
// pass it the fixed clock kNow, so expiry margins are exact; tests that build a memberMCP pass no
// clock and set expiries from unixNow. Coroutines run inside testing::run, and the counters they
// touch are read after it returns. A FallbackProbe supplies the standby route and records whether
// it was asked for, which tells a failed connect from a later failure. The binder test also
// changes settings held outside the dialer and has to restore them for each case.
constexpr std::int64_t kNow = 1'800'000'000;

// Built on the first call and shared from then on, so an endpoint's certificate and the CA text
// put into a route come from the same authority.
const sandbox::Pki& pki() {
  static const sandbox::Pki p = sandbox::Pki::make("member mcp test CA");
  return p;
}

// Wall clock in whole seconds, for routes given to a memberMCP, which gets no clock from these
// tests.
std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// CA, ECH list, Renew and the fallback fields keep their defaults, so a test turns on just what it
// needs. The test node is fixed, because a renewal naming a different one is refused.
protocol::MCPRoute route(std::string endpoint, std::string grant, std::int64_t expires) {
  protocol::MCPRoute r;
  r.Endpoint = std::move(endpoint);
  r.Grant = std::move(grant);
  r.Expires = expires;
  r.TestNode = "mcp-test-1";
  return r;
}

// A Renew that hands out next and counts its calls.
std::function<Task<Result<protocol::MCPRoute>>(const Context&)> renewWith(protocol::MCPRoute next,
                                                                          std::shared_ptr<int> calls) {
  // Each call hands out a copy of the same route. The captures live in the closure and not in the
  // coroutine frame, so the std::function has to outlive a task it returned.
  return [next, calls](const Context&) -> Task<Result<protocol::MCPRoute>> {
    ++*calls;
    co_return next;
  };
}

// Takes the provider by reference, so a renewal adopted during the call is still in g for the next
// call or for g.current().
Result<std::string> grantOf(mcpGrantProvider& g) {
  return testing::run<Result<std::string>>([&]() -> Task<Result<std::string>> {
    Context bg = Context::background();
    co_return co_await g(bg);
  });
}

TEST(MCPGrants, MarginDecidesBetweenTheHeldGrantAndARenewal) {
  struct Case {
    std::int64_t left;
    bool renews;
  };
  // The boundary lies between 11 and 10: with 11 seconds left the held grant is used, with 10 it
  // is renewed. Zero and -5 show that a grant already expired takes the same renewal path.
  for (const Case& c : {Case{3600, false}, Case{11, false}, Case{10, true}, Case{0, true}, Case{-5, true}}) {
    auto calls = std::make_shared<int>(0);
    auto r = route("https://127.0.0.1:1", "old", kNow + c.left);
    // The renewed grant has 600 seconds left, far outside the margin, so a second call has no
    // reason to renew again.
    r.Renew = renewWith(route("https://127.0.0.1:1", "new", kNow + 600), calls);
    mcpGrantProvider g(r, Context::background().child(), [] { return kNow; });
    auto got = grantOf(g);
    ASSERT_TRUE(got) << c.left << ": " << got.error().message();
    EXPECT_EQ(*got, c.renews ? "new" : "old") << c.left;
    EXPECT_EQ(*calls, c.renews ? 1 : 0) << c.left;
    // An adopted renewal is held and used again without another call.
    if (c.renews) {
      EXPECT_EQ(g.current().Grant, "new");
      EXPECT_EQ(grantOf(g).value_or(""), "new");
      EXPECT_EQ(*calls, 1);
    }
  }
}

TEST(MCPGrants, ARenewalOfAnotherRouteOrWithoutAGoodGrantIsRefused) {
  // Five seconds left is inside the renewal margin, so every case asks Renew exactly once.
  auto base = route("https://127.0.0.1:1", "old", kNow + 5);
  struct Case {
    const char* name;
    // Edits the offered renewal, not the route the provider holds.
    std::function<void(protocol::MCPRoute&)> change;
    bool adopted;
  };
  // The first entry changes nothing and must be adopted. Each later one changes a single field, so
  // its refusal can be put down to that field. The last sets the expiry to kNow itself, which
  // leaves zero seconds and counts as expired.
  const std::vector<Case> cases = {
      {"same route, later expiry", [](protocol::MCPRoute&) {}, true},
      {"endpoint", [](protocol::MCPRoute& r) { r.Endpoint = "https://127.0.0.1:2"; }, false},
      {"test node", [](protocol::MCPRoute& r) { r.TestNode = "mcp-test-2"; }, false},
      {"ca", [](protocol::MCPRoute& r) { r.CAPEM = "x"; }, false},
      {"ech", [](protocol::MCPRoute& r) { r.ECHConfigList = "AAA="; }, false},
      {"fallback flag", [](protocol::MCPRoute& r) { r.FallbackAvailable = true; }, false},
      {"empty grant", [](protocol::MCPRoute& r) { r.Grant.clear(); }, false},
      {"expired grant", [](protocol::MCPRoute& r) { r.Expires = kNow; }, false},
  };
  for (const auto& c : cases) {
    auto next = route("https://127.0.0.1:1", "new", kNow + 600);
    c.change(next);
    auto calls = std::make_shared<int>(0);
    // A fresh copy per case, since Renew is set on it and base has to stay as it was.
    auto r = base;
    r.Renew = renewWith(next, calls);
    mcpGrantProvider g(r, Context::background().child(), [] { return kNow; });
    auto got = grantOf(g);
    EXPECT_EQ(*calls, 1) << c.name;
    if (c.adopted) {
      EXPECT_EQ(got.value_or(""), "new") << c.name;
    } else {
      // The old grant still has five seconds left, yet a refused renewal makes the call fail
      // instead of returning it. The provider goes on holding the old route, and nothing of the
      // refused one is taken over.
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), kMsgMCPRouteChanged) << c.name;
      EXPECT_EQ(g.current().Grant, "old") << c.name;
    }
  }
}

TEST(MCPGrants, ARenewalErrorIsReturnedAndAClosedProviderRefuses) {
  // An empty grant with expiry 0 forces a renewal at the first call.
  auto r = route("https://127.0.0.1:1", "", 0);
  r.Renew = [](const Context&) -> Task<Result<protocol::MCPRoute>> { co_return fail("lease service down"); };
  mcpGrantProvider g(r, Context::background().child(), [] { return kNow; });
  auto got = grantOf(g);
  ASSERT_FALSE(got);
  // Renew's own error comes through with its text unchanged, unlike a refused route, which gets
  // kMsgMCPRouteChanged.
  EXPECT_EQ(got.error().message(), "lease service down");

  // The test keeps its own handle on this context so that it can cancel after the provider is
  // built.
  Context closed = Context::background().child();
  // This grant has 600 seconds left, so neither expiry nor a renewal can explain the refusal; the
  // cancelled context has to.
  mcpGrantProvider shut(route("https://127.0.0.1:1", "g", kNow + 600), closed, [] { return kNow; });
  closed.cancel();
  auto after = grantOf(shut);
  ASSERT_FALSE(after);
  EXPECT_TRUE(is_closed(after.error())) << after.error().message();
}

// Runs one dial to its end, either through dialWithFallback, which may turn to the standby route,
// or through plain dial. The lambda captures by reference, which holds because run returns the
// result before m and dest go out of scope.
Result<ConnPtr> dialThrough(memberMCP& m, std::string dest, bool withFallback) {
  return testing::run<Result<ConnPtr>>([&]() -> Task<Result<ConnPtr>> {
    Context bg = Context::background();
    if (withFallback) co_return co_await m.dialWithFallback(bg, dest);
    co_return co_await m.dial(bg, dest);
  });
}

TEST(MemberMCP, WithoutRenewAnExpiredGrantFailsEveryDial) {
  // An expired grant is not a construction error: create leaves error() empty, and the expiry is
  // reported by the dial.
  auto m = memberMCP::create(route("https://127.0.0.1:1", "g", unixNow() - 1), {});
  ASSERT_FALSE(m->error());
  for (int i = 0; i < 2; ++i) {
    auto c = dialThrough(*m, "127.0.0.1:80", true);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(), kMsgMCPGrantExpired);
  }
}

TEST(MemberMCP, ConstructionErrorsFailEveryDial) {
  struct Case {
    const char* name;
    std::function<void(protocol::MCPRoute&)> change;
    std::string want;
  };
  // Each entry spoils one field of a route that is otherwise accepted, and gives the full error
  // text expected for it.
  const std::vector<Case> cases = {
      {"ca without certificates", [](protocol::MCPRoute& r) { r.CAPEM = "-----BEGIN NOTHING-----\n"; },
       std::string(kMsgMCPTestCertInvalid)},
      {"bad ech list", [](protocol::MCPRoute& r) { r.ECHConfigList = "AAA"; }, "invalid ECH configuration list"},
      {"endpoint with a path", [](protocol::MCPRoute& r) { r.Endpoint = "https://127.0.0.1:1/x"; },
       "MCP/1 requires an HTTPS endpoint without a path or credentials"},
  };
  for (const auto& c : cases) {
    auto r = route("https://127.0.0.1:1", "g", unixNow() + 600);
    c.change(r);
    // create hands back an object even for a bad route. The error is kept in it, and a dial
    // reports the same text, so a caller that does not look at error() still learns the cause.
    auto m = memberMCP::create(r, {});
    ASSERT_TRUE(m->error()) << c.name;
    EXPECT_EQ(m->error()->message(), c.want) << c.name;
    auto d = dialThrough(*m, "127.0.0.1:80", false);
    ASSERT_FALSE(d) << c.name;
    EXPECT_EQ(d.error().message(), c.want) << c.name;
  }
}

// A standby node: VMess over TLS behind a REALITY relay on a closed port.
protocol::NodeDescriptor standbyNode(bool withReality) {
  protocol::NodeDescriptor n;
  n.ID = "api-900";
  n.Name = "standby";
  n.Protocol = "vmess";
  n.Address = "127.0.0.1";
  n.Port = 2;
  n.Network = "tcp";
  n.Type = "none";
  n.TLS = true;
  n.SNI = "standby.test";
  n.UUID = "b831381d-6324-4d53-ad4f-8cda48b30811";
  // Without the relay, Native stays unset; AStandbyNodeWithoutRealityIsNotKept depends on that.
  if (withReality) {
    n.Native = std::make_shared<protocol::NativeRoutes>();
    n.Native->Reality = protocol::RealityRelay{.Address = "127.0.0.1",
                                               .Port = 1,
                                               .ServerName = "reality.test",
                                               .UUID = "b831381d-6324-4d53-ad4f-8cda48b30811",
                                               .PublicKey = "Mult2PVLN3TCPL3iiyOxJbQHqM5Bjk--bqykzPX3nEs",
                                               .ShortID = ""};
  }
  return n;
}

// Stands in for the caller that supplies a standby node, and records what the dialer does with it.
// The counter and the log are shared pointers because the callbacks are copied into the route and
// the dialer and must write to the same state the test reads. The log is a plain vector without a
// lock, so read it once the run is over.
struct FallbackProbe {
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::vector<std::string>> logs = std::make_shared<std::vector<std::string>>();
  LogFn log() const {
    // The callback captures the pointer rather than this, so it keeps the vector alive by itself.
    // The text is copied in, as a string_view does not own what it points to.
    auto l = logs;
    return [l](std::string_view s) { l->emplace_back(s); };
  }
  // Counts requests for a standby node, including those whose node the dialer then turns down.
  std::function<Task<Result<protocol::NodeDescriptor>>(const Context&)> op(bool withReality) const {
    auto c = calls;
    return [c, withReality](const Context&) -> Task<Result<protocol::NodeDescriptor>> {
      ++*c;
      co_return standbyNode(withReality);
    };
  }
  // Compares whole lines, so the expected text has to match the dialer's message exactly.
  bool logged(std::string_view line) const {
    return std::find(logs->begin(), logs->end(), line) != logs->end();
  }
};

constexpr std::string_view kStandbyLog = "MCP endpoint unavailable; using the configured standby routes";

TEST(MemberMCP, AnUnreachableEndpointTurnsToTheStandbyRoute) {
  FallbackProbe fb;
  auto r = route("https://127.0.0.1:1", "g", unixNow() + 600);  // nothing listens on port 1
  r.FallbackAvailable = true;
  r.Fallback = fb.op(true);
  auto m = memberMCP::create(r, fb.log());
  ASSERT_FALSE(m->error());
  // The standby only carries ordinary web targets.
  auto c = dialThrough(*m, "203.0.113.9:22", true);
  ASSERT_FALSE(c);
  // Port 22 gets the target refusal and not a connect error, which shows that the dial had moved
  // on to the standby. The switch can thus be seen without a working REALITY relay.
  EXPECT_EQ(c.error().message(), kMsgMCPTargetRefused);
  EXPECT_EQ(fb.calls->load(), 1);
  EXPECT_TRUE(fb.logged(kStandbyLog));
  ASSERT_TRUE(m->standby());
  // Once prepared, the standby serves later dials without asking again.
  auto again = dialThrough(*m, "example.test:22", true);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), kMsgMCPTargetRefused);
  EXPECT_EQ(fb.calls->load(), 1);
  m->Close();
  // Close drops the standby as well. The next dial goes to port 443, which the web-target rule has
  // no quarrel with, so its error has to come from the closed dialer.
  EXPECT_FALSE(m->standby());
  auto closed = dialThrough(*m, "example.test:443", true);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(is_closed(closed.error())) << closed.error().message();
}

TEST(MemberMCP, AStandbyNodeWithoutRealityIsNotKept) {
  FallbackProbe fb;
  auto r = route("https://127.0.0.1:1", "g", unixNow() + 600);
  r.FallbackAvailable = true;
  r.Fallback = fb.op(false);
  auto m = memberMCP::create(r, fb.log());
  // Port 443 rules out a target refusal, so the error is about the node.
  auto c = dialThrough(*m, "example.test:443", true);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), kMsgStandbyNoReality);
  EXPECT_FALSE(m->standby());
  // A standby that was turned down leaves no line claiming that standby routes are in use.
  EXPECT_FALSE(fb.logged(kStandbyLog));
}

TEST(MemberMCP, AnExpiredGrantWinsOverTheStandbyRoute) {
  FallbackProbe fb;
  // Two things are wrong here, the expired grant and the unreachable endpoint, while the standby
  // is available. The expiry must be reported, and the fallback callback must not even be asked.
  auto r = route("https://127.0.0.1:1", "g", unixNow() - 1);
  r.FallbackAvailable = true;
  r.Fallback = fb.op(true);
  auto m = memberMCP::create(r, fb.log());
  auto c = dialThrough(*m, "example.test:443", true);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), kMsgMCPGrantExpired);
  EXPECT_EQ(fb.calls->load(), 0);
}

// An endpoint that is reached but fails later (TLS, or an HTTP rejection)
// never sends traffic to the standby route.
TEST(MemberMCP, OnlyAFailedConnectCountsAsAnEndpointFailure) {
  struct Case {
    const char* name;
    bool trusted;        // the route's CA is the endpoint's
    bool grantAccepted;  // the endpoint knows the grant
    std::string want;    // part of the error text
  };
  // An authority that did not issue the endpoint's certificate; putting its CA into the route
  // makes the TLS check fail.
  const sandbox::Pki other = sandbox::Pki::make("member mcp stranger CA");
  // The cases fail at different stages after the TCP connect: the first at the certificate, with a
  // grant the endpoint knows, the second at CONNECT, with a trusted certificate. The first has an
  // empty want because no particular TLS error text is required.
  for (const Case& c : {Case{"untrusted certificate", false, true, ""},
                        Case{"grant refused", true, false, "MCP/1 CONNECT rejected (HTTP status"}}) {
    FallbackProbe fb;
    // The CO_ASSERT macros are needed in here: gtest's own ASSERT macros contain a plain return,
    // which a coroutine cannot have.
    testing::run<void>([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto ln = TcpListener::listen(ex, "127.0.0.1:0");
      CO_ASSERT_TRUE(ln);
      auto ep = sandbox::McpEndpoint::start(ex, pki(), std::move(*ln));
      CO_ASSERT_TRUE(ep);
      if (c.grantAccepted) (*ep)->add_grant("g", unixNow() + 600);
      auto r = route((*ep)->url(), "g", unixNow() + 600);
      r.CAPEM = c.trusted ? pki().ca_pem : other.ca_pem;
      r.FallbackAvailable = true;
      // The standby is fully available, so a call count of zero is the dialer's own decision and
      // not a lack of choice.
      r.Fallback = fb.op(true);
      auto m = memberMCP::create(r, fb.log());
      CO_ASSERT_TRUE(!m->error());
      Context bg = Context::background();
      auto conn = co_await m->dialWithFallback(bg, "example.test:443");
      EXPECT_FALSE(conn) << c.name;
      if (!conn) {
        // The endpoint mark is what separates a failed connect from failures after it, so neither
        // of these errors may carry it.
        EXPECT_FALSE(isMCPEndpointError(conn.error())) << c.name << ": " << conn.error().message();
        EXPECT_NE(conn.error().message(), kMsgMCPTargetRefused) << c.name;
        if (!c.want.empty()) {
          EXPECT_NE(conn.error().message().find(c.want), std::string::npos) << conn.error().message();
        }
      }
      m->Close();
      (*ep)->close();
    });
    EXPECT_EQ(fb.calls->load(), 0) << c.name;
    EXPECT_FALSE(fb.logged(kStandbyLog)) << c.name;
  }
}

// The verification's primary check: after a tunnel got through, an endpoint
// failure is the node's fault, not a reason for the standby; a failure that
// is not the endpoint's is remembered and ends later dials at once.
TEST(MemberMCP, VerificationRemembersWhatTheTunnelShowed) {
  struct Case {
    const char* name;
    bool grantAccepted;
    std::string want;   // the start of the verification's error
    long requests;      // CONNECTs the endpoint saw (a refused version "2" is retried as "1")
  };
  for (const Case& c :
       {Case{"tunnel connected, then the endpoint failed", true,
             "MCP verification failed after a successful tunnel connection: ", 2},
        Case{"grant refused: remembered", false, "MCP/1 CONNECT rejected (HTTP status 403)", 2}}) {
    FallbackProbe fb;
    testing::run<void>([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto ln = TcpListener::listen(ex, "127.0.0.1:0");
      CO_ASSERT_TRUE(ln);
      auto ep = sandbox::McpEndpoint::start(ex, pki(), std::move(*ln));
      CO_ASSERT_TRUE(ep);
      // The test does not accept from this listener. The kernel completes the connect from the
      // backlog, which is enough for a tunnel to open.
      auto dest = TcpListener::listen(ex, "127.0.0.1:0");
      CO_ASSERT_TRUE(dest);
      if (c.grantAccepted) (*ep)->add_grant("g", unixNow() + 600);
      auto r = route((*ep)->url(), "g", unixNow() + 600);
      r.CAPEM = pki().ca_pem;
      r.FallbackAvailable = true;
      r.Fallback = fb.op(true);
      auto m = memberMCP::create(r, fb.log());
      const std::string to = (*dest)->address();
      // Two dials, then the failure an unreachable endpoint would give.
      auto probe = [to](Context pc, std::function<Task<Result<ConnPtr>>(Context, std::string)> dial)
          -> Task<Result<void>> {
        // With an accepted grant both dials succeed and make two CONNECTs. A failed dial ends the
        // probe with that dial's error.
        for (int i = 0; i < 2; ++i) {
          auto conn = co_await dial(pc, to);
          if (!conn) co_return fail(conn.error());
          (*conn)->close();
        }
        // Built to look like an unreachable endpoint, with the mark one level down inside a
        // wrapper. Taken at face value it would be a reason to use the standby.
        co_return fail(Error::wrap("node did not carry HTTPS traffic", mcpEndpointError(Error("connection refused"))));
      };
      Context bg = Context::background();
      auto v = co_await verifyThroughMCP(bg, m, probe);
      EXPECT_FALSE(v) << c.name;
      if (!v) {
        // Only the start is compared, because in the first case the text of the underlying failure
        // follows the colon.
        EXPECT_TRUE(v.error().message().starts_with(c.want)) << c.name << ": " << v.error().message();
        // In the first case the probe's error did carry the mark, so the verification has to take
        // it off once a tunnel has worked.
        EXPECT_FALSE(isMCPEndpointError(v.error())) << c.name;
      }
      // The second dial of the refused case never reached the endpoint.
      EXPECT_EQ(static_cast<long>((*ep)->requests("2") + (*ep)->requests("1")), c.requests) << c.name;
      m->Close();
      (*ep)->close();
      (*dest)->close();
    });
    EXPECT_EQ(fb.calls->load(), 0) << c.name;
  }
}

TEST(MemberMCP, EndpointErrorsKeepTheirTextAndCause) {
  // Marking adds no text and keeps the cause: the timeout is still recognised through the mark,
  // and the mark is still found through a further wrap. The last check shows that marking makes a
  // new error and leaves the original unmarked.
  Error inner = Error::of(ErrKind::timeout);
  Error e = mcpEndpointError(inner);
  EXPECT_EQ(e.message(), inner.message());
  EXPECT_TRUE(isMCPEndpointError(e));
  EXPECT_TRUE(is_timeout(e));
  EXPECT_TRUE(isMCPEndpointError(Error::wrap("node did not carry HTTPS traffic", e)));
  EXPECT_FALSE(isMCPEndpointError(inner));
}

TEST(MemberMCP, NodeEndpointBracketsIPv6) {
  protocol::NodeDescriptor n;
  // An IPv6 address contains colons itself, so the brackets are what set the port apart. A host
  // name gets none.
  n.Address = "2001:db8::1";
  n.Port = 443;
  EXPECT_EQ(nodeEndpoint(n), "[2001:db8::1]:443");
  n.Address = "mcp.example.test";
  EXPECT_EQ(nodeEndpoint(n), "mcp.example.test:443");
}

// What the physical-interface binder was asked to do.
struct BinderCalls {
  // Held across both pushes, so entry i of each list belongs to the same binder call.
  std::mutex mu;
  std::vector<std::string> locals;  // the local address of each socket, bound before the call
  std::vector<std::string> boundAt;  // the socket's own local address at the call
};

TEST(MemberMCP, TheEndpointDialUsesThePhysicalBinderWhenABindAddressIsSet) {
  struct Case {
    const char* name;
    std::optional<std::string> bindIP;  // the node bind address (global mode's physical address)
    std::string endpointHost;
    bool binderRefuses;
    bool wantBinder;         // the binder ran, for the bind address
    bool wantConnection;     // the endpoint saw a connection
    std::string wantPeerIP;  // and from there (empty: any)
  };
  const std::vector<Case> cases = {
      {"bind address set", "10.77.0.2", "10.77.0.1", false, true, true, "10.77.0.2"},
      {"binder fails the dial", "10.77.0.2", "10.77.0.1", true, true, false, ""},
      {"no bind address", std::nullopt, "10.77.0.1", false, false, true, ""},
      {"endpoint on loopback", "10.77.0.2", "127.0.0.1", false, false, true, "127.0.0.1"},
  };
  // Two local addresses that are not loopback ones, so the dialer binds.
  testing::OwnNetworkNamespace ns({"10.77.0.1", "10.77.0.2"});
  if (!ns.ok()) GTEST_SKIP() << "cannot make a network namespace (needs root)";
  for (const auto& c : cases) {
    // Shared with the binder, which is stored outside this loop and may be copied.
    auto calls = std::make_shared<BinderCalls>();
    setPhysicalInterfaceBinder([calls, refuse = c.binderRefuses](tcp::socket& sock,
                                                                  const asio::ip::address& local) -> Result<void> {
      std::lock_guard lock(calls->mu);
      calls->locals.push_back(local.to_string());
      boost::system::error_code ec;
      calls->boundAt.push_back(sock.local_endpoint(ec).address().to_string());
      if (refuse) return fail("bind to zvphys0: refused by the test");
      return {};
    });
    // Passing nullopt clears the address, so a case without one does not depend on the case before
    // it.
    node::SetBindIP(c.bindIP ? std::optional(asio::ip::make_address(*c.bindIP)) : std::nullopt);

    std::vector<std::string> peers;
    // Starts as an error, so leaving the coroutine early still gives the checks below a defined
    // result.
    Result<ConnPtr> dialed = fail("not run");
    testing::run<void>([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto ln = TcpListener::listen(ex, c.endpointHost + ":0");
      if (!ln) {
        ADD_FAILURE() << c.name << ": " << ln.error().message();
        co_return;
      }
      // Both the accept loop and the test need the listener: the loop waits on it while the test
      // closes it, which ends the loop.
      std::shared_ptr<TcpListener> listener(std::move(*ln));
      // The endpoint takes every connection and closes it: the TLS handshake
      // fails, which is all the dial needs to have reached it.
      asio::co_spawn(ex, [listener, &peers]() -> Task<void> {
        for (;;) {
          auto conn = co_await listener->accept();
          if (!conn) co_return;
          std::string remote = (*conn)->remote_address();
          peers.push_back(remote.substr(0, remote.rfind(':')));
          (*conn)->close();
        }
      }, asio::detached);
      auto m = memberMCP::create(route("https://" + listener->address(), "g", unixNow() + 600), {});
      if (m->error()) {
        ADD_FAILURE() << c.name << ": " << m->error()->message();
      } else {
        Context bg = Context::background();
        dialed = co_await m->dial(bg, "example.test:443");
      }
      m->Close();
      listener->close();
    });
    // Both settings are cleared before the first ASSERT below, which could leave the test early
    // and hand them on to other tests.
    setPhysicalInterfaceBinder({});
    node::SetBindIP(std::nullopt);

    // Every case fails to dial, even when the endpoint was reached, because it closes without TLS.
    // The recorded peers, not the result, tell the cases apart.
    EXPECT_FALSE(dialed) << c.name;
    std::lock_guard lock(calls->mu);
    if (c.wantBinder) {
      ASSERT_FALSE(calls->locals.empty()) << c.name;
      // The number of binder calls is left open; each one must have been for the bind address.
      for (std::size_t i = 0; i < calls->locals.size(); ++i) {
        EXPECT_EQ(calls->locals[i], *c.bindIP) << c.name;
        EXPECT_EQ(calls->boundAt[i], *c.bindIP) << c.name << ": the socket is bound before the binder runs";
      }
    } else {
      EXPECT_TRUE(calls->locals.empty()) << c.name;
    }
    EXPECT_EQ(!peers.empty(), c.wantConnection) << c.name;
    if (!c.wantPeerIP.empty()) {
      for (const auto& p : peers) EXPECT_EQ(p, c.wantPeerIP) << c.name;
    }
    // EXPECT_FALSE above does not stop the test, so dialed is checked again before its error is
    // read. The binder's text must still be found in the dial's error.
    if (c.binderRefuses && !dialed) {
      EXPECT_TRUE(dialed.error().has_message("bind to zvphys0: refused by the test"))
          << c.name << ": " << dialed.error().message();
    }
  }
}

}  // namespace
}  // namespace zv
