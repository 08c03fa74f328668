#include "core/proxy/relay.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <memory>

#include "runtime/context.h"
#include "runtime/event.h"
#include "runtime/tcp.h"

#include <sys/socket.h>

#include <cerrno>

#ifdef __linux__
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <mutex>
#endif

namespace zv {

namespace {

#ifdef __linux__
// Measured faster than the buffer copy (and lighter per idle connection).
constexpr DirectCopy kDefaultDirectCopy = DirectCopy::splice;
#else
constexpr DirectCopy kDefaultDirectCopy = DirectCopy::buffer;
#endif
std::atomic<DirectCopy> g_directCopy{kDefaultDirectCopy};

// Keeps `active` right on every way out of a relay.
struct ActiveRelay {
  explicit ActiveRelay(stats& s) : st(s) { st.active.fetch_add(1, std::memory_order_relaxed); }
  ~ActiveRelay() { st.active.fetch_sub(1, std::memory_order_relaxed); }
  stats& st;
};

// The largest buffer one direction of a relay grows to.
constexpr std::size_t kRelayBulkBufferSize = 256 * 1024;

// Closes two connections when it goes out of scope, also when a cancelled
// coroutine unwinds.
struct CloseBoth {
  Conn& a;
  Conn& b;
  ~CloseBoth() {
    a.close();
    b.close();
  }
};

// ioCopyCount on the sockets themselves. A relay sets no deadlines, so the
// connection's bookkeeping around every read and write is skipped, and reads
// and writes are tried at once, waiting for readiness only when the socket
// has nothing to give or no room.
Task<Result<void>> tcpCopyCount(TcpConn& dst, TcpConn& src, std::atomic<std::int64_t>& counter) {
  auto buf = std::make_unique_for_overwrite<std::byte[]>(kRelayBufferSize);
  Bytes b(buf.get(), kRelayBufferSize);
  for (;;) {
    auto n = co_await socket_recv_some(src.socket(), b);
    if (!n) co_return fail(n.error());
    if (*n == 0) co_return Result<void>{};
    counter.fetch_add(static_cast<std::int64_t>(*n), std::memory_order_relaxed);
    if (auto w = co_await socket_send_all(dst.socket(), ConstBytes(b.first(*n))); !w) co_return fail(w.error());
  }
}

#ifdef __linux__
Error sysError(int e) { return Error::from(std::error_code(e, std::generic_category())); }

// The pipe between two sockets for splice(2): bytes move through the kernel,
// never through user space.
class SplicePipe {
 public:
  ~SplicePipe() {
    if (fd_[0] >= 0) ::close(fd_[0]);
    if (fd_[1] >= 0) ::close(fd_[1]);
  }
  Result<void> open() {
    if (fd_[0] >= 0) return {};
    if (::pipe2(fd_, O_NONBLOCK | O_CLOEXEC) != 0) return fail(std::error_code(errno, std::generic_category()));
    // A bigger pipe moves more per call; failure only costs speed.
    ::fcntl(fd_[1], F_SETPIPE_SZ, 256 * 1024);
    return {};
  }
  int rd() const { return fd_[0]; }
  int wr() const { return fd_[1]; }

 private:
  int fd_[2] = {-1, -1};
};

Task<Result<void>> spliceCopyCount(TcpConn& dst, TcpConn& src, std::atomic<std::int64_t>& counter) {
  // splice(2) has no MSG_NOSIGNAL: a peer that went away must not kill the
  // process with SIGPIPE (the launcher ignores it too; tests and tools may not).
  static std::once_flag ignore_sigpipe;
  std::call_once(ignore_sigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });

