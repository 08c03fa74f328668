// The account lines through the control record and its routes, against the
// sandbox account backend on loopback: the catalogue route, node selection,
// latency probes through the gate, the connect's re-check, alternate line
// and reports, dynamic preparation, the session watch and presence.
// Connect times and the alternate line's verification are injected.
#include <gtest/gtest.h>

#include <map>

#include "api/loopback.h"
#include "core/account/nodes.h"
#include "core/api/client.h"
#include "core/control/acct_routes.h"
#include "core/control/nodechoice.h"
#include "core/control/routes.h"
#include "core/control/session.h"
#include "core/exchanger/exchanger.h"
#include "core/proxy/stats.h"
#include "core/settings/settings.h"
#include "exchanger/relay_fakes.h"
#include "sandbox/backend.h"
#include "testing/testing.h"

namespace zv {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using protocol::NodeDescriptor;

// Stands in for the platform's proxy settings and keeps the names of the calls in order, ignoring
// the arguments. Tests count "set" to see whether traffic was routed and look for "clear" after a
// disconnect, so both methods succeed unconditionally.
struct FakeSystemProxy : platform::SystemProxy {
  std::vector<std::string> calls;
  Task<Result<void>> set(std::string, std::string) override {
    calls.push_back("set");
    co_return Result<void>{};
  }
  Task<Result<void>> clear(std::string, std::string) override {
    calls.push_back("clear");
    co_return Result<void>{};
  }
};

// This account has to exist in the sandbox backend, since signIn() expects the login to succeed.
// The address is also the key the tests pass to revokeTokens and setAccess.
constexpr const char* kEmail = "demo@zorvane.test";
constexpr const char* kPassword = "demo-pass-1";

// A control record wired to a loopback sandbox backend whose catalogue lists
// three "VMess" nodes on loopback listeners (they accept TCP, nothing more).
struct Rig {
  testing::TempDir dir;
  sandbox::Backend backend;
  std::unique_ptr<testing::Loopback> srv;
  // Position matters: listener i carries the credential uuid(i), and endpoint() finds a product's
  // listener by its distance from the first VMess product.
  std::vector<std::unique_ptr<TcpListener>> nodes;
  std::unique_ptr<control> c;
  // Shared with the control record, so a test can read the recorded calls through the rig while
  // the control uses the same object.
  std::shared_ptr<FakeSystemProxy> proxy = std::make_shared<FakeSystemProxy>();
  std::unique_ptr<Router> router;
  // Read by the default measureTCP at probe time, so a test may assign it after start(). Keys are
  // the "host:port" strings that endpoint() builds.
  std::map<std::string, int> latency;  // endpoint -> ms, others unreachable
  std::vector<std::string> logs;
  LogSink oldSink;
  // When set, the backend's answer to the catalogue request instead of its own.
  std::optional<std::string> catalogueReply;

  // The sink captures this, so a rig must stay at one address while it is installed.
  Rig() {
    oldSink = set_log_sink([this](std::string_view l) { logs.emplace_back(l); });
  }
  // The destructor body runs before the members are destroyed, so the old sink is back in place
  // before the logs vector goes away.
  ~Rig() { set_log_sink(oldSink); }

  // The order matters. The backend must listen before its URL can go into the config, the
  // listeners must be bound before their ports can go into the catalogue, and the control's
  // collaborators are filled in before the routes are built over it.
  Task<void> start() {
    auto ex = co_await asio::this_coro::executor;
    srv = co_await testing::Loopback::start(
        [this, inner = backend.handler()](const HttpRequest& req, HttpResponse& w) -> Task<void> {
          // The override is looked up on each request, so a test can switch it on and off while
          // the server runs. It replaces the body and leaves the HTTP status alone, which puts a
          // refusal in the JSON code rather than in the status line.
          if (catalogueReply && req.path == "/api/node") {
            w.set_header("Content-Type", "application/json");
            w.body = *catalogueReply;
            co_return;
          }
          co_await inner(req, w);
        });
    std::vector<sandbox::VMessNode> vm;
    for (int i = 0; i < 3; ++i) {
      // Port 0 lets the system pick a free port, which is then read back for the catalogue entry.
      // Fixed ports could collide with other processes on the machine.
      nodes.push_back(TcpListener::listen(ex, "127.0.0.1:0").value());
      vm.push_back({.name = "", .address = "127.0.0.1", .port = nodes.back()->port(),
                    .uuid = uuid(i), .tls = true,
                    .sni = "node.sandbox.test"});
    }
    backend.catalogue().setVMessNodes(vm);
    // Dynamic nodes are ready at once by default. Tests about waiting raise this delay themselves.
    backend.catalogue().setPrepareDelay(0ms);
    Config cfg = defaultConfig();
    cfg.DeviceID = "zv-00112233445566778899aabbccddeeff";
    cfg.APIURL = srv->url("/api");
    // A loopback port where no relay broker is expected to answer. The selection test relies on
    // this for its 502 and then puts a scripted broker's URL in its place.
    cfg.BrokerURL = "http://127.0.0.1:1";
    c = std::make_unique<control>(ex, dir / "zorvane-client.json", cfg);
    c->acct = newAcctClient(cfg.APIURL);
    // Reports success without writing anything, so tests that look at the configuration file call
    // saveConfig themselves.
    c->saveAPIState = [](const Config&) { return Result<void>{}; };
    c->exch = std::make_shared<exchanger>(LogFn{}, cfg);
    c->st = std::make_shared<stats>();
    c->tasks = std::make_shared<TaskGroup>(ex);
    c->sysProxy = proxy;
    // Replaces real connect times with the latency map. With {endpoint(101): 5}, a probe of 101
    // gives 5 and a probe of another endpoint gives -1, meaning unreachable. The lookup happens
    // when the probe runs, not when it is installed.
    c->measureTCP = [this](Context, std::string ep) -> Task<int> {
      auto it = latency.find(ep);
      co_return it == latency.end() ? -1 : it->second;
    };
    router = std::make_unique<Router>(buildRoutes(*c));
  }

