/*
 * Provides TCP connections, a dialer and a listener for coroutines, with failures returned as
 * values. Each direction of a TcpConn has its own deadline, timer and cancellation signal, and
 * both read_some and write pass through deadline_guarded, which arms them and translates the
 * outcome. close only marks the object and shuts the socket down, which wakes pending operations;
 * the destructor releases the descriptor. Address helpers split and join host and port, and two
 * free functions at the end move bytes on a bare socket.
 */
#include "runtime/tcp.h"

#include "runtime/format.h"

#include <sys/socket.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <array>
#include <vector>

namespace zv {

// A stream may deliver data in pieces: a 10-byte buffer can take 4 bytes and then 6. An error
// after a partial read does not report how much arrived, and an empty buffer succeeds without
// reading.
Task<Result<void>> read_full(Conn& c, Bytes buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = co_await c.read_some(buf.subspan(got));
    if (!n) co_return fail(n.error());
    got += *n;
  }
  co_return Result<void>{};
}

std::string endpoint_string(const tcp::endpoint& ep) {
  return join_host_port(ep.address().to_string(), std::to_string(ep.port()));
}

std::string join_host_port(std::string_view host, std::string_view port) {
  std::string out;
  // A colon in the host means an IPv6 literal, which needs brackets to keep the port apart: "::1"
  // and "80" give "[::1]:80".
  if (host.find(':') != std::string_view::npos) {
    out = "[";
    out += host;
    out += "]";
  } else {
    out = host;
  }
  out += ":";
  out += port;
  return out;
}

Result<HostPort> split_host_port(std::string_view addr) {
  auto missing = [&] { return fail(format("address %s: missing port in address", addr)); };
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    if (close == std::string_view::npos) return fail(format("address %s: missing ']' in address", addr));
    // In "[::1]:80" the bracket closes at index 4, so the host is the 3 characters from index 1
    // and the port starts at index 6.
    if (close + 1 >= addr.size() || addr[close + 1] != ':') return missing();
    return HostPort{std::string(addr.substr(1, close - 1)), std::string(addr.substr(close + 2))};
  }
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return missing();
  // An unbracketed "::1" is refused here, since its last colon could not be told from a port
  // separator. An empty port, as in "host:", is accepted.
  if (addr.substr(0, colon).find(':') != std::string_view::npos)
    return fail(format("address %s: too many colons in address", addr));
  return HostPort{std::string(addr.substr(0, colon)), std::string(addr.substr(colon + 1))};
}

std::string with_default_port(std::string_view addr, std::string_view port) {
  // "host:" counts as having a port and comes back unchanged. With port "53", both "::1" and
  // "[::1]" become "[::1]:53".
  if (split_host_port(addr)) return std::string(addr);
  std::string out(addr);
  const bool bracketed = addr.size() >= 2 && addr.front() == '[' && addr.back() == ']';
  if (!bracketed && addr.find(':') != std::string_view::npos) out = "[" + out + "]";
  return out + ":" + std::string(port);
}

// Deadline state of one direction. The timer fires the direction's own
// cancellation signal, so a deadline ends only the operation it governs.
struct TcpConn::Direction {
  explicit Direction(const Executor& ex) : timer(ex) {}
  TimePoint deadline = TimePoint::max();
  asio::steady_timer timer;
  asio::cancellation_signal sig;
  bool pending = false;
  bool timed_out = false;

  void arm() {
    if (deadline == TimePoint::max()) return;
    timer.expires_at(deadline);
    timer.async_wait([this](boost::system::error_code ec) {
      if (ec) return;  // re-armed, finished or destroyed: `this` may be gone
      // Set before the emit, because deadline_guarded reads this flag to tell a timeout from a
      // cancellation by the caller.
      timed_out = true;
      sig.emit(asio::cancellation_type::terminal);
    });
  }
  void set(TimePoint t) {
    deadline = t;
    // With no operation pending the deadline is only stored, and the next operation arms it.
    if (!pending) return;
    // arm() returns early for TimePoint::max(), so without this cancel a removed deadline would
    // still fire on the old timer.
    timer.cancel();
    arm();
  }
};

