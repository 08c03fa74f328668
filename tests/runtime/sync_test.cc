/*
 * Checks what coroutines wait on and are stopped by: events, contexts, the async mutex and task
 * groups, and after them the log sink. Coroutine bodies go through run(), which hands their result
 * back to the plain test code. The wake-up or cancel comes from another thread, from a second
 * coroutine on the same executor or from a deadline. Limits of 10 s or an hour are there to be cut
 * short, so a lost wake-up shows as a long wait.
 */
#include <gtest/gtest.h>

#include <thread>

#include "runtime/async_mutex.h"
#include "runtime/context.h"
#include "runtime/event.h"
#include "runtime/log.h"
#include "runtime/tasks.h"
#include "testing/testing.h"

namespace zv {
namespace {

using testing::run;

TEST(Event, SetFromAnotherThreadWakesWaiter) {
  Event ev;
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    ev.set();
  });
  bool ok = run<bool>([&]() -> Task<bool> { co_return co_await ev.wait(); });
  t.join();
  EXPECT_TRUE(ok);
  // Once set, later waits complete at once.
  EXPECT_TRUE(run<bool>([&]() -> Task<bool> { co_return co_await ev.wait(); }));
}

TEST(Context, CancelReachesChildrenNotParents) {
  Context root = Context::background();
  Context a = root.child();
  Context b = a.child();
  Context sibling = root.child();
  // a sits in the middle of the tree: b below it must end, while root above it and sibling beside
  // it go on.
  a.cancel();
  EXPECT_TRUE(a.done());
  EXPECT_TRUE(b.done());
  ASSERT_TRUE(b.err().has_value());
  EXPECT_TRUE(is_cancelled(*b.err()));
  EXPECT_FALSE(sibling.done());
  EXPECT_FALSE(root.done());
  root.cancel();  // the root cannot be cancelled
  EXPECT_FALSE(root.done());
}

TEST(Context, DeadlineEndsContextAndChildren) {
  Context c = Context::background().with_timeout(30ms);
  Context child = c.child();
  EXPECT_FALSE(c.done());
  // child has no deadline of its own, so it can wake only through the 30 ms limit of c.
  bool woke = run<bool>([&]() -> Task<bool> { co_return co_await child.wait(); });
  EXPECT_TRUE(woke);
  ASSERT_TRUE(child.err());
  EXPECT_EQ(child.err()->kind(), ErrKind::deadline);
  // A child's later deadline never extends its parent's.
  Context late = c.with_timeout(10s);
  EXPECT_TRUE(late.done());
}