  // Call this inside the test's coroutine, as the last step. Disconnecting comes first, then the
  // task group is stopped and joined so that no background task still uses the control when it is
  // destroyed. The router goes before the control it was built from.
  Task<void> stop() {
    co_await c->disconnectNow();
    c->tasks->stop();
    co_await c->tasks->async_join();
    for (auto& n : nodes) n->close();
    co_await srv->stop();
    // Everything bound to the test's io_context goes with it.
    nodes.clear();
    router.reset();
    c.reset();
    srv.reset();
  }

  // Hands the request straight to the router, without a socket. A reply other than 200 comes back
  // as a JSON string holding the raw body, not as an object, so a caller that expects an error
  // should pass status and check that instead of reading fields.
  Task<json> call(std::string path, json body = json::object(), int* status = nullptr) {
    HttpRequest req;
    req.method = "POST";
    req.path = path;
    req.target = path;
    req.body = body.dump();
    HttpResponse w;
    co_await router->serve(req, w);
    if (status) *status = w.status;
    if (w.status != 200) co_return json(w.body);
    co_return json::parse(w.body);
  }

  Task<void> signIn() {
    json body1 = {{"email", kEmail}, {"password", kPassword}};
    auto r = co_await call("/v1/acct/login", body1);
    EXPECT_EQ(r["ok"], true) << r.dump();
  }

  // Maps a product number to the address its probe will use. The decoy shares the backend's own
  // address; the others index into nodes without a bounds check, so pass only products backed by
  // one of the three listeners. If the first VMess product is 101, then 102 gives nodes[1].
  std::string endpoint(int product) {
    if (product == sandbox::kDecoyProduct) return srv->addr();
    return "127.0.0.1:" + std::to_string(nodes[product - sandbox::kFirstVMessProduct]->port());
  }

  // The backend's records, waiting briefly for reports sent in the
  // background.
  Task<json> events(std::size_t atLeast = 0) {
    // Up to 200 rounds of 10 ms, so about two seconds. On running out it returns what has arrived
    // instead of failing, which leaves the caller's own comparison to show the difference. With
    // atLeast at 0 the first round returns at once.
    for (int i = 0; i < 200; ++i) {
      json e = json::parse(backend.catalogue().events().dump());
      if (e.size() >= atLeast) co_return e;
      co_await sleep_for(10ms);
    }
    co_return json::parse(backend.catalogue().events().dump());
  }

  // The credential of the i-th VMess node.
  static std::string uuid(int i) { return "0c8a31b2-5f1d-4c2e-9a7b-3e6d5c4b3a2" + std::to_string(i); }

  // The configuration file rewritten from the live state: whatever node is
  // current, it holds no credential and no account token.
  void expectFileHoldsNoCredential(const char* when) {
    const Config live = c->config();
    c->saveConfig();
    const std::string file = testing::read_file(dir / "zorvane-client.json");
    // The live node's credential is listed beside the three fixed ones because a prepared dynamic
    // node gets its credential at connect time and the config then holds it.
    std::vector<std::string> secrets = {uuid(0), uuid(1), uuid(2), live.DirectNode.UUID, live.APIToken};
    // Empty values are skipped because find("") matches at position 0 of any string, which would
    // fail the check for a node without a credential or a signed-out account.
    for (const auto& s : secrets)
      if (!s.empty()) { EXPECT_EQ(file.find(s), std::string::npos) << when << ": " << s; }
    EXPECT_EQ(file.find("uuid"), std::string::npos) << when << ": " << file;
  }

  // Marks the current direct node connected, as a verified connect does.
  void markConnected(bool on) {
    // Two flags describe a connection: the control's own and the exchanger's. Setting both here
    // makes no real connection. Some tests set just the exchanger's flag to reach states in
    // between.
    c->connRunning = on;
    c->exch->setConnected(on);
  }
};

// Flattens events into short strings so that a whole sequence can be compared at once: kind
// "heartbeat" with node_id 12 becomes "heartbeat 12". Each event must have a string kind and a
// numeric node_id.
std::vector<std::string> kinds(const json& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e["kind"].get<std::string>() + " " + std::to_string(e["node_id"].get<int>()));
  return out;
}

