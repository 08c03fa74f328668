// Local proxy throughput and memory, all on loopback.
//
// (a) One stream of bytes to a loopback sink: raw TCP (the ceiling), through a
//     minimal threaded relay (one 32 KiB read/write loop per direction), and
//     through the SOCKS5 proxy with the route direct, in both copy modes.
// (b) The same stream through the relay network: SOCKS5 proxy, exchanger,
//     obfuscated link and multiplexer to the sandbox's bridge and exit.
// (d) Resident memory added by 1000 idle proxied connections.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/exchanger/exchanger.h"
#include "core/proxy/relay.h"
#include "core/proxy/socks.h"
#include "core/proxy/stats.h"
#include "lib/jrpc/client.h"
#include "runtime/tasks.h"
#include "sandbox/sandbox.h"

using namespace zv;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kBytes = std::size_t(512) << 20;  // per throughput run
constexpr int kRounds = 3;                            // best of
constexpr int kIdleConns = 1000;
constexpr int kWarmup = 3;

// Prints the text for the current errno, so call it before anything that could change that. It
// ends the whole process, from whichever thread it is called.
[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::exit(1);
}

// The zeroed address leaves the port at 0, so the kernel picks a free one, and getsockname reads
// it back for the caller. The long backlog leaves room for the burst of connections in idleMemory.
int listenLoopback(std::uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("bind");
  if (::listen(fd, 4096) != 0) die("listen");
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// Nagle's algorithm is turned off so that small writes, such as the SOCKS request or the single
// byte of an idle connection, leave at once.
int dialLoopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("connect");
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Send may take only part of the data, so the loop goes on from where it stopped. MSG_NOSIGNAL
// makes a closed peer show up as false here rather than as a SIGPIPE that would end the process.
bool writeAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Reads exactly n bytes and no more, so anything that follows a handshake reply stays in the
// socket. End of stream before n bytes counts as failure.
bool readFull(int fd, char* p, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// A sink that counts each connection's bytes until its end.
struct Sink {
  int lfd;
  // Filled through the pointer given to listenLoopback while lfd, declared earlier, is being
  // initialised. Don't give it an initialiser of its own: that would run afterwards and wipe the
  // port. PlainRelay relies on the same order.
  std::uint16_t port;
  std::thread th;
  std::promise<std::size_t> got;

  Sink() : lfd(listenLoopback(&port)) {
    th = std::thread([this] {
      int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) die("accept");
      std::vector<char> buf(256 * 1024);
      std::size_t total = 0;
      for (;;) {
        ssize_t r = ::read(c, buf.data(), buf.size());
        if (r <= 0) break;
        total += static_cast<std::size_t>(r);
      }
      ::close(c);
      got.set_value(total);
    });
  }
  // The thread accepts a single connection and reads it to its end, so this join blocks until one
  // has come and been closed. Each Sink must therefore be used for one run.
  ~Sink() {
    th.join();
    ::close(lfd);
  }
};

// Sends kBytes on fd, ends it, and returns MB/s measured at the sink.
double pump(int fd, Sink& sink) {
  std::vector<char> chunk(256 * 1024, 'x');
  auto fut = sink.got.get_future();
  auto t0 = SteadyClock::now();
  std::size_t left = kBytes;
  while (left > 0) {
    std::size_t n = std::min(left, chunk.size());
    if (!writeAll(fd, chunk.data(), n)) die("send");
    left -= n;
  }
  ::shutdown(fd, SHUT_WR);
  // Waits until the sink has seen the end of the stream, which the shutdown above brings about.
  // Without this wait the time would stop while data still sat in socket buffers or in a relay.
  std::size_t got = fut.get();
  double secs = std::chrono::duration<double>(SteadyClock::now() - t0).count();
  ::close(fd);
  if (got != kBytes) {
    std::fprintf(stderr, "sink got %zu of %zu bytes\n", got, kBytes);
    std::exit(1);
  }
  return static_cast<double>(kBytes) / secs / 1e6;
}

double rawRun() {
  Sink sink;
  return pump(dialLoopback(sink.port), sink);
}

// The minimal relay: one thread per direction, a 32 KiB read/write loop each.
struct PlainRelay {
  int lfd;
  std::uint16_t port;
  std::uint16_t to;
  std::thread th;

  explicit PlainRelay(std::uint16_t target) : lfd(listenLoopback(&port)), to(target) {
    th = std::thread([this] {
      int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) die("accept");
      int u = dialLoopback(to);
      // Passing the end of stream on is what lets both threads finish: the client's shutdown ends
      // the first copy, which shuts the sink's side; the sink then closes, and that ends the copy
      // in the other direction.
      auto copy = [](int dst, int src) {
        char buf[32768];
        for (;;) {
          ssize_t r = ::read(src, buf, sizeof buf);
          if (r <= 0) break;
          if (!writeAll(dst, buf, static_cast<std::size_t>(r))) break;
        }
        ::shutdown(dst, SHUT_WR);
      };
      // The arguments are destination, then source: a carries client to target, b carries target
      // to client.
      std::thread a(copy, u, c), b(copy, c, u);
      a.join();
      b.join();
      ::close(c);
      ::close(u);
    });
  }
  ~PlainRelay() {
    th.join();
    ::close(lfd);
  }
};