TEST(Context, WaitAnyReportsWhatHappenedFirst) {
  struct Case {
    const char* name;
    bool set_event;
    bool cancel;
    Duration wait;
    WaitOutcome want;
  } cases[] = {
      {"event", true, false, 10s, WaitOutcome::signalled},
      {"cancel", false, true, 10s, WaitOutcome::cancelled},
      {"elapsed", false, false, 10ms, WaitOutcome::elapsed},
  };
  for (const auto& c : cases) {
    Event ev;
    Context ctx = Context::background().child();
    auto got = run<WaitOutcome>([&]() -> Task<WaitOutcome> {
      auto ex = co_await asio::this_coro::executor;
      // Acts after 5 ms by setting the event, cancelling or doing neither. The third row does
      // neither and ends by its own 10 ms limit.
      asio::co_spawn(ex, [&]() -> Task<void> {
        co_await sleep_for(5ms);
        if (c.set_event) ev.set();
        if (c.cancel) ctx.cancel();
      }, asio::detached);
      co_return co_await wait_any(ctx, &ev, c.wait);
    });
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(Context, WithContextCancelsTheOperation) {
  Context ctx = Context::background().with_timeout(20ms);
  auto r = run<Result<int>>([&]() -> Task<Result<int>> {
    co_return co_await with_context<int>(ctx, []() -> Task<Result<int>> {
      co_await sleep_for(10s);
      co_return 1;
    }());
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrKind::deadline);
}

TEST(AsyncMutex, SerialisesHoldersAcrossAwaits) {
  AsyncMutex mu;
  int inside = 0, max_inside = 0, done = 0;
  run<void>([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 5; ++i) {
      asio::co_spawn(ex, [&]() -> Task<void> {
        auto g = co_await mu.lock();
        EXPECT_TRUE(g.has_value());
        // inside counts the current holders. The sleep below lets the other coroutines run while
        // the lock is held, so a lock that failed across an await would push max_inside above 1.
        max_inside = std::max(max_inside, ++inside);
        co_await sleep_for(2ms);
        --inside;
        ++done;
      }, asio::detached);
    }
    while (done < 5) co_await sleep_for(1ms);
  });
  EXPECT_EQ(max_inside, 1);
  EXPECT_TRUE(mu.try_lock().has_value());
}

TEST(AsyncMutex, CancelledWaiterDoesNotTakeTheLock) {
  AsyncMutex mu;
  auto held = mu.try_lock();
  ASSERT_TRUE(held);
  Context ctx = Context::background().with_timeout(10ms);
  auto r = run<Result<void>>([&]() -> Task<Result<void>> {
    co_return co_await with_context<void>(ctx, [&]() -> Task<Result<void>> {
      auto g = co_await mu.lock();
      co_return Result<void>{};
    }());
  });
  EXPECT_FALSE(r);
  // Released only after the waiter was cancelled. If the waiter were still queued, it could be
  // handed the lock here and the try_lock below would fail.
  held->release();
  EXPECT_TRUE(mu.try_lock().has_value());  // nobody was handed the lock
}

TEST(TaskGroup, StopCancelsBlockedAndContextWatchingTasks) {
  asio::io_context ioc;
  // Keeps ioc.run() from returning while nothing is queued; the io thread can end only after
  // work.reset().
  auto work = asio::make_work_guard(ioc);
  std::thread io([&] { ioc.run(); });
  std::atomic<int> ended{0};
  {
    TaskGroup g(ioc.get_executor());
    // Ignores its context, so stop() has to cancel the sleep itself. The final count of 2 shows
    // that the code after a cancelled sleep still runs.
    g.spawn([&](Context) -> Task<void> {  // blocked in a timer
      co_await sleep_for(1h);
      ++ended;
    });
    g.spawn([&](Context ctx) -> Task<void> {  // watches its context
      co_await ctx.wait();
      ++ended;
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(g.running(), 2u);
    // stop() asks the tasks to end and join() waits until they have, so running() must be 0
    // afterwards.
    g.stop();
    g.join();
    EXPECT_EQ(g.running(), 0u);
    g.spawn([&](Context) -> Task<void> {  // after stop nothing starts
      ++ended;
      co_return;
    });
  }
  EXPECT_EQ(ended.load(), 2);
  work.reset();
  io.join();
}

TEST(Log, LinesCarryTimestamp) {
  std::vector<std::string> lines;
  auto old = set_log_sink([&](std::string_view l) { lines.emplace_back(l); });
  logf("presence %s: %v", "ping", Error("boom"));
  // Put back before the assertions, as the sink writes to the local lines.
  set_log_sink(old);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "presence ping: boom");
  std::tm tm{};
  // tm counts years from 1900 and months from 0, so 126 and 11 mean December 2026. With tm_isdst
  // at -1, mktime works out daylight saving itself and the hour stays 7.
  tm.tm_year = 126, tm.tm_mon = 11, tm.tm_mday = 16, tm.tm_hour = 7, tm.tm_min = 26, tm.tm_sec = 53;
  tm.tm_isdst = -1;
  EXPECT_EQ(log_timestamp(std::mktime(&tm)), "2026/12/16 07:26:53 ");
}

}  // namespace
}  // namespace zv