TcpConn::TcpConn(tcp::socket sock)
    : sock_(std::move(sock)),
      rd_(std::make_unique<Direction>(sock_.get_executor())),
      wr_(std::make_unique<Direction>(sock_.get_executor())),
      closed_(std::make_shared<std::atomic<bool>>(false)) {
  // The addresses are read once here, so they can still be reported after the peer has gone. If a
  // query fails, that address stays empty.
  boost::system::error_code ec;
  if (auto ep = sock_.local_endpoint(ec); !ec) local_ = endpoint_string(ep);
  if (auto ep = sock_.remote_endpoint(ec); !ec) remote_ = endpoint_string(ep);
  sock_.set_option(tcp::no_delay(true), ec);
}

TcpConn::~TcpConn() {
  boost::system::error_code ec;
  sock_.close(ec);
}

Executor TcpConn::get_executor() { return sock_.get_executor(); }

// Runs one operation under the direction's deadline. The flags and the signal are shared by the
// whole direction, so at most one read and one write may be in progress at a time.
Task<Result<void>> TcpConn::deadline_guarded(Direction& d, bool is_read,
                                             std::function<Task<boost::system::error_code>()> op) {
  (void)is_read;
  if (closed_->load()) co_return fail(Error::of(ErrKind::closed));
  // A deadline already past fails without starting the operation, even if data is waiting.
  if (d.deadline != TimePoint::max() && Clock::now() >= d.deadline)
    co_return fail(Error::of(ErrKind::timeout));
  // Forward the caller's cancellation to this direction's signal.
  auto cs = co_await asio::this_coro::cancellation_state;
  auto outer = cs.slot();
  if (outer.is_connected()) outer.assign([&d](asio::cancellation_type t) { d.sig.emit(t); });
  d.pending = true;
  d.timed_out = false;
  d.arm();
  auto ec = co_await op();
  d.pending = false;
  d.timer.cancel();
  // The forwarding handler refers to d, so it is removed once the operation is over.
  if (outer.is_connected()) outer.clear();
  // Success wins even when the timer fired just before: transferred bytes are not turned into a
  // timeout.
  if (!ec) co_return Result<void>{};
  // Checked before the error code, because the shutdown in close() can end an operation with
  // end-of-stream or another error that would hide the local close.
  if (closed_->load()) co_return fail(Error::of(ErrKind::closed));
  if (ec == asio::error::operation_aborted && d.timed_out) co_return fail(Error::of(ErrKind::timeout));
  co_return fail(asio_error(ec));
}

Task<Result<std::size_t>> TcpConn::read_some(Bytes buf) {
  std::size_t n = 0;
  auto r = co_await deadline_guarded(*rd_, true, [&]() -> Task<boost::system::error_code> {
    // Binding the read signal explicitly means that a read deadline does not end a concurrent
    // write.
    auto [ec, got] = co_await sock_.async_read_some(
        asio::buffer(buf.data(), buf.size()), asio::bind_cancellation_slot(rd_->sig.slot(), use_nothrow));
    n = got;
    co_return ec;
  });
  if (!r) co_return fail(r.error());
  co_return n;
}

Task<Result<void>> TcpConn::write(std::span<const ConstBytes> bufs) {
  // Gather-write: frames built from a header and a payload leave in one call.
  std::array<asio::const_buffer, 16> small;
  std::vector<asio::const_buffer> large;
  std::span<asio::const_buffer> seq;
  // Up to 16 buffers fit in the coroutine frame without allocation. seq only points at the
  // descriptors, so small and large must live until the write completes, as must the caller's
  // bytes.
  if (bufs.size() <= small.size()) {
    std::size_t n = 0;
    for (auto b : bufs) small[n++] = asio::const_buffer(b.data(), b.size());
    seq = std::span(small.data(), n);
  } else {
    for (auto b : bufs) large.emplace_back(b.data(), b.size());
    seq = large;
  }
  co_return co_await deadline_guarded(*wr_, false, [&]() -> Task<boost::system::error_code> {
    auto [ec, n] = co_await asio::async_write(sock_, seq,
                                              asio::bind_cancellation_slot(wr_->sig.slot(), use_nothrow));
    co_return ec;
  });
}

