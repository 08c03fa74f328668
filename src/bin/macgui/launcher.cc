#include "bin/macgui/launcher.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <iostream>
#include <thread>

#include "bin/macgui/flags.h"
#include "core/service.h"
#include "core/settings/settings.h"
#include "platform/opener.h"
#include "platform/screen_capture.h"
#include "platform/window.h"
#include "runtime/log.h"
#include "runtime/tcp.h"

namespace zv {

namespace {

// Waits for fd to become ready for the events, up to ms milliseconds.
bool waitFd(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  int n;
  do n = ::poll(&p, 1, ms);
  while (n < 0 && errno == EINTR);
  return n > 0;
}

// Runs a coroutine to its end on a private io_context of this thread.
template <class T>
T runHere(Task<T> t) {
  asio::io_context ioc;
  std::optional<T> out;
  asio::co_spawn(ioc, std::move(t), [&](std::exception_ptr, T v) { out.emplace(std::move(v)); });
  ioc.run();
  return std::move(*out);
}

void openBrowser(const std::string& url) {
  auto r = runHere(platform::open_url(Context::background(), url));
  if (!r) logf("open browser failed: %v", r.error());
}

int g_sig_pipe[2] = {-1, -1};

extern "C" void onSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  // Non-blocking: when the slot is full the signal is dropped, as a one-slot
  // queue does.
  [[maybe_unused]] auto n = ::write(g_sig_pipe[1], &b, 1);
  errno = saved;
}

void installSignalQueue() {
  if (::pipe2(g_sig_pipe, O_CLOEXEC) != 0) return;
  ::fcntl(g_sig_pipe[1], F_SETFL, O_NONBLOCK);
  ::fcntl(g_sig_pipe[1], F_SETPIPE_SZ, 4096);
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

// Blocks until a termination signal has arrived or stopFd became readable;
// returns the signal's number, or 0 when stopped.
int nextSignal(int stopFd) {
  pollfd fds[2] = {{stopFd, POLLIN, 0}, {g_sig_pipe[0], POLLIN, 0}};
  // Without the queue only a stop ends the wait: the process ends another way.
  nfds_t n = g_sig_pipe[0] < 0 ? 1 : 2;
  for (;;) {
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    if (fds[0].revents != 0) return 0;
    if (n == 2 && fds[1].revents != 0) {
      unsigned char b = 0;
      ssize_t r = ::read(g_sig_pipe[0], &b, 1);
      if (r == 1) return b;
      if (r == 0 || (r < 0 && errno != EINTR)) n = 1;
    }
  }
}

// Runs an action on a thread of its own when the first termination signal
// arrives. The action reaches things the launcher owns (the window, the
// service), so the watcher is stopped and joined before they are destroyed:
// a signal that comes during the shutdown then finds nobody to act on it,
// instead of an action calling into freed memory.
class SignalWatcher {
 public:
  explicit SignalWatcher(std::function<void()> action) {
    // Without a way to stop it the watcher is not started at all: the
    // window's close button still ends the program.
    if (::pipe2(stop_, O_CLOEXEC) != 0) return;
    thread_ = std::thread([this, action = std::move(action)] {
      if (nextSignal(stop_[0]) > 0) action();
    });
  }
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;
  ~SignalWatcher() {
    stop();
    for (int fd : stop_) {
      if (fd >= 0) ::close(fd);
    }
  }

  // Ends the watch; waits for an action already running to finish.
  void stop() {
    if (!thread_.joinable()) return;
    [[maybe_unused]] auto n = ::write(stop_[1], "x", 1);
    thread_.join();
  }

 private:
  int stop_[2] = {-1, -1};
  std::thread thread_;
};

[[noreturn]] void fatal(const std::string& msg) {
  log_line(msg);
  std::exit(1);
}

}  // namespace

bool up(const std::string& url) {
  std::string_view rest = url;
  if (rest.starts_with("http://")) rest.remove_prefix(7);
  auto hp = split_host_port(rest);
  if (!hp) return false;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string host = hp->host;
  if (::getaddrinfo(host.c_str(), hp->port.c_str(), &hints, &res) != 0) return false;
  bool ok = false;
  for (addrinfo* ai = res; ai && !ok; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS && waitFd(fd, POLLOUT, 2000)) {
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      rc = err == 0 ? 0 : -1;
    }
    if (rc == 0) {
      std::string req = "GET /v1/status HTTP/1.1\r\nHost: " + std::string(rest) + "\r\nConnection: close\r\n\r\n";
      if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size()) &&
          waitFd(fd, POLLIN, 2000)) {
        char buf[16];
        ok = ::recv(fd, buf, sizeof buf, 0) >= 5 && std::string_view(buf, 5) == "HTTP/";
      }
    }
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return ok;
}

void waitForUp(const std::string& url, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!up(url) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(300ms);
}

int runLauncher(const std::vector<std::string>& args, const std::string& program) {
  // Termination signals land in a one-slot queue (a pipe written by the
  // handler) that a watcher thread reads. Libraries start threads of their
  // own before main, so blocking signals and sigwait would miss some.
  installSignalQueue();
  ::signal(SIGPIPE, SIG_IGN);

  if (auto r = load_settings_override(process_log()); !r) fatal(r.error().message());

  // 1. Flags.
  FlagParse parsed = parseFlags(args);
  if (!parsed.flags) {
    if (!parsed.message.empty()) std::cerr << parsed.message << "\n";
    std::cerr << usageText(program);
    return parsed.exit_code;
  }
  const LaunchFlags& flags = *parsed.flags;
  bool window_mode = !flags.browser && !flags.no_open;

  // 2-3. The service, offered the screen capture only in window mode.
  CaptureFn capture;
  if (window_mode) capture = [](Context ctx) { return platform::captureSupportScreenshot(std::move(ctx)); };
  auto started = Start(flags.config, capture);
  if (!started) fatal(started.error().message());
  std::unique_ptr<Service> svc = std::move(*started);

  // 4-5. The control URL and the shutdown action.
  const std::string url = "http://" + svc->controlAddr();
  auto shutdownAction = [&svc] {
    logf("shutting down: disconnecting and clearing system proxy");
    (void)svc->Stop();
  };
  auto waitServe = [&svc]() -> int {
    auto r = svc->waitServeResult();
    if (!r && r.error().message() != HttpServer::kServerClosed) fatal(r.error().message());
    return 0;
  };

  // 7. Headless or browser.
  if (!window_mode) {
    std::thread opener;
    if (flags.browser) opener = std::thread([url] {
      waitForUp(url, 15s);
      openBrowser(url);
    });
    SignalWatcher watcher(shutdownAction);
    int rc = waitServe();
    watcher.stop();
    if (opener.joinable()) opener.detach();
    return rc;
  }

  // App window.
  waitForUp(url, 15s);
  auto win = platform::create_window();
  if (!win) {
    logf("webview unavailable; opening in default browser instead");
    openBrowser(url);
    SignalWatcher watcher(shutdownAction);
    int rc = waitServe();
    watcher.stop();
    return rc;
  }
  win->set_title(settings().brand_name);
  win->set_size(390, 645, platform::SizeHint::fixed);
  win->add_init_script(platform::init_script_for(url));
  win->navigate(url);
  {
    platform::Window* w = win.get();
    SignalWatcher watcher([w] { w->terminate(); });
    win->run();
    // The user closed the window, or a signal ended the loop: either way the
    // watcher goes before the window does.
    watcher.stop();
  }
  win.reset();
  shutdownAction();
  return 0;
}

}  // namespace zv
