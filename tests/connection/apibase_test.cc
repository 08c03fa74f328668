// The account-API discovery schedule of the control record: merged refresh
// runs, the throttle, what is adopted and saved, the offline mark with its
// recovery, and the watch that leaves the gateway. The resolver is scripted;
// retry delays are milliseconds instead of minutes.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "core/api/client.h"
#include "core/api/discovery.h"
#include "core/control/control.h"
#include "core/control/routes.h"
#include "core/settings/settings.h"
#include "testing/testing.h"

namespace zv {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// A resolver that answers from a script and records every call.
struct ScriptedResolver {
  // What the caller passed, with the control's offline state copied at that moment. Reading it
  // after the run would show the state the run left behind.
  struct Call {
    apiRaceOptions opts;
    Clock::time_point at;
    bool offline = false;
    bool retryPlanned = false;
  };
  // Guards calls and answers. It is not held across the delay below, so further calls can be
  // recorded while one is waiting.
  std::mutex mu;
  std::vector<Call> calls;
  // Answer for the n-th call (0-based); the default answers the last entry.
  std::vector<apiResult> answers;
  Duration delay = 0ms;
  control* ctl = nullptr;

  control::APIResolver fn() {
    return [this](Context ctx, apiRaceOptions o) -> Task<apiResult> {
      std::size_t n;
      {
        std::lock_guard lock(mu);
        Call c{o, Clock::now()};
        if (ctl) {
          // Taken with mu already held. Code that held apiMu and then waited for mu could deadlock
          // with this.
          std::lock_guard l2(ctl->apiMu);
          c.offline = ctl->apiOffline;
          c.retryPlanned = ctl->apiRetryAt.has_value();
        }
        calls.push_back(c);
        // The index is fixed on entry, so calls that overlap get their answers in the order they
        // came.
        n = calls.size() - 1;
      }
      if (delay > 0ms) co_await wait_any(ctx, nullptr, delay);
      std::lock_guard lock(mu);
      if (answers.empty()) co_return apiResult{};
      // Past the end the last entry repeats: with two answers, the sixth call gets index 1.
      co_return answers[std::min(n, answers.size() - 1)];
    };
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return calls.size();
  }
};

apiResult found(std::string base, std::string line) { return apiResult{std::move(base), std::move(line), {}}; }
// An empty base with an error. A plain apiResult{}, also used below, has the empty base without
// one.
apiResult nothing() { return apiResult{"", "", Error("every source failed")}; }

class APIBaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = settings();
    setAPICacheDir(dir_.path());
  }
  void TearDown() override { set_settings(saved_); }

  std::unique_ptr<control> makeControl(Executor ex, std::string base = "https://api.first.example/api/") {
    Config cfg = defaultConfig();
    cfg.APIURL = base;
    auto c = std::make_unique<control>(ex, dir_.path() / "zorvane-client.json", cfg);
    c->tasks = std::make_shared<TaskGroup>(ex);
    c->acct = newAcctClient(base);
    c->hookAPICallbacks();
    saves_ = 0;
    // Replaces saving with a counter that reports success, so tests can tell whether a save was
    // asked for. The lambda holds the fixture, which outlives the control.
    c->saveAPIState = [this](const Config&) -> Result<void> {
      ++saves_;
      return {};
    };
    resolver_.ctl = c.get();
    return c;
  }

  // To be awaited before the control is destroyed, because its background tasks use it. Cancelling
  // comes first: it ends waits such as a 24 h recovery delay, which would otherwise hold up the
  // join.
  static Task<void> shutdown(control& c) {
    c.apiCancel();
    c.tasks->stop();
    co_await c.tasks->async_join();
  }

  // Serves the request through the router in memory, without a socket, so the tests see the JSON a
  // client of /v1/status would get.
  static Task<json> status(control& c) {
    Router r = buildRoutes(c);
    HttpRequest req;
    req.method = "GET";
    req.path = req.target = "/v1/status";
    HttpResponse w;
    co_await r.serve(req, w);
    co_return json::parse(w.body);
  }

  apiRaceOptions automaticOpts() {
    apiRaceOptions o;
    o.gatewayBase = "https://gw.example";
    return o;
  }

  Settings saved_;
  testing::TempDir dir_;
  ScriptedResolver resolver_;
  std::atomic<int> saves_{0};
};

