// Download throughput and CPU cost of the MCP/1 tunnel client on loopback,
// beside our VMess client (AES-128-GCM over TLS) through a v2ray server, in
// one run. A loopback source sends a fixed amount into a tunnel opened with
// DialTCP through the sandbox's MCP/1 endpoint: padded (version "2") and
// plain (version "1") on one stream, then padded on 16 CONNECT streams of
// one connection at once. The endpoint, the source and v2ray run outside
// the client's thread; the cost is that thread's (getrusage RUSAGE_THREAD).
//   mcp_bench [megabytes per case, default 256] [only cases whose name contains this]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "lib/vmess/client.h"
#include "protocol/mcp/tcp_client.h"
#include "runtime/tcp.h"
#include "sandbox/mcp.h"
#include "v2ray_harness.h"

using namespace zv;
namespace h = zv::vmess::harness;

namespace {

constexpr int kRounds = 3;  // best of
constexpr int kStreams = 16;
constexpr const char* kPadded = "mcp/1 v2 padded, 1 stream";
constexpr const char* kPadded16 = "mcp/1 v2 padded, 16 streams";
constexpr const char* kPlain = "mcp/1 v1 plain, 1 stream";
constexpr const char* kVMessTLS = "vmess aes-128-gcm +tls";
constexpr char kUuid[] = "3d1f5c2e-8a4b-4e6f-9c7d-1b2a3c4d5e6f";

double thread_cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct Measure {
  double seconds = 0, cpu = 0;
  std::uint64_t bytes = 0;
  double rate() const { return seconds > 0 ? bytes / 1e6 / seconds : 0; }     // MB/s
  double perGB() const { return bytes > 0 ? cpu / (bytes / 1e9) : 0; }  // CPU s/GB
};

// Asks the source for n bytes ('G' and the size, big-endian) and reads them.
Task<std::uint64_t> fetch(Conn& c, std::uint64_t n) {
  std::array<std::byte, 9> ask{std::byte{'G'}};
  for (int i = 0; i < 8; ++i) ask[1 + i] = std::byte(static_cast<std::uint8_t>(n >> (8 * (7 - i))));
  if (!co_await c.write(ask)) co_return 0;
  std::vector<std::byte> buf(64u << 10);
  std::uint64_t got = 0;
  while (got < n) {
    auto k = co_await c.read_some(buf);
    if (!k) break;
    got += *k;
  }
  co_return got;
}

using DialFn = std::function<Task<Result<ConnPtr>>()>;

// streams connections at once, each fetching total / streams bytes, on io
// (this thread).
Measure download(asio::io_context& io, const DialFn& dial, std::uint64_t total, int streams) {
  Measure m;
  const std::uint64_t each = total / streams;
  int left = streams;
  auto t0 = std::chrono::steady_clock::now();
  double c0 = thread_cpu_seconds();
  for (int i = 0; i < streams; ++i) {
    asio::co_spawn(io, [&]() -> Task<void> {
      auto conn = co_await dial();
      if (!conn) {
        std::fprintf(stderr, "mcp_bench: dial: %s\n", conn.error().what());
      } else {
        m.bytes += co_await fetch(**conn, each);
        (*conn)->close();
      }
      --left;
    }, asio::detached);
  }
  io.restart();
  while (left > 0) io.run_one_for(std::chrono::seconds(1));
  m.cpu = thread_cpu_seconds() - c0;
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (m.bytes != each * streams) m.bytes = 0;  // a short case reports nothing
  return m;
}

// On a shared machine each figure takes its best round: the least CPU and
// the shortest time. A failed round fails the case.
void keepBest(Measure& b, const Measure& m, int round) {
  if (round > 0 && b.bytes == 0) return;
  if (m.bytes == 0 || round == 0) {
    b = m;
    return;
  }
  b.cpu = std::min(b.cpu, m.cpu);
  b.seconds = std::min(b.seconds, m.seconds);
}

// Each streams count in turn, round after round, so that the machine's load
// weighs on all of them alike.
std::vector<Measure> best(asio::io_context& io, const DialFn& dial, std::uint64_t total,
                          const std::vector<int>& streams) {
  std::vector<Measure> b(streams.size());
  for (int r = 0; r < kRounds; ++r)
    for (std::size_t i = 0; i < streams.size(); ++i) keepBest(b[i], download(io, dial, total, streams[i]), r);
  return b;
}

std::string g_only;
bool selected(const char* name) { return g_only.empty() || std::string(name).find(g_only) != std::string::npos; }

void report(const char* name, const Measure& m) {
  if (m.bytes == 0) {
    std::printf("%-28s failed\n", name);
    return;
  }
  std::printf("%-28s %9.1f MB/s %9.2f CPU s/GB\n", name, m.rate(), m.perGB());
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mb = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  const std::uint64_t total = (mb << 20) / kStreams * kStreams;
  if (argc > 2) g_only = argv[2];
  std::unique_ptr<h::LoopbackVMess> v2ray;
  try {
    v2ray = h::LoopbackVMess::start(kUuid);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mcp_bench: v2ray: %s\n", e.what());
  }
  // The source behind both paths, on a thread of its own.
  std::unique_ptr<h::Target> ownSource;
  if (!v2ray) ownSource = std::make_unique<h::Target>();
  const std::uint16_t sourcePort = v2ray ? v2ray->target->port4() : ownSource->port4();
  const std::string dest = "127.0.0.1:" + std::to_string(sourcePort);
  const auto pki = v2ray ? v2ray->pki : sandbox::Pki::make("mcp bench CA");

  asio::io_context server_io;
  auto ln = TcpListener::listen(server_io.get_executor(), "127.0.0.1:0");
  if (!ln) return 1;
  auto ep = sandbox::McpEndpoint::start(server_io.get_executor(), pki, std::move(*ln));
  if (!ep) return 1;
  auto expiry = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(1))
                    .count();
  (*ep)->add_grant("bench", expiry);
  auto guard = asio::make_work_guard(server_io);
  std::thread server([&] { server_io.run(); });