TEST(LinesControl, CatalogueRouteAndSelection) {
  Rig rig;
  testing::run<void>([&]() -> Task<void> {
    co_await rig.start();
    auto out = co_await rig.call("/v1/acct/nodes");
    // Without a sign-in the route still answers 200 with a JSON message (not signed in), which is
    // why the field can be read directly.
    EXPECT_EQ(out["msg"], "未登录");
    co_await rig.signIn();

    auto r = co_await rig.call("/v1/acct/nodes");
    CO_ASSERT_TRUE(r["ok"] == true);
    const json& d = r["data"];
    std::vector<std::string> codes;
    for (const auto& c : d["countries"]) codes.push_back(c["code"]);
    EXPECT_EQ(codes, (std::vector<std::string>{"JP", "US", "SG"}));
    EXPECT_NE(d["countries"][1]["flag_svg"].get<std::string>().find("<script>"), std::string::npos);
    std::set<std::string> ids;
    for (const auto& n : d["nodes"]) ids.insert(n["id"]);
    EXPECT_TRUE(ids.contains("api-101") && ids.contains("api-207-f02") && ids.contains("api-302"));
    // The ingress line without MCP/1 is dropped from the nodes, not from its country.
    EXPECT_FALSE(ids.contains("api-208"));
    bool inCountry = false;
    // The two lists name nodes differently: the country lists use the backend's numeric product
    // ids, while the flat list uses strings such as "api-101". The comparison here therefore needs
    // the number.
    for (const auto& n : d["countries"][1]["nodes"]) inCountry |= n["id"] == sandbox::kIngressProduct;
    EXPECT_TRUE(inCountry);
    EXPECT_EQ(d["selected"], "auto");
    EXPECT_LE(d["latency_ids"].size(), 3u);
    EXPECT_GE(d["latency_ids"].size(), 1u);
    // The credential was sealed under the token and opened, and stays in the
    // core: the page learns only whether a node has one, in both lists.
    {
      // The lock has its own scope so that it is released before the next co_await; a route that
      // needs the same mutex could otherwise block.
      std::lock_guard lock(rig.c->acctNodesMu);
      bool opened = false;
      for (const auto& n : rig.c->acctNodes) opened |= n.ID == "api-101" && n.UUID == rig.uuid(0);
      EXPECT_TRUE(opened);
    }
    std::map<std::string, bool> has;
    for (const auto& n : d["nodes"]) {
      EXPECT_FALSE(n.contains("uuid")) << n.dump();
      has[n["id"].get<std::string>()] = n.value("has_uuid", false);
    }
    for (const auto& c : d["countries"])
      for (const auto& n : c["nodes"]) {
        EXPECT_FALSE(n.contains("uuid")) << n.dump();
        // The default is null, not false, so a missing has_uuid fails the boolean check instead of
        // passing for a node without a credential.
        const json hasUUID = n.value("has_uuid", json());
        EXPECT_TRUE(hasUUID.is_boolean()) << n.dump();
        if (n["id"] == 101) { EXPECT_EQ(hasUUID, true); }
        if (n["id"] == 301) { EXPECT_EQ(hasUUID, false); }  // dynamic: handed out at connect
      }
    EXPECT_EQ(has["api-101"], true);
    EXPECT_EQ(has["api-301"], false);
    // Searches the whole serialized reply, so a credential leaking under some other field name is
    // caught too.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(r.dump().find(rig.uuid(i)), std::string::npos);

    struct Case {
      const char* name;
      std::string id;
      bool ok;
      std::string msg;
      // nullopt leaves the lock field unchecked, while an empty string requires the field to be
      // empty. A full node is refused by message with an empty lock, unlike the VIP and unhealthy
      // ones.
      std::optional<std::string> lock;
    };
    std::vector<Case> cases = {
        {"VIP node without VIP", "api-204", false, kLockVIP, "vip"},
        {"full node", "api-203", false, kLockFull, ""},
        {"unhealthy node", "api-205", false, kLockUnhealthy, "unhealthy"},
        {"usable node", "api-102", true, "", std::nullopt},
        {"empty clears", "", true, "", std::nullopt},
    };
    for (const auto& tc : cases) {
      json body2 = {{"id", tc.id}};
      auto s = co_await rig.call("/v1/select_node", body2);
      EXPECT_EQ(s["ok"], tc.ok) << tc.name << s.dump();
      // A successful choice has to show in three places: the reply, the exchanger's copy of the
      // config and the control's direct node. For the empty id this means that the direct node is
      // cleared as well.
      if (tc.ok) {
        EXPECT_EQ(s["selected"], tc.id) << tc.name;
        EXPECT_EQ(rig.c->exch->currentCfg().SelectedNode, tc.id) << tc.name;
        EXPECT_EQ(rig.c->config().DirectNode.ID, tc.id) << tc.name;
      } else {
        EXPECT_EQ(s["msg"], tc.msg) << tc.name;
        if (tc.lock) { EXPECT_EQ(s["lock"], *tc.lock) << tc.name; }
      }
    }
    // An unknown node needs the relay network's list: unreachable, then found
    // or not there.
    int status = 0;
    // This id is not in the account catalogue, so the route turns to the relay broker. The address
    // set in start() does not answer, which gives 502 (cannot ask) rather than the 404 (asked and
    // not found) checked further down.
    json body3 = {{"id", "relay-1"}};
    auto bad = co_await rig.call("/v1/select_node", body3, &status);
    EXPECT_EQ(status, 502);
    testing::ScriptedBroker broker;
    broker.start(co_await asio::this_coro::executor);
    rig.c->updateConfig([&](Config& cfg) { cfg.BrokerURL = broker.url; });
    rig.c->pushConfig();
    json body4 = {{"id", "relay-1"}};
    auto relay = co_await rig.call("/v1/select_node", body4);
    EXPECT_EQ(relay["ok"], true);
    EXPECT_EQ(relay["selected"], "relay-1");
    json body5 = {{"id", "nope"}};
    (void)co_await rig.call("/v1/select_node", body5, &status);
    EXPECT_EQ(status, 404);
    auto nodes = co_await rig.call("/v1/nodes");
    EXPECT_EQ(nodes["nodes"].size(), 2u);
    EXPECT_EQ(nodes["selected"], "relay-1");
    broker.srv->close();

    // "auto" picks by measured time among the candidates (the closed port
    // and the dynamic line on the third server come first, unreachable).
    rig.latency = {{rig.endpoint(101), 2}, {rig.endpoint(102), 1}};
    json body6 = {{"id", "auto"}};
    auto a = co_await rig.call("/v1/select_node", body6);
    EXPECT_EQ(a["ok"], true);
    EXPECT_EQ(a["selected"], "auto");
    EXPECT_EQ(rig.c->config().DirectNode.ID, "api-101");
    EXPECT_EQ(rig.c->exch->directNodeInfo().ID, "api-101");
    bool logged = false;
    // The prefix stops right before the port, which differs from run to run.
    for (const auto& l : rig.logs) logged |= l.starts_with("auto-select: chose api-101 (127.0.0.1:");
    EXPECT_TRUE(logged);
    co_await rig.stop();
  });
}

