/*
 * Starts external programs and collects their exit status and output under a time limit and a
 * cancellation context. A coroutine enters at run_command, which tightens the limit to its
 * context's deadline and moves the blocking part to a pool thread. There the installed runner
 * resolves the program name through the map, spawns it, drains its pipes and reaps it. One mutex
 * guards both the runner and the name map, which is filled from the environment on first use.
 */
#include "runtime/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <mutex>
#include <sstream>

#include "runtime/format.h"

extern char** environ;

namespace zv {

namespace {

std::mutex g_mu;
std::shared_ptr<CommandRunner> g_runner;
std::map<std::string, std::string> g_map;
bool g_map_seeded = false;

// The caller holds g_mu. Items split at the first '=', so "x=/a=b" maps x to "/a=b"; an item
// without '=' or with an empty name is skipped, and a repeated name keeps its last value.
void seed_map_locked() {
  if (g_map_seeded) return;
  g_map_seeded = true;
  const char* env = std::getenv("ZORVANE_COMMAND_MAP");
  if (!env) return;
  std::stringstream ss(env);
  std::string item;
  while (std::getline(ss, item, ';')) {
    auto eq = item.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    g_map[item.substr(0, eq)] = item.substr(eq + 1);
  }
}

struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

}  // namespace

void map_program(const std::string& from, const std::string& to) {
  std::lock_guard lock(g_mu);
  // Seeding first keeps a later lookup from overwriting this mapping with the environment's.
  seed_map_locked();
  g_map[from] = to;
}

void clear_program_map() {
  std::lock_guard lock(g_mu);
  // Marked as seeded, or the next lookup would load the environment's entries back into the
  // emptied map.
  g_map_seeded = true;
  g_map.clear();
}

std::string resolve_program(const std::string& program) {
  std::lock_guard lock(g_mu);
  seed_map_locked();
  auto it = g_map.find(program);
  return it == g_map.end() ? program : it->second;
}

CommandRunner& command_runner() {
  std::lock_guard lock(g_mu);
  if (!g_runner) g_runner = std::make_shared<SystemRunner>();
  return *g_runner;
}

std::shared_ptr<CommandRunner> set_command_runner(std::shared_ptr<CommandRunner> r) {
  std::lock_guard lock(g_mu);
  auto old = std::move(g_runner);
  g_runner = std::move(r);
  return old;
}

std::atomic<int>& blocking_in_flight() {
  static std::atomic<int> n{0};
  return n;
}

bool wait_blocking_idle(Duration limit) {
  auto end = Clock::now() + limit;
  // The count is tested before the clock, so a zero limit still succeeds when nothing is in
  // flight.
  while (blocking_in_flight().load() > 0) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

asio::thread_pool& blocking_pool() {
  static auto* pool = new asio::thread_pool(4);
  return *pool;
}

Result<CommandResult> SystemRunner::run(const CommandSpec& spec) {
  std::string program = resolve_program(spec.program);
  std::vector<std::string> argv_s;
  argv_s.push_back(program);
  argv_s.insert(argv_s.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  // argv_s is complete by now; growing it later could reallocate and leave these pointers
  // dangling.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  int outp[2] = {-1, -1}, errp[2] = {-1, -1};
  if (::pipe2(outp, O_CLOEXEC) != 0 || ::pipe2(errp, O_CLOEXEC) != 0)
    return fail(format("exec %s: pipe: %s", spec.program, std::strerror(errno)));
  Fd out_r{outp[0]}, out_w{outp[1]}, err_r{errp[0]}, err_w{errp[1]};

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (spec.capture) {
    posix_spawn_file_actions_adddup2(&fa, out_w.fd, 1);
    posix_spawn_file_actions_adddup2(&fa, err_w.fd, 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A process group of its own, so the time limit kills its children too.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  // An empty mask, so the child does not inherit signals blocked in the calling thread.
  posix_spawnattr_setsigmask(&attr, &none);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // While the parent holds write ends, the reads below cannot reach end of file. Without capture
  // the child has none either, so both pipes hang up at once and the waitpid loop enforces the
  // limit.
  out_w.reset();
  err_w.reset();
  if (rc != 0) return fail(format("exec: %q: %s", spec.program, std::strerror(rc)));

  CommandResult res;
  if (!spec.wait) {
    // Reap it in the background so it never lingers as a zombie.
    std::thread([pid] {
      int st;
      ::waitpid(pid, &st, 0);
    }).detach();
    return res;
  }

  auto deadline = Clock::now() + spec.timeout;
  bool killed = false;
  pollfd fds[2] = {{out_r.fd, POLLIN, 0}, {err_r.fd, POLLIN, 0}};
  int open_fds = 2;
  char buf[16384];
  while (open_fds > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || spec.cancel.done()) {
      ::kill(-pid, SIGKILL);
      killed = true;
      break;
    }
    // Waits in slices so a cancellation is noticed: with 120 ms left it polls for at most 50, with
    // 20 left for 20.
    int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, 50)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        (i == 0 ? res.out : res.err).append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        // poll ignores negative descriptors, so a finished pipe drops out while the other is still
        // drained.
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  int status = 0;
  // A child can close its output and keep running, so the limit and the context still count here.
  // Until a kill, waitpid only peeks every 5 ms; after SIGKILL it may block.
  for (;;) {
    if (::waitpid(pid, &status, killed ? 0 : WNOHANG) == pid) break;
    if ((Clock::now() >= deadline || spec.cancel.done()) && !killed) {
      ::kill(-pid, SIGKILL);
      killed = true;
      continue;
    }
    if (!killed) ::usleep(5000);
  }
  if (killed) {
    // Cancelled 2 s into a 30 s limit, the error carries the context's error as its cause; once
    // the limit has passed, it is a timeout.
    if (auto e = spec.cancel.err(); e && Clock::now() < deadline)
      return fail(Error::with_cause(format("exec %s: signal: killed", spec.program), *e));
    return fail(Error(format("exec %s: signal: killed", spec.program), ErrKind::timeout));
  }
  if (WIFEXITED(status)) {
    res.exit_code = WEXITSTATUS(status);
  } else {
    res.exit_code = -1;
  }
  return res;
}

Task<Result<CommandResult>> run_command(const Context& ctx, CommandSpec spec) {
  if (auto e = ctx.err()) co_return fail(*e);
  // The context's deadline tightens the time limit; a cancellation before
  // the end is honoured through the limit as well.
  if (auto dl = ctx.deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - Clock::now());
    // At least 1 ms, since the deadline may have passed after the check above, leaving zero or
    // less.
    if (left < spec.timeout) spec.timeout = std::max(left, std::chrono::milliseconds(1));
  }
  // Replaces any cancel context the caller had put in spec.
  spec.cancel = ctx;
  // Named, not a temporary in the co_await expression: g++ 12 destroys such
  // temporaries twice.
  auto job = [spec = std::move(spec)] { return command_runner().run(spec); };
  auto result = co_await run_blocking(std::move(job));
  co_return result;
}

}  // namespace zv
