// A download through the client's SOCKS5 port in direct mode (SOCKS5 →
// routing → VMess → v2ray server → loopback source), beside the same
// download through a v2ray client (SOCKS inbound, VMess outbound) to the
// same server, in one run. Each client runs as a process of its own, so its
// CPU time (/proc/<pid>/stat) is its own cost alone; the source and the
// reader live in this process.
// Security "none" runs last as the floor: the same path with no body
// cipher, so what is left is the copying.
//   direct_bench [megabytes per case, default 512] [securities, comma-separated]
#include <boost/asio/signal_set.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/exchanger/exchanger.h"
#include "core/proxy/socks.h"
#include "core/proxy/stats.h"
#include "runtime/tasks.h"
#include "runtime/tcp.h"
#include "v2ray_harness.h"

namespace {

using namespace zv;
namespace h = zv::vmess::harness;
using json = nlohmann::ordered_json;

constexpr char kUuid[] = "6a1e4c2b-3d5f-4a7b-8c9d-0e1f2a3b4c5d";
// Not loopback, so the client's routing sends it through the node; the
// v2ray server resolves it to 127.0.0.1 from its own hosts table.
constexpr char kTargetName[] = "target.sandbox.test";

// The client side, in the child process: the SOCKS5 listener of the local
// proxies over an exchanger whose direct node is the v2ray server.
int serveSocks(int argc, char** argv) {
  if (argc < 6) return 2;
  const std::string listen = argv[2];
  Config cfg;
  auto& n = cfg.DirectNode;
  n.ID = "vmess-bench";
  n.Name = "bench";
  n.Protocol = "vmess";
  n.Address = "127.0.0.1";
  n.Port = std::stoi(argv[3]);
  n.UUID = argv[4];
  n.Network = "tcp";
  n.Extra["security"] = std::string(argv[5]);
  asio::io_context ioc(1);
  auto ln = TcpListener::listen(ioc.get_executor(), listen);
  if (!ln) {
    std::fprintf(stderr, "listen %s: %s\n", listen.c_str(), ln.error().message().c_str());
    return 1;
  }
  auto ex = std::make_shared<exchanger>([](std::string_view) {}, cfg);
  auto st = std::make_shared<stats>();
  TaskGroup tasks(ioc.get_executor());
  std::shared_ptr<TcpListener> shared = std::move(*ln);
  asio::co_spawn(ioc, zv::serveSocks(shared, ex, st, tasks), asio::detached);
  asio::signal_set sig(ioc, SIGTERM, SIGINT);
  sig.async_wait([&](auto, int) {
    shared->close();
    tasks.stop();
    ioc.stop();
  });
  ioc.run();
  // The relay tasks of the group were cut off with the loop: nothing to
  // join, nothing to flush.
  std::_Exit(0);
}

std::string serverConfig(std::uint16_t port) {
  json cfg{{"log", {{"loglevel", "warning"}}},
           {"dns", {{"hosts", {{kTargetName, "127.0.0.1"}}}}},
           {"inbounds",
            {{{"listen", "127.0.0.1"},
              {"port", port},
              {"protocol", "vmess"},
              {"settings", {{"clients", {{{"id", kUuid}, {"alterId", 0}}}}}}}}},
           {"outbounds", {{{"protocol", "freedom"}, {"settings", {{"domainStrategy", "UseIPv4"}}}}}}};
  return cfg.dump();
}

struct Measure {
  double seconds = 0, cpu = 0;
};

// Downloads bytes through the SOCKS port; the CPU is the client process's.
Measure download(pid_t client, std::uint16_t socks_port, std::uint16_t target_port, std::uint64_t bytes) {
  asio::io_context ioc;
  Measure m;
  auto t0 = Clock::now();
  double c0 = h::process_cpu_seconds(client);
  std::exception_ptr err;
  auto body = [&]() -> Task<void> {
    auto conn = co_await h::socks_connect(socks_port, kTargetName, target_port);
    std::array<std::byte, 9> head{std::byte{'G'}};
    for (int i = 0; i < 8; ++i) head[1 + i] = std::byte(static_cast<std::uint8_t>(bytes >> (8 * (7 - i))));
    if (!co_await conn->write(head)) throw std::runtime_error("write failed");
    std::vector<std::byte> buf(256 * 1024);
    for (std::uint64_t left = bytes; left > 0;) {
      auto got = co_await conn->read_some(std::span(buf).first(std::min<std::uint64_t>(left, buf.size())));
      if (!got) throw std::runtime_error("download: " + got.error().message());
      left -= *got;
    }
    conn->close();
  };
  asio::co_spawn(ioc, body(), [&](std::exception_ptr e) { err = e; });
  ioc.run();
  m.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  m.cpu = h::process_cpu_seconds(client) - c0;
  if (err) std::rethrow_exception(err);
  return m;
}

void report(const char* who, const std::string& sec, std::uint64_t bytes, Measure m) {
  std::printf("%-16s %-18s %9.1f MB/s %8.2f CPU s/GB\n", who, sec.c_str(), bytes / 1e6 / m.seconds,
              m.cpu / (bytes / 1e9));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--serve-socks") return serveSocks(argc, argv);
  std::uint64_t mb = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512;
  std::uint64_t bytes = mb << 20;
  std::string binary = h::find_v2ray();
  if (binary.empty()) {
    std::printf("direct_bench: v2ray is not installed (apt-get install v2ray); skipped\n");
    return 0;
  }
  try {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    auto dir = std::filesystem::temp_directory_path() / ("zv-direct-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    h::Target target;
    std::uint16_t server_port = h::free_port();
    h::V2ray server(binary, dir, "server", serverConfig(server_port), {server_port});
    std::printf("direct_bench: %llu MB download per case, SOCKS5 → VMess → v2ray server → loopback source\n",
                static_cast<unsigned long long>(mb));
    std::printf("goal: zv client CPU s/GB ≤ 0.5× the v2ray client's, throughput ≥ 1.2× the v2ray client's\n");
    std::printf("%-16s %-18s %14s %17s\n", "client", "security", "throughput", "cost");
    std::vector<std::string> securities;
    {
      std::string list = argc > 2 ? argv[2] : "aes-128-gcm,chacha20-poly1305,none";
      for (std::size_t at = 0; at <= list.size();) {
        auto end = std::min(list.find(',', at), list.size());
        if (end > at) securities.push_back(list.substr(at, end - at));
        at = end + 1;
      }
    }
    for (const std::string& sec : securities) {
      std::uint16_t ours_port = h::free_port();
      h::Process ours({self, "--serve-socks", "127.0.0.1:" + std::to_string(ours_port), std::to_string(server_port),
                       kUuid, sec},
                      dir / ("zv-" + sec + ".log"));
      if (!h::wait_listening(ours_port, std::chrono::seconds(10))) throw std::runtime_error("zv client did not start");
      std::uint16_t v2_port = h::free_port();
      h::V2ray v2client(binary, dir, "client-" + sec, h::client_config(kUuid, v2_port, server_port, sec),
                        {v2_port});
      // A short warm-up of each, then the measured runs side by side.
      (void)download(ours.pid(), ours_port, target.port4(), 8 << 20);
      (void)download(v2client.pid(), v2_port, target.port4(), 8 << 20);
      Measure a = download(ours.pid(), ours_port, target.port4(), bytes);
      Measure b = download(v2client.pid(), v2_port, target.port4(), bytes);
      report("zv client", sec, bytes, a);
      report("v2ray client", sec, bytes, b);
      double cpu_ratio = (a.cpu / bytes) / (b.cpu / bytes);
      double speed_ratio = b.seconds / a.seconds;
      std::printf("%-16s %-18s CPU %.2f× v2ray's (goal ≤ 0.50×: %s), throughput %.2f× (goal ≥ 1.20×: %s)\n",
                  "ratio", sec.c_str(), cpu_ratio, cpu_ratio <= 0.5 ? "met" : "not met", speed_ratio,
                  speed_ratio >= 1.2 ? "met" : "not met");
    }
    std::filesystem::remove_all(dir);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "direct_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
