// The machine's ChaCha20-Poly1305 rate (OpenSSL EVP, 16 KiB records) beside
// the obfuscated link's throughput over loopback TCP and plain loopback TCP,
// in the same run. Both ends of a link share one I/O thread in this process,
// so the CPU figure covers sender and receiver.
//   obfs_bench [megabytes per case, default 256]
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "lib/obfs/codec.h"
#include "lib/obfs/link.h"
#include "runtime/tcp.h"

namespace {

using namespace zv;
using namespace asio::experimental::awaitable_operators;

// Counts CPU time of the whole process, so only the difference of two calls means anything: it
// covers the work of both ends of a link.
double cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Sample {
  double wall = 0, cpu = 0;
};

Sample measure(const std::function<void()>& fn) {
  auto t0 = Clock::now();
  double c0 = cpu_seconds();
  fn();
  return {std::chrono::duration<double>(Clock::now() - t0).count(), cpu_seconds() - c0};
}

// Rates use decimal megabytes while the size in brackets is binary: 256 MiB moved in 0.5 s is
// 268435456 bytes, printed as 536.9 MB/s and 256 MiB.
void report(const char* name, std::size_t bytes, Sample s) {
  std::printf("%-28s %9.1f MB/s  %6.2f ns CPU/byte  (%zu MiB in %.2f s)\n", name, bytes / s.wall / 1e6,
              s.cpu * 1e9 / static_cast<double>(bytes), bytes >> 20, s.wall);
}

// Seals the same 16 KiB of plaintext again and again into one buffer, which the next seal
// overwrites whatever open left in it. With open_too each byte is processed twice but still
// counted once in the reported size.
void aead_case(std::size_t total, bool open_too) {
  constexpr std::size_t kRecord = 16 * 1024;
  obfs::Key key{};
  key[0] = 1;
  auto sealer = obfs::Aead::create(key, obfs::Aead::Mode::seal).value();
  auto opener = obfs::Aead::create(key, obfs::Aead::Mode::open).value();
  std::vector<std::byte> plain(kRecord, std::byte{0x5a}), sealed(kRecord + obfs::kTagSize);
  ConstBytes piece(plain);
  std::uint64_t seq = 0;
  for (std::size_t done = 0; done < total; done += kRecord) {
    // One counter value serves both calls of a round, because open can only verify the tag under
    // the nonce that sealed the record; the next round moves on to a new value.
    auto nonce = obfs::frame_nonce(seq++);
    if (!sealer.seal(nonce, std::span(&piece, 1), sealed)) throw std::runtime_error("seal failed");
    if (open_too && !opener.open(nonce, sealed)) throw std::runtime_error("open failed");
  }
}

struct Pair {
  std::unique_ptr<TcpListener> ln;
  ConnPtr a, b;
};

// Holds only a plain pointer, so the listener must outlive the coroutine; make_pair keeps it in
// its own frame meanwhile.
Task<Result<std::unique_ptr<obfs::Conn>>> accept_obfs(TcpListener* ln) {
  auto raw = co_await ln->accept();
  if (!raw) co_return fail(raw.error());
  ConnPtr conn = std::move(*raw);
  const Context bg = Context::background();
  co_return co_await obfs::Accept(bg, std::move(conn), std::chrono::seconds(10));
}

Task<Pair> make_pair(bool obfs) {
  auto ex = co_await asio::this_coro::executor;
  Pair p;
  p.ln = TcpListener::listen(ex, "127.0.0.1:0").value();
  const Context bg = Context::background();
  std::string addr = p.ln->address();
  if (obfs) {
    // Both sides have to advance together on the single thread: the dialer's handshake needs
    // answers from the accepting side, so awaiting one before starting the other would leave it
    // waiting.
    auto [a, b] = co_await (obfs::DialWithLocalContext(bg, addr, std::nullopt, std::chrono::seconds(10)) &&
                            accept_obfs(p.ln.get()));
    if (!a || !b) throw std::runtime_error("obfs handshake failed");
    p.a = std::move(*a);
    p.b = std::move(*b);
  } else {
    auto [a, b] = co_await (dial_tcp(bg, addr) && p.ln->accept());
    if (!a || !b) throw std::runtime_error("tcp connect failed");
    p.a = std::move(*a);
    p.b = std::move(*b);
  }
  co_return p;
}

Task<void> send(Conn& c, std::size_t total) {
  std::vector<std::byte> buf(64 * 1024, std::byte{0x33});
  ConstBytes one[1] = {ConstBytes(buf)};
  // Writes whole 64 KiB buffers, so total should be a multiple of that; main passes whole MiB, and
  // 1 MiB is exactly 16 writes.
  for (std::size_t done = 0; done < total; done += buf.size()) {
    if (!co_await c.write(std::span<const ConstBytes>(one))) throw std::runtime_error("write failed");
  }
  co_await c.close_write();
}

Task<void> receive(Conn& c, std::size_t total) {
  std::vector<std::byte> buf(64 * 1024);
  std::size_t got = 0;
  // Stops by byte count rather than at end of stream, since a read may return less than the buffer
  // holds.
  while (got < total) {
    auto n = co_await c.read_some(buf);
    if (!n) throw std::runtime_error("read failed: " + n.error().message());
    got += *n;
  }
}

// The connection and any handshake are finished before the clocks start, so only the data transfer
// is measured. The sample goes to the caller's variable, which must live until the loop has run.
Task<void> transfer(bool obfs, std::size_t total, Sample* out) {
  auto p = co_await make_pair(obfs);
  auto t0 = Clock::now();
  double c0 = cpu_seconds();
  co_await (send(*p.a, total) && receive(*p.b, total));
  *out = {std::chrono::duration<double>(Clock::now() - t0).count(), cpu_seconds() - c0};
}

Sample link_case(bool obfs, std::size_t total) {
  asio::io_context ioc(1);
  Sample s;
  asio::co_spawn(ioc, transfer(obfs, total, &s), [](std::exception_ptr e) {
    // Rethrowing in the completion handler carries a failed transfer out of ioc.run() to the
    // caller, instead of leaving an all-zero sample to be reported.
    if (e) std::rethrow_exception(e);
  });
  ioc.run();
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  std::size_t total = mb << 20;
  report("chacha20-poly1305 seal", total, measure([&] { aead_case(total, false); }));
  report("chacha20-poly1305 seal+open", total, measure([&] { aead_case(total, true); }));
  report("tcp loopback", total, link_case(false, total));
  report("obfs link over loopback", total, link_case(true, total));
  return 0;
}