TEST(APIRecoveryGap, GrowsAfterFiveFailures) {
  // The passed gap comes back for 1 and 4 failures, the first jump is at 5, and 1800 s, reached at
  // 6, still holds at 20.
  struct Case {
    int failures;
    Duration want;
  } cases[] = {{1, 120s}, {4, 120s}, {5, 600s}, {6, 1800s}, {20, 1800s}};
  for (auto& c : cases) EXPECT_EQ(apiRecoveryGap(c.failures, 120s), c.want) << c.failures;
}

TEST_F(APIBaseTest, SimultaneousFailuresShareOneRun) {
  testing::run<void>([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto c = makeControl(ex);
    resolver_.answers = {found("https://api.second.example", "cache")};
    // Keeps the first run open long enough for the other nine callers to arrive and join it.
    resolver_.delay = 50ms;
    std::string failed = c->acct->currentBase();

    std::atomic<int> trues{0}, finished{0};
    for (int i = 0; i < 10; ++i) {
      // co_spawn gets the lambda itself, not the task it returns, and keeps it for as long as the
      // coroutine runs; the captures live in it.
      asio::co_spawn(ex, [&, failed]() -> Task<void> {
        bool moved = co_await c->refreshAPIBaseWith(failed, resolver_.fn(), 1s, automaticOpts());
        if (moved) ++trues;
        ++finished;
      }, asio::detached);
    }
    while (finished < 10) co_await sleep_for(5ms);
    // The ASSERT macros of gtest use a plain return, which a coroutine does not allow, hence the
    // CO_ form.
    CO_ASSERT_TRUE(resolver_.count() == 1u);
    EXPECT_EQ(trues.load(), 10);
    // The resolver's base has no path. The client keeps it with /api/ added, and the status below
    // shows it without the last slash.
    EXPECT_EQ(c->acct->currentBase(), "https://api.second.example/api/");
    // Exclusion mode names the base that failed.
    EXPECT_EQ(resolver_.calls[0].opts.failedBase, "https://api.first.example");
    json s = co_await status(*c);
    EXPECT_EQ(s["api_url"], "https://api.second.example/api");
    EXPECT_EQ(s["api_route"], "cache");
    EXPECT_EQ(s["api_connecting"], false);
    co_await shutdown(*c);
  });
}

TEST_F(APIBaseTest, AStaleFailedBaseAnswersAtOnce) {
  testing::run<void>([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto c = makeControl(ex);
    // The failed base is not the current one, so the client has already moved and there is nothing
    // left to look for: the answer is true without a run.
    bool moved = co_await c->refreshAPIBaseWith("https://api.gone.example/api/", resolver_.fn(), 1s, automaticOpts());
    EXPECT_TRUE(moved);
    EXPECT_EQ(resolver_.count(), 0u);
    co_await shutdown(*c);
  });
}

TEST_F(APIBaseTest, ForcedModeIsThrottled) {
  testing::run<void>([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto c = makeControl(ex);
    apiRaceOptions forced;
    forced.Racer = "cache";
    // The race finds the base already in use, so the answer is false even where a run took place.
    // Whether one did is seen from the call count.
    resolver_.answers = {found("https://api.first.example", "cache")};
    std::string failed = c->acct->currentBase();
    EXPECT_FALSE(co_await c->refreshAPIBaseWith(failed, resolver_.fn(), 1s, forced));
    EXPECT_FALSE(co_await c->refreshAPIBaseWith(failed, resolver_.fn(), 1s, forced));
    EXPECT_EQ(resolver_.count(), 1u);

    // With the throttle scaled down, the next refresh runs again.
    Settings s = settings();
    // Shrinks the throttle so far that the 10 ms sleep below outlasts it.
    s.time_scale = 0.0001;
    set_settings(s);
    co_await sleep_for(10ms);
    EXPECT_FALSE(co_await c->refreshAPIBaseWith(failed, resolver_.fn(), 1s, forced));
    EXPECT_EQ(resolver_.count(), 2u);
    co_await shutdown(*c);
  });
}