// A refusal without text names the backend's code instead of passing for an
// empty catalogue; a reply nested deeper than any real one is a bad reply.
TEST(LinesControl, CatalogueRefusalsAndHostileReplies) {
  // Each msg is matched as a substring, so an entry may hold a fragment of a longer text, as the
  // nesting case does. That case opens 300,000 arrays against a limit of 128, which a parser
  // recursing without a bound could not get through.
  struct Case {
    const char* name;
    std::string reply;
    std::string msg;  // the page's message, or a part of it
  };
  std::vector<Case> cases = {
      {"refusal without text", R"({"code":500})", "账号服务返回错误（code 500）"},
      {"refusal with empty text", R"({"code":403,"msg":""})", "账号服务返回错误（code 403）"},
      {"refusal with text", R"({"code":500,"msg":"维护中"})", "维护中"},
      {"deep nesting", R"({"code":200,"msg":"ok","data":)" + std::string(300000, '[') + std::string(300000, ']') + "}",
       "nesting deeper than 128 levels"},
  };
  Rig rig;
  testing::run<void>([&]() -> Task<void> {
    co_await rig.start();
    co_await rig.signIn();
    for (const auto& tc : cases) {
      rig.catalogueReply = tc.reply;
      auto r = co_await rig.call("/v1/acct/nodes");
      EXPECT_EQ(r["ok"], false) << tc.name << ": " << r.dump();
      EXPECT_NE(r.value("msg", "").find(tc.msg), std::string::npos) << tc.name << ": " << r.dump();
    }
    // With the override gone the backend's own catalogue is served again. The success that follows
    // shows that the refusals did not end the session or leave the route stuck.
    rig.catalogueReply.reset();
    auto r = co_await rig.call("/v1/acct/nodes");
    EXPECT_EQ(r["ok"], true) << r.dump();
    co_await rig.stop();
  });
}

TEST(LinesControl, LatencyProbesGoThroughTheGate) {
  Rig rig;
  testing::run<void>([&]() -> Task<void> {
    co_await rig.start();
    json body7 = {{"ids", {"api-101"}}};
    auto none = co_await rig.call("/v1/acct/node_latency", body7);
    EXPECT_EQ(none["msg"], "未登录");
    co_await rig.signIn();
    (void)co_await rig.call("/v1/acct/nodes");
    // In order: no ids, an empty list, ids that are not strings, and seven ids. The request of six
    // further down is accepted, so seven is just past the limit.
    std::vector<json> bads = {json::object(), json{{"ids", json::array()}}, json{{"ids", {1, 2}}},
                              json{{"ids", {"a", "b", "c", "d", "e", "f", "g"}}}};
    for (const json& bad : bads) {
      auto r = co_await rig.call("/v1/acct/node_latency", bad);
      EXPECT_EQ(r["msg"], "无效的测速节点") << bad.dump();
    }
    int running = 0, most = 0, asked = 0;
    // Counts the probes started and the highest number in flight together. The 20 ms pause keeps
    // them overlapping; if a probe returned at once, the next would start after it had ended and
    // the peak would say nothing about the limit.
    rig.c->measureTCP = [&](Context, std::string) -> Task<int> {
      ++asked;
      most = std::max(most, ++running);
      co_await sleep_for(20ms);
      --running;
      co_return 7;
    };
    // Six requested while "auto" is selected: only the probe candidates.
    json six = {"api-101", "api-102", "api-103", "api-202", "api-301", "api-203"};
    json body8 = {{"ids", six}};
    auto r = co_await rig.call("/v1/acct/node_latency", body8);
    CO_ASSERT_TRUE(r["ok"] == true);
    std::set<std::string> got;
    for (const auto& [id, ms] : r["data"].items()) got.insert(id);
    EXPECT_EQ(got, (std::set<std::string>{"api-202", "api-301", "api-101"}));
    // Three probes for six requested ids: the other three were dropped before measuring, not
    // measured and then left out of the reply.
    EXPECT_EQ(asked, 3);
    for (const auto& [id, ms] : r["data"].items()) EXPECT_EQ(ms, 7) << id;
    EXPECT_LE(most, 3);
    // Two requests at once still share three slots.
    asked = 0;
    most = 0;
    auto ex = co_await asio::this_coro::executor;
    json second;
    // The spawned request uses this coroutine's locals by reference, so the test has to wait for
    // done before it reads second or leaves the frame.
    bool done = false;
    asio::co_spawn(ex, [&]() -> Task<void> {
      json body9 = {{"ids", six}};
      second = co_await rig.call("/v1/acct/node_latency", body9);
      done = true;
    }, asio::detached);
    json body10 = {{"ids", six}};
    auto first = co_await rig.call("/v1/acct/node_latency", body10);
    while (!done) co_await sleep_for(5ms);
    // Each probe has to appear in exactly one of the two replies. A time reused from the earlier
    // round without a probe would make the sum larger than asked, and a probe whose result was
    // lost would make it smaller.
    EXPECT_EQ(first["data"].size() + second["data"].size(), static_cast<std::size_t>(asked));
    EXPECT_LE(most, kProbeSlots);
    co_await rig.stop();
  });
}

