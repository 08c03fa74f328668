// A download through the client's SOCKS5 port in direct mode on a TLS VMess
// node, once through the node's REALITY route (SOCKS5 → routing → VMess →
// TLS → VLESS with vision → REALITY → relay → v2ray server → loopback
// source) and once straight to the node over VMess + TLS, in one run. The
// node is the same v2ray server for both; each client runs as a process of
// its own so that its CPU time (/proc/<pid>/stat) is its own cost alone; the
// relay, the source and the reader live in this process.
//   reality_bench [megabytes per case, default 256] [rounds, default 3]
#include <boost/asio/signal_set.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/exchanger/exchanger.h"
#include "core/proxy/socks.h"
#include "core/proxy/stats.h"
#include "lib/reality/config.h"
#include "lib/vless/header.h"
#include "runtime/tasks.h"
#include "runtime/tcp.h"
#include "sandbox/reality.h"
#include "v2ray_harness.h"

namespace {

using namespace zv;
namespace h = zv::vmess::harness;
using json = nlohmann::ordered_json;

constexpr char kUuid[] = "6a1e4c2b-3d5f-4a7b-8c9d-0e1f2a3b4c5d";
constexpr char kRelayUuid[] = "0f6c2a4e-8b1d-4e3a-9c5f-7d2b1a0e9c84";
constexpr char kShortId[] = "0123456789abcdef";
constexpr char kServerName[] = "reality.sandbox.test";
// Not loopback, so the client's routing sends it through the node; the
// v2ray server resolves it to 127.0.0.1 from its own hosts table.
constexpr char kTargetName[] = "target.sandbox.test";

// A probe for the exchanger's verification: one echo through the dial.
exchanger::ProbeFn echoProbe(std::string dest) {
  return [dest](Context ctx, exchanger::DialFn dial) -> Task<Result<void>> {
    auto c = co_await dial(ctx, dest);
    if (!c) co_return fail(c.error());
    std::array<std::byte, 2> msg{std::byte{'E'}, std::byte{'x'}}, back{};
    if (auto w = co_await (*c)->write(msg); !w) co_return fail(w.error());
    auto r = co_await (*c)->read_some(std::span(back).first(1));
    (*c)->close();
    if (!r) co_return fail(r.error());
    co_return Result<void>{};
  };
}

// The client side, in the child process: the SOCKS5 listener of the local
// proxies over an exchanger whose direct node is the v2ray server's TLS
// inbound, with a REALITY route when the relay's address and key are given.
//   --serve-socks listen node_port target_port [relay_addr relay_key]
int serveSocks(int argc, char** argv) {
  if (argc < 5) return 2;
  const std::string listen = argv[2];
  Config cfg;
  auto& n = cfg.DirectNode;
  n.ID = "reality-bench";
  n.Name = "bench";
  n.Protocol = "vmess";
  n.Address = "127.0.0.1";
  n.Port = std::stoi(argv[3]);
  n.UUID = kUuid;
  n.Network = "tcp";
  n.TLS = true;
  n.SNI = "localhost";
  n.Extra["security"] = std::string("aes-128-gcm");
  const bool reality = argc >= 7;
  if (reality) {
    auto hp = split_host_port(argv[5]);
    if (!hp) return 2;
    protocol::RealityRelay rr{.Address = hp->host,
                              .Port = static_cast<std::uint16_t>(std::stoi(hp->port)),
                              .ServerName = kServerName,
                              .UUID = kRelayUuid,
                              .PublicKey = argv[6],
                              .ShortID = kShortId};
    n.Native = std::make_shared<protocol::NativeRoutes>(protocol::NativeRoutes{.Reality = rr});
  }
  asio::io_context ioc(1);
  auto ln = TcpListener::listen(ioc.get_executor(), listen);
  if (!ln) {
    std::fprintf(stderr, "listen %s: %s\n", listen.c_str(), ln.error().message().c_str());
    return 1;
  }
  auto ex = std::make_shared<exchanger>(
      [](std::string_view line) { std::fprintf(stderr, "%.*s\n", int(line.size()), line.data()); }, cfg);
  ex->updateConfig(cfg);
  // Verification decides whether connections take the route, as a connect
  // does.
  bool verified = false;
  asio::co_spawn(
      ioc,
      [&]() -> Task<void> {
        auto v = co_await ex->verifyDirectUsing(Context::background().with_timeout(std::chrono::seconds(20)),
                                                echoProbe(std::string(kTargetName) + ":" + argv[4]));
        verified = v.has_value();
      },
      asio::detached);
  ioc.run();
  ioc.restart();
  if (!verified) {
    std::fprintf(stderr, "verification failed\n");
    return 1;
  }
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
  std::_Exit(0);
}

std::string serverConfig(std::uint16_t port, const std::filesystem::path& dir) {
  json cfg{{"log", {{"loglevel", "warning"}}},
           {"dns", {{"hosts", {{kTargetName, "127.0.0.1"}}}}},
           {"inbounds",
            {{{"listen", "127.0.0.1"},
              {"port", port},
              {"protocol", "vmess"},
              {"settings", {{"clients", {{{"id", kUuid}, {"alterId", 0}}}}}},
              {"streamSettings",
               {{"network", "tcp"},
                {"security", "tls"},
                {"tlsSettings",
                 {{"certificates",
                   {{{"certificateFile", (dir / "cert.pem").string()},
                     {"keyFile", (dir / "key.pem").string()}}}}}}}}}}},
           {"outbounds", {{{"protocol", "freedom"}, {"settings", {{"domainStrategy", "UseIPv4"}}}}}}};
  return cfg.dump();
}

struct Measure {
  double seconds = 0, cpu = 0;
  std::uint64_t bytes = 0;
  Measure& operator+=(const Measure& o) {
    seconds += o.seconds, cpu += o.cpu, bytes += o.bytes;
    return *this;
  }
};

// Downloads bytes through the SOCKS port; the CPU is the client process's.
Measure download(pid_t client, std::uint16_t socks_port, std::uint16_t target_port, std::uint64_t bytes) {
  asio::io_context ioc;
  Measure m;
  m.bytes = bytes;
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

double cpuPerGB(const Measure& m) { return m.cpu / (m.bytes / 1e9); }

void report(const char* route, const Measure& m) {
  std::printf("%-22s %9.1f MB/s %8.2f CPU s/GB\n", route, m.bytes / 1e6 / m.seconds, cpuPerGB(m));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--serve-socks") return serveSocks(argc, argv);
  const std::uint64_t mb = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::uint64_t bytes = mb << 20;
  std::string binary = h::find_v2ray();
  if (binary.empty()) {
    std::printf("reality_bench: v2ray is not installed (apt-get install v2ray); skipped\n");
    return 0;
  }
  try {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    auto dir = std::filesystem::temp_directory_path() / ("zv-reality-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto pki = h::Pki::make();
    h::write_text(dir / "ca.pem", pki.ca_pem);
    h::write_text(dir / "cert.pem", pki.cert_pem);
    h::write_text(dir / "key.pem", pki.key_pem);
    // The clients trust the server's certificate through the CA file.
    ::setenv("SSL_CERT_FILE", (dir / "ca.pem").c_str(), 1);
    h::Target target;
    const std::uint16_t server_port = h::free_port();
    h::V2ray server(binary, dir, "server", serverConfig(server_port, dir), {server_port});

    // The relay in front of the node; a hello it cannot open meets the
    // node's own TLS.
    asio::io_context relay_ioc(1);
    sandbox::RealityRelay::Options o;
    o.server_names = {kServerName};
    o.short_ids = {*reality::parse_short_id(kShortId)};
    o.users = {*vless::parse_user_id(kRelayUuid)};
    o.fallback = "127.0.0.1:" + std::to_string(server_port);
    o.log = [](std::string_view line) {
      std::fprintf(stderr, "relay: %.*s\n", int(line.size()), line.data());
    };
    auto relay_ln = TcpListener::listen(relay_ioc.get_executor(), "127.0.0.1:0");
    if (!relay_ln) throw std::runtime_error("relay listen: " + relay_ln.error().message());
    auto relay = sandbox::RealityRelay::start(relay_ioc.get_executor(), std::move(*relay_ln), std::move(o));
    if (!relay) throw std::runtime_error("relay: " + relay.error().message());
    // Runs the relay's loop until the end of the scope, however it ends.
    struct LoopThread {
      asio::io_context& ioc;
      asio::executor_work_guard<asio::io_context::executor_type> guard{ioc.get_executor()};
      std::thread thread{[this] { ioc.run(); }};
      ~LoopThread() {
        guard.reset();
        ioc.stop();
        thread.join();
      }
    } relay_loop{relay_ioc};

    const std::string target_port = std::to_string(target.port4());
    const std::uint16_t reality_port = h::free_port(), tls_port = h::free_port();
    h::Process viaReality(
        {self, "--serve-socks", "127.0.0.1:" + std::to_string(reality_port), std::to_string(server_port),
         target_port, (*relay)->address(), (*relay)->public_key_text()},
        dir / "zv-reality.log");
    h::Process viaTls({self, "--serve-socks", "127.0.0.1:" + std::to_string(tls_port),
                       std::to_string(server_port), target_port},
                      dir / "zv-vmess-tls.log");
    if (!h::wait_listening(reality_port, std::chrono::seconds(30)) ||
        !h::wait_listening(tls_port, std::chrono::seconds(30)))
      throw std::runtime_error("a client did not start (see " + dir.string() + ")");

    std::printf(
        "reality_bench: %llu MB download per case × %d rounds, SOCKS5 → VMess aes-128-gcm → TLS → "
        "the same v2ray node, with and without its REALITY route\n",
        static_cast<unsigned long long>(mb), rounds);
    std::printf("goal: client CPU s/GB through REALITY ≤ 1.3× through VMess + TLS\n");
    (void)download(viaReality.pid(), reality_port, target.port4(), 8 << 20);
    (void)download(viaTls.pid(), tls_port, target.port4(), 8 << 20);
    const auto relayedBefore = (*relay)->stats()["relayed"].get<std::uint64_t>();
    Measure r, t;
    for (int i = 0; i < rounds; ++i) {
      r += download(viaReality.pid(), reality_port, target.port4(), bytes);
      t += download(viaTls.pid(), tls_port, target.port4(), bytes);
    }
    const auto relayed = (*relay)->stats()["relayed"].get<std::uint64_t>() - relayedBefore;
    std::printf("%-22s %14s %17s\n", "route", "throughput", "client cost");
    report("REALITY route", r);
    report("VMess + TLS", t);
    const double ratio = cpuPerGB(r) / cpuPerGB(t);
    std::printf(
        "%-22s CPU %.2f× VMess + TLS (goal ≤ 1.30×: %s), throughput %.2f×; %llu of %d downloads "
        "through the relay\n",
        "ratio", ratio, ratio <= 1.3 ? "met" : "not met", t.seconds / r.seconds,
        static_cast<unsigned long long>(relayed), rounds);
    (*relay)->close();
    std::filesystem::remove_all(dir);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "reality_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
