// The account client's transport limits and request identity.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/api/client.h"
#include "core/api/discovery.h"
#include "core/version.h"
#include "loopback.h"
#include "tls_server.h"

namespace zv {
namespace {

using testing::Loopback;
using testing::ScopedCertFile;
using testing::TlsServer;

int listenLoopback(int backlog, std::uint16_t& port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, backlog) != 0) {
    close(fd);
    return -1;
  }
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  port = ntohs(sa.sin_port);
  return fd;
}

int connectLoopback(std::uint16_t port, bool nonblocking) {
  int fd = socket(AF_INET, SOCK_STREAM | (nonblocking ? SOCK_NONBLOCK : 0), 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && !nonblocking) {
    close(fd);
    return -1;
  }
  return fd;
}

// A listener whose accept queue is full and never drained: the kernel drops
// further SYNs, so a connect to it hangs in the TCP handshake.
class FullListener {
 public:
  FullListener() {
    fd_ = listenLoopback(0, port_);
    for (int i = 0; i < 3; ++i) fillers_.push_back(connectLoopback(port_, true));
    usleep(50000);
  }
  ~FullListener() {
    for (int f : fillers_) close(f);
    close(fd_);
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> fillers_;
};

// A TCP relay in front of one upstream that holds back the upstream's first
// bytes for a while: the TCP connect is immediate, the TLS handshake slow.
class SlowStartRelay {
 public:
  SlowStartRelay(std::uint16_t upstream, std::chrono::milliseconds hold) {
    fd_ = listenLoopback(8, port_);
    thread_ = std::thread([this, upstream, hold] { run(upstream, hold); });
  }
  ~SlowStartRelay() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  void run(std::uint16_t upstream, std::chrono::milliseconds hold) {
    int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    int u = connectLoopback(upstream, false);
    if (u < 0) {
      close(c);
      return;
    }
    auto release = std::chrono::steady_clock::now() + hold;
    std::string held;  // upstream bytes not yet passed on
    char buf[16384];
    while (!stop_) {
      pollfd p[2] = {{c, POLLIN, 0}, {u, POLLIN, 0}};
      if (poll(p, 2, 20) < 0) break;
      if (p[0].revents & (POLLIN | POLLHUP)) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0 || write(u, buf, n) != n) break;
      }
      if (p[1].revents & (POLLIN | POLLHUP)) {
        ssize_t n = read(u, buf, sizeof buf);
        if (n <= 0) break;
        held.append(buf, n);
      }
      if (!held.empty() && std::chrono::steady_clock::now() >= release) {
        if (write(c, held.data(), held.size()) != static_cast<ssize_t>(held.size())) break;
        held.clear();
      }
    }
    close(c);
    close(u);
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

double secondsSince(TimePoint t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The TCP connect has 4 s of its own: a handshake that never completes ends
// then, not at the 8 s the whole connect phase may take, and counts as a
// failure before any connection.
TEST(AcctTransport, TcpConnectEndsAfterFourSeconds) {
  FullListener dead;
  testing::run<void>([&]() -> Task<void> {
    acctClient c(dead.url());
    auto t0 = Clock::now();
    auto r = co_await c.attempt(Context::background(), c.currentBase(), false, "GET", "x", "", std::nullopt,
                                nullptr);
    double took = secondsSince(t0);
    CO_ASSERT_TRUE(r.failure.has_value());
    EXPECT_TRUE(r.failure->beforeConnection);
    EXPECT_TRUE(is_timeout(r.failure->cause)) << r.failure->cause.message();
    EXPECT_GE(took, 3.5);
    EXPECT_LT(took, 7.0);
  });
}

// A TLS handshake that needs 5 s after a quick TCP connect still succeeds:
// TCP and TLS have 4 s each, not 4 s together.
TEST(AcctTransport, SlowTlsHandshakeHasItsOwnFourSeconds) {
  testing::TempDir dir;
  TlsServer tls(dir);
  if (!tls.ready()) GTEST_SKIP() << "openssl s_server is not available";
  ScopedCertFile trust(tls.cert().c_str());
  std::string up = tls.url();
  auto port = static_cast<std::uint16_t>(std::stoi(up.substr(up.rfind(':') + 1)));
  SlowStartRelay relay(port, std::chrono::milliseconds(5000));
  testing::run<void>([&]() -> Task<void> {
    acctClient c(relay.url());
    auto t0 = Clock::now();
    auto r = co_await c.attempt(Context::background(), c.currentBase(), false, "GET", "x", "", std::nullopt,
                                nullptr);
    // s_server's status page is no envelope: reaching the decoder means the
    // exchange went through.
    CO_ASSERT_TRUE(r.error.has_value());
    EXPECT_FALSE(r.failure.has_value()) << r.error->message();
    EXPECT_TRUE(r.error->message().starts_with("bad backend response: ")) << r.error->message();
    EXPECT_GE(secondsSince(t0), 4.5);
  });
}

// Every backend request, the discovery's included, names the client.
TEST(AcctTransport, RequestsCarryTheClientUserAgent) {
  EXPECT_EQ(backendUserAgent(), "Zorvane/" + clientVersion() + " (Linux)");
  std::vector<std::string> seen;
  testing::run<void>([&]() -> Task<void> {
    auto srv = co_await Loopback::start([&](const HttpRequest& req, HttpResponse& w) -> Task<void> {
      seen.push_back(req.header("user-agent"));
      w.set_header("Content-Type", "application/json");
      w.body = R"({"code":200,"msg":"ok","data":null})";
      co_return;
    });
    acctClient c(srv->url("/api"));
    for (bool jar : {false, true}) (void)co_await c.call(jar, "GET", "user/info", "", std::nullopt, nullptr);
    ClientRequest req;
    req.url = srv->url("/config");
    (void)co_await newRaceClient("", 5s).send(Context::background(), req);
    co_await srv->stop();
  });
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& ua : seen) EXPECT_EQ(ua, backendUserAgent());
}

}  // namespace
}  // namespace zv
