// Version "1" against a real HTTP/2 proxy: Debian's nghttpx in HTTP/2
// proxy mode on loopback, in front of a small HTTP/1.1 CONNECT proxy of
// this test, adding "Mcp-Version: 1" to its answers. The client's first
// CONNECT asks for version "2", gets an answer naming "1", and from then
// on speaks plain version "1". Everything binds and dials 127.0.0.1 only;
// the nghttpx process is stopped by the pid this test started.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <filesystem>
#include <fstream>

#include "loopback.h"
#include "protocol/mcp/tcp_client.h"
#include "sandbox/pki.h"
#include "testing/testing.h"

// Sends echo traffic from the client through a spawned nghttpx and an in-process CONNECT proxy to
// a loopback destination, and checks both the bytes and the number of CONNECT requests. The test
// opens its own listeners first, because nghttpx needs the backend port on its command line, then
// polls the frontend until it accepts. Two rounds share one client, so the second shows what the
// client remembered from the first. The coroutines share the ConnectProxy through a shared_ptr,
// whose counter gives the final tally. Teardown stops the process and closes the listeners, which
// ends the accept loops.
extern char** environ;

namespace zv::mcp {
namespace {

using namespace asio::experimental::awaitable_operators;
namespace fs = std::filesystem;

// Returns the first candidate that this user may execute, or an empty string, which makes the test
// skip rather than fail.
std::string findNghttpx() {
  for (const char* p : {"/usr/sbin/nghttpx", "/usr/bin/nghttpx"})
    if (::access(p, X_OK) == 0) return p;
  return {};
}

// The HTTP/1.1 CONNECT proxy behind nghttpx: loopback destinations only.
struct ConnectProxy {
  std::unique_ptr<TcpListener> ln;
  std::atomic<int> connects{0};
};

// Copies until a read or write fails, then half-closes the target. That passes the end of stream
// on while the opposite direction can still carry data, which a plain close would cut off.
Task<void> pipeOneWay(std::shared_ptr<TcpConn> from, std::shared_ptr<TcpConn> to) {
  std::vector<std::byte> buf(32u << 10);
  for (;;) {
    auto n = co_await from->read_some(buf);
    if (!n) break;
    if (!co_await to->write(ConstBytes(buf.data(), *n))) break;
  }
  (void)co_await to->close_write();
}

Task<void> serveProxy(std::shared_ptr<ConnectProxy> p, std::unique_ptr<TcpConn> c) {
  std::shared_ptr<TcpConn> client(std::move(c));
  std::string head;
  std::vector<std::byte> buf(4096);
  // The loop stops at the blank line or once 16384 bytes have been gathered. A read may bring
  // bytes from beyond the header; they stay in head and are forwarded after the 200 answer.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
    auto n = co_await client->read_some(buf);
    if (!n) co_return;
    head.append(as_string(ConstBytes(buf.data(), *n)));
  }
  // "CONNECT host:port HTTP/1.1"
  auto sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
  // Without any space sp1 is npos, sp1 + 1 wraps to 0 and sp2 becomes npos too, so the request
  // gets the 405.
  if (head.compare(0, 8, "CONNECT ") != 0 || sp2 == std::string::npos) {
    (void)co_await client->write(as_bytes("HTTP/1.1 405 Method Not Allowed\r\n\r\n"));
    client->close();
    co_return;
  }
  std::string target = head.substr(sp1 + 1, sp2 - sp1 - 1);
  auto hp = split_host_port(target);
  boost::system::error_code ec;
  // make_address parses literals and does no lookup, so a host name such as "localhost" sets ec
  // and is refused with 403.
  auto addr = hp ? asio::ip::make_address(hp->host, ec) : asio::ip::address();
  if (!hp || ec || !addr.is_loopback()) {
    (void)co_await client->write(as_bytes("HTTP/1.1 403 Forbidden\r\n\r\n"));
    client->close();
    co_return;
  }
  // Counted before dialling, so a CONNECT that ends in 502 counts while a refused 403 or 405 does
  // not. The total checked at the end of the test depends on this place.
  p->connects++;
  Context dial_ctx = Context::background().with_timeout(std::chrono::seconds(5));
  auto up = co_await dial_tcp(dial_ctx, target);
  if (!up) {
    (void)co_await client->write(as_bytes("HTTP/1.1 502 Bad Gateway\r\n\r\n"));
    client->close();
    co_return;
  }
  std::shared_ptr<TcpConn> upstream(std::move(*up));
  if (!co_await client->write(as_bytes("HTTP/1.1 200 Connection established\r\n\r\n"))) co_return;
  auto rest = head.substr(head.find("\r\n\r\n") + 4);
  if (!rest.empty() && !co_await upstream->write(as_bytes(rest))) co_return;
  // The && waits for both directions, so one side finishing its upload does not end the tunnel.
  // Both connections are closed after that.
  co_await (pipeOneWay(client, upstream) && pipeOneWay(upstream, client));
  client->close();
  upstream->close();
}

Task<void> acceptProxy(std::shared_ptr<ConnectProxy> p) {
  for (;;) {
    auto c = co_await p->ln->accept();
    if (!c) co_return;
    auto ex = (*c)->get_executor();
    asio::co_spawn(ex, serveProxy(p, std::move(*c)), asio::detached);
  }
}

// nghttpx, started and stopped by its pid.
class Nghttpx {
 public:
  ~Nghttpx() { stop(); }
  bool start(const std::vector<std::string>& args) {
    // The pointers refer to the strings in args, which must outlive the spawn call. posix_spawn
    // does no PATH search, so the first argument has to be a full path.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return ::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) == 0;
  }
  void stop() {
    // The guard matters because kill treats 0 and negative pids as process groups or as all
    // processes. Setting pid_ to -1 below makes a second call harmless, as when the destructor
    // follows cleanup.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    // With WNOHANG a result of 0 means the child has not exited yet; its pid or an error gives
    // false.
    return ::waitpid(pid_, &status, WNOHANG) == 0;
  }