double plainRelayRun() {
  Sink sink;
  PlainRelay relay(sink.port);
  return pump(dialLoopback(relay.port), sink);
}

// The SOCKS5 proxy on an I/O thread of its own.
struct Proxy {
  asio::io_context ioc;
  // Keeps ioc.run() from returning while the proxy has nothing to do; the destructor releases it.
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  TaskGroup tasks{ioc.get_executor()};
  std::shared_ptr<exchanger> exch;
  std::shared_ptr<stats> st = std::make_shared<stats>();
  std::shared_ptr<TcpListener> ln;
  std::thread th;

  // The thread starts last, once the listener exists and the accept loop is queued, so nothing
  // here races with the running loop. The spawned task shares ownership of the listener, exchanger
  // and stats, but holds the task group by plain pointer.
  explicit Proxy(Config cfg = {}) {
    exch = std::make_shared<exchanger>([](const std::string&) {}, std::move(cfg));
    ln = std::shared_ptr<TcpListener>(TcpListener::listen(ioc.get_executor(), "127.0.0.1:0").value());
    tasks.spawn([l = ln, e = exch, s = st, tg = &tasks](Context) { return serveSocks(l, e, s, *tg); });
    th = std::thread([this] { ioc.run(); });
  }
  // The order matters: the tasks are cancelled and joined while the I/O thread still runs, since
  // they need it to finish. Only then is the loop released and stopped, and its thread joined
  // before the members it uses are destroyed.
  ~Proxy() {
    ln->close();
    tasks.stop();
    tasks.join();
    work.reset();
    ioc.stop();
    th.join();
  }

  // A connection through the proxy to 127.0.0.1:port, past the handshake.
  int connect(std::uint16_t port) {
    int fd = dialLoopback(ln->port());
    // The greeting (version 5, one method, no authentication) and the CONNECT request for an IPv4
    // address go out in one write, without waiting for the method reply. The port is in network
    // order: 8080 becomes 31, 144.
    unsigned char req[] = {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(port >> 8),
                           static_cast<unsigned char>(port & 0xff)};
    if (!writeAll(fd, reinterpret_cast<char*>(req), sizeof req)) die("socks request");
    // Two bytes of method choice followed by a ten-byte reply with an IPv4 address. Thus rep[1] is
    // the chosen method and rep[3] the reply code, and both must be 0.
    char rep[12];
    if (!readFull(fd, rep, sizeof rep) || rep[1] != 0 || rep[3] != 0) {
      std::fprintf(stderr, "socks handshake failed\n");
      std::exit(1);
    }
    return fd;
  }
};

