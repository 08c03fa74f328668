// The DNS resolver of global mode: a cached answer, a miss through the local
// SOCKS5 listener to a loopback upstream (dnsmasq over TCP), and a direct TCP
// exchange with the same upstream as the baseline.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "core/dns/message.h"
#include "core/dns/resolver.h"
#include "core/exchanger/exchanger.h"
#include "core/proxy/socks.h"
#include "core/proxy/stats.h"
#include "runtime/tasks.h"
#include "runtime/tcp.h"
#include "testing/dnsmasq.h"

using namespace zv;
using Sample = std::vector<double>;  // microseconds

namespace {

constexpr int kCached = 200000;
constexpr int kMisses = 1000;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "dns bench: %s\n", what);
  std::exit(1);
}

// Builds one question by hand: a 12-byte header (id high byte first, recursion desired, one
// question), then the name as length-prefixed labels. "host.test" becomes 4 host 4 test. Nothing
// checks label length, so labels must stay below 64 bytes.
std::string query(std::uint16_t id, const std::string& name) {
  std::string q{static_cast<char>(id >> 8), static_cast<char>(id & 0xff), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  std::size_t start = 0;
  while (start <= name.size()) {
    // The last label has no dot after it, so find gives npos and min turns that into the name's
    // end. For "host.test" dot is 4, then 9; start becomes 10, past the size of 9, and the loop
    // ends.
    auto dot = std::min(name.find('.', start), name.size());
    q += static_cast<char>(dot - start);
    q += name.substr(start, dot - start);
    start = dot + 1;
  }
  // The root label, then type A and class IN. The braces matter, as a string literal would be cut
  // at its first zero byte.
  return q + std::string{0, 0, 1, 0, 1};
}

// Sorts the caller's sample in place, so its run order is lost afterwards. With 1000 values q =
// 0.5 reads index 500; min keeps a q near 1 inside the array. The sample must not be empty,
// because size() - 1 would wrap.
double at(Sample& s, double q) {
  std::sort(s.begin(), s.end());
  return s[std::min(s.size() - 1, static_cast<std::size_t>(q * static_cast<double>(s.size())))];
}

void report(const char* name, Sample& s) {
  double med = at(s, 0.5), p99 = at(s, 0.99);
  // The median alone picks the unit for both figures, so a p99 of several thousand can still be
  // printed in us.
  if (med < 100)
    std::printf("%-34s median %9.3f us   p99 %9.3f us   (%zu runs)\n", name, med, p99, s.size());
  else
    std::printf("%-34s median %9.3f ms   p99 %9.3f ms   (%zu runs)\n", name, med / 1000, p99 / 1000, s.size());
}

// One DNS-over-TCP exchange with the upstream on a fresh blocking socket.
bool directExchange(int port, const std::string& q) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // From here each step runs only if the ones before it succeeded, while the close below is
  // reached either way.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  std::string framed = dns::frameTCP(q);
  ok = ok && ::send(fd, framed.data(), framed.size(), 0) == static_cast<ssize_t>(framed.size());
  char len[2];
  ok = ok && ::recv(fd, len, 2, MSG_WAITALL) == 2;
  // The two length bytes size the buffer, so the next recv can wait for exactly one whole answer;
  // after a failure it stays empty.
  std::string resp(ok ? dns::frameLength(std::string_view(len, 2)) : 0, '\0');
  ok = ok && ::recv(fd, resp.data(), resp.size(), MSG_WAITALL) == static_cast<ssize_t>(resp.size());
  ::close(fd);
  return ok && resp.size() >= dns::kHeaderSize;
}

}  // namespace