 private:
  pid_t pid_ = -1;
};

// Lets the system choose a port by binding port 0, then releases it for nghttpx to bind. Returns 0
// if listening fails, which the caller asserts against.
int freePort() {
  asio::io_context ioc;
  auto ln = TcpListener::listen(ioc.get_executor(), "127.0.0.1:0");
  if (!ln) return 0;
  int port = (*ln)->port();
  (*ln)->close();
  return port;
}

TEST(McpNghttpx, PlainVersionThroughARealHTTP2Proxy) {
  const std::string nghttpx = findNghttpx();
  if (nghttpx.empty()) GTEST_SKIP() << "nghttpx not installed (Debian package nghttp2-proxy)";
  zv::testing::TempDir dir;
  const auto pki = sandbox::Pki::make("mcp nghttpx test CA");
  zv::testing::write_file(dir / "key.pem", pki.key_pem);
  zv::testing::write_file(dir / "cert.pem", pki.cert_pem);
  const int port = freePort();
  ASSERT_GT(port, 0);

  zv::testing::run<void>(
      [&]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        auto proxy = std::make_shared<ConnectProxy>();
        auto pln = TcpListener::listen(ex, "127.0.0.1:0");
        CO_ASSERT_TRUE(pln);
        proxy->ln = std::move(*pln);
        asio::co_spawn(ex, acceptProxy(proxy), asio::detached);
        auto dest = testing::startDestination(ex, testing::Service::echo);
        CO_ASSERT_TRUE(dest);

        Nghttpx nx;
        const bool started = nx.start({
            nghttpx,
            "--conf=/dev/null",
            "--single-process",
            "--http2-proxy",
            "--frontend=127.0.0.1," + std::to_string(port),
            "--backend=127.0.0.1," + std::to_string(proxy->ln->port()),
            "--add-response-header=Mcp-Version: 1",
            "--no-ocsp",
            "--workers=1",
            "--errorlog-file=" + (dir / "error.log").string(),
            (dir / "key.pem").string(),
            (dir / "cert.pem").string(),
        });
        auto cleanup = [&] {
          nx.stop();
          proxy->ln->close();
          dest->ln->close();
        };
        if (!started) {
          ADD_FAILURE() << "cannot start nghttpx";
          cleanup();
          co_return;
        }
        // Wait until nghttpx listens.
        bool up = false;
        // At most 100 tries of up to 200 ms plus a 50 ms pause, about 25 seconds, which stays
        // below the 60 second limit of the test. A process that exits early ends the wait. The
        // probes send no CONNECT and so leave the counter alone.
        for (int i = 0; i < 100 && !up && nx.running(); ++i) {
          Context probe_ctx = Context::background().with_timeout(std::chrono::milliseconds(200));
          auto c = co_await dial_tcp(probe_ctx, "127.0.0.1:" + std::to_string(port));
          if (c) {
            (*c)->close();
            up = true;
          } else {
            co_await sleep_for(std::chrono::milliseconds(50));
          }
        }
        if (!up) {
          ADD_FAILURE() << "nghttpx did not come up: " << zv::testing::read_file(dir / "error.log");
          cleanup();
          co_return;
        }

        TLSOptions tls;
        tls.root_pem = pki.ca_pem;
        auto client = NewMemberTCPClient(
            "https://127.0.0.1:" + std::to_string(port), &tls,
            [](const Context&) -> Task<Result<std::string>> { co_return std::string("grant-nghttpx"); }, {});
        if (!client) {
          ADD_FAILURE() << client.error().message();
          cleanup();
          co_return;
        }
        for (int round = 1; round <= 2; ++round) {
          auto conn = co_await (*client)->DialTCP(Context::background(), dest->address());
          if (!conn) {
            ADD_FAILURE() << "round " << round << ": " << conn.error().message() << "\n"
                          << zv::testing::read_file(dir / "error.log");
            break;
          }
          // nghttpx answered "1" to the version "2" request: plain from now on.
          EXPECT_EQ((*client)->padded(), 2u);
          // The size is 32 pipe buffers of 32 KiB plus 333 bytes, so the transfer ends in a
          // partial one. Seeding with the round keeps data from round 1 from passing as that of
          // round 2.
          auto data = testing::pattern((1u << 20) + 333, round);
          std::vector<std::byte> back(data.size());
          auto writer = [&]() -> Task<Result<void>> { co_return co_await (*conn)->write(ConstBytes(data)); };
          // Writing and reading must run together: the echo service answers during the upload, and
          // with nobody reading, a payload this large could fill the buffers and stall both sides.
          auto [w, r] = co_await (writer() && read_full(**conn, back));
          EXPECT_TRUE(w) << (w ? "" : w.error().message());
          EXPECT_TRUE(r) << (r ? "" : r.error().message());
          EXPECT_TRUE(back == data) << "round " << round;
          (*conn)->close();
        }
        // Round 1 reached the CONNECT proxy twice (version "2" answered
        // with "1", then version "1"); round 2 once.
        EXPECT_EQ(proxy->connects.load(), 3);
        EXPECT_EQ((*client)->dialled(), 1u);
        // Drops the client while nghttpx and the proxy are still up, before cleanup takes them
        // down.
        client->reset();
        cleanup();
      },
      std::chrono::seconds(60));
}

}  // namespace
}  // namespace zv::mcp