  std::printf("mcp_bench: %llu MB per case, loopback, best of %d rounds\n",
              static_cast<unsigned long long>(total >> 20), kRounds);
  std::printf("%-28s %14s %17s\n", "case", "throughput", "client cost");
  asio::io_context io;  // the client's thread: this one
  Measure padded, plain, padded16, vmessTLS;
  for (bool plainOnly : {false, true}) {
    (*ep)->set_plain_only(plainOnly);
    mcp::TLSOptions tls;
    tls.root_pem = pki.ca_pem;
    auto client = mcp::NewMemberTCPClient(
        (*ep)->url(), &tls, [](const Context&) -> Task<Result<std::string>> { co_return std::string("bench"); }, {});
    if (!client) return 1;
    mcp::TCPClient* c = client->get();
    DialFn dial = [c, dest]() { return c->DialTCP(Context::background(), dest); };
    if (plainOnly) {
      if (selected(kPlain)) report(kPlain, plain = best(io, dial, total, {1})[0]);
    } else if (selected(kPadded) || selected(kPadded16)) {
      auto b = best(io, dial, total, {1, kStreams});
      report(kPadded, padded = b[0]);
      report(kPadded16, padded16 = b[1]);
    }
    client->reset();
    io.restart();
    io.run_for(std::chrono::milliseconds(200));
  }
  if (v2ray && selected(kVMessTLS)) {
    vmess::Client ours;
    ours.server = "127.0.0.1:" + std::to_string(v2ray->tls_port);
    ours.uuid = kUuid;
    ours.security = "aes-128-gcm";
    ours.tls = vmess::TlsConfig{.server_name = "localhost"};
    DialFn dial = [&ours, dest]() -> Task<Result<ConnPtr>> {
      Context bg = Context::background();
      co_return co_await ours.Dial(bg, dest);
    };
    report(kVMessTLS, vmessTLS = best(io, dial, total, {1})[0]);
  } else if (!v2ray) {
    std::printf("(v2ray is not installed: no VMess-over-TLS case)\n");
  }

  // Goals: padded MCP/1 costs the client at most 1.5 times the CPU per GB of
  // VMess over TLS; 16 streams on one connection keep at least 90% of the
  // one-stream throughput.
  if (padded.bytes && vmessTLS.bytes)
    std::printf("ratio mcp/1 padded / vmess+tls client CPU per GB: %.2fx (goal <= 1.5x)\n",
                padded.perGB() / vmessTLS.perGB());
  if (padded.bytes && padded16.bytes)
    std::printf("ratio mcp/1 16 streams / 1 stream:                 %.0f%% (goal >= 90%%)\n",
                100 * padded16.rate() / padded.rate());

  (*ep)->close();
  guard.reset();
  server_io.stop();
  server.join();
  return 0;
}