// A connection through the proxy by name: the name is not loopback, so the
// routing decision sends it through the relay, whose exit maps it back to
// 127.0.0.1.
int connectByName(Proxy& p, const std::string& name, std::uint16_t port) {
  int fd = dialLoopback(p.ln->port());
  // The explicit length is needed because the text holds zero bytes; without it the string would
  // end after the first two. The last byte, 3, says that a name follows.
  std::string req("\x05\x01\x00\x05\x01\x00\x03", 7);
  // The length travels in one byte, so a name can have at most 255 characters.
  req.push_back(static_cast<char>(name.size()));
  req += name;
  req.push_back(static_cast<char>(port >> 8));
  req.push_back(static_cast<char>(port & 0xff));
  if (!writeAll(fd, req.data(), req.size())) die("socks request");
  char rep[12];
  if (!readFull(fd, rep, sizeof rep) || rep[1] != 0 || rep[3] != 0) {
    std::fprintf(stderr, "socks handshake through the relay failed\n");
    std::exit(1);
  }
  return fd;
}

// Keeps the highest rate of kRounds runs, so that a round slowed by other load on the machine
// doesn't lower the result.
template <class F>
double best(F run) {
  double b = 0;
  for (int i = 0; i < kRounds; ++i) b = std::max(b, run());
  return b;
}