TEST(LinesControl, RecheckWhenTheAccountServiceFails) {
  Rig rig;
  testing::run<void>([&]() -> Task<void> {
    co_await rig.start();
    co_await rig.signIn();
    rig.latency = {{rig.endpoint(101), 5}};
    json body11 = {{"id", "auto"}};
    auto a = co_await rig.call("/v1/select_node", body11);
    CO_ASSERT_TRUE(a["ok"] == true);
    // A copy, because the cases below overwrite the config's direct node and rebuild it from this
    // one.
    const NodeDescriptor picked = rig.c->config().DirectNode;
    CO_ASSERT_TRUE(picked.ID == "api-101");

    // Runs the re-check while holding connMu, and the guard keeps the lock until the coroutine
    // ends. An empty result means the connect may go on; other text is the message for the page.
    auto recheck = [&]() -> Task<std::string> {
      auto g = co_await rig.c->connMu.lock();
      co_return co_await rig.c->recheckSelectedNode(Context::background());
    };
    struct Case {
      const char* name;
      std::function<void(Config&)> current;
      // Just the start of the message is compared, because the rest depends on how the request
      // failed. An empty prefix means the re-check must return nothing at all.
      std::string wantPrefix;
    };
    std::vector<Case> cases = {
        {"a current node carries on", [&](Config& c) { c.DirectNode = picked; }, ""},
        {"no current node: the fetch message", [](Config& c) { c.DirectNode = {}; }, "无法连接账号服务: "},
        {"an endpoint-on-connect node cannot", [&](Config& c) {
           c.DirectNode = picked;
           c.DirectNode.Extra["endpoint_on_connect"] = true;
         }, "无法连接账号服务: "},
        {"a test line cannot", [&](Config& c) {
           c.DirectNode = picked;
           c.DirectNode.Extra["test_node"] = "f02";
         }, "无法连接账号服务: "},
    };
    // From here the backend answers 503. The cases differ in whether the node already held is
    // enough to connect with: an ordinary node is, but one whose endpoint is handed out on
    // connect, a test line or a missing node is not.
    rig.backend.setFailStatus(503);
    for (const auto& tc : cases) {
      rig.c->updateConfig(tc.current);
      std::string m = co_await recheck();
      if (tc.wantPrefix.empty()) {
        EXPECT_EQ(m, "") << tc.name;
      } else {
        EXPECT_TRUE(m.starts_with(tc.wantPrefix)) << tc.name << ": " << m;
      }
    }
    // The cached entry of the node says it is full now: stop.
    rig.c->updateConfig([&](Config& c) { c.DirectNode = picked; });
    {
      // The service is still failing here, so the verdict has to come from the cached list. The
      // change goes to the cached entry, while the config's direct node keeps the values from when
      // it was picked.
      std::lock_guard lock(rig.c->acctNodesMu);
      for (auto& n : rig.c->acctNodes)
        if (n.ID == picked.ID) n.Extra["load"] = 100.0;
    }
    EXPECT_EQ(co_await recheck(), kLockFull);
    // A revoked token stops at once and signs out.
    rig.backend.setFailStatus(0);
    rig.backend.revokeTokens(kEmail);
    EXPECT_EQ(co_await recheck(), "登录已过期，请重新登录");
    EXPECT_EQ(rig.c->config().APIToken, "");
    co_await rig.stop();
  });
}

TEST(LinesControl, ConnectFallsBackToAnAlternateLineAndReports) {
  Rig rig;
  testing::run<void>([&]() -> Task<void> {
    co_await rig.start();
    rig.backend.catalogue().setDecoy(true);
    co_await rig.signIn();
    // The decoy is fastest and most reliable: automatic choice takes it, and
    // it carries no traffic.
    rig.latency = {{rig.endpoint(150), 1}, {rig.endpoint(101), 20}, {rig.endpoint(102), 30}};
    std::vector<std::string> verified;
    // Called with the exchanger already switched to the line under trial, so its node id tells
    // which alternate is being checked. Refusing everything but 102 forces the search past 101.
    rig.c->verifyAlternate = [&](exchanger& e, Context) -> Task<Result<void>> {
      std::string id = e.directNodeInfo().ID;
      verified.push_back(id);
      if (id == "api-102") co_return Result<void>{};
      co_return fail("no traffic");
    };
    auto r = co_await rig.call("/v1/connect");
    EXPECT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(rig.c->exch->directNodeInfo().ID, "api-102");
    EXPECT_EQ(rig.c->config().DirectNode.ID, "api-102");
    EXPECT_TRUE(rig.c->exch->connected());
    // Same country; every line shares the decoy's loopback host, so they are
    // tried in list order.
    CO_ASSERT_TRUE(!verified.empty());
    // Just the first and last entries are fixed, since the catalogue may offer further lines
    // between them. The search must start at 101 and stop as soon as 102 passes.
    EXPECT_EQ(verified.front(), "api-101");
    EXPECT_EQ(verified.back(), "api-102");
    json ev = co_await rig.events(3);
    std::vector<std::string> results;
    for (const auto& e : ev)
      if (e["kind"] == "result") results.push_back(e["result"].get<std::string>() + " " + std::to_string(e["node_id"].get<int>()));
    // One report for the line that failed and one for the line that finally worked. The alternate
    // 101, which was tried and refused, gets no report of its own.
    EXPECT_EQ(results, (std::vector<std::string>{"line_unreachable 150", "verified 102"}));
    for (const auto& e : ev)
      if (e["kind"] == "result") { EXPECT_EQ(e["diagnostic_id"].get<std::string>().size(), 24u); }
    // The system proxy is set once for the whole attempt, so the failed lines did not point the
    // system at a connection that carries nothing.
    EXPECT_EQ(std::count(rig.proxy->calls.begin(), rig.proxy->calls.end(), "set"), 1);
    EXPECT_EQ(rig.c->config().DirectNode.UUID, rig.uuid(1));
    rig.expectFileHoldsNoCredential("connected on api-102");

    // Nothing stands in: the message carries the diagnostic id.
    co_await rig.c->disconnectNow();
    rig.c->verifyAlternate = [](exchanger&, Context) -> Task<Result<void>> { co_return fail("no traffic"); };
    // Clears the node left by the first half, so this connect has to choose again and meets the
    // decoy, still the fastest, before its alternates fail as well.
    rig.c->updateConfig([](Config& c) { c.DirectNode = {}; });
    auto f = co_await rig.call("/v1/connect");
    EXPECT_EQ(f["ok"], false);
    EXPECT_TRUE(f["msg"].get<std::string>().starts_with("线路未能连通，请重试或切换节点。诊断编号 ")) << f.dump();
    EXPECT_FALSE(rig.c->exch->connected());
    co_await rig.stop();
  });
}