Task<Result<void>> TcpConn::close_write() {
  if (closed_->load()) co_return fail(Error::of(ErrKind::closed));
  boost::system::error_code ec;
  // Ends only the sending side: the peer sees end-of-stream while reads here can continue.
  sock_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return fail(asio_error(ec));
  co_return Result<void>{};
}

void TcpConn::close() {
  // shutdown() is safe from any thread and wakes pending operations; the
  // descriptor itself is released by the destructor on the owner's side.
  if (!closed_->exchange(true)) ::shutdown(sock_.native_handle(), SHUT_RDWR);
}

void TcpConn::set_read_deadline(TimePoint t) { rd_->set(t); }
void TcpConn::set_write_deadline(TimePoint t) { wr_->set(t); }
std::string TcpConn::local_address() const { return local_; }
std::string TcpConn::remote_address() const { return remote_; }

// Resolves the host, then tries the addresses one after another and returns the first connection.
// When all fail, only the last error is reported.
Task<Result<std::unique_ptr<TcpConn>>> dial_tcp(const Context& ctx, std::string_view addr) {
  auto hp = split_host_port(addr);
  if (!hp) co_return fail(Error::wrap("dial tcp", hp.error()));
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  // The closure is a temporary that lives until the whole co_await expression ends, which keeps
  // its captures valid while the coroutine runs.
  auto resolved = co_await with_context<tcp::resolver::results_type>(
      ctx, [&]() -> Task<Result<tcp::resolver::results_type>> {
        auto [ec, res] = co_await resolver.async_resolve(hp->host, hp->port, use_nothrow);
        if (ec) co_return fail(asio_error(ec));
        co_return res;
      }());
  if (!resolved) co_return fail(Error::wrap(format("dial tcp %s", addr), resolved.error()));
  std::optional<Error> last;
  for (const auto& entry : *resolved) {
    // Each attempt gets a new socket; a failed one is closed as it leaves the scope.
    tcp::socket sock(ex);
    auto r = co_await with_context<void>(ctx, [&]() -> Task<Result<void>> {
      auto [ec] = co_await sock.async_connect(entry.endpoint(), use_nothrow);
      if (ec) co_return fail(asio_error(ec));
      co_return Result<void>{};
    }());
    if (r) co_return std::make_unique<TcpConn>(std::move(sock));
    last = r.error();
    // With the context done, further addresses would be pointless.
    if (ctx.done()) break;
  }
  if (!last) last = Error("no addresses");
  co_return fail(Error::wrap(format("dial tcp %s", addr), *last));
}

TcpListener::TcpListener(tcp::acceptor a) : acc_(std::move(a)) {
  boost::system::error_code ec;
  auto ep = acc_.local_endpoint(ec);
  if (!ec) {
    addr_ = endpoint_string(ep);
    port_ = ep.port();
  }
}

TcpListener::~TcpListener() {
  boost::system::error_code ec;
  acc_.close(ec);
}

