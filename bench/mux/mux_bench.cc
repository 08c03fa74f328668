// Throughput of the multiplexer over loopback TCP beside plain loopback TCP,
// measured in the same run: one stream, and 16 streams in parallel. Sender
// and receiver share one I/O thread in this process, so the CPU figure covers
// both ends.
//   mux_bench [megabytes per case, default 512] [only cases whose name contains this]
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "lib/mux/session.h"
#ifdef ZV_BENCH_OBFS
#include "lib/obfs/crypto.h"
#include "lib/obfs/frame.h"
#endif
#include "runtime/tcp.h"
#ifdef ZV_BENCH_OBFS
#include "lib/obfs/link.h"
#endif

namespace {

using namespace zv;

constexpr std::size_t kChunk = 64 * 1024;

// CPU time of the whole process over all its threads, so only the difference between two calls
// says anything about a case.
double cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

struct TcpPair {
  std::unique_ptr<TcpListener> ln;
  std::unique_ptr<TcpConn> a, b;
};

// One coroutine can dial first and accept second, because the kernel completes the connection from
// the listen backlog. A failure in any step throws through value().
Task<TcpPair> tcp_pair() {
  TcpPair p;
  p.ln = TcpListener::listen(co_await asio::this_coro::executor, "127.0.0.1:0").value();
  p.a = std::move((co_await dial_tcp(Context::background(), p.ln->address())).value());
  p.b = std::move((co_await p.ln->accept()).value());
  co_return p;
}

// Writes at most kChunk at a time: 100 KiB goes out as 64 KiB and then 36 KiB. The same buffer is
// reused, which is possible because each write is awaited before the next.
Task<void> send_bytes(Conn& c, std::size_t total) {
  std::vector<std::byte> buf(kChunk, std::byte{0x5a});
  while (total > 0) {
    std::size_t k = std::min(total, kChunk);
    ConstBytes one[] = {ConstBytes(buf).first(k)};
    if (!co_await c.write(std::span<const ConstBytes>(one))) throw std::runtime_error("write failed");
    total -= k;
  }
}

// A failed read ends the loop early, and the returned count is then below total.
Task<std::size_t> recv_bytes(Conn& c, std::size_t total) {
  std::vector<std::byte> buf(kChunk);
  std::size_t got = 0;
  while (got < total) {
    auto n = co_await c.read_some(buf);
    if (!n) break;
    got += *n;
  }
  co_return got;
}

// Shared by a case and its receivers. In the mux cases left counts down the bytes still to come
// over all streams together; the raw and link cases use only done.
struct Counter {
  std::size_t left;
  Event done;
};

Task<void> raw_case(std::size_t total, std::shared_ptr<Counter> c) {
  auto p = co_await tcp_pair();
  auto ex = co_await asio::this_coro::executor;
  // The lambda captures nothing and takes its values as parameters, which are kept in the
  // coroutine frame. Captures would live in the lambda object, which may be gone before the
  // coroutine ends.
  auto recv = [](TcpConn* conn, std::size_t n, std::shared_ptr<Counter> c) -> Task<void> {
    co_await recv_bytes(*conn, n);
    c->done.set();
  };
  // The receiver has to run alongside the sender, since a transfer larger than the socket buffers
  // would otherwise stall in write.
  asio::co_spawn(ex, recv(p.b.get(), total, c), asio::detached);
  co_await send_bytes(*p.a, total);
  // Waiting here puts the last received byte inside the measured time and keeps p alive while the
  // receiver reads from p.b.
  co_await c->done.wait();
}

// One sink runs for each incoming stream, and all of them lower the same count. That needs no lock
// because they share one I/O thread; whichever sink takes the last bytes sets done.
Task<void> sink(std::unique_ptr<mux::Stream> st, std::shared_ptr<Counter> c) {
  std::vector<std::byte> buf(kChunk);
  for (;;) {
    auto n = co_await st->read_some(buf);
    if (!n) break;
    c->left -= *n;
    if (c->left == 0) c->done.set();
  }
}

// Holds a plain pointer to the session, which the caller has to keep alive.
Task<void> send_stream(mux::Session* sess, std::size_t n) {
  auto st = co_await sess->open("bench.test:1");
  if (!st) throw std::runtime_error(st.error().message());
  co_await send_bytes(**st, n);
  (void)co_await (*st)->close_write();
}

// Holds the ends as ConnPtr rather than TcpConn, so the same cases run over plain TCP or over the
// link.
struct ConnPair {
  std::unique_ptr<TcpListener> ln;
  ConnPtr a, b;
};

// The carrier pair: plain TCP, or an obfuscated link over it (cover traffic
// off, so the figures are the data path's own).
Task<ConnPair> carrier_pair(bool obfs) {
  auto t = co_await tcp_pair();
  ConnPair p{std::move(t.ln), std::move(t.a), std::move(t.b)};
#ifdef ZV_BENCH_OBFS
  if (obfs) {
    using namespace asio::experimental::awaitable_operators;
    obfs::Options o;
    o.cover = false;
    auto ctx = Context::background();
    // Both sides run at once, since a side that waits for its peer could not finish if the two
    // were awaited in turn. Each takes over its TCP connection, and the results replace them in p.
    auto [a, b] = co_await (obfs::Handshake(ctx, std::move(p.a), obfs::Side::a, std::chrono::seconds(10), o) &&
                            obfs::Handshake(ctx, std::move(p.b), obfs::Side::b, std::chrono::seconds(10), o));
    if (!a || !b) throw std::runtime_error("obfs handshake failed");
    p.a = std::move(*a);
    p.b = std::move(*b);
  }
#else
  (void)obfs;
#endif
  co_return p;
}

Task<void> link_case(std::size_t total, std::shared_ptr<Counter> c) {
  auto p = co_await carrier_pair(true);
  auto ex = co_await asio::this_coro::executor;
  auto recv = [](Conn* conn, std::size_t n, std::shared_ptr<Counter> c) -> Task<void> {
    co_await recv_bytes(*conn, n);
    c->done.set();
  };
  asio::co_spawn(ex, recv(p.b.get(), total, c), asio::detached);
  co_await send_bytes(*p.a, total);
  co_await c->done.wait();
}

Task<void> mux_case(std::size_t total, int streams, std::shared_ptr<Counter> c, bool obfs = false) {
  auto p = co_await carrier_pair(obfs);
  auto ex = co_await asio::this_coro::executor;
  // Only the server session gets a handler, as only the client opens streams. The handler hands
  // each stream to a sink of its own.
  mux::StreamHandler handler = [c](std::unique_ptr<mux::Stream> st) { return sink(std::move(st), c); };
  auto client = mux::Session::create(std::move(p.a));
  auto server = mux::Session::create(std::move(p.b), handler);
  // total must divide evenly by streams, or the count never reaches zero and the wait below never
  // ends: 100 bytes over 16 streams would send 96 and leave 4.
  for (int i = 0; i < streams; ++i) asio::co_spawn(ex, send_stream(client.get(), total / streams), asio::detached);
  co_await c->done.wait();
}

struct Measure {
  double wall, cpu;
};

// Each case gets a fresh io_context, and its connection setup and teardown count towards the
// result. An exception from the case is rethrown by the completion handler and leaves through
// ioc.run().
template <class Make>
Measure measure(Make make) {
  asio::io_context ioc;
  auto t0 = std::chrono::steady_clock::now();
  double c0 = cpu_seconds();
  asio::co_spawn(ioc, make(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  ioc.run();
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return {wall, cpu_seconds() - c0};
}

const char* g_only = nullptr;  // run only the cases whose name contains this

// A plain substring match: "mux 1" picks both "mux 1 stream" and "mux 16 streams", but neither of
// the "mux/obfs" cases.
bool selected(const char* name) { return !g_only || std::strstr(name, g_only) != nullptr; }

// MB here is 10^6 bytes, while sizes are given in MiB. 512 MiB in 0.5 s of wall and CPU time
// prints 1074 MB/s, 0.93 ns/byte and 1.00 cores.
void report(const char* name, std::size_t bytes, Measure m) {
  std::printf("%-22s %10.0f %12.2f %10.2f\n", name, bytes / m.wall / 1e6, m.cpu * 1e9 / bytes, m.cpu / m.wall);
}

#ifdef ZV_BENCH_OBFS
// The machine's ChaCha20-Poly1305 seal+open rate on 16 KiB records (the
// obfuscated link's frame size class), measured in the same run as the
// transfers so the ratios compare like with like.
Measure aead_case(std::size_t total) {
  obfs::Key key{};
  auto sealer = obfs::Aead::create(key, obfs::Aead::Mode::seal);
  auto opener = obfs::Aead::create(key, obfs::Aead::Mode::open);
  if (!sealer || !opener) {
    std::fprintf(stderr, "aead: %s\n", (sealer ? opener.error() : sealer.error()).message().c_str());
    std::exit(1);
  }
  constexpr std::size_t kRecord = 16 * 1024;
  std::vector<std::byte> plain(kRecord, std::byte{0x5a});
  std::vector<std::byte> block(kRecord + obfs::kTagSize);
  obfs::Nonce nonce{};
  ConstBytes piece[1] = {ConstBytes(plain)};
  auto t0 = std::chrono::steady_clock::now();
  double c0 = cpu_seconds();
  // Each round seals and opens one record, the work both ends of a transfer do together. Whole
  // records are processed, and a total in MiB divides exactly: 1 MiB is 64 rounds.
  for (std::size_t done = 0; done < total; done += kRecord) {
    ++nonce[0];
    if (!sealer->seal(nonce, piece, block) || !opener->open(nonce, block)) {
      std::fprintf(stderr, "aead: round trip failed\n");
      std::exit(1);
    }
  }
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return {wall, cpu_seconds() - c0};
}
#endif

}  // namespace

int main(int argc, char** argv) {
  std::size_t mb = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512;
  std::size_t total = mb << 20;
  if (argc > 2) g_only = argv[2];
  std::printf("loopback TCP, %zu MiB per case, one I/O thread (sender and receiver)\n", mb);
  std::printf("%-22s %10s %12s %10s\n", "case", "MB/s", "CPU ns/byte", "cores");
  if (selected("tcp raw"))
    report("tcp raw", total, measure([&] { return raw_case(total, std::make_shared<Counter>(Counter{total})); }));
  if (selected("mux 1 stream"))
    report("mux 1 stream", total, measure([&] { return mux_case(total, 1, std::make_shared<Counter>(Counter{total})); }));
  // Rounded down to a multiple of 16, as mux_case requires; the report uses the same figure, so
  // the rate matches the bytes really sent.
  std::size_t per16 = total / 16 * 16;
  if (selected("mux 16 streams"))
    report("mux 16 streams", per16, measure([&] { return mux_case(per16, 16, std::make_shared<Counter>(Counter{per16})); }));
#ifdef ZV_BENCH_OBFS
  // Zeroed so that a wall time above zero later tells which cases ran.
  Measure aead{}, one{}, sixteen{};
  if (selected("aead seal+open")) report("aead seal+open", total, aead = aead_case(total));
  if (selected("obfs link"))
    report("obfs link", total, measure([&] { return link_case(total, std::make_shared<Counter>(Counter{total})); }));
  if (selected("mux/obfs 1 stream"))
    report("mux/obfs 1 stream", total, one = measure([&] { return mux_case(total, 1, std::make_shared<Counter>(Counter{total}), true); }));
  if (selected("mux/obfs 16 streams"))
    report("mux/obfs 16 streams", per16, sixteen = measure([&] { return mux_case(per16, 16, std::make_shared<Counter>(Counter{per16}), true); }));
  // Needs both cases from this run, so a filter that skips either one drops the ratios. Their CPU
  // times can be divided directly because both moved total bytes.
  if (aead.wall > 0 && one.wall > 0) {
    // Goals: one stream at least 60% of the seal+open rate; 16 streams lose
    // at most 10% against one.
    double rate_aead = total / aead.wall, rate_one = total / one.wall;
    // Wall-clock rates move with the machine's load; the CPU cost per byte
    // is printed beside them as the steadier comparison.
    std::printf("ratio mux/obfs 1 stream / aead seal+open: %.0f%% by rate, %.0f%% by CPU per byte (goal >= 60%%)\n",
                100 * rate_one / rate_aead, 100 * aead.cpu / one.cpu);
    if (sixteen.wall > 0)
      std::printf("ratio mux/obfs 16 streams / 1 stream:    %.0f%% (goal >= 90%%)\n",
                  100 * (per16 / sixteen.wall) / rate_one);
  }
#else
  std::printf("(obfs library not built: no mux-over-obfs cases)\n");
#endif
  return 0;
}
