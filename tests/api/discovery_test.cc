/*
 * Checks how the client finds a working API base, from the inner parts outwards. raceAPIResults
 * runs several sources against each other, resolvePreferredAPI gives a primary run a head start
 * over a gateway, and resolveAPIBase joins both with the cache file and a fixed address. The first
 * two are fed fake sources with chosen delays and errors, so the time a run takes shows which
 * branch it took; the last talks to sandbox backends on loopback. Results are judged by base, line
 * and error together. LoopbackSettings must be in force wherever built-in addresses are used.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/api/discovery.h"
#include "core/api/seal.h"
#include "core/settings/settings.h"
#include "loopback.h"
#include "runtime/event.h"
#include "sandbox/backend.h"
#include "testing/testing.h"

namespace zv {
namespace {

using nlohmann::json;
using testing::Loopback;

// A port nothing listens on.
int deadPort() {
  asio::io_context ioc;
  auto ln = TcpListener::listen(ioc.get_executor(), "127.0.0.1:0").value();
  std::string a = ln->address();
  ln->close();
  return std::stoi(a.substr(a.rfind(':') + 1));
}

// Points every built-in address at loopback: the "direct" host is a
// .localhost name (libcurl answers those itself) on a port where nothing
// listens, so that source fails at once unless a test says otherwise.
struct LoopbackSettings {
  // Initialised before the constructor body changes anything. The destructor puts it back even
  // when a failed ASSERT_ returns from the test early.
  Settings saved = settings();
  LoopbackSettings() {
    Settings s = saved;
    s.api_host_label = "api";
    s.primary_root = "zv-direct.localhost";
    s.api_port = deadPort();
    s.lambda_endpoint = "http://127.0.0.1:" + std::to_string(deadPort());
    s.gateway_base = "";
    set_settings(s);
  }
  ~LoopbackSettings() { set_settings(saved); }
};

// A race source whose answer, delay and failure the test chooses. It waits
// on the context so that a cancelled race ends it.
raceSource source(std::string name, Duration delay, std::string doc, std::string err = "",
                  std::shared_ptr<int> calls = nullptr) {
  // Copies its arguments, so nothing refers to the finished call of source(). The task reads those
  // copies through the lambda object, which must therefore live until the task ends.
  return raceSource{name, [=](Context ctx) -> Task<raceResult> {
                      if (calls) ++*calls;
                      raceResult r;
                      if (delay > Duration::zero()) {
                        // With nullptr for the event, only the delay or the end of the context can
                        // finish this wait. Reporting the context's error is how a loser leaves
                        // the race early.
                        if (co_await wait_any(ctx, nullptr, delay) == WaitOutcome::cancelled) {
                          r.err = *ctx.err();
                          co_return r;
                        }
                      }
                      // A non-empty err takes precedence, and doc is then ignored.
                      if (!err.empty())
                        r.err = Error(err);
                      else
                        r.data = doc;
                      co_return r;
                    }};
}

apiRaceOptions quietOptions(const testing::TempDir& dir, std::vector<std::string>* logs = nullptr) {
  apiRaceOptions o;
  // A path inside the test's own directory keeps runs from sharing a cache file. The log pointer
  // is copied into the callback, so the vector has to outlive the options.
  o.CachePath = (dir / "cache.bin").string();
  o.gatewayBase = "";
  o.log = [logs](const std::string& l) {
    if (logs) logs->push_back(l);
  };
  return o;
}

// Each row races fake sources and checks who wins or how the failure is worded. An empty api_root
// means "use the address that answered": that works for direct, which has a base of its own, but
// not for lambda, which then reports that it has no usable address.
TEST(APIRace, SourcesAnswerLateFailOrLie) {
  LoopbackSettings net;
  const std::string primary = builtinPrimaryBase();
  const std::string own_root = std::string(R"({"api_root":"zv-direct.localhost"})");
  struct Case {
    const char* name;
    std::vector<raceSource> sources;
    std::string racer;
    std::string base, line, err;
  };
  std::vector<Case> cases;
  // The failure at 0ms must not end the race. direct wins at 30ms, and the 5s source has to be
  // cancelled, or the 3s ceiling below would be exceeded.
  cases.push_back({"the first success wins, later ones are cut off",
                   {source("lambda", 0ms, "", "invoke Lambda failed: boom"), source("direct", 30ms, R"({"api_root":""})"),
                    source("cache(h)", 5s, R"({"api_root":""})")},
                   "", primary, "direct", ""});
  // Nothing listens on the direct port, so a check of this root would fail. Winning proves that
  // none was needed.
  cases.push_back({"a document naming the source's own root needs no check",
                   {source("direct", 0ms, own_root)}, "", primary, "direct", ""});
  cases.push_back({"every source failed, each on its own line",
                   {source("cache(h)", 0ms, "", "HTTP 502: bad"), source("lambda", 20ms, R"({"api_root":""})"),
                    source("direct", 40ms, R"({"api_root":"not a root"})")},
                   "",
                   "",
                   "",
                   "所有线路都失败了:\n  - cache(h): HTTP 502: bad\n  - lambda: 没有可用的 api_root 地址\n"
                   "  - direct: 没有可用的 api_root 地址"});
  // A .localhost name leads to loopback, where the port is closed, so the check of the announced
  // root fails and the source loses with it.
  cases.push_back({"an announced root whose check fails is not taken",
                   {source("direct", 0ms, R"({"api_root":"zv-elsewhere.localhost"})")},
                   "",
                   "",
                   "",
                   "所有线路都失败了:\n  - direct: 没有可用的 api_root 地址"});
  // direct would win at 0ms if it took part, so the failure shows that it was removed. The name
  // matches regardless of case.
  cases.push_back({"a forced racer keeps only its source",
                   {source("direct", 0ms, R"({"api_root":""})"), source("lambda", 20ms, "", "down")},
                   "LAMBDA",
                   "",
                   "",
                   "所有线路都失败了:\n  - lambda: down"});
  cases.push_back({"cache racer without a cache",
                   {source("direct", 0ms, R"({"api_root":""})")},
                   "cache",
                   "",
                   "cache",
                   "线路 cache 不可用（没有缓存时无 cache 线路）"});
  for (auto& c : cases) {
    testing::TempDir dir;
    std::vector<std::string> logs;
    auto o = quietOptions(dir, &logs);
    o.Racer = c.racer.empty() ? "auto" : c.racer;
    o.checkLimit = 300ms;
    auto t0 = Clock::now();
    auto r = testing::run<apiResult>([&]() -> Task<apiResult> {
      HttpClient check = newRaceClient("", o.checkLimit);
      // The sources are moved out, so a row can be run only once.
      co_return co_await raceAPIResults(Context::background().child(), std::move(c.sources), "", check, o);
    });
    EXPECT_LT(Clock::now() - t0, 3s) << c.name;
    EXPECT_EQ(r.base, c.base) << c.name;
    // A failing row that names no line leaves it unchecked; a successful one is always compared.
    if (!c.line.empty() || c.err.empty()) {
      EXPECT_EQ(r.line, c.line) << c.name;
    }
    if (c.err.empty()) {
      EXPECT_FALSE(r.err) << c.name << ": " << r.err->message();
      // The won base is remembered with its line.
      auto cached = loadAPICache(o.CachePath);
      // Two separate checks: the load worked, and it found a record.
      ASSERT_TRUE(cached && *cached) << c.name;
      EXPECT_EQ((*cached)->URL, c.base);
      EXPECT_EQ((*cached)->LearnedFrom, c.line);
    } else {
      ASSERT_TRUE(r.err) << c.name;
      EXPECT_EQ(r.err->message(), c.err) << c.name;
    }
  }
}

TEST(APIRace, ExcludedBaseAndRunLimit) {
  LoopbackSettings net;
  testing::TempDir dir;
  auto o = quietOptions(dir);
  o.NoCache = true;
  // Given with an extra slash, while the document leads to the same base without one; the two must
  // still be treated as equal.
  o.failedBase = builtinPrimaryBase() + "/";
  // A document that points back at the base that just failed is refused.
  auto refused = testing::run<apiResult>([&]() -> Task<apiResult> {
    HttpClient check = newRaceClient("", 300ms);
    std::vector<raceSource> s = {source("lambda", 0ms, R"({"api_root":"zv-direct.localhost"})")};
    co_return co_await raceAPIResults(Context::background().child(), s, "", check, o);
  });
  ASSERT_TRUE(refused.err);
  EXPECT_EQ(refused.err->message(), std::string("所有线路都失败了:\n  - lambda: 没有可用的 api_root 地址"));
  EXPECT_FALSE(std::filesystem::exists(o.CachePath));  // NoCache

  // Sources that never answer: the run's context ends the race.
  auto t0 = Clock::now();
  auto slow = testing::run<apiResult>([&]() -> Task<apiResult> {
    HttpClient check = newRaceClient("", 300ms);
    std::vector<raceSource> s = {source("direct", 10s, "{}"), source("lambda", 10s, "{}")};
    co_return co_await raceAPIResults(Context::background().with_timeout(100ms), s, "", check, o);
  });
  EXPECT_LT(Clock::now() - t0, 3s);
  ASSERT_TRUE(slow.err);
  // When the run's own deadline ends the race, the error is the timeout and not the list of failed
  // sources.
  EXPECT_TRUE(is_timeout(*slow.err)) << slow.err->message();
}

// Primary and gateway sides whose timing the test controls.
struct Side {
  std::shared_ptr<int> calls = std::make_shared<int>(0);
  apiRun run(Duration delay, std::string base, std::string err = "") {
    // Copied into a local so that the lambda captures the counter itself and not a pointer to this
    // Side.
    auto c = calls;
    return [=](Context ctx) -> Task<apiResult> {
      // Counted when the run starts, not when it ends, so a run that is cancelled later still
      // shows up.
      ++*c;
      apiResult r;
      if (delay > Duration::zero() && co_await wait_any(ctx, nullptr, delay) == WaitOutcome::cancelled) {
        r.err = *ctx.err();
        co_return r;
      }
      r.line = base.empty() ? "x" : base;
      if (err.empty())
        r.base = base;
      else
        r.err = Error(err);
      co_return r;
    };
  }
};

TEST(APIRace, PreferredRunGivesThePrimaryAHeadStart) {
  struct Case {
    const char* name;
    Duration pdelay;
    std::string perr;
    Duration gdelay;
    std::string gerr;
    std::string base, err;
    int gateway_calls;
    Duration at_most;
  };
  // With a grace of 100ms, a primary answering at 10ms leaves the gateway uncalled, and a silent
  // one lets it start at 100ms. In the last row the gateway fails at about 100ms, yet the primary
  // is still awaited and wins at 300ms.
  const std::vector<Case> cases = {
      {"primary answers within the grace", 10ms, "", 0ms, "", "P", "", 0, 2s},
      {"silent primary: the gateway at the grace", 5s, "", 0ms, "", "G", "", 1, 2s},
      {"failed primary starts the gateway at once", 0ms, "p down", 0ms, "", "G", "", 1, 2s},
      {"both fail: both errors, primary first", 0ms, "p down", 10ms, "g down", "", "p down\ng down", 1, 2s},
      {"a late primary still wins over a failed gateway", 300ms, "", 0ms, "g down", "P", "", 1, 3s},
  };
  for (const auto& c : cases) {
    Side p, g;
    auto t0 = Clock::now();
    // In this row the grace is 10s, so finishing within 2s is possible only if the failure itself
    // starts the gateway. The std::string makes this a comparison of text and not of pointers.
    Duration grace = c.name == std::string("failed primary starts the gateway at once") ? 10s : 100ms;
    auto r = testing::run<apiResult>([&]() -> Task<apiResult> {
      co_return co_await resolvePreferredAPI(Context::background().with_timeout(5s), grace,
                                             p.run(c.pdelay, "P", c.perr), g.run(c.gdelay, "G", c.gerr));
    });
    EXPECT_LT(Clock::now() - t0, c.at_most) << c.name;
    EXPECT_EQ(r.base, c.base) << c.name;
    EXPECT_EQ(*g.calls, c.gateway_calls) << c.name;
    if (c.err.empty()) {
      EXPECT_FALSE(r.err) << c.name;
    } else {
      ASSERT_TRUE(r.err) << c.name;
      EXPECT_EQ(r.err->message(), c.err) << c.name;
    }
  }
}

// The gateway is started at 50ms and both sides need 10s, so the context's 150ms must end the two
// of them and leave no base.
TEST(APIRace, PreferredRunEndsWithItsContext) {
  Side p, g;
  auto t0 = Clock::now();
  auto r = testing::run<apiResult>([&]() -> Task<apiResult> {
    co_return co_await resolvePreferredAPI(Context::background().with_timeout(150ms), 50ms, p.run(10s, "P"),
                                           g.run(10s, "G"));
  });
  EXPECT_LT(Clock::now() - t0, 3s);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(is_timeout(*r.err)) << r.err->message();
  EXPECT_EQ(r.base, std::string(""));
}

// A forced address skips the race and is reported as line "fixed". Surrounding spaces and the
// /api/ path are dropped from a valid one; a refused one is quoted as given, with the tab made
// visible.
TEST(ResolveAPIBase, FixedURL) {
  apiRaceOptions o;
  o.ForceURL = " https://h.example/api/ ";
  auto r = testing::run<apiResult>([&]() -> Task<apiResult> { co_return co_await resolveAPIBase(Context::background(), o); });
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.base, std::string("https://h.example"));
  EXPECT_EQ(r.line, std::string("fixed"));
  o.ForceURL = "ftp://h\t";
  r = testing::run<apiResult>([&]() -> Task<apiResult> { co_return co_await resolveAPIBase(Context::background(), o); });
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->message(), std::string("ZORVANE_API_URL 不是合法的 http/https URL: \"ftp://h\\t\""));
  EXPECT_EQ(r.line, std::string("fixed"));
}

TEST(ResolveAPIBase, CacheLambdaAndGatewayOverLoopback) {
  LoopbackSettings net;
  sandbox::Backend::Options bo;
  bo.api_root = "";  // the answering base is the API
  sandbox::Backend plain(bo);
  bo.api_root = "example.org";
  sandbox::Backend announcing(bo);
  // One story in six steps. The options, the cache file and the hit counters carry over from step
  // to step, so the order matters and a count such as one config hit includes earlier steps.
  testing::run<void>([&]() -> Task<void> {
    auto cache_srv = co_await Loopback::start(plain.handler());
    auto gw_srv = co_await Loopback::start(announcing.handler());
    testing::TempDir dir;
    std::vector<std::string> logs;

    // 1. A cached base that answers wins the primary race.
    auto o = quietOptions(dir, &logs);
    o.gatewayBase = gw_srv->url();
    o.Timeout = 5s;
    o.grace = 2s;
    // Saved with a trailing slash, yet the base below comes back without it.
    CO_ASSERT_TRUE(saveAPICache(o.CachePath, cache_srv->url() + "/", "direct"));
    auto r = co_await resolveAPIBase(Context::background(), o);
    CO_ASSERT_FALSE(r.err);
    EXPECT_EQ(r.base, cache_srv->url());
    EXPECT_EQ(r.line, "cache(" + cache_srv->addr() + ")");
    EXPECT_EQ(announcing.hits("config"), 0);  // the gateway was never asked

    // 2. The cached base just failed: it is not a source; direct and lambda
    // fail, so the gateway is asked at once and becomes the base.
    o.failedBase = cache_srv->url();
    auto t0 = Clock::now();
    r = co_await resolveAPIBase(Context::background(), o);
    CO_ASSERT_FALSE(r.err);
    // The grace is 2s, so finishing sooner shows that the failed primary started the gateway
    // without waiting it out.
    EXPECT_LT(Clock::now() - t0, Duration(2s));
    // This backend announces example.org, but the gateway's own address becomes the base.
    EXPECT_EQ(r.base, gw_srv->url());
    EXPECT_EQ(r.line, std::string("aws-gateway"));
    // Still the one hit from step 1, so the failed base was not asked again.
    EXPECT_EQ(plain.hits("config"), 1);
    auto cached = loadAPICache(o.CachePath);
    CO_ASSERT_TRUE(cached && *cached);
    EXPECT_EQ((*cached)->URL, cache_srv->url());  // the gateway's win is not cached

    // 3. The lambda source reaches the signed Invoke endpoint; its document
    // names no root, so it cannot win on its own.
    Settings s = settings();
    s.lambda_endpoint = cache_srv->url();
    set_settings(s);
    // Without a gateway to fall back on, the errors of the primary sources reach the caller and
    // can be checked.
    o.gatewayBase = "";
    r = co_await resolveAPIBase(Context::background(), o);
    CO_ASSERT_TRUE(r.err.has_value());
    EXPECT_NE(r.err->message().find("  - lambda: 没有可用的 api_root 地址"), std::string::npos) << r.err->message();
    EXPECT_NE(r.err->message().find("  - direct: "), std::string::npos) << r.err->message();
    EXPECT_EQ(plain.hits("lambda"), 1);

    // 4. A probe uses neither lambda nor the gateway.
    o.probeOnly = true;
    // The cached base may be used again once it is no longer marked as failed. Lambda's count
    // stays at the one hit from step 3.
    o.failedBase.clear();
    o.gatewayBase = gw_srv->url();
    r = co_await resolveAPIBase(Context::background(), o);
    CO_ASSERT_FALSE(r.err);
    EXPECT_EQ(r.line, "cache(" + cache_srv->addr() + ")");
    EXPECT_EQ(plain.hits("lambda"), 1);

    // 5. A cache that opens but holds no valid record is deleted, logged,
    // and the race goes on without it.
    o.probeOnly = false;
    o.Racer = "cache";
    // Properly encrypted, so it opens, but "nope" is not a usable URL. With only the cache racer
    // allowed, dropping the file leaves no source at all.
    testing::write_file(o.CachePath, encryptAPICache(R"({"url":"nope"})").value());
    r = co_await resolveAPIBase(Context::background(), o);
    CO_ASSERT_TRUE(r.err.has_value());
    EXPECT_EQ(r.err->message(), std::string("线路 cache 不可用（没有缓存时无 cache 线路）"));
    EXPECT_FALSE(std::filesystem::exists(o.CachePath));
    CO_ASSERT_TRUE(!logs.empty());
    EXPECT_EQ(logs.back(), std::string("api cache: 缓存内容无效，已删除，忽略缓存"));

    // 6. A cache of noise cannot be opened: it is kept aside, logged once,
    // and the race goes on without it.
    testing::write_file(o.CachePath, std::string(27, 'n'));
    r = co_await resolveAPIBase(Context::background(), o);
    CO_ASSERT_TRUE(r.err.has_value());
    EXPECT_EQ(r.err->message(), std::string("线路 cache 不可用（没有缓存时无 cache 线路）"));
    EXPECT_FALSE(std::filesystem::exists(o.CachePath));
    // Content that cannot be opened is moved aside byte for byte, whereas the readable but invalid
    // record of step 5 was deleted.
    EXPECT_EQ(testing::read_file(o.CachePath + ".bad"), std::string(27, 'n'));
    CO_ASSERT_TRUE(!logs.empty());
    EXPECT_EQ(logs.back(), std::string("api cache: unreadable, kept as cache.bin.bad"));

    co_await cache_srv->stop();
    co_await gw_srv->stop();
  });
}

}  // namespace
}  // namespace zv