TEST_F(APIBaseTest, AdoptionSavesOnlyTheNonGatewayRoutes) {
  struct Case {
    const char* line;
    bool saved;
  } cases[] = {{"cache", true}, {"lambda", true}, {"aws-gateway", false}};
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.line);
    testing::run<void>([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto c = makeControl(ex);
      resolver_.answers = {found("https://api.third.example", tc.line)};
      auto run = co_await c->runAPIRaceWith(c->apiCtx, resolver_.fn(), automaticOpts());
      EXPECT_EQ(run.line, tc.line);
      // The client moves for all three routes. The two checks below then show that a gateway base
      // stays out of the config and is not saved.
      EXPECT_EQ(c->acct->currentBase(), "https://api.third.example/api/");
      EXPECT_EQ(c->config().APIURL == apiBaseToURL("https://api.third.example"), tc.saved);
      EXPECT_EQ(saves_.load() > 0, tc.saved);
      co_await shutdown(*c);
    });
    resolver_.calls.clear();
  }
}

TEST_F(APIBaseTest, NothingFoundGoesOfflineAndRecovers) {
  testing::run<void>([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto c = makeControl(ex);
    // The refresh fails, two recovery attempts fail, the third finds a base.
    resolver_.answers = {nothing(), nothing(), nothing(), found("https://api.back.example", "lambda")};
    std::string failed = c->acct->currentBase();
    auto before = std::chrono::system_clock::now();
    bool moved = co_await c->refreshAPIBaseWith(failed, resolver_.fn(), 300ms, automaticOpts());
    EXPECT_FALSE(moved);

    json s = co_await status(*c);
    EXPECT_EQ(s["api_connecting"], true);
    EXPECT_EQ(s["api_message"], "网络连接中，请稍后");
    auto retry = s["api_retry_at"].get<long long>();
    auto beforeSecs = std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
    // The time is in whole seconds, so a retry due in 300 ms falls in the same second or the next;
    // the upper bound leaves one more for delay.
    EXPECT_GE(retry, beforeSecs);
    EXPECT_LE(retry, beforeSecs + 2);

    // Offline: every call is refused at once and nothing leaves the machine.
    auto r = co_await c->acct->call(false, "GET", "user/info", "tok", std::nullopt);
    CO_ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "网络连接中，请稍后");
    EXPECT_FALSE(co_await c->refreshAPIBaseWith(failed, resolver_.fn(), 300ms, automaticOpts()));
    EXPECT_EQ(resolver_.count(), 1u);

    // Waits up to about 4 s. Three attempts 300 ms apart need about 0.9 s.
    for (int i = 0; i < 400 && c->apiUnavailable(); ++i) co_await sleep_for(10ms);
    EXPECT_FALSE(c->apiUnavailable());
    CO_ASSERT_TRUE(resolver_.count() == 4u);
    EXPECT_EQ(c->acct->currentBase(), "https://api.back.example/api/");
    {
      std::lock_guard lock(resolver_.mu);
      for (std::size_t i = 1; i < 4; ++i) {
        const auto& call = resolver_.calls[i];
        // A recovery run is the cloud function raced against the gateway.
        EXPECT_EQ(call.opts.Racer, "lambda");
        EXPECT_TRUE(call.opts.recovering);
        EXPECT_TRUE(call.opts.failedBase.empty());
        // During an attempt the client stays offline with no retry planned.
        EXPECT_TRUE(call.offline);
        EXPECT_FALSE(call.retryPlanned);
        // The bound is 10 ms below the delay asked for, as slack for the timer and clock.
        EXPECT_GE(call.at - resolver_.calls[i - 1].at, 290ms);
      }
    }
    s = co_await status(*c);
    EXPECT_EQ(s["api_connecting"], false);
    EXPECT_EQ(s["api_retry_at"], 0);
    EXPECT_EQ(s["api_route"], "lambda");
    co_await shutdown(*c);
  });
}

