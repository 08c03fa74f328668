// When to look for the account backend, what to adopt, and how the client
// stays usable when nothing answers: one discovery run at a time, a 30 s
// throttle on refreshes, an offline mark with a growing retry schedule, and a
// watch that leaves the fallback gateway once the primary route is back.
#include <chrono>

#include "core/api/client.h"
#include "core/api/discovery.h"
#include "core/control/control.h"
#include "core/settings/settings.h"
#include "runtime/format.h"
#include "runtime/log.h"

namespace zv {

namespace {

constexpr Duration kAPIRetryDelay = 120s;
constexpr Duration kAPIThrottle = 30s;
constexpr Duration kAPIProbeLimit = 2s;
// A wait with no limit of its own: only the signal or the context ends it.
constexpr Duration kForever = std::chrono::hours(24 * 365);

std::chrono::system_clock::time_point wallNow() { return std::chrono::system_clock::now(); }

}  // namespace

// Gives the wait after the given number of failed recovery attempts. With a delay of 120 s,
// failures 1 to 4 wait 2 minutes each, the fifth 10 minutes, and later ones 30 minutes.
Duration apiRecoveryGap(int failures, Duration retryDelay) {
  if (failures < 5) return retryDelay;
  if (failures == 5) return retryDelay * 5;
  return retryDelay * 15;
}

// Takes apiMu itself, so code already holding that lock reads apiOffline directly.
bool control::apiUnavailable() const {
  std::lock_guard lock(apiMu);
  return apiOffline;
}

// The callbacks keep a bare this, so the control object must outlive their use by the client.
void control::hookAPICallbacks() {
  if (!acct) return;
  acct->refresh = [this](std::string failed) { return refreshAPIBase(std::move(failed)); };
  acct->unavailable = [this] { return apiUnavailable(); };
}

// An empty base in the result means failure or cancellation. The caller must already have claimed
// apiInflight where runs could overlap, and must not hold apiMu, which is locked here to record
// the route.
Task<control::APIRun> control::runAPIRaceWith(Context ctx, APIResolver resolve, apiRaceOptions o) {
  apiResult r = co_await resolve(ctx, o);
  if (r.err) {
    logf("api 解析失败: %v", *r.err);
    co_return APIRun{};
  }
  if (ctx.done() || r.base.empty()) co_return APIRun{};

  std::string url = apiBaseToURL(r.base);
  bool changed = acct && !equalURL(url, acct->currentBase());
  if (changed) {
    acct->setBase(url);
    // The gateway is a fallback: a restart begins again with the primary.
    if (r.line != "aws-gateway") {
      bool differs = false;
      updateConfig([&](Config& c) {
        if (!equalURL(c.APIURL, url)) {
          c.APIURL = url;
          differs = true;
        }
      });
      if (differs) saveConfig();
    }
  }
  {
    std::lock_guard lock(apiMu);
    apiRoute = r.line;
  }
  logf("api route: source=%s learned=%s effective=%s changed=%t", r.line, r.base, url, changed);
  co_return APIRun{r.base, r.line};
}

Task<bool> control::refreshAPIBase(std::string failedBase) {
  apiRaceOptions o = apiRaceOptionsFromEnv(apiCachePath().string());
  APIResolver resolve = [](Context c, apiRaceOptions opts) { return resolveAPIBase(std::move(c), std::move(opts)); };
  co_return co_await refreshAPIBaseWith(std::move(failedBase), resolve, scaled(kAPIRetryDelay), std::move(o));
}

// True means the client now uses a base other than failedBase, so repeating the failed request
// makes sense. Callers arriving during a run wait for it instead of starting another.
Task<bool> control::refreshAPIBaseWith(std::string failedBase, APIResolver resolve, Duration retryDelay,
                                       apiRaceOptions o) {
  Context ctx = apiCtx;
  bool exclusion = !failedBase.empty() && automatic(o) && !o.gatewayBase.empty();
  auto movedAway = [&] { return acct && !equalURL(acct->currentBase(), failedBase); };

  for (;;) {
    std::optional<Event> waitFor;
    {
      std::lock_guard lock(apiMu);
      if (apiOffline || ctx.done()) co_return false;
      if (!failedBase.empty() && movedAway()) co_return true;
      if (apiInflight) {
        waitFor = apiInflight;
      } else if (!exclusion && apiLastAt && wallNow() - *apiLastAt < scaled(kAPIThrottle)) {
        co_return movedAway();
      } else {
        apiInflight.emplace();
      }
    }

    if (waitFor) {
      auto w = co_await wait_any(ctx, &*waitFor, kForever);
      if (w != WaitOutcome::signalled || ctx.done()) co_return false;
      // The finished run may have settled on the very base this caller saw fail, so the state is
      // checked again and a run of its own may follow.
      if (exclusion) continue;
      if (apiUnavailable()) co_return false;
      co_return movedAway();
    }

    if (exclusion) o.failedBase = apiURLToBase(failedBase);
    APIRun run = co_await runAPIRaceWith(ctx, resolve, o);
    bool found = !run.base.empty();
    std::optional<Event> done;
    {
      std::lock_guard lock(apiMu);
      done = std::move(apiInflight);
      // The slot is emptied and the outcome recorded under one lock, before the event is set, so
      // woken waiters see the final state and can claim the slot.
      apiInflight.reset();
      apiLastAt = wallNow();
      if (!found) apiOffline = true;
      if (!found && !ctx.done()) apiRetryAt = *apiLastAt + std::chrono::duration_cast<std::chrono::system_clock::duration>(retryDelay);
    }
    if (done) done->set();
    if (!found) {
      if (!ctx.done() && tasks) {
        // While apiOffline is set, refreshes return at the top of the loop, so they do not start
        // further recovery loops.
        tasks->spawn([this, ctx, resolve, retryDelay, o](Context) -> Task<void> {
          co_await recoverAPIBase(ctx, resolve, retryDelay, o);
        });
      }
      co_return false;
    }
    co_return movedAway();
  }
}

// Retries until a base is found or the context ends. The failed base is cleared from the options,
// so it may be chosen again.
Task<void> control::recoverAPIBase(Context ctx, APIResolver resolve, Duration retryDelay, apiRaceOptions o) {
  apiRaceOptions ro = o;
  ro.Racer = "lambda";
  ro.ForceURL.clear();
  ro.failedBase.clear();
  ro.recovering = automatic(o);

  using SysDur = std::chrono::system_clock::duration;
  auto due = wallNow() + std::chrono::duration_cast<SysDur>(retryDelay);
  int failures = 0;
  for (;;) {
    {
      std::lock_guard lock(apiMu);
      apiRetryAt = due;
    }
    auto left = std::chrono::duration_cast<Duration>(due - wallNow());
    if (left > Duration::zero()) {
      auto w = co_await wait_any(ctx, nullptr, left);
      if (w != WaitOutcome::elapsed || ctx.done()) co_return;
    }
    {
      std::lock_guard lock(apiMu);
      apiRetryAt.reset();
    }
    APIRun run = co_await runAPIRaceWith(ctx, resolve, ro);
    if (ctx.done()) co_return;
    bool found = !run.base.empty();
    {
      std::lock_guard lock(apiMu);
      apiLastAt = wallNow();
      apiOffline = !found;
    }
    if (found) co_return;
    ++failures;
    // Counted from the end of the attempt, so a slow run does not shorten the pause.
    due = wallNow() + std::chrono::duration_cast<SysDur>(apiRecoveryGap(failures, retryDelay));
  }
}

// Does nothing without automatic mode and a known gateway. It waits one period before its first
// probe.
Task<void> control::watchPrimaryAPI(APIResolver resolve, Duration period, apiRaceOptions o) {
  if (!automatic(o) || o.gatewayBase.empty()) co_return;
  o.probeOnly = true;
  o.Timeout = kAPIProbeLimit;
  Context ctx = apiCtx;
  for (;;) {
    auto w = co_await wait_any(ctx, nullptr, period);
    if (w != WaitOutcome::elapsed || ctx.done()) co_return;
    co_await probePrimaryAPI(ctx, resolve, o);
  }
}

Task<void> control::probePrimaryAPI(Context ctx, APIResolver resolve, apiRaceOptions o) {
  std::optional<Event> mine;
  {
    std::lock_guard lock(apiMu);
    if (ctx.done() || apiOffline || apiInflight) co_return;
    if (!acct || !equalURL(apiURLToBase(acct->currentBase()), o.gatewayBase)) co_return;
    // The probe claims the same slot as a refresh, so the two never race. The copy in mine is
    // needed to wake waiters after the slot is emptied.
    apiInflight.emplace();
    mine = apiInflight;
  }
  APIRun run = co_await runAPIRaceWith(ctx, resolve, o);
  {
    std::lock_guard lock(apiMu);
    apiInflight.reset();
    // A failed probe changes neither apiOffline nor apiLastAt: the gateway stays in use, and the
    // next refresh is not throttled by it.
    if (!run.base.empty()) apiLastAt = wallNow();
  }
  mine->set();
}

}  // namespace zv
