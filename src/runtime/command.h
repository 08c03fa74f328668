// Runs external programs for the platform layer. Every program the client
// starts goes through the process-wide runner, so tests can substitute fakes
// (by mapping a program name or absolute path to another executable, or by
// installing a runner of their own) and read what was run.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "runtime/context.h"
#include "runtime/error.h"
#include <boost/asio/thread_pool.hpp>
#include <atomic>
#include <optional>
#include <type_traits>

namespace zv {

struct CommandResult {
  int exit_code = 0;  // -1 when killed by a signal or by the time limit
  std::string out;
  std::string err;
};

struct CommandSpec {
  std::string program;  // a name looked up on PATH, or an absolute path
  std::vector<std::string> args;
  std::chrono::milliseconds timeout{30000};
  bool capture = true;  // false: output goes nowhere (e.g. GUI openers)
  bool wait = true;     // false: start and return (exit_code 0) at once
  // Ending this context kills the command (checked every 50 ms).
  Context cancel = Context::background();
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Blocking: run it from a thread that may block, or through run_async.
  // An error means the program could not be started or was killed at its
  // time limit; a non-zero exit status is a result, not an error.
  virtual Result<CommandResult> run(const CommandSpec& spec) = 0;
};

// The real runner: fork/exec with pipes, the time limit enforced by killing
// the child's process group.
class SystemRunner final : public CommandRunner {
 public:
  Result<CommandResult> run(const CommandSpec& spec) override;
};

CommandRunner& command_runner();
// Installs a runner (null restores the system runner); returns the old one.
std::shared_ptr<CommandRunner> set_command_runner(std::shared_ptr<CommandRunner> r);

// Maps a program name or absolute path to another program, for tests. The
// environment variable ZORVANE_COMMAND_MAP ("name=path;name=path") seeds the
// map at start, so tests of the built program can do the same.
void map_program(const std::string& from, const std::string& to);
void clear_program_map();
std::string resolve_program(const std::string& program);

// Runs a command on the blocking pool and resumes on the caller's executor.
// Ending ctx kills the command.
Task<Result<CommandResult>> run_command(const Context& ctx, CommandSpec spec);

// Runs fn on the process's pool for blocking work and resumes on the caller's
// executor with its result.
template <class F>
auto run_blocking(F fn) -> Task<decltype(fn())>;

asio::thread_pool& blocking_pool();

// Work handed to run_blocking that has not yet posted its result back. An
// owner about to destroy an io_context waits for this to reach zero (while
// the context still runs) so no result is posted to a dead context.
std::atomic<int>& blocking_in_flight();
// Waits up to limit for blocking_in_flight() to reach zero; false on time-out.
bool wait_blocking_idle(Duration limit);

}  // namespace zv

#include <boost/asio/thread_pool.hpp>
#include <atomic>
#include <optional>
#include <type_traits>

namespace zv {

template <class F>
auto run_blocking(F fn) -> Task<decltype(fn())> {
  using R = decltype(fn());
  auto home = co_await asio::this_coro::executor;
  // fn runs on a pool thread and the result is posted back to the caller's
  // executor. (Awaiting a bare post to the pool would not do: its completion
  // resumes the coroutine through the caller's own executor, so fn would run
  // on the I/O thread after all.) The frame, and with it out, stays put while
  // the coroutine is suspended.
  std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> out{};
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&](auto handler) {
        auto work = asio::make_work_guard(home);
        blocking_in_flight().fetch_add(1);
        asio::post(blocking_pool(), [&, handler = std::move(handler), work = std::move(work)]() mutable {
          if constexpr (std::is_void_v<R>)
            fn();
          else
            out.emplace(fn());
          auto ex = asio::get_associated_executor(handler, home);
          asio::post(ex, std::move(handler));
          blocking_in_flight().fetch_sub(1);
        });
      },
      asio::use_awaitable);
  if constexpr (!std::is_void_v<R>) co_return std::move(*out);
}

}  // namespace zv