TEST_F(APIBaseTest, ForcedRacerRecoversWithTheCloudFunctionAlone) {
  testing::run<void>([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto c = makeControl(ex);
    resolver_.answers = {nothing(), found("https://api.back.example", "lambda")};
    apiRaceOptions forced;
    forced.Racer = "direct";
    forced.gatewayBase = "https://gw.example";
    EXPECT_FALSE(co_await c->refreshAPIBaseWith(c->acct->currentBase(), resolver_.fn(), 20ms, forced));
    for (int i = 0; i < 300 && c->apiUnavailable(); ++i) co_await sleep_for(10ms);
    CO_ASSERT_TRUE(resolver_.count() == 2u);
    // Recovery does not keep the forced racer: direct is replaced by lambda. The recovering flag
    // stays false, so the gateway is not raced although its base is set.
    EXPECT_EQ(resolver_.calls[1].opts.Racer, "lambda");
    EXPECT_FALSE(resolver_.calls[1].opts.recovering);
    co_await shutdown(*c);
  });
}

TEST_F(APIBaseTest, StopEndsTheRecovery) {
  testing::run<void>([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto c = makeControl(ex);
    resolver_.answers = {nothing()};
    // With a delay of 24 h the recovery is still waiting when shutdown begins, so a count of 1 at
    // the end shows that it left without another attempt.
    EXPECT_FALSE(co_await c->refreshAPIBaseWith(c->acct->currentBase(), resolver_.fn(), 24h, automaticOpts()));
    EXPECT_TRUE(c->apiUnavailable());
    // The recovery waits a day; cancelling the discovery context ends it now.
    co_await shutdown(*c);
    EXPECT_EQ(c->tasks->running(), 0u);
    EXPECT_EQ(resolver_.count(), 1u);
  });
}

TEST_F(APIBaseTest, WatchLeavesTheGatewayWhenThePrimaryAnswers) {
  testing::run<void>([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    // The starting base is the gatewayBase of automaticOpts with /api/ added, so the control
    // counts as being on the gateway, which the watch needs before it probes.
    auto c = makeControl(ex, "https://gw.example/api/");
    // The first tick's probe finds nothing, the second finds the primary.
    resolver_.answers = {apiResult{}, found("https://api.first.example", "direct")};
    auto watch = c->watchPrimaryAPI(resolver_.fn(), 20ms, automaticOpts());
    asio::co_spawn(ex, std::move(watch), asio::detached);
    for (int i = 0; i < 300 && resolver_.count() < 2; ++i) co_await sleep_for(5ms);
    // The count rises when the second call begins, not when its answer is adopted, so a little
    // more time is needed.
    co_await sleep_for(50ms);
    EXPECT_EQ(c->acct->currentBase(), "https://api.first.example/api/");
    {
      std::lock_guard lock(resolver_.mu);
      CO_ASSERT_TRUE(resolver_.calls.size() >= 2u);
      EXPECT_TRUE(resolver_.calls[0].opts.probeOnly);
      EXPECT_EQ(resolver_.calls[0].opts.Timeout, Duration(2s));
    }
    // Off the gateway, later ticks probe nothing.
    auto n = resolver_.count();
    co_await sleep_for(80ms);
    EXPECT_EQ(resolver_.count(), n);
    json s = co_await status(*c);
    EXPECT_EQ(s["api_route"], "direct");
    co_await shutdown(*c);
  });
}

TEST_F(APIBaseTest, WatchOnlyRunsInAutomaticModeWithAGateway) {
  testing::run<void>([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto c = makeControl(ex, "https://gw.example/api/");
    apiRaceOptions forced = automaticOpts();
    forced.ForceURL = "https://api.fixed.example";
    co_await c->watchPrimaryAPI(resolver_.fn(), 1ms, forced);  // returns at once
    // Default options have no gatewayBase, so there is no gateway to leave. Both watches are
    // awaited directly, so one that kept ticking would hang the test.
    apiRaceOptions noGateway;
    co_await c->watchPrimaryAPI(resolver_.fn(), 1ms, noGateway);
    EXPECT_EQ(resolver_.count(), 0u);
    co_await shutdown(*c);
  });
}

}  // namespace
}  // namespace zv