// Runs the sandbox on a thread of its own, registers a user with its broker, and then times pump
// through a proxy configured with that identity. The raw rate passed in serves only for the
// printed ratio.
void relayThroughput(double raw) {
  asio::io_context sioc;
  auto guard = asio::make_work_guard(sioc);
  auto sb = sandbox::Sandbox::start(sioc.get_executor(), sioc.get_executor(),
                                    {.china_data_dir = ZV_BENCH_CHINA_DATA_DIR, .log = [](const std::string&) {}});
  if (!sb) die("sandbox");
  std::thread sth([&] { sioc.run(); });
  std::string broker = (*sb)->endpoints()["broker"];

  Config cfg;
  cfg.BrokerURL = broker;
  {
    // A short-lived loop just for the registration: run() returns once the coroutine is done, so
    // reg, captured by reference, is still alive whenever it is written.
    asio::io_context c;
    protocol::RegisterResponse reg;
    asio::co_spawn(c, [&]() -> Task<void> {
      jrpc::Client client(broker);
      Context bg = Context::background();
      (void)co_await client.CallContext(bg, "v1.register_user", nullptr, &reg);
    }, asio::detached);
    c.run();
    cfg.UID = reg.UID;
    cfg.Secret = reg.Secret;
  }
  {
    // The inner scope destroys the proxy, and with it the relay session, before the sandbox is
    // closed below.
    Proxy p(cfg);
    Event ready;
    p.tasks.spawn([e = p.exch, ready](Context ctx) { return e->connectLoop(ctx, ready); });
    // Polls for at most 500 × 10 ms, about 5 seconds, for the session to come up; the check after
    // it tells success from running out of time.
    for (int i = 0; i < 500 && !p.exch->connected(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!p.exch->connected()) die("relay session");
    double relayed = best([&] {
      Sink sink;
      return pump(connectByName(p, std::string(sandbox::kTargetName), sink.port), sink);
    });
    std::printf("(b) one stream through the relay (obfs + mux, exit on loopback)\n");
    std::printf("socks5 proxy via relay           %8.0f MB/s  (%.2fx raw)\n", relayed, relayed / raw);
  }
  (*sb)->close();
  guard.reset();
  sioc.stop();
  sth.join();
}

double proxyRun(Proxy& p) {
  Sink sink;
  return pump(p.connect(sink.port), sink);
}

// Takes the number after the label: "VmRSS:   5120 kB" gives 5120, as stol skips the leading
// blanks and stops at the unit. Returns -1 if there is no such line.
long rssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

void throughput() {
  double raw = best(rawRun);
  double plain = best(plainRelayRun);
  Proxy p;
  // The copy mode is a setting outside the proxy object, so it is saved here and put back after
  // both runs. One proxy serves both modes, switched only between runs.
  DirectCopy saved = directCopy();
  setDirectCopy(DirectCopy::buffer);
  double buffered = best([&] { return proxyRun(p); });
  setDirectCopy(DirectCopy::splice);
  double spliced = best([&] { return proxyRun(p); });
  setDirectCopy(saved);
  std::printf("(a) one stream of %zu MiB to a loopback sink, best of %d\n", kBytes >> 20, kRounds);
  std::printf("raw loopback TCP                 %8.0f MB/s\n", raw);
  std::printf("minimal threaded relay (32 KiB)  %8.0f MB/s\n", plain);
  std::printf("socks5 proxy, buffer copy        %8.0f MB/s  (%.2fx minimal relay, %.2fx raw)\n", buffered,
              buffered / plain, buffered / raw);
  std::printf("socks5 proxy, splice             %8.0f MB/s  (%.2fx minimal relay, %.2fx raw)\n", spliced,
              spliced / plain, spliced / raw);
  relayThroughput(raw);
}

void idleMemory(DirectCopy mode) {
  DirectCopy saved = directCopy();
  setDirectCopy(mode);
  // Sink side: accept and hold every connection.
  std::uint16_t sinkPort;
  int lfd = listenLoopback(&sinkPort);
  // Filled by the acceptor thread alone; this thread touches it only after the join, so it needs
  // no lock.
  std::vector<int> held;
  std::thread acceptor([&] {
    for (int i = 0; i < kIdleConns + kWarmup; ++i) {
      int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) die("accept");
      held.push_back(c);
    }
  });
  Proxy p;
  // Warm up the allocator and the proxy with a few connections first.
  for (int i = 0; i < kWarmup; ++i) {
    int fd = p.connect(sinkPort);
    writeAll(fd, "w", 1);
    ::close(fd);
  }
  while (p.st->active.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Taken once the warm-up connections are gone, so that memory the allocator and proxy took on
  // first use is not charged to the idle connections.
  long before = rssKiB();
  std::vector<int> clients;
  for (int i = 0; i < kIdleConns; ++i) {
    int fd = p.connect(sinkPort);
    writeAll(fd, "x", 1);  // each relay has moved data once, as a real idle keep-alive has
    clients.push_back(fd);
  }
  acceptor.join();
  // Waits until every connection is active and its byte has been counted: three warm-up bytes plus
  // 1000 single bytes make the 1003 looked for. Measuring sooner could miss relays that had yet to
  // move data.
  while (p.st->active.load() != kIdleConns || p.st->up.load() < kIdleConns + kWarmup)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  long after = rssKiB();
  std::printf("(d) %d idle proxied connections (%s): RSS +%ld KiB, %.1f KiB per connection\n",
              kIdleConns, mode == DirectCopy::buffer ? "buffer copy" : "splice", after - before,
              static_cast<double>(after - before) / kIdleConns);
  // Both ends are closed so that the relays finish; the wait below then sees the active count fall
  // to 0 before the copy mode is put back.
  for (int fd : clients) ::close(fd);
  for (int fd : held) ::close(fd);
  ::close(lfd);
  while (p.st->active.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  setDirectCopy(saved);
}

}  // namespace

int main() {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  // Each idle connection takes at least four descriptors in this process: the client's, the
  // proxy's two and the sink's. That is 4000 for 1000 connections, more than a common soft limit
  // of 1024 allows.
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
  auto t0 = SteadyClock::now();
  throughput();
  idleMemory(DirectCopy::buffer);
  idleMemory(DirectCopy::splice);
  std::printf("total %.1f s\n", std::chrono::duration<double>(SteadyClock::now() - t0).count());
}