// A diagnostic number is shown only for a report the backend took: support
// cannot find any other. The number shown is already on the backend's record
// when the page gets it.
TEST(LinesControl, UnreachableLineShowsOnlyAnAcceptedDiagnosticNumber) {
  struct Case {
    const char* name;
    bool refuse;
    std::chrono::milliseconds reportLimit;
    bool wantNumber;
  } cases[] = {
      {"accepted", false, 4000ms, true},
      {"refused by the backend", true, 4000ms, false},
      {"no answer within the limit", false, 0ms, false},
  };
  for (const auto& tc : cases) {
    // A fresh rig for each case, because the backend keeps its events and the accepted case
    // expects exactly one unreachable report.
    Rig rig;
    testing::run<void>([&]() -> Task<void> {
      co_await rig.start();
      rig.backend.catalogue().setDecoy(true);
      rig.backend.catalogue().setRefuseReports(tc.refuse);
      rig.c->reportLimit = tc.reportLimit;
      co_await rig.signIn();
      rig.latency = {{rig.endpoint(150), 1}, {rig.endpoint(101), 20}};
      rig.c->verifyAlternate = [](exchanger&, Context) -> Task<Result<void>> { co_return fail("no traffic"); };
      auto r = co_await rig.call("/v1/connect");
      EXPECT_EQ(r["ok"], false) << tc.name;
      const std::string msg = r["msg"].get<std::string>();
      // Reads the events directly instead of through events(), which would wait. The report must
      // already be recorded when the reply arrives, and a waiting read would hide one that came
      // late.
      json ev = json::parse(rig.backend.catalogue().events().dump());
      std::vector<std::string> ids;
      for (const auto& e : ev)
        if (e["kind"] == "result" && e["result"] == "line_unreachable") ids.push_back(e["diagnostic_id"]);
      if (tc.wantNumber) {
        CO_ASSERT_TRUE(ids.size() == 1u);
        EXPECT_EQ(msg, "线路未能连通，请重试或切换节点。诊断编号 " + ids[0]) << tc.name;
      } else {
        EXPECT_TRUE(ids.empty()) << tc.name;
        // Without an accepted report the message takes another form, with the failure reason and
        // no diagnostic number.
        EXPECT_TRUE(msg.starts_with("节点连接失败: ")) << tc.name << ": " << msg;
        EXPECT_EQ(msg.find("诊断编号"), std::string::npos) << tc.name << ": " << msg;
      }
      EXPECT_FALSE(rig.c->exch->connected()) << tc.name;
      co_await rig.stop();
    });
  }
}

// The whole connect has one bound: a preparation that never finishes ends
// with an answer (not the page giving up, which would disconnect), and
// nothing is left half-connected.
TEST(LinesControl, ConnectIsBoundedAsAWhole) {
  Rig rig;
  testing::run<void>([&]() -> Task<void> {
    co_await rig.start();
    co_await rig.signIn();
    (void)co_await rig.call("/v1/acct/nodes");
    // A dynamic node, because it has to be prepared by the backend during connect. That is the
    // step the delay below holds up.
    json pick = {{"id", "api-301"}};
    auto s = co_await rig.call("/v1/select_node", pick);
    CO_ASSERT_TRUE(s["ok"] == true);
    rig.backend.catalogue().setPrepareDelay(60s);
    // The limit is 300 ms against a preparation of 60 s, so the bound is what ends the attempt.
    // The 3 s check below leaves room for a slow machine and still rules out having waited for the
    // backend.
    rig.c->connectLimit = 300ms;
    const auto t0 = Clock::now();
    auto r = co_await rig.call("/v1/connect");
    const auto took = Clock::now() - t0;
    EXPECT_EQ(r["ok"], false) << r.dump();
    EXPECT_EQ(r["msg"], "连接超时，请重试或切换节点") << r.dump();
    EXPECT_LT(took, 3s);
    EXPECT_FALSE(rig.c->connRunning);
    EXPECT_FALSE(rig.c->exch->connected());
    // The proxy was not set even for a moment, so the timeout has no system setting to undo.
    EXPECT_EQ(std::count(rig.proxy->calls.begin(), rig.proxy->calls.end(), "set"), 0);
    {
      std::lock_guard lock(rig.c->pendingMu);
      EXPECT_FALSE(rig.c->pendingConnect) << "the attempt is over";
    }
    co_await rig.stop();
  });
}

TEST(LinesControl, Reports) {
  Rig rig;
  testing::run<void>([&]() -> Task<void> {
    co_await rig.start();
    co_await rig.signIn();
    // sel and id become the selected node and the direct node. nodeID is the number expected at
    // the backend, which is 0 when the id has no numeric part to send, and sent says whether a
    // diagnostic id comes back.
    struct Case {
      const char* name;
      std::string sel, id;
      json extra;
      std::string result;
      bool sent;
      int nodeID;
    };
    std::vector<Case> cases = {
        {"non-numeric id still reported", "auto", "api-x7", json::object(), "line_unreachable", true, 0},
        {"verified for no numeric id is not", "auto", "api-x7", json::object(), "verified", false, 0},
        {"numeric id", "api-12", "api-12", json::object(), "verified", true, 12},
        {"test line is not", "auto", "api-12-f02", {{"test_node", "f02"}}, "line_full", false, 0},
        {"relay selection is not", "relay-1", "api-12", json::object(), "line_unavailable", false, 0},
    };
    std::size_t expected = 0;
    for (const auto& tc : cases) {
      rig.c->updateConfig([&](Config& c) {
        c.SelectedNode = tc.sel;
        // Starts from an empty node so that an extra from the previous row, such as test_node,
        // does not carry over and suppress the next report.
        c.DirectNode = {};
        c.DirectNode.ID = tc.id;
        for (auto& [k, v] : tc.extra.items()) c.DirectNode.Extra[k] = v;
      });
      // The start is set 200 s in the past, yet the report must say 120000 ms, so the duration is
      // capped at two minutes. The fixed cap also makes an exact comparison possible despite
      // timing noise.
      std::string diag = co_await rig.c->reportConnection(std::chrono::steady_clock::now() - 200s, tc.result);
      EXPECT_EQ(diag.empty(), !tc.sent) << tc.name;
      if (!tc.sent) continue;
      ++expected;
      json ev = co_await rig.events(expected);
      CO_ASSERT_TRUE(ev.size() == expected);
      EXPECT_EQ(ev.back()["diagnostic_id"], diag) << tc.name;
      EXPECT_EQ(ev.back()["node_id"], tc.nodeID) << tc.name;
      EXPECT_EQ(ev.back()["result"], tc.result) << tc.name;
      EXPECT_EQ(ev.back()["duration_ms"], 120000) << tc.name;
    }
    // Gives a report that should not have been sent time to arrive. events() without a minimum
    // returns at once, so without this pause a stray one could be missed.
    co_await sleep_for(50ms);
    EXPECT_EQ((co_await rig.events()).size(), expected);
    co_await rig.stop();
  });
}

