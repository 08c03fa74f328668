// Download cost of the built client on an MCP/1 line, beside the same
// download on a VMess AES-128-GCM over TLS line to a v2ray node, in one run.
// The sandbox (its MCP/1 endpoint, its v2ray nodes and the HTTP target the
// downloads come from) and the client run as processes of their own, wired
// together the way `make run` does it; this process signs the client in,
// connects it on each line in turn and downloads through its SOCKS5 port.
// The cost is the client process's CPU time (/proc/<pid>/stat) per GB; the
// sandbox process's (its MCP/1 endpoint and the target; not the v2ray node,
// a child process of its own) is shown beside it, to tell a slow client
// from a busy server.
// Cases: VMess over TLS on one stream, then MCP/1 padded (version "2") on
// one stream and on 16 at once (all CONNECT streams of the one HTTP/2
// connection), then MCP/1 plain (version "1": the endpoint is switched to
// refuse version "2", so the client falls back to "1" for good).
//   mcp_bench [megabytes per case, default 256] [only cases whose name contains this]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/tcp.h"
#include "v2ray_harness.h"

using namespace zv;
namespace h = zv::vmess::harness;
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr int kRounds = 3;  // best of
constexpr int kStreams = 16;
constexpr const char* kPadded = "mcp/1 v2 padded, 1 stream";
constexpr const char* kPadded16 = "mcp/1 v2 padded, 16 streams";
constexpr const char* kPlain = "mcp/1 v1 plain, 1 stream";
constexpr const char* kVMessTLS = "vmess aes-128-gcm +tls";
// The sandbox's account and lines.
constexpr const char* kEmail = "demo@zorvane.test";
constexpr const char* kPassword = "demo-pass-1";
constexpr const char* kMCPLine = "api-321";
constexpr const char* kVMessTLSNode = "vmess-aes-128-gcm-tls";
constexpr const char* kTargetName = "target.sandbox.test";

std::string hostPortOf(const std::string& url) {
  auto p = url.find("//");
  std::string rest = p == std::string::npos ? url : url.substr(p + 2);
  return rest.substr(0, rest.find('/'));
}

