// The node chooser's decisions on hand-made node lists: lock messages,
// usable lists, ingress keys, candidate ranking and collapsing, the
// automatic pick with injected connect times, alternate lines, the probe
// budget and the process-wide probe gate.
#include "core/control/nodechoice.h"

#include <gtest/gtest.h>

#include <map>

#include "testing/testing.h"

namespace zv {
namespace {

using namespace std::chrono_literals;
using protocol::NodeDescriptor;
using nlohmann::json;

struct N {
  std::string id;
  std::string address = "198.51.100.1";
  std::int64_t port = 443;
  json extra = json::object();
  std::string uuid = "9b2e4c1a-0d3f-4e5a-8b6c-7d8e9f0a1b2c";
  std::string protocol = "vmess";
  std::string country = "JP";
};

NodeDescriptor node(const N& n) {
  NodeDescriptor d;
  d.ID = n.id;
  d.Protocol = n.protocol;
  d.Address = n.address;
  d.Port = n.port;
  d.UUID = n.uuid;
  d.Country = n.country;
  for (auto& [k, v] : n.extra.items()) d.Extra[k] = v;
  return d;
}

std::vector<std::string> ids(const std::vector<NodeDescriptor>& l) {
  std::vector<std::string> out;
  for (const auto& n : l) out.push_back(n.ID);
  return out;
}

TEST(NodeChoice, LockMessages) {
  struct Case {
    const char* name;
    N n;
    std::string want;
  } cases[] = {
      {"usable vmess with a credential", {"api-1"}, ""},
      {"protocol in any case", {.id = "api-1", .protocol = "VMess"}, ""},
      {"unhealthy beats everything", {.id = "api-1", .extra = {{"lock", "unhealthy"}}}, kLockUnhealthy},
      {"load 99.9 is cut to 99", {.id = "api-1", .extra = {{"load", 99.9}}}, ""},
      {"load 100 is full", {.id = "api-1", .extra = {{"load", 100}}}, kLockFull},
      {"null load is no load", {.id = "api-1", .extra = {{"load", nullptr}}}, ""},
      {"dynamic and available without credential",
       {.id = "api-1", .extra = {{"available", true}, {"dynamic", true}}, .uuid = ""}, ""},
      {"dynamic but not available", {.id = "api-1", .extra = {{"dynamic", true}}, .uuid = ""}, kLockNoTime},
      {"vip lock", {.id = "api-1", .extra = {{"lock", "vip"}}, .uuid = ""}, kLockVIP},
      {"vip node without credential", {.id = "api-1", .extra = {{"is_vip", true}}, .uuid = ""}, kLockVIP},
      {"no credential, no time", {.id = "api-1", .uuid = ""}, kLockNoTime},
      {"other protocol", {.id = "api-1", .protocol = "vless"}, kLockNoTime},
  };
  for (const auto& c : cases) EXPECT_EQ(nodeLockMsg(node(c.n)), c.want) << c.name;
}

TEST(NodeChoice, UsableNodesAndTheirMessage) {
  const N ok{"api-1"}, full{.id = "api-2", .extra = {{"load", 100}}},
      sick{.id = "api-3", .extra = {{"lock", "unhealthy"}}}, none{.id = "api-4", .uuid = ""},
      test{.id = "api-5-f02", .extra = {{"test_node", "f02"}}};
  struct Case {
    const char* name;
    std::vector<N> list;
    std::vector<std::string> want;
    std::string msg;
  } cases[] = {
      {"test lines are never usable", {test, ok}, {"api-1"}, ""},
      {"full wins over unhealthy", {sick, full, none}, {}, kLockFull},
      {"unhealthy over no time", {none, sick}, {}, kLockUnhealthy},
      {"only test lines", {test}, {}, kLockNoTime},
      {"empty list", {}, {}, kLockNoTime},
  };
  for (const auto& c : cases) {
    std::vector<NodeDescriptor> l;
    for (const auto& n : c.list) l.push_back(node(n));
    auto u = usableNodes(l);
    EXPECT_EQ(ids(u.nodes), c.want) << c.name;
    EXPECT_EQ(u.msg, c.msg) << c.name;
  }
}

TEST(NodeChoice, IngressHostAndEndpoint) {
  std::pair<std::string, std::string> cases[] = {
      {"  Node.Example.COM. ", "node.example.com"},
      {"10.0.0.1", "10.0.0.1"},
      {"::ffff:10.0.0.1", "10.0.0.1"},
      {"[2001:DB8::0001]", "2001:db8::1"},
      {"2001:db8:0:0::1", "2001:db8::1"},
      {"host..", "host."},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ingressHost(in), want) << in;
  EXPECT_EQ(nodeEndpoint(node({.id = "a", .address = "2001:db8::1", .port = 8443})), "[2001:db8::1]:8443");
  EXPECT_EQ(nodeEndpoint(node({.id = "a", .address = "n.test", .port = 1})), "n.test:1");
}

TEST(NodeChoice, ProbeCandidates) {
  const json heavy = {{"load", 95}};
  const json eoc = {{"endpoint_on_connect", true}, {"available", true}, {"dynamic", true}, {"is_vip", true}};
  const json ingress = {{"ingress_only", true}, {"available", true}, {"dynamic", true}};
  struct Case {
    const char* name;
    std::vector<N> list;
    std::string selection;
    N current;
    std::vector<std::string> want;
  } cases[] = {
      {"three nodes on one ingress collapse into one",
       {{"api-1", "Edge.test."}, {"api-2", "edge.test"}, {"api-3", " EDGE.TEST"}, {"api-4", "other.test"}},
       "auto",
       {},
       {"api-1", "api-4"}},
      {"same host, other port is another ingress",
       {{"api-1", "edge.test", 443}, {"api-2", "edge.test", 8443}},
       "auto",
       {},
       {"api-1", "api-2"}},
      {"endpoint-on-connect nodes never collapse",
       {{.id = "api-1", .address = "", .port = 0, .extra = eoc, .uuid = ""},
        {.id = "api-2", .address = "", .port = 0, .extra = eoc, .uuid = ""}},
       "auto",
       {},
       {"api-1", "api-2"}},
      {"at most three",
       {{"api-1", "a.test"}, {"api-2", "b.test"}, {"api-3", "c.test"}, {"api-4", "d.test"}},
       "auto",
       {},
       {"api-1", "api-2", "api-3"}},
      {"the current node first, heavy nodes last",
       {{"api-1", "a.test", 443, heavy}, {"api-2", "b.test"}, {"api-3", "c.test"}},
       "auto",
       {"api-3", "c.test"},
       {"api-3", "api-2", "api-1"}},
      {"a heavy current node is not first",
       {{"api-1", "a.test"}, {"api-2", "b.test", 443, heavy}},
       "auto",
       {"api-2", "b.test", 443, heavy},
       {"api-1", "api-2"}},
      {"success rate orders within a rank; no rate counts as perfect",
       {{"api-1", "a.test", 443, {{"connection_success_rate", 80}}},
        {"api-2", "b.test", 443, {{"connection_success_rate", 99}}},
        {"api-3", "c.test"}},
       "auto",
       {},
       {"api-3", "api-2", "api-1"}},
      {"a rate above 100 is ignored",
       {{"api-1", "a.test", 443, {{"connection_success_rate", 50}}},
        {"api-2", "b.test", 443, {{"connection_success_rate", 101}}}},
       "auto",
       {},
       {"api-2", "api-1"}},
      {"locked, addressless and test nodes are left out",
       {{.id = "api-1", .extra = {{"load", 100}}},
        {.id = "api-2", .address = "", .port = 443},
        {.id = "api-3", .port = 70000},
        {.id = "api-4", .extra = {{"test_node", "f02"}}},
        {"api-5", "e.test"}},
       "auto",
       {},
       {"api-5"}},
      {"a specific selection considers that node only, test lines included",
       {{"api-1", "a.test"}, {.id = "api-2-f02", .address = "b.test", .extra = {{"test_node", "f02"}}}},
       "api-2-f02",
       {},
       {"api-2-f02"}},
      {"auto with an ingress line keeps ingress lines only",
       {{"api-1", "a.test"}, {.id = "api-2", .address = "b.test", .extra = ingress, .uuid = ""}},
       "auto",
       {},
       {"api-2"}},
      {"auto with an ingress current node keeps ingress lines only",
       {{"api-1", "a.test"}},
       "auto",
       {.id = "api-9", .address = "z.test", .extra = ingress},
       {}},
      {"a specific ingress current node keeps its own kind",
       {{.id = "api-9", .address = "z.test"}},
       "api-9",
       {.id = "api-9", .address = "z.test", .extra = ingress},
       {}},
  };
  for (const auto& c : cases) {
    std::vector<NodeDescriptor> l;
    for (const auto& n : c.list) l.push_back(node(n));
    EXPECT_EQ(ids(probeCandidates(l, c.selection, node(c.current))), c.want) << c.name;
  }
}

// Connect times by endpoint; -1 for the ones not listed.
MeasureFn fakeTimes(std::map<std::string, int> ms, std::shared_ptr<std::vector<std::string>> asked = nullptr) {
  return [ms, asked](Context, std::string ep) -> Task<int> {
    if (asked) asked->push_back(ep);
    auto it = ms.find(ep);
    co_return it == ms.end() ? -1 : it->second;
  };
}

TEST(NodeChoice, AutoPick) {
  const N a{"A", "a.test", 443, {{"connection_success_rate", 100}}};
  const N b{"B", "b.test", 443, {{"connection_success_rate", 99}}};
  const N c{"C", "c.test", 443, {{"load", 95}}};
  struct Case {
    const char* name;
    std::vector<N> cands;
    std::map<std::string, int> ms;
    std::string want;
  } cases[] = {
      {"a missing percent weighs 10 ms", {a, b, c}, {{"a.test:443", 50}, {"b.test:443", 30}, {"c.test:443", 10}}, "B"},
      {"a tie keeps the first seen", {a, b, c}, {{"a.test:443", 50}, {"b.test:443", 40}, {"c.test:443", 10}}, "A"},
      {"a heavy node loses to any reachable light one", {c, a}, {{"c.test:443", 1}, {"a.test:443", 900}}, "A"},
      {"heavy only: the fastest", {c, N{"D", "d.test", 443, {{"load", 92}}}}, {{"c.test:443", 40}, {"d.test:443", 20}}, "D"},
      {"unreachable ones are skipped", {a, b}, {{"b.test:443", 300}}, "B"},
      {"none reachable: the first", {b, a}, {}, "B"},
  };
  for (const auto& tc : cases) {
    std::vector<NodeDescriptor> l;
    for (const auto& n : tc.cands) l.push_back(node(n));
    auto pick = testing::run<NodeDescriptor>(
        [&]() -> Task<NodeDescriptor> { return autoPickNode(Context::background(), l, fakeTimes(tc.ms)); });
    EXPECT_EQ(pick.ID, tc.want) << tc.name;
  }
  // An endpoint-on-connect candidate: the first one, nothing measured.
  auto asked = std::make_shared<std::vector<std::string>>();
  std::vector<NodeDescriptor> l = {node(a), node({.id = "E", .address = "", .port = 0,
                                                  .extra = {{"endpoint_on_connect", true}}})};
  auto pick = testing::run<NodeDescriptor>(
      [&]() -> Task<NodeDescriptor> { return autoPickNode(Context::background(), l, fakeTimes({}, asked)); });
  EXPECT_EQ(pick.ID, "A");
  EXPECT_TRUE(asked->empty());
}

TEST(NodeChoice, AlternateLines) {
  const json eoc = {{"endpoint_on_connect", true}};
  const N current{"api-1", "edge.test", 443};
  struct Case {
    const char* name;
    N current;
    std::vector<N> list;
    std::vector<std::string> want;
  } cases[] = {
      {"same country only; the node itself, test lines and its endpoint are skipped",
       current,
       {{"api-1", "edge.test"},
        {"api-2", "edge.test", 443},
        {.id = "api-3", .address = "x.test", .country = "US"},
        {.id = "api-4", .address = "y.test", .extra = {{"test_node", "f02"}}},
        {"api-5", "z.test"},
        {"", "w.test"}},
       {"api-5"}},
      {"new hosts first, then endpoint-on-connect, then other ports of seen hosts",
       current,
       {{"api-2", "edge.test", 8443},
        {.id = "api-3", .address = "", .port = 0, .extra = eoc},
        {"api-4", "b.test"},
        {"api-5", "b.test", 8443}},
       {"api-4", "api-3", "api-2"}},
      {"the walk stops after three new hosts",
       current,
       {{"api-2", "a.test"}, {"api-3", "b.test"}, {"api-4", "c.test"}, {"api-5", "d.test"}},
       {"api-2", "api-3", "api-4"}},
      {"an ingress line is replaced by ingress lines only",
       {.id = "api-1", .address = "edge.test", .extra = {{"ingress_only", true}}},
       {{"api-2", "a.test"}, {.id = "api-3", .address = "b.test", .extra = {{"ingress_only", true}}}},
       {"api-3"}},
      {"bad ports are skipped", current, {{"api-2", "a.test", 0}, {"api-3", "b.test", 65536}}, {}},
  };
  for (const auto& c : cases) {
    std::vector<NodeDescriptor> l;
    for (const auto& n : c.list) l.push_back(node(n));
    EXPECT_EQ(ids(alternateLines(l, node(c.current))), c.want) << c.name;
  }
}

TEST(NodeChoice, ProbeBudget) {
  EXPECT_EQ(probeBudget(Context::background(), 3), std::chrono::seconds(6));
  auto near = [](Duration got, Duration want) { return got <= want && got > want - 200ms; };
  EXPECT_TRUE(near(probeBudget(Context::background().with_timeout(9s), 3), 3s));
  EXPECT_TRUE(near(probeBudget(Context::background().with_timeout(60s), 2), 6s));
  EXPECT_EQ(probeBudget(Context::background().with_timeout(-1s), 2), Duration::zero());
}

TEST(NodeChoice, MeasureTCPOnLoopback) {
  testing::run<void>([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto ln = TcpListener::listen(ex, "127.0.0.1:0");
    CO_ASSERT_TRUE(ln.has_value());
    std::string open = (*ln)->address();
    // A port that was just free is refused.
    std::string closed;
    {
      auto tmp = TcpListener::listen(ex, "127.0.0.1:0");
      closed = (*tmp)->address();
    }
    int up = co_await measureNodeTCP(Context::background(), open);
    EXPECT_GE(up, 1);
    EXPECT_LT(up, 2500);
    EXPECT_EQ(co_await measureNodeTCP(Context::background(), closed), -1);
    EXPECT_EQ(co_await measureNodeTCP(Context::background(), "no-port"), -1);
    auto bind = asio::ip::make_address("127.0.0.1");
    EXPECT_GE(co_await measureNodeTCP(Context::background(), open, bind), 1);
    Context done = Context::background().child();
    done.cancel();
    EXPECT_EQ(co_await measureNodeTCP(done, open), -1);
  });
}

TEST(NodeChoice, ProbeGateServesThreeAtATime) {
  testing::run<void>([]() -> Task<void> {
    ProbeGate gate(3);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(co_await gate.acquire(Context::background()));
    EXPECT_EQ(gate.freeSlots(), 0);
    // A fourth waiter gives up when its limit passes.
    EXPECT_FALSE(co_await gate.acquire(Context::background().with_timeout(30ms)));
    // A waiter is served as soon as a slot is released.
    auto ex = co_await asio::this_coro::executor;
    bool got = false;
    asio::co_spawn(ex, [&]() -> Task<void> { got = co_await gate.acquire(Context::background().with_timeout(5s)); },
                   asio::detached);
    co_await sleep_for(10ms);
    EXPECT_FALSE(got);
    gate.release();
    co_await sleep_for(10ms);
    EXPECT_TRUE(got);
    EXPECT_EQ(gate.freeSlots(), 0);
    for (int i = 0; i < 3; ++i) gate.release();
    EXPECT_EQ(gate.freeSlots(), 3);
  });
}

}  // namespace
}  // namespace zv
