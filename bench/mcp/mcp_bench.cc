// Download throughput and CPU cost of the MCP/1 tunnel client on loopback:
// a source writes a fixed amount into a tunnel opened with DialTCP through
// the sandbox's MCP/1 endpoint, once padded (version "2") and once plain
// (version "1"). The endpoint and the source run on a thread of their own;
// the cost is the client thread's (getrusage RUSAGE_THREAD).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "protocol/mcp/tcp_client.h"
#include "runtime/tcp.h"
#include "sandbox/mcp.h"
#include "sandbox/pki.h"

using namespace zv;

namespace {

constexpr std::uint64_t kBytes = std::uint64_t(512) << 20;
constexpr int kRounds = 3;  // best of

double thread_cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

Task<void> source(std::unique_ptr<TcpConn> c) {
  static const std::vector<std::byte> block(64u << 10, std::byte{0x5a});
  std::uint64_t left = kBytes;
  while (left > 0) {
    std::size_t n = std::min<std::uint64_t>(left, block.size());
    if (!co_await c->write(ConstBytes(block.data(), n))) break;
    left -= n;
  }
  (void)co_await c->close_write();
  std::vector<std::byte> buf(16);
  (void)co_await c->read_some(buf);
  c->close();
}

Task<void> serveSource(TcpListener* ln) {
  for (;;) {
    auto c = co_await ln->accept();
    if (!c) co_return;
    auto ex = (*c)->get_executor();
    asio::co_spawn(ex, source(std::move(*c)), asio::detached);
  }
}

struct Measure {
  double seconds = 0, cpu = 0;
  std::uint64_t bytes = 0;
};

Task<Measure> download(mcp::TCPClient& client, std::string dest) {
  Measure m;
  auto t0 = std::chrono::steady_clock::now();
  double c0 = thread_cpu_seconds();
  auto conn = co_await client.DialTCP(Context::background(), dest);
  if (!conn) {
    std::fprintf(stderr, "mcp_bench: dial: %s\n", conn.error().what());
    co_return m;
  }
  std::vector<std::byte> buf(64u << 10);
  for (;;) {
    auto n = co_await (*conn)->read_some(buf);
    if (!n) break;
    m.bytes += *n;
  }
  (*conn)->close();
  m.cpu = thread_cpu_seconds() - c0;
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  co_return m;
}

}  // namespace

int main() {
  const auto pki = sandbox::Pki::make("mcp bench CA");
  asio::io_context server_io;
  auto ln = TcpListener::listen(server_io.get_executor(), "127.0.0.1:0");
  auto src = TcpListener::listen(server_io.get_executor(), "127.0.0.1:0");
  if (!ln || !src) return 1;
  auto ep = sandbox::McpEndpoint::start(server_io.get_executor(), pki, std::move(*ln));
  if (!ep) return 1;
  auto expiry = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(1))
                    .count();
  (*ep)->add_grant("bench", expiry);
  asio::co_spawn(server_io, serveSource(src->get()), asio::detached);
  auto guard = asio::make_work_guard(server_io);
  std::thread server([&] { server_io.run(); });
  const std::string dest = (*src)->address();

  std::printf("mcp_bench: %llu MB per download, loopback, best of %d\n",
              static_cast<unsigned long long>(kBytes >> 20), kRounds);
  std::printf("%-8s %14s %16s\n", "version", "throughput", "client cost");
  asio::io_context io;  // the client's thread: this one
  for (bool plain : {false, true}) {
    (*ep)->set_plain_only(plain);
    mcp::TLSOptions tls;
    tls.root_pem = pki.ca_pem;
    auto client = mcp::NewMemberTCPClient(
        (*ep)->url(), &tls, [](const Context&) -> Task<Result<std::string>> { co_return std::string("bench"); }, {});
    if (!client) return 1;
    Measure best;
    for (int r = 0; r < kRounds; ++r) {
      Measure m;
      bool done = false;
      asio::co_spawn(io, download(**client, dest), [&](std::exception_ptr, Measure got) {
        m = got;
        done = true;
      });
      io.restart();
      while (!done) io.run_one_for(std::chrono::seconds(1));
      if (m.bytes != kBytes) {
        std::fprintf(stderr, "mcp_bench: got %llu of %llu bytes\n", static_cast<unsigned long long>(m.bytes),
                     static_cast<unsigned long long>(kBytes));
        break;
      }
      if (best.bytes == 0 || m.cpu < best.cpu) best = m;
    }
    client->reset();
    io.restart();
    io.run_for(std::chrono::milliseconds(200));
    if (best.bytes == 0) continue;
    std::printf("%-8s %9.1f MB/s %9.2f CPU s/GB\n", plain ? "1 plain" : "2 padded", best.bytes / 1e6 / best.seconds,
                best.cpu / (best.bytes / 1e9));
  }
  (*ep)->close();
  (*src)->close();
  guard.reset();
  server_io.stop();
  server.join();
  return 0;
}