int main() {
  if (!testing::Dnsmasq::available()) {
    std::printf("dnsmasq not installed (scripts/deps.sh): no resolver cases\n");
    return 0;
  }
  auto dir = std::filesystem::temp_directory_path() / ("zv-dns-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  int rc = 0;
  {
    // The inner scope ends the server before its directory is removed at the bottom of main.
    testing::Dnsmasq server(dir, "10.1.2.3 host.test\n");
    if (!server.ok()) die("dnsmasq did not start");

    // The SOCKS5 listener on an I/O thread of its own, as in the client.
    asio::io_context pioc;
    // Keeps pioc.run() from returning while the listener has nothing pending.
    auto work = asio::make_work_guard(pioc);
    auto exch = std::make_shared<exchanger>([](const std::string&) {}, Config{});
    auto st = std::make_shared<stats>();
    auto ln = std::shared_ptr<TcpListener>(TcpListener::listen(pioc.get_executor(), "127.0.0.1:0").value());
    {
      TaskGroup tasks{pioc.get_executor()};
      tasks.spawn([ln, exch, st, tg = &tasks](Context) { return serveSocks(ln, exch, st, *tg); });
      std::thread pth([&] { pioc.run(); });

      Sample cached, miss, direct, extra;  // extra: each miss less the direct exchange after it
      asio::io_context cioc;
      asio::co_spawn(
          cioc,
          [&]() -> Task<void> {
            dnsResolver r(ln->address(), server.addr());
            std::string q = query(1, "host.test");
            // This untimed lookup fills the cache, so the loop below times hits only.
            if (!co_await r.Resolve(q)) die("first answer");
            cached.reserve(kCached);
            for (int i = 0; i < kCached; ++i) {
              // Changes the high byte of the query id, which repeats every 256 rounds; the
              // question itself stays the same.
              q[0] = static_cast<char>(i);
              auto t0 = std::chrono::steady_clock::now();
              auto a = co_await r.Resolve(q);
              auto t1 = std::chrono::steady_clock::now();
              if (!a) die("cached answer");
              cached.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
            }
            // Misses and direct exchanges alternate, so both see the same
            // load on the machine (and the same upstream's state). The direct
            // exchange blocks this driver thread only; the listener runs on
            // its own.
            for (int i = 0; i < kMisses; ++i) {
              // A name not asked before cannot come from the cache. The direct exchange uses "d"
              // names, so it doesn't repeat a question the upstream has just answered.
              std::string mq = query(2, "m" + std::to_string(i) + ".test");
              auto t0 = std::chrono::steady_clock::now();
              auto a = co_await r.Resolve(mq);
              auto t1 = std::chrono::steady_clock::now();
              if (!a) die("miss");
              miss.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());

              std::string dq = query(3, "d" + std::to_string(i) + ".test");
              t0 = std::chrono::steady_clock::now();
              if (!directExchange(server.port(), dq)) die("direct exchange");
              t1 = std::chrono::steady_clock::now();
              direct.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
              // Taken while both values still belong to the same round, before any sorting.
              extra.push_back(miss.back() - direct.back());
            }
          },
          [](std::exception_ptr e) {
            if (e) die("resolver run");
          });
      cioc.run();

      std::printf("dns resolver, upstream dnsmasq over TCP on loopback\n");
      report("cached answer", cached);
      report("miss through the socks5 listener", miss);
      report("direct tcp exchange", direct);
      double cachedMed = at(cached, 0.5), missMed = at(miss, 0.5), directMed = at(direct, 0.5);
      std::printf("cached answer median: %.3f us (goal < 2 us)\n", cachedMed);
      // The two figures can differ. Misses of 300, 500, 900 against direct 100, 400, 600 give 500
      // - 400 = 100 by medians, but paired differences of 200, 100, 300 with median 200.
      std::printf("miss - direct, medians: %+.3f ms; paired, median %+.3f ms p99 %+.3f ms (goal <= +1 ms)\n",
                  (missMed - directMed) / 1000, at(extra, 0.5) / 1000, at(extra, 0.99) / 1000);

      // The order matters: the tasks are stopped and joined while the I/O thread still runs the
      // loop they need to finish on. Only then are the guard dropped, the loop stopped and the
      // thread joined, which must happen before pth is destroyed.
      ln->close();
      tasks.stop();
      tasks.join();
      work.reset();
      pioc.stop();
      pth.join();
    }
  }
  std::filesystem::remove_all(dir);
  return rc;
}