TEST(LinesControl, DynamicPreparation) {
  Rig rig;
  testing::run<void>([&]() -> Task<void> {
    co_await rig.start();
    co_await rig.signIn();
    (void)co_await rig.call("/v1/acct/nodes");
    NodeDescriptor dyn;
    {
      std::lock_guard lock(rig.c->acctNodesMu);
      for (const auto& n : rig.c->acctNodes)
        if (n.ID == "api-301") dyn = n;
    }
    CO_ASSERT_TRUE(dyn.ID == "api-301");
    EXPECT_EQ(dyn.UUID, "");
    // A dynamic node has no credential until connect, and that alone must not count as locked;
    // otherwise it could not be chosen.
    EXPECT_EQ(nodeLockMsg(dyn), "");

    // Ready at once: no poll.
    auto [now, m1] = co_await acctConnectNode(*rig.c, Context::background(), dyn);
    EXPECT_EQ(m1, "");
    // This is uuid(2) written out, the credential of the third listener, and the port below
    // belongs to the same listener. The node got both from the preparation, as dyn had no
    // credential.
    EXPECT_EQ(now.UUID, "0c8a31b2-5f1d-4c2e-9a7b-3e6d5c4b3a22");
    EXPECT_EQ(now.Port, rig.nodes[2]->port());
    EXPECT_EQ(rig.backend.hits("nodes/connect/status"), 0);
    rig.c->updateConfig([&](Config& c) {
      c.SelectedNode = now.ID;
      c.DirectNode = now;
    });
    rig.expectFileHoldsNoCredential("a prepared dynamic node");

    // One poll after the backend's retry_after of a second.
    rig.backend.catalogue().setPrepareDelay(300ms);
    auto [later, m2] = co_await acctConnectNode(*rig.c, Context::background(), dyn);
    EXPECT_EQ(m2, "");
    EXPECT_EQ(later.UUID, now.UUID);
    // The counter runs for the whole test and was 0 above, so exactly one poll was made. After a
    // second's wait the 300 ms preparation is long finished, and the first poll finds it ready.
    EXPECT_EQ(rig.backend.hits("nodes/connect/status"), 1);

    // Not ready within the limit; cancelled while waiting.
    rig.c->dynReadyLimit = 0ms;
    auto [x, m3] = co_await acctConnectNode(*rig.c, Context::background(), dyn);
    EXPECT_EQ(m3, kMsgNotReady);
    rig.c->dynReadyLimit = 20s;
    // Ends after 50 ms, well before the one-second wait for the poll and the 20 s limit, so the
    // cancellation is what stops the call. The result must be the cancelled message, not the
    // not-ready one.
    Context cancelled = Context::background().with_timeout(50ms);
    auto [y, m4] = co_await acctConnectNode(*rig.c, cancelled, dyn);
    EXPECT_EQ(m4, kMsgCancelled);

    // The VIP endpoint-on-connect node is refused to an account without VIP.
    NodeDescriptor eoc = dyn;
    eoc.ID = "api-302";
    // The product number is changed along with the id, so that the request is made for product 302
    // and not for the 301 that the copy came from.
    eoc.Extra["product_id"] = 302.0;
    auto [z, m5] = co_await acctConnectNode(*rig.c, Context::background(), eoc);
    EXPECT_EQ(m5, "该节点仅限 VIP 会员使用");

    // A revoked token signs out.
    rig.backend.revokeTokens(kEmail);
    auto [w, m6] = co_await acctConnectNode(*rig.c, Context::background(), dyn);
    EXPECT_EQ(m6, "登录已过期，请重新登录");
    EXPECT_EQ(rig.c->config().APIToken, "");
    co_await rig.stop();
  });
}

TEST(LinesControl, SignedInElsewhereSignsOut) {
  Rig rig;
  testing::run<void>([&]() -> Task<void> {
    co_await rig.start();
    co_await rig.signIn();
    rig.markConnected(true);
    // The rig is marked connected first, so that losing the token has something to tear down. The
    // session check must clear the account, stop the connection and reset the system proxy in one
    // pass.
    rig.backend.revokeTokens(kEmail);
    co_await checkSession(*rig.c);
    EXPECT_EQ(rig.c->config().APIToken, "");
    EXPECT_EQ(rig.c->config().APIEmail, "");
    EXPECT_FALSE(rig.c->connRunning);
    EXPECT_NE(std::find(rig.proxy->calls.begin(), rig.proxy->calls.end(), "clear"), rig.proxy->calls.end());
    auto st = co_await rig.call("/v1/status");
    EXPECT_EQ(st["kicked"], kKickedMsg);
    // A new sign-in clears the notice, so the page does not go on showing that the account was
    // used elsewhere.
    co_await rig.signIn();
    st = co_await rig.call("/v1/status");
    EXPECT_EQ(st["kicked"], "");
    co_await rig.stop();
  });
}