std::string readText(const fs::path& p) {
  std::ifstream f(p);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// One HTTP/1.1 request with "Connection: close" and an optional JSON body;
// the answer's body parsed as JSON (null when there is none, the status
// line and the text when it is not JSON).
json httpJSON(const std::string& addr, const std::string& method, const std::string& path, const std::string& host,
              const std::string& body = "") {
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n";
  if (method == "POST") req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  std::string raw;
  asio::io_context io;
  asio::co_spawn(io, [&]() -> Task<void> {
    auto c = co_await dial_tcp(Context::background(), addr);
    if (!c) co_return;
    if (!co_await (*c)->write(ConstBytes(reinterpret_cast<const std::byte*>(req.data()), req.size()))) co_return;
    std::vector<std::byte> buf(16384);
    for (;;) {
      auto k = co_await (*c)->read_some(buf);
      if (!k || *k == 0) break;
      raw.append(reinterpret_cast<const char*>(buf.data()), *k);
    }
  }, asio::detached);
  io.run_for(std::chrono::seconds(90));
  auto split = raw.find("\r\n\r\n");
  if (split == std::string::npos) return json();
  json j = json::parse(raw.substr(split + 4), nullptr, false);
  // An answer in plain text (an error) is kept as a string.
  return j.is_discarded() ? json(raw.substr(0, raw.find("\r\n")) + ": " + raw.substr(split + 4)) : j;
}

struct Measure {
  double seconds = 0, cpu = 0, serverCpu = 0;  // the client's CPU, the sandbox's
  std::uint64_t bytes = 0;
  double rate() const { return seconds > 0 ? bytes / 1e6 / seconds : 0; }  // MB/s
  double perGB() const { return bytes > 0 ? cpu / (bytes / 1e9) : 0; }     // CPU s/GB
};

// GET /bytes/n from the target through the SOCKS5 port; the body bytes that
// arrived (0 on any failure).
Task<std::uint64_t> fetch(std::uint16_t socks, std::uint16_t targetPort, std::uint64_t n) {
  try {
    auto c = co_await h::socks_connect(socks, kTargetName, targetPort);
    const std::string host = std::string(kTargetName) + ":" + std::to_string(targetPort);
    const std::string req = "GET /bytes/" + std::to_string(n) + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
    if (!co_await c->write(ConstBytes(reinterpret_cast<const std::byte*>(req.data()), req.size()))) co_return 0;
    std::vector<std::byte> buf(256u << 10);
    std::string head;
    bool inBody = false;
    std::uint64_t got = 0;
    while (!inBody || got < n) {
      auto k = co_await c->read_some(buf);
      if (!k || *k == 0) break;
      if (inBody) {
        got += *k;
        continue;
      }
      head.append(reinterpret_cast<const char*>(buf.data()), *k);
      if (auto at = head.find("\r\n\r\n"); at != std::string::npos) {
        if (head.compare(0, 12, "HTTP/1.1 200") != 0) {
          std::fprintf(stderr, "mcp_bench: %s\n", head.substr(0, head.find('\r')).c_str());
          co_return 0;
        }
        inBody = true;
        got = head.size() - at - 4;
      }
    }
    c->close();
    co_return got;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mcp_bench: %s\n", e.what());
    co_return 0;
  }
}

// streams downloads at once, each of total / streams bytes; the CPU is the
// client process's.
struct Pids {
  pid_t client, sandbox;
};

Measure download(Pids pids, std::uint16_t socks, std::uint16_t targetPort, std::uint64_t total, int streams) {
  const pid_t client = pids.client;
  Measure m;
  const std::uint64_t each = total / streams;
  asio::io_context io;
  auto t0 = std::chrono::steady_clock::now();
  double c0 = h::process_cpu_seconds(client), s0 = h::process_cpu_seconds(pids.sandbox);
  for (int i = 0; i < streams; ++i)
    asio::co_spawn(io, [&]() -> Task<void> { m.bytes += co_await fetch(socks, targetPort, each); }, asio::detached);
  io.run();
  m.cpu = h::process_cpu_seconds(client) - c0;
  m.serverCpu = h::process_cpu_seconds(pids.sandbox) - s0;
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
  b.serverCpu = std::min(b.serverCpu, m.serverCpu);
  b.seconds = std::min(b.seconds, m.seconds);
}

// Each streams count in turn, round after round, so that the machine's load
// weighs on all of them alike; a short warm-up first.
std::vector<Measure> best(Pids client, std::uint16_t socks, std::uint16_t targetPort, std::uint64_t total,
                          const std::vector<int>& streams) {
  (void)download(client, socks, targetPort, 8u << 20, 1);
  std::vector<Measure> b(streams.size());
  for (int r = 0; r < kRounds; ++r)
    for (std::size_t i = 0; i < streams.size(); ++i)
      keepBest(b[i], download(client, socks, targetPort, total, streams[i]), r);
  return b;
}

std::string g_only;
bool selected(const char* name) { return g_only.empty() || std::string(name).find(g_only) != std::string::npos; }

void report(const char* name, const Measure& m) {
  if (m.bytes == 0) {
    std::printf("%-28s failed\n", name);
    return;
  }
  std::printf("%-28s %9.1f MB/s %9.2f CPU s/GB %9.2f CPU s/GB\n", name, m.rate(), m.perGB(),
              m.serverCpu / (m.bytes / 1e9));
}

// The sandbox's endpoint line: the first line of its output that is a JSON
// object naming the client's configuration.
json endpointLine(const fs::path& log, h::Process& sandbox) {
  for (int i = 0; i < 300; ++i) {
    std::istringstream lines(readText(log));
    for (std::string line; std::getline(lines, line);) {
      json j = json::parse(line, nullptr, false);
      if (j.is_object() && j.contains("client_config")) return j;
    }
    if (!sandbox.running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw std::runtime_error("the sandbox wrote no endpoint line: " + readText(log));
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mb = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  const std::uint64_t total = (mb << 20) / kStreams * kStreams;
  if (argc > 2) g_only = argv[2];
  const fs::path dir = fs::temp_directory_path() / ("zv-mcp-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  int rc = 0;
  try {
    h::Process sandbox({ZV_SANDBOX_BIN, "--client-dir", (dir / "client").string()}, dir / "sandbox.log");
    const json ep = endpointLine(dir / "sandbox.log", sandbox);
    if (!ep.contains("mcp")) throw std::runtime_error("the sandbox has no MCP/1 endpoint");
    const std::string sbControl = hostPortOf(ep["control"].get<std::string>());
    const std::string target = ep["target"].get<std::string>();
    const auto targetPort = static_cast<std::uint16_t>(std::stoi(target.substr(target.rfind(':') + 1)));
    auto mcpStat = [&](const char* key) -> long {
      json s = httpJSON(sbControl, "GET", "/sandbox/stats", "sandbox");
      return s.is_object() && s.contains("mcp") ? s["mcp"].value(key, -1L) : -1L;
    };

    // The client's configuration, with ports of its own.
    const fs::path cfgPath = ep["client_config"].get<std::string>();
    json cfg = json::parse(readText(cfgPath));
    const std::uint16_t controlPort = h::free_port(), socksPort = h::free_port(), httpPort = h::free_port();
    const std::string control = "127.0.0.1:" + std::to_string(controlPort);
    cfg["control_addr"] = control;
    cfg["socks_addr"] = "127.0.0.1:" + std::to_string(socksPort);
    cfg["http_addr"] = "127.0.0.1:" + std::to_string(httpPort);
    std::ofstream(cfgPath) << cfg.dump(2);
    ::setenv("ZORVANE_SETTINGS", ep["client_settings"].get<std::string>().c_str(), 1);
    ::setenv("SSL_CERT_FILE", ep["ca_file"].get<std::string>().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir / "xdg").c_str(), 1);
    ::setenv("ZORVANE_API_URL", ep["api"].get<std::string>().c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "", 1);
    ::setenv("XDG_CURRENT_DESKTOP", "", 1);
    h::Process client({ZV_CLIENT_BIN, "-no-open", "-c", cfgPath.string()}, dir / "client.log");
    if (!h::wait_listening(controlPort, std::chrono::seconds(15)))
      throw std::runtime_error("the client did not start: " + readText(dir / "client.log"));
    auto call = [&](const std::string& method, const std::string& path, const json& body = json::object()) {
      json a = httpJSON(control, method, path, control, method == "POST" ? body.dump() : "");
      if (!a.is_object() || a.value("ok", false) != true)
        throw std::runtime_error(method + " " + path + ": " + a.dump() + "\n" + readText(dir / "client.log"));
      return a;
    };
    auto connectOn = [&](const std::string& line) {
      call("POST", "/v1/select_node", {{"id", line}});
      call("POST", "/v1/connect");
    };
    call("POST", "/v1/acct/login", {{"email", kEmail}, {"password", kPassword}});
    call("GET", "/v1/acct/nodes");  // the account's lines, as the window lists them

    std::printf("mcp_bench: %llu MB per case, through the client's SOCKS5 port to a loopback HTTP target, best of %d rounds\n",
                static_cast<unsigned long long>(total >> 20), kRounds);
    std::printf("%-28s %14s %17s %17s\n", "case", "throughput", "client cost", "sandbox cost");
    Measure padded, padded16, plain, vmessTLS;
    const Pids pid{client.pid(), sandbox.pid()};
    // The VMess line first: once the client has been on an account line, it
    // no longer finds the configuration's own nodes by id.
    if (selected(kVMessTLS)) {
      if (!ep.contains("vmess_nodes") || ep["vmess_nodes"].empty()) {
        std::printf("(the sandbox has no v2ray nodes (v2ray missing): no VMess-over-TLS case)\n");
      } else {
        connectOn(kVMessTLSNode);
        report(kVMessTLS, vmessTLS = best(pid, socksPort, targetPort, total, {1})[0]);
        call("POST", "/v1/disconnect");
      }
    }

    if (selected(kPadded) || selected(kPadded16) || selected(kPlain)) {
      connectOn(kMCPLine);
      if (selected(kPadded) || selected(kPadded16)) {
        const long v2 = mcpStat("requests_v2"), conns = mcpStat("connections");
        auto b = best(pid, socksPort, targetPort, total, {1, kStreams});
        report(kPadded, padded = b[0]);
        report(kPadded16, padded16 = b[1]);
        if (mcpStat("requests_v2") <= v2) std::printf("(the endpoint saw no version 2 requests)\n");
        if (const long n = mcpStat("connections") - conns; n != 0)
          std::printf("(the endpoint accepted %ld more HTTP/2 connections during the padded cases)\n", n);
      }
      if (selected(kPlain)) {
        // The endpoint now answers version "2" with 400: the client's next
        // CONNECT falls back to "1" and keeps it.
        json sw = httpJSON(sbControl, "POST", "/sandbox/switches/mcp_plain_only", "sandbox", R"({"on":true})");
        if (!sw.is_object()) throw std::runtime_error("the sandbox did not take the mcp_plain_only switch");
        const long v1 = mcpStat("requests_v1");
        report(kPlain, plain = best(pid, socksPort, targetPort, total, {1})[0]);
        if (mcpStat("requests_v1") <= v1) std::printf("(the endpoint saw no version 1 requests)\n");
      }
      call("POST", "/v1/disconnect");
    }
    // Goals: padded MCP/1 costs the client at most 1.5 times the CPU per GB
    // of VMess over TLS; 16 streams on one connection keep at least 90% of
    // the one-stream throughput.
    if (padded.bytes && vmessTLS.bytes) {
      const double r = padded.perGB() / vmessTLS.perGB();
      std::printf("ratio mcp/1 padded / vmess+tls client CPU per GB: %.2fx (goal <= 1.5x: %s)\n", r,
                  r <= 1.5 ? "met" : "not met");
    }
    if (padded.bytes && padded16.bytes) {
      const double r = 100 * padded16.rate() / padded.rate();
      std::printf("ratio mcp/1 16 streams / 1 stream:                 %.0f%% (goal >= 90%%: %s)\n", r,
                  r >= 90 ? "met" : "not met");
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mcp_bench: %s\n", e.what());
    rc = 1;
  }
  fs::remove_all(dir);
  return rc;
}