Result<std::unique_ptr<TcpListener>> TcpListener::listen(Executor ex, std::string_view addr) {
  auto hp = split_host_port(addr);
  if (!hp) return fail(Error::wrap("listen tcp", hp.error()));
  boost::system::error_code ec;
  // An empty host means all IPv4 interfaces. Apart from "localhost", the host must be a numeric
  // address, as no lookup is made.
  std::string host = hp->host.empty() ? "0.0.0.0" : hp->host;
  if (host == "localhost") host = "127.0.0.1";
  auto ip = asio::ip::make_address(host, ec);
  if (ec) return fail(format("listen tcp %s: lookup %s: no such host", addr, hp->host));
  unsigned long port = 0;
  try {
    std::size_t pos = 0;
    // An empty port becomes 0, which lets the system choose a free one; the constructor reads the
    // real number back. The pos test rejects trailing text: "80x" stops at 2 of 3 characters.
    port = hp->port.empty() ? 0 : std::stoul(hp->port, &pos);
    if (pos != hp->port.size() || port > 65535) throw std::out_of_range("port");
  } catch (...) {
    return fail(format("listen tcp %s: invalid port", addr));
  }
  tcp::acceptor acc(ex);
  tcp::endpoint ep(ip, static_cast<std::uint16_t>(port));
  auto check = [&](const char* what) -> Result<void> {
    if (ec) return fail(Error::wrap(format("listen tcp %s: %s", addr, what), asio_error(ec)));
    return {};
  };
  acc.open(ep.protocol(), ec);
  if (auto r = check("socket"); !r) return fail(r.error());
  // Lets a restarted server bind while connections of the previous run are still in TIME_WAIT.
  acc.set_option(tcp::acceptor::reuse_address(true), ec);
  acc.bind(ep, ec);
  if (auto r = check("bind"); !r) return fail(r.error());
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (auto r = check("listen"); !r) return fail(r.error());
  return std::unique_ptr<TcpListener>(new TcpListener(std::move(acc)));
}

Task<Result<std::unique_ptr<TcpConn>>> TcpListener::accept() {
  if (closed_.load()) co_return fail(Error::of(ErrKind::closed));
  auto [ec, sock] = co_await acc_.async_accept(use_nothrow);
  // Tested before ec, because close() ends a pending accept with an error. A connection accepted
  // at that very moment is dropped with sock.
  if (closed_.load()) co_return fail(Error::of(ErrKind::closed));
  if (ec) co_return fail(asio_error(ec));
  co_return std::make_unique<TcpConn>(std::move(sock));
}

void TcpListener::close() {
  // Shutting a listening socket down wakes a pending accept on Linux; the
  // descriptor is released by the destructor.
  if (!closed_.exchange(true)) ::shutdown(acc_.native_handle(), SHUT_RDWR);
}

namespace {

#ifdef MSG_NOSIGNAL
// MSG_DONTWAIT keeps the call from blocking the executor's thread whatever the descriptor's mode;
// MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of SIGPIPE.
constexpr int kSendFlags = MSG_NOSIGNAL | MSG_DONTWAIT;
#else
constexpr int kSendFlags = MSG_DONTWAIT;  // asio sets SO_NOSIGPIPE where there is no MSG_NOSIGNAL
#endif

Error sys_error(int e) { return Error::from(std::error_code(e, std::generic_category())); }

}  // namespace

// Tries recv() first and waits for readiness only when nothing is there. End-of-stream is a
// successful 0 here, whereas TcpConn::read_some reports it as an error.
Task<Result<std::size_t>> socket_recv_some(tcp::socket& sock, Bytes buf) {
  const int fd = sock.native_handle();
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n >= 0) co_return static_cast<std::size_t>(n);
    int e = errno;
    if (e == EINTR) continue;
    if (e != EAGAIN && e != EWOULDBLOCK) co_return fail(sys_error(e));
    auto [ec] = co_await sock.async_wait(tcp::socket::wait_read, use_nothrow);
    if (ec) co_return fail(asio_error(ec));
  }
}

Task<Result<void>> socket_send_all(tcp::socket& sock, ConstBytes data) {
  const int fd = sock.native_handle();
  while (!data.empty()) {
    ssize_t w = ::send(fd, data.data(), data.size(), kSendFlags);
    if (w > 0) {
      // If 6 of 10 bytes were taken, the next round sends the remaining 4.
      data = data.subspan(static_cast<std::size_t>(w));
      continue;
    }
    int e = errno;
    if (e == EINTR) continue;
    if (e != EAGAIN && e != EWOULDBLOCK) co_return fail(sys_error(e));
    // Readiness promises no amount of room, so the loop goes back to send() and may wait again. An
    // error part way does not tell how much was sent.
    auto [ec] = co_await sock.async_wait(tcp::socket::wait_write, use_nothrow);
    if (ec) co_return fail(asio_error(ec));
  }
  co_return Result<void>{};
}

}  // namespace zv
