// Throughput and CPU cost of our VMess client through a real v2ray server to
// a loopback sink and from a loopback source, beside a v2ray client (SOCKS
// inbound, VMess outbound) to the same server, in one run, over TCP and TLS. Our CPU is the
// client thread's (getrusage RUSAGE_THREAD; the target runs on its own
// thread); the v2ray client's is its process's (/proc/<pid>/stat).
//   vmess_bench [megabytes per case, default 256] [only cases whose "security direction" contains this]
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

#include "lib/vmess/client.h"
#include "runtime/tcp.h"
#include "v2ray_harness.h"

namespace {

using namespace zv;
namespace h = zv::vmess::harness;

constexpr char kUuid[] = "5f0c8e2a-7b1d-4c3e-9a6f-2d4b8c1e0f37";
// Piece size for both directions: the most one upload write sends and the most one download read
// may take.
constexpr std::size_t kWrite = 64 * 1024;

// User plus system time of the calling thread alone, so both readings of a run must come from the
// thread that drives its io_context.
double thread_cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Builds the nine-byte request that opens a transfer: the mode, then n with its highest byte
// first. For the default 256 MB, n is 0x10000000, so the eight bytes are 00 00 00 00 10 00 00 00.
std::array<std::byte, 9> sized(char mode, std::uint64_t n) {
  std::array<std::byte, 9> b{std::byte(mode)};
  for (int i = 0; i < 8; ++i) b[1 + i] = std::byte(static_cast<std::uint8_t>(n >> (8 * (7 - i))));
  return b;
}

// Uploads n bytes and waits for the sink's acknowledgement.
Task<void> upload(Conn& c, std::uint64_t n) {
  if (!co_await c.write(sized('U', n))) throw std::runtime_error("write header failed");
  std::vector<std::byte> buf(kWrite, std::byte{0x42});
  for (std::uint64_t left = n; left > 0;) {
    std::size_t k = std::min<std::uint64_t>(left, buf.size());
    if (auto r = co_await c.write(ConstBytes(buf.data(), k)); !r) throw std::runtime_error(r.error().message());
    left -= k;
  }
  // Without this wait the clock would stop once the last write was accepted, while data could
  // still be in buffers on the way to the sink.
  std::array<std::byte, 1> ack{};
  if (auto r = co_await read_full(c, ack); !r) throw std::runtime_error("no ack: " + r.error().message());
}

// Downloads n bytes from the source.
Task<void> download(Conn& c, std::uint64_t n) {
  if (!co_await c.write(sized('G', n))) throw std::runtime_error("write header failed");
  std::vector<std::byte> buf(kWrite);
  for (std::uint64_t left = n; left > 0;) {
    // The read is capped at what is left, so a read cannot take more than n asks for and the
    // unsigned counter cannot wrap below zero.
    auto got = co_await c.read_some(std::span(buf).first(std::min<std::uint64_t>(left, buf.size())));
    if (!got) throw std::runtime_error("download: " + got.error().message());
    left -= *got;
  }
}

struct Measure {
  double seconds = 0, cpu = 0;
};

// Rates use decimal units, though main counts a case in units of 2^20 bytes. The default 256 is
// 268435456 bytes, so a run of 2 s prints 134.2 MB/s.
void report(const char* who, const char* sec, const char* dir, std::uint64_t bytes, Measure m) {
  double mb = bytes / 1e6;
  std::printf("%-14s %-22s %-9s %9.1f MB/s %8.2f CPU s/GB\n", who, sec, dir, mb / m.seconds,
              m.cpu / (bytes / 1e9));
}

// Measures one transfer on a connection of its own. The dial lies inside the timed span, so its
// handshakes count too, and the coroutine runs on this thread, where thread_cpu_seconds sees its
// cost.
Measure run_ours(const vmess::Client& client, std::uint16_t target_port, bool up, std::uint64_t bytes) {
  asio::io_context ioc;
  Measure m;
  auto t0 = Clock::now();
  double c0 = thread_cpu_seconds();
  std::exception_ptr err;
  // The coroutine reaches its captures through this closure, so the closure needs a name that
  // lives until run() returns; a temporary would be gone at the first resume.
  auto body = [&]() -> Task<void> {
    auto conn = co_await client.Dial(Context::background(), "127.0.0.1:" + std::to_string(target_port));
    if (!conn) throw std::runtime_error("dial: " + conn.error().message());
    if (up) {
      co_await upload(**conn, bytes);
    } else {
      co_await download(**conn, bytes);
    }
    (*conn)->close();
  };
  // The handler only stores the exception, so run() ends normally; it is thrown again below, after
  // the readings, and reaches main's catch.
  asio::co_spawn(ioc, body(), [&](std::exception_ptr e) { err = e; });
  ioc.run();
  m.cpu = thread_cpu_seconds() - c0;
  m.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  if (err) std::rethrow_exception(err);
  return m;
}

Measure run_v2ray_client(pid_t client_pid, std::uint16_t socks_port, std::uint16_t target_port, bool up,
                         std::uint64_t bytes) {
  asio::io_context ioc;
  Measure m;
  auto t0 = Clock::now();
  // One client process serves both directions of a row, so its total keeps growing and only the
  // difference belongs to this run.
  double c0 = h::process_cpu_seconds(client_pid);
  std::exception_ptr err;
  auto body = [&]() -> Task<void> {
    auto conn = co_await h::socks_connect(socks_port, "127.0.0.1", target_port);
    if (up) {
      co_await upload(*conn, bytes);
    } else {
      co_await download(*conn, bytes);
    }
    conn->close();
  };
  asio::co_spawn(ioc, body(), [&](std::exception_ptr e) { err = e; });
  ioc.run();
  m.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  m.cpu = h::process_cpu_seconds(client_pid) - c0;
  if (err) std::rethrow_exception(err);
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mb = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  std::uint64_t bytes = mb << 20;
  std::string only = argc > 2 ? argv[2] : "";
  std::string binary = h::find_v2ray();
  if (binary.empty()) {
    std::printf("vmess_bench: v2ray is not installed (apt-get install v2ray); skipped\n");
    return 0;
  }
  try {
    auto dir = std::filesystem::temp_directory_path() / ("zv-vmess-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    h::Target target;
    // TLS for the TLS rows: a throwaway CA both clients trust through
    // SSL_CERT_FILE (Go's and ours).
    auto pki = h::Pki::make();
    h::write_text(dir / "ca.pem", pki.ca_pem);
    h::write_text(dir / "cert.pem", pki.cert_pem);
    h::write_text(dir / "key.pem", pki.key_pem);
    ::setenv("SSL_CERT_FILE", (dir / "ca.pem").c_str(), 1);
    std::uint16_t server_port = h::free_port(), tls_port = h::free_port();
    // One server process listens on both ports, plain and TLS. It is held by pointer so that it
    // can be destroyed before its directory is removed.
    auto server = std::make_unique<h::V2ray>(
        binary, dir, "server",
        h::server_config(kUuid, {{server_port, 0, false}, {tls_port, 0, true}}, dir / "cert.pem", dir / "key.pem"),
        std::vector<std::uint16_t>{server_port, tls_port});
    std::printf("vmess_bench: %llu MB per case, loopback, v2ray server %s\n", static_cast<unsigned long long>(mb),
                binary.c_str());
    std::printf("%-14s %-22s %-9s %14s %17s\n", "client", "security", "direction", "throughput", "cost");
    struct Row {
      const char* sec;
      bool tls;
    };
    for (auto [sec, tls] : {Row{"aes-128-gcm", false}, Row{"chacha20-poly1305", false}, Row{"aes-128-gcm", true}}) {
      std::uint16_t port = tls ? tls_port : server_port;
      vmess::Client ours;
      ours.server = "127.0.0.1:" + std::to_string(port);
      ours.uuid = kUuid;
      ours.security = sec;
      if (tls) ours.tls = vmess::TlsConfig{.server_name = "localhost"};
      std::string label = std::string(sec) + (tls ? " +tls" : "");
      std::uint16_t socks_port = h::free_port();
      // The client lives for one row and serves both directions. The port goes into its name
      // because the security alone would repeat: aes-128-gcm has a plain row and a TLS row.
      h::V2ray v2client(binary, dir, "client-" + std::to_string(socks_port),
                        h::client_config(kUuid, socks_port, port, sec, tls), {socks_port});
      for (bool up : {true, false}) {
        const char* d = up ? "upload" : "download";
        // The filter is a plain substring test on text such as "aes-128-gcm +tls download", so
        // "tls down" picks just that case and "chacha" picks both directions of its row.
        if (!only.empty() && (label + " " + d).find(only) == std::string::npos) continue;
        // The two clients are measured one after the other, so their transfers do not compete for
        // the machine.
        report("zv vmess", label.c_str(), d, bytes, run_ours(ours, target.port4(), up, bytes));
        report("v2ray client", label.c_str(), d, bytes,
               run_v2ray_client(v2client.pid(), socks_port, target.port4(), up, bytes));
      }
    }
    server.reset();
    std::filesystem::remove_all(dir);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vmess_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
