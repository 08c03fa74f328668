/*
 * Runs real child processes through two entry points, the synchronous command_runner().run() and
 * the awaitable run_command(). A missing program, a time limit or a cancelled context comes back
 * as an error, while a nonzero exit is a successful result with exit_code set. The program map and
 * the uid override live outside the calls they affect, so the tests that set them also clear them.
 * The last case checks that blocking work leaves the caller's thread and that the caller comes
 * back to it.
 */
#include "runtime/command.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <thread>

#include "runtime/process.h"
#include "testing/testing.h"

namespace zv {
namespace {

TEST(Command, CapturesOutputAndExitStatus) {
  CommandSpec spec;
  spec.program = "sh";
  spec.args = {"-c", "echo out; echo err >&2; exit 3"};
  auto r = command_runner().run(spec);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");
}

TEST(Command, MissingProgramIsAnError) {
  CommandSpec spec;
  spec.program = "/nonexistent/zv-tool";
  auto r = command_runner().run(spec);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("zv-tool"), std::string::npos);
}

TEST(Command, TimeLimitKillsTheProcessGroup) {
  auto t0 = Clock::now();
  CommandSpec spec;
  spec.program = "sh";
  // Two sleepers, one of them in the background. Killing the shell alone would leave both alive
  // with the output streams they inherited, and the run could take 30 s instead of less than 5 s.
  spec.args = {"-c", "sleep 30 & sleep 30"};
  spec.timeout = 100ms;
  auto r = command_runner().run(spec);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_timeout(r.error()));
  EXPECT_LT(Clock::now() - t0, 5s);
}

TEST(Command, CancellingTheContextKillsTheCommand) {
  Context ctx = Context::background().child();
  // The thread cancels its own copy of ctx, so this also relies on copies sharing one cancel
  // state.
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(100ms);
    ctx.cancel();
  });
  auto t0 = Clock::now();
  auto r = testing::run<Result<CommandResult>>([&]() -> Task<Result<CommandResult>> {
    CommandSpec spec;
    spec.program = "sleep";
    spec.args = {"30"};
    co_return co_await run_command(ctx, spec);
  });
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_cancelled(r.error())) << r.error().message();
  EXPECT_LT(Clock::now() - t0, 5s);
}

TEST(Command, MappedProgramRunsInstead) {
  testing::TempDir dir;
  auto fake = dir / "fake-screencapture";
  // The script writes its arguments to a file beside itself, which proves both that it ran and
  // what it was given.
  testing::write_file(fake, "#!/bin/sh\necho \"$@\" > \"$(dirname \"$0\")/args\"\n");
  ::chmod(fake.c_str(), 0755);
  map_program("/usr/sbin/screencapture", fake.string());
  auto r = testing::run<Result<CommandResult>>([]() -> Task<Result<CommandResult>> {
    CommandSpec spec;
    spec.program = "/usr/sbin/screencapture";
    spec.args = {"-i", "-x"};
    co_return co_await run_command(Context::background(), spec);
  });
  // Cleared before the assertions, because a failed ASSERT returns at once and would leave the
  // mapping to later tests.
  clear_program_map();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(testing::read_file(dir / "args"), "-i -x\n");
}

TEST(Process, EuidOverride) {
  set_euid_override(501);
  EXPECT_EQ(effective_uid(), 501u);
  EXPECT_FALSE(is_elevated());
  set_euid_override(std::nullopt);
  EXPECT_EQ(effective_uid(), ::geteuid());
}

}  // namespace
}  // namespace zv

namespace zv {
namespace {

// Blocking work leaves the I/O thread free: a timer on the caller's executor
// fires while the work waits for it, and the caller resumes at home.
TEST(RunBlocking, WorkRunsOffTheCallersThread) {
  testing::run<void>([]() -> Task<void> {
    const auto io = std::this_thread::get_id();
    auto fired = std::make_shared<std::atomic<bool>>(false);
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        ex,
        [fired]() -> Task<void> {
          co_await sleep_for(std::chrono::milliseconds(20));
          fired->store(true);
        },
        asio::detached);
    auto [worker, sawTimer] = co_await run_blocking([fired] {
      // Waits at most 200 x 10 ms = 2 s. On the I/O thread this loop would keep the timer from
      // firing and return false.
      for (int i = 0; i < 200 && !fired->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return std::pair{std::this_thread::get_id(), fired->load()};
    });
    EXPECT_NE(worker, io);
    EXPECT_TRUE(sawTimer);
    EXPECT_EQ(std::this_thread::get_id(), io);
    co_await run_blocking([] {});  // work without a result
  });
}

}  // namespace
}  // namespace zv