  auto& in = src.socket();
  auto& out = dst.socket();
  boost::system::error_code ec;
  in.native_non_blocking(true, ec);
  if (!ec) out.native_non_blocking(true, ec);
  if (ec) co_return fail(asio_error(ec));
  // Wait for data before making the pipe: idle connections hold no extra
  // descriptors.
  auto [first_ec] = co_await in.async_wait(tcp::socket::wait_read, use_nothrow);
  if (first_ec) co_return fail(asio_error(first_ec));
  SplicePipe pipe;
  // Out of descriptors for the pipe: the buffer copy still serves.
  if (!pipe.open()) co_return co_await tcpCopyCount(dst, src, counter);
  constexpr std::size_t kChunk = 256 * 1024;
  for (;;) {
    ssize_t n = ::splice(in.native_handle(), nullptr, pipe.wr(), nullptr, kChunk,
                         SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n == 0) co_return Result<void>{};
    if (n < 0) {
      int e = errno;
      if (e == EINTR) continue;
      if (e == EAGAIN) {
        auto [wec] = co_await in.async_wait(tcp::socket::wait_read, use_nothrow);
        if (wec) co_return fail(asio_error(wec));
        continue;
      }
      co_return fail(sysError(e));
    }
    counter.fetch_add(n, std::memory_order_relaxed);
    std::size_t left = static_cast<std::size_t>(n);
    while (left > 0) {
      ssize_t m = ::splice(pipe.rd(), nullptr, out.native_handle(), nullptr, left,
                           SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (m > 0) {
        left -= static_cast<std::size_t>(m);
        continue;
      }
      int e = m < 0 ? errno : EPIPE;
      if (e == EINTR) continue;
      if (e == EAGAIN) {
        auto [wec] = co_await out.async_wait(tcp::socket::wait_write, use_nothrow);
        if (wec) co_return fail(asio_error(wec));
        continue;
      }
      co_return fail(sysError(e));
    }
  }
}
#endif

// A relay buffer that starts small (most connections move little) and
// doubles up to max while reads keep filling it, so a bulk transfer moves
// more per system call and per wake-up.
class GrowingBuffer {
 public:
  explicit GrowingBuffer(std::size_t max) : max_(max) {}
  Bytes span() { return Bytes(buf_.get(), size_); }
  void filled(std::size_t n) {
    if (n < size_ || size_ >= max_) return;
    size_ = std::min(size_ * 2, max_);
    buf_ = std::make_unique_for_overwrite<std::byte[]>(size_);
  }

