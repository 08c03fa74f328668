#include "platform/window.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zv::platform {
namespace {

using namespace std::chrono_literals;

// Reports what the page saw of the capture flag back to the server.
constexpr const char* kPage =
    "<!doctype html><html><head><script>\n"
    "var cap = typeof window.zvSupportSystemCapture === 'undefined'\n"
    "    ? 'absent' : String(window.zvSupportSystemCapture);\n"
    "fetch('/report?cap=' + cap);\n"
    "</script></head><body>capture check</body></html>\n";

// A tiny loopback HTTP server on a thread of its own: "/" serves the page,
// "/report?cap=..." records the value.
class PageServer {
 public:
  PageServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0)
      throw std::runtime_error("listen failed");
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~PageServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Waits until at least n reports arrived; returns all of them.
  std::vector<std::string> wait_reports(std::size_t n, std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return reports_.size() >= n; });
    return reports_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      handle(c);
      ::close(c);
    }
  }

  void handle(int c) {
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return;
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return;
      req.append(buf, static_cast<std::size_t>(n));
    }
    auto sp1 = req.find(' ');
    auto sp2 = req.find(' ', sp1 + 1);
    std::string target = req.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string status = "404 Not Found", type = "text/plain", body = "not found\n";
    if (target == "/") {
      status = "200 OK";
      type = "text/html; charset=utf-8";
      body = kPage;
    } else if (target.rfind("/report?cap=", 0) == 0) {
      status = "200 OK";
      body = "ok\n";
      std::lock_guard lock(mu_);
      reports_.push_back(target.substr(12));
      cv_.notify_all();
    }
    std::string resp = "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
                       "\r\nCache-Control: no-store\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nConnection: close\r\n\r\n" + body;
    ::send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> reports_;
};

// Ends the process if a loop that should have ended does not, so a broken
// terminate fails the test instead of hanging it.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit)
      : thread_([this, limit] {
          std::unique_lock lock(mu_);
          if (!cv_.wait_for(lock, limit, [&] { return done_; })) {
            std::fprintf(stderr, "watchdog: the event loop did not end in time\n");
            std::_Exit(1);
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

class RealWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY"))
      GTEST_SKIP() << "no display and no xvfb-run: the real window cannot be shown here";
    window_ = create_window();
    ASSERT_NE(window_, nullptr) << "a display is set but no window could be made";
  }

  std::unique_ptr<Window> window_;
};

TEST_F(RealWindow, InitScriptMarksOnlyTheControlOriginOnEveryLoad) {
  PageServer control, other;
  Window& w = *window_;
  w.set_title("Zorvane");
  w.set_size(390, 645, SizeHint::fixed);
  w.add_init_script(init_script_for(control.url()));
  w.navigate(control.url() + "/");

  std::vector<std::string> first, foreign, again;
  // Drives the window from another thread, as the launcher's signal watcher
  // does, and always ends the loop.
  std::thread driver([&] {
    first = control.wait_reports(1, 60s);
    w.dispatch([&w, url = other.url()] { w.navigate(url + "/"); });
    foreign = other.wait_reports(1, 60s);
    w.dispatch([&w, url = control.url()] { w.navigate(url + "/"); });
    again = control.wait_reports(2, 60s);
    w.terminate();
  });
  {
    Watchdog dog(200s);
    w.run();
  }
  driver.join();

  EXPECT_EQ(first, std::vector<std::string>{"true"});
  EXPECT_EQ(foreign, std::vector<std::string>{"absent"});
  EXPECT_EQ(again, (std::vector<std::string>{"true", "true"}));
}

TEST_F(RealWindow, TitleAndFixedSize) {
  Window& w = *window_;
  w.set_title("Zorvane 加速器");
  w.set_size(390, 645, SizeHint::fixed);
  auto* gw = GTK_WINDOW(w.native_handle());
  ASSERT_NE(gw, nullptr);
  EXPECT_STREQ(gtk_window_get_title(gw), "Zorvane 加速器");
  EXPECT_FALSE(gtk_window_get_resizable(gw));
  int width = 0, height = 0;
  gtk_widget_get_size_request(GTK_WIDGET(gw), &width, &height);
  EXPECT_EQ(width, 390);
  EXPECT_EQ(height, 645);

  w.set_size(800, 600, SizeHint::none);
  EXPECT_TRUE(gtk_window_get_resizable(gw));
}

TEST_F(RealWindow, DispatchRunsEveryFunctionOnTheUiThread) {
  Window& w = *window_;
  const auto ui = std::this_thread::get_id();
  constexpr int kThreads = 4, kEach = 100;
  int ran = 0;  // touched on the UI thread only
  std::atomic<int> off_thread{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        w.dispatch([&] {
          if (std::this_thread::get_id() != ui) off_thread++;
          if (++ran == kThreads * kEach) w.terminate();
        });
      }
    });
  }
  {
    Watchdog dog(60s);
    w.run();
  }
  for (auto& s : senders) s.join();
  EXPECT_EQ(ran, kThreads * kEach);
  EXPECT_EQ(off_thread.load(), 0);
}

TEST_F(RealWindow, TerminateBeforeRunEndsTheLoopAtOnce) {
  Window& w = *window_;
  std::thread([&] { w.terminate(); }).join();
  Watchdog dog(60s);
  w.run();
  // A second run after the end does not block either.
  w.run();
}

TEST_F(RealWindow, ClosingTheWindowEndsTheLoop) {
  Window& w = *window_;
  w.set_title("closing");
  w.dispatch([&w] { gtk_window_close(GTK_WINDOW(w.native_handle())); });
  {
    Watchdog dog(60s);
    w.run();
  }
  // GTK destroyed the window; the object knows it and later calls are safe.
  EXPECT_EQ(w.native_handle(), nullptr);
  w.set_title("after close");
  w.set_size(100, 100, SizeHint::fixed);
  w.run();
}

TEST_F(RealWindow, FunctionsQueuedForADestroyedWindowAreDropped) {
  bool stale_ran = false;
  std::thread([&] { window_->dispatch([&] { stale_ran = true; }); }).join();
  window_.reset();

  auto next = create_window();
  ASSERT_NE(next, nullptr);
  bool fresh_ran = false;
  next->dispatch([&] {
    fresh_ran = true;
    next->terminate();
  });
  {
    Watchdog dog(60s);
    next->run();
  }
  EXPECT_TRUE(fresh_ran);
  EXPECT_FALSE(stale_ran);
}

}  // namespace
}  // namespace zv::platform

// Without a display the suite starts itself again under xvfb-run, which
// gives it a virtual X server for the length of the run.
int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]).starts_with("--gtest_list_tests")) listing = true;
  if (!listing && !std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") &&
      !std::getenv("ZV_UNDER_XVFB")) {
    ::setenv("ZV_UNDER_XVFB", "1", 1);
    std::vector<char*> args;
    // Resolved here: in xvfb-run's process /proc/self/exe would be the shell.
    char self_buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", self_buf, sizeof self_buf - 1);
    std::string self = n > 0 ? std::string(self_buf, static_cast<std::size_t>(n)) : argv[0];
    // Parallel test processes each start their search for a free display at
    // a different number, so they rarely race for the same one.
    std::string xvfb = "xvfb-run", auto_num = "-a",
                server = "--server-num=" + std::to_string(100 + ::getpid() % 5000);
    args.push_back(xvfb.data());
    args.push_back(auto_num.data());
    args.push_back(server.data());
    args.push_back(self.data());
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    // No xvfb-run: the tests skip themselves.
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