TEST(LinesControl, VIPLapseOnAVIPLineSwitchesToSmart) {
  Rig rig;
  testing::run<void>([&]() -> Task<void> {
    co_await rig.start();
    // The flags are VIP first, then remaining time. The time stays on in both calls, so the change
    // under test is the loss of VIP alone and not the account running out.
    rig.backend.setAccess(kEmail, true, true);
    co_await rig.signIn();
    (void)co_await rig.call("/v1/acct/nodes");
    json body12 = {{"id", "api-204"}};
    auto s = co_await rig.call("/v1/select_node", body12);
    CO_ASSERT_TRUE(s["ok"] == true);
    rig.markConnected(true);
    rig.backend.setAccess(kEmail, false, true);
    co_await checkSession(*rig.c);
    EXPECT_EQ(rig.c->config().SelectedNode, "auto");
    // The exchanger holds its own copy of the config, so the switch has to reach it too; otherwise
    // it would still name the VIP line that the account may no longer use.
    EXPECT_EQ(rig.c->exch->currentCfg().SelectedNode, "auto");
    EXPECT_EQ(rig.c->config().DirectNode.ID, "");
    EXPECT_FALSE(rig.c->connRunning);
    auto st = co_await rig.call("/v1/status");
    EXPECT_EQ(st["disconnect_reason"], kMsgVIPSwitched);
    EXPECT_EQ(st["selected_node"], "auto");
    co_await rig.stop();
  });
}

TEST(LinesControl, AccessRunningOutDisconnectsOnce) {
  Rig rig;
  testing::run<void>([&]() -> Task<void> {
    co_await rig.start();
    const json yes = {{"is_vip", 0}, {"has_time", 1}}, no = {{"is_vip", 0}, {"has_time", 0}};
    struct Step {
      const char* name;
      std::string token;
      json user;
      bool connected;
      bool want;
      std::string reason;
    };
    // The rows are one sequence and build on each other. Access must have been seen under a token
    // before its loss counts, and a loss while disconnected does not use up the single true. The
    // last row brings t2 with no access: what was remembered for t1 does not apply, so the answer
    // is false.
    std::vector<Step> steps = {
        {"never had access, connected", "t1", no, true, false, ""},
        {"had access", "t1", yes, true, false, ""},
        {"lost it while not connected", "t1", no, false, false, ""},
        {"then found connected", "t1", no, true, true, kMsgAccessExpired},
        {"only once", "t1", no, true, false, kMsgAccessExpired},
        {"access back clears the reason", "t1", yes, true, false, ""},
        {"a new token starts over", "t2", no, true, false, ""},
    };
    for (const auto& s : steps) {
      rig.c->exch->setConnected(s.connected);
      EXPECT_EQ(accountAccessExpired(*rig.c, s.token, s.user), s.want) << s.name;
      EXPECT_EQ(disconnectReason(*rig.c), s.reason) << s.name;
    }
    // Through the watch: the account's time runs out while connected.
    rig.backend.setAccess(kEmail, false, true);
    co_await rig.signIn();
    // One check is expected to be enough, which means the access the account had at sign-in
    // already counts as seen. The lapse then ends the connection but keeps the token, unlike a
    // revoked session.
    rig.markConnected(true);
    rig.backend.setAccess(kEmail, false, false);
    co_await checkSession(*rig.c);
    EXPECT_FALSE(rig.c->connRunning);
    EXPECT_EQ(disconnectReason(*rig.c), kMsgAccessExpired);
    bool logged = false;
    for (const auto& l : rig.logs) logged |= l == "session: all account time expired, disconnecting";
    EXPECT_TRUE(logged);
    EXPECT_NE(rig.c->config().APIToken, "");  // still signed in
    co_await rig.stop();
  });
}

TEST(LinesControl, PresenceFollowsTheConnectedNode) {
  Rig rig;
  testing::run<void>([&]() -> Task<void> {
    co_await rig.start();
    co_await rig.signIn();
    // Makes the given id both the selected and the direct node, starting from an empty node so
    // that marks from an earlier call are gone, and pushes the config. It does not touch the
    // connected state; the callers set that afterwards.
    auto use = [&](std::string id, json extra = json::object()) {
      rig.c->updateConfig([&](Config& c) {
        c.SelectedNode = id;
        c.DirectNode = {};
        c.DirectNode.ID = id;
        c.DirectNode.Address = "127.0.0.1";
        c.DirectNode.Port = 9;
        for (auto& [k, v] : extra.items()) c.DirectNode.Extra[k] = v;
      });
      rig.c->pushConfig();
    };
    use("api-12");
    rig.markConnected(true);
    co_await presenceTick(*rig.c);
    co_await presenceTick(*rig.c);  // the periodic heartbeat repeats
    use("api-15");
    rig.c->exch->setConnected(true);
    // A single tick after the switch has two things to send: the leave for 12, which was last
    // announced, and then the heartbeat for 15. Leaving comes first, as the expected order below
    // requires.
    co_await presenceTick(*rig.c);
    rig.markConnected(false);
    co_await presenceTick(*rig.c);
    co_await presenceTick(*rig.c);  // nothing left to leave
    // A test line and a relay-network node: no calls.
    use("api-16-f02", {{"test_node", "f02"}});
    rig.markConnected(true);
    co_await presenceTick(*rig.c);
    use("relay-1");
    rig.c->exch->setConnected(true);
    co_await presenceTick(*rig.c);
    // The whole record is compared, order included. A heartbeat for the test line or the relay
    // node, a second leave, or a report of another kind would break the match.
    auto got = kinds(co_await rig.events());
    std::vector<std::string> want = {"heartbeat 12", "heartbeat 12", "leave 12", "heartbeat 15", "leave 15"};
    EXPECT_EQ(got, want);
    co_await rig.stop();
  });
}

}  // namespace
}  // namespace zv