 private:
  std::size_t size_ = kRelayBufferSize;
  std::size_t max_;
  std::unique_ptr<std::byte[]> buf_ = std::make_unique_for_overwrite<std::byte[]>(kRelayBufferSize);
};

// A tunnel connection (VMess, a relay stream) to a client's TCP socket: the
// download direction of most connections. The tunnel is read through its own
// interface; the socket is written directly, as in tcpCopyCount.
Task<Result<void>> copyToTcp(TcpConn& dst, Conn& src, std::atomic<std::int64_t>& counter) {
  GrowingBuffer buf(kRelayBulkBufferSize);
  for (;;) {
    Bytes b = buf.span();
    auto n = co_await src.read_some(b);
    if (!n) {
      if (is_eof(n.error())) co_return Result<void>{};
      co_return fail(n.error());
    }
    if (*n == 0) continue;
    counter.fetch_add(static_cast<std::int64_t>(*n), std::memory_order_relaxed);
    if (auto w = co_await socket_send_all(dst.socket(), ConstBytes(b.first(*n))); !w) co_return fail(w.error());
    buf.filled(*n);
  }
}

// A client's TCP socket to a tunnel connection: the socket is read directly,
// the tunnel written through its own interface.
Task<Result<void>> copyFromTcp(Conn& dst, TcpConn& src, std::atomic<std::int64_t>& counter) {
  GrowingBuffer buf(kRelayBulkBufferSize);
  for (;;) {
    Bytes b = buf.span();
    auto n = co_await socket_recv_some(src.socket(), b);
    if (!n) co_return fail(n.error());
    if (*n == 0) co_return Result<void>{};
    counter.fetch_add(static_cast<std::int64_t>(*n), std::memory_order_relaxed);
    if (auto w = co_await dst.write(ConstBytes(b.first(*n))); !w) co_return fail(w.error());
    buf.filled(*n);
  }
}

Task<Result<void>> copyDirect(Conn& dst, Conn& src, std::atomic<std::int64_t>& counter) {
  auto* d = dynamic_cast<TcpConn*>(&dst);
  auto* s = dynamic_cast<TcpConn*>(&src);
  if (d && s) {
#ifdef __linux__
    if (g_directCopy.load(std::memory_order_relaxed) == DirectCopy::splice)
      co_return co_await spliceCopyCount(*d, *s, counter);
#endif
    co_return co_await tcpCopyCount(*d, *s, counter);
  }
  if (d) co_return co_await copyToTcp(*d, src, counter);
  if (s) co_return co_await copyFromTcp(dst, *s, counter);
  co_return co_await ioCopyCount(dst, src, counter);
}

}  // namespace

void setDirectCopy(DirectCopy mode) {
#ifdef __linux__
  g_directCopy.store(mode);
#else
  (void)mode;
#endif
}

DirectCopy directCopy() { return g_directCopy.load(); }

Task<Result<void>> ioCopyCount(Conn& dst, Conn& src, std::atomic<std::int64_t>& counter) {
  auto buf = std::make_unique_for_overwrite<std::byte[]>(kRelayBufferSize);
  Bytes b(buf.get(), kRelayBufferSize);
  for (;;) {
    auto n = co_await src.read_some(b);
    if (!n) {
      if (is_eof(n.error())) co_return Result<void>{};
      co_return fail(n.error());
    }
    if (*n == 0) continue;
    counter.fetch_add(static_cast<std::int64_t>(*n), std::memory_order_relaxed);
    auto w = co_await dst.write(ConstBytes(b.first(*n)));
    if (!w) co_return fail(w.error());
  }
}

Task<void> relayConnCount(Conn& upstream, Conn& client, stats& st) {
  using namespace asio::experimental::awaitable_operators;
  ActiveRelay guard(st);
  Event first, both;
  int ended = 0;
  auto finished = [&] {
    if (++ended == 1)
      first.set();
    else
      both.set();
  };
  // A direction that reaches the end of its source passes the end on as a
  // half-close, so a reply that follows it (a program that half-closes,
  // global mode's flows) still gets through; one that fails ends both.
  auto copy = [&](Conn& dst, Conn& src, std::atomic<std::int64_t>& counter) -> Task<void> {
    if (co_await copyDirect(dst, src, counter)) {
      co_await dst.close_write();
    } else {
      upstream.close();
      client.close();
    }
    finished();
  };
  // Bounds the second direction once the first has ended. Closing (also
  // when cancelled) ends a copy still pending, so neither outlives this
  // frame.
  auto watch = [&]() -> Task<void> {
    CloseBoth closer{upstream, client};
    if (co_await first.wait()) co_await wait_any(Context::background(), &both, kHalfCloseGrace);
  };
  co_await (copy(upstream, client, st.up) && copy(client, upstream, st.down) && watch());
}

Task<void> relayAndCount(Conn& stream, Conn& client, stats& st) {
  using namespace asio::experimental::awaitable_operators;
  ActiveRelay guard(st);
  Event first, both;
  int ended = 0;
  auto finished = [&] {
    if (++ended == 1)
      first.set();
    else
      both.set();
  };
  auto up = [&]() -> Task<void> {
    co_await ioCopyCount(stream, client, st.up);
    co_await stream.close_write();
    finished();
  };
  auto down = [&]() -> Task<void> {
    co_await ioCopyCount(client, stream, st.down);
    if (dynamic_cast<TcpConn*>(&client)) co_await client.close_write();
    finished();
  };
  // Bounds the second direction once the first has ended.
  // Closing (also when cancelled) ends a copy still pending, so neither
  // outlives this frame.
  auto watch = [&]() -> Task<void> {
    CloseBoth closer{stream, client};
    if (co_await first.wait()) co_await wait_any(Context::background(), &both, kHalfCloseGrace);
  };
  co_await (up() && down() && watch());
}

}  // namespace zv
