/*
 * Turns a raw connection into a stream of sealed frames and keeps cover traffic running beside the
 * data. A dial leads into Handshake, which swaps X25519 public keys, derives one key per direction
 * and builds a Conn from two halves. Link is the sending half, shared with the cover task, and its
 * mutex puts data and cover frames in one order. Reader is the receiving half, owned by the Conn
 * alone, and collects raw bytes until a data frame comes out. Closing sets an event that stops the
 * cover task and makes later reads report end of file.
 */
#include "lib/obfs/link.h"

#include <algorithm>
#include <random>

#include "lib/obfs/codec.h"
#include "runtime/async_mutex.h"
#include "runtime/event.h"
#include "runtime/format.h"
#include "runtime/tcp.h"

namespace zv::obfs {

namespace {

// The process-wide non-cryptographic generator for cover timing and sizes.
std::uint64_t cover_rand(std::uint64_t below) {
  // Without this a bound of zero would wrap `below - 1` to the largest 64-bit value; returning 0
  // lets a zero jitter mean a fixed delay or length.
  if (below == 0) return 0;
  // Each thread seeds its own engine on first use, so draws need no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_int_distribution<std::uint64_t>(0, below - 1)(rng);
}

// As long as the largest payload, so a cover frame of any permitted length can point into it
// without allocating.
const std::array<std::byte, kMaxPayload>& zeros() {
  static const std::array<std::byte, kMaxPayload> z{};
  return z;
}

}  // namespace

// State shared by the connection and its cover task: the sending side.
struct Conn::Link {
  Link(std::shared_ptr<zv::Conn> r, FrameWriter w) : raw(std::move(r)), writer(std::move(w)) {}

  std::shared_ptr<zv::Conn> raw;
  FrameWriter writer;
  AsyncMutex wmu;  // serialises frame writes: wire order equals sequence order
  // First failed raw write; once set, every later send returns it and nothing more is sealed.
  std::optional<Error> write_err;
  // Kept here as well as in the raw connection, so that send_locked can test it before sealing.
  TimePoint write_deadline = TimePoint::max();
  Event closed;

  // Seals and sends one frame; the caller holds wmu.
  Task<Result<void>> send_locked(std::uint8_t type, std::span<const ConstBytes> pieces, std::size_t n) {
    if (write_err) co_return fail(*write_err);
    if (n > kMaxPayload) co_return fail(frame_too_big());
    // An expired deadline fails before the frame takes a sequence number, so
    // the stream stays usable once the deadline is moved.
    if (Clock::now() >= write_deadline) co_return fail(Error::of(ErrKind::timeout));
    auto frame = writer.seal(type, pieces, n);
    if (!frame) co_return fail(frame.error());
    // Sealing and writing happen under one hold of wmu; otherwise a later frame could reach the
    // wire before an earlier one.
    auto r = co_await raw->write(*frame);
    // A frame cut short leaves the peer out of step: nothing more may follow.
    if (!r) write_err = r.error();
    co_return r;
  }

  Task<Result<void>> send(std::uint8_t type, std::span<const ConstBytes> pieces, std::size_t n) {
    auto guard = co_await wmu.lock();
    if (!guard) co_return fail(Error::of(ErrKind::cancelled));
    co_return co_await send_locked(type, pieces, n);
  }
};

// The receiving half. The cover task never sees it, so it has no lock of its own.
struct Conn::Reader {
  explicit Reader(FrameReader r) : frames(std::move(r)) {}
  FrameReader frames;
  ConstBytes rbuf;  // unread rest of the last data frame, inside `frames`
  std::optional<Error> err;
  std::vector<ConstBytes> pieces;  // write's scratch list, reused
};

namespace {

// Runs detached, so its arguments are taken by value and do not depend on the caller's frame.
Task<void> cover_loop(std::weak_ptr<Conn::Link> weak, Event closed, Options o) {
  for (;;) {
    // The jitter is drawn in whole milliseconds: 3000 plus a draw below 6000 gives waits of 3000
    // to 8999 ms.
    auto delay = o.cover_min + std::chrono::duration_cast<Duration>(std::chrono::milliseconds(
                                   cover_rand(std::chrono::duration_cast<std::chrono::milliseconds>(o.cover_jitter)
                                                  .count())));
    // Only the closed signal and the weak reference are held while waiting,
    // so a dropped connection is freed at once.
    if (co_await wait_any(Context::background(), &closed, delay) != WaitOutcome::elapsed) co_return;
    // The strong reference lasts for one send and is dropped before the next wait. The event is
    // tested again because a close may come after the wait has elapsed.
    auto link = weak.lock();
    if (!link || closed.is_set()) co_return;
    // With the default options this gives 64 to 1463 bytes. The cap keeps the view inside zeros()
    // and within send's limit.
    std::size_t n = std::min(o.cover_len_min + cover_rand(o.cover_len_jitter), kMaxPayload);
    ConstBytes payload(zeros().data(), n);
    if (!co_await link->send(kCover, std::span(&payload, 1), n)) co_return;
  }
}

// Named from this side's view: `seal` protects what it sends, `open` reads what the peer sends.
struct Keys {
  Key seal, open;
};

// The public keys cross as bare bytes, before any framing starts, so both sides must consume
// exactly one key each.
Task<Result<Keys>> exchange_keys(zv::Conn& raw, Side side) {
  auto kp = x25519_generate();
  if (!kp) co_return fail(kp.error());
  Key peer{};
  auto send_mine = [&]() -> Task<Result<void>> {
    co_return co_await raw.write(ConstBytes(reinterpret_cast<const std::byte*>(kp->pub.data()), kp->pub.size()));
  };
  auto read_theirs = [&]() -> Task<Result<void>> {
    co_return co_await read_full(raw, Bytes(reinterpret_cast<std::byte*>(peer.data()), peer.size()));
  };
  // The bridge answers only after it has the client's key.
  if (side == Side::a) {
    if (auto r = co_await send_mine(); !r) co_return fail(r.error());
    if (auto r = co_await read_theirs(); !r) co_return fail(r.error());
  } else {
    if (auto r = co_await read_theirs(); !r) co_return fail(r.error());
    if (auto r = co_await send_mine(); !r) co_return fail(r.error());
  }
  auto shared = x25519_shared(kp->priv, peer);
  if (!shared) co_return fail(Error::wrap("obfs: bad X25519", shared.error()));
  auto keys = derive_link_keys(*shared);
  if (!keys) co_return fail(keys.error());
  // The two sides take the keys crosswise: what a seals with a_to_b, b opens with a_to_b. The same
  // order on both would leave neither able to read the other.
  if (side == Side::a) co_return Keys{keys->a_to_b, keys->b_to_a};
  co_return Keys{keys->b_to_a, keys->a_to_b};
}

// Tries the resolved addresses in turn from the given source address. The first connection wins;
// if none succeeds, the last error is returned.
Task<Result<std::unique_ptr<TcpConn>>> dial_from(const Context& ctx, const std::string& addr,
                                                 const std::string& local_ip) {
  boost::system::error_code ec;
  auto local = asio::ip::make_address(local_ip, ec);
  if (ec) co_return fail(format("dial tcp %s: bad local address %q", addr, local_ip));
  auto hp = split_host_port(addr);
  if (!hp) co_return fail(Error::wrap("dial tcp", hp.error()));
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto resolve = [&]() -> Task<Result<tcp::resolver::results_type>> {
    auto [rec, res] = co_await resolver.async_resolve(hp->host, hp->port, use_nothrow);
    if (rec) co_return fail(asio_error(rec));
    co_return res;
  };
  auto resolved = co_await with_context<tcp::resolver::results_type>(ctx, resolve());
  if (!resolved) co_return fail(Error::wrap(format("dial tcp %s", addr), resolved.error()));
  std::optional<Error> last;
  for (const auto& entry : *resolved) {
    // An IPv4 source cannot be used for an IPv6 destination or the reverse. The error is kept so
    // that a list with mismatches alone still explains the failure.
    if (entry.endpoint().address().is_v4() != local.is_v4()) {
      last = Error("mismatched local address type");
      continue;
    }
    // Each attempt gets a new socket, declared outside the lambda so that it can be moved into the
    // TcpConn afterwards.
    tcp::socket sock(ex);
    auto connect = [&]() -> Task<Result<void>> {
      boost::system::error_code oec;
      sock.open(entry.endpoint().protocol(), oec);
      // Binding must precede connecting, or the system would pick the source address; port 0
      // leaves the port to the system.
      if (!oec) sock.bind(tcp::endpoint(local, 0), oec);
      if (oec) co_return fail(asio_error(oec));
      auto [cec] = co_await sock.async_connect(entry.endpoint(), use_nothrow);
      if (cec) co_return fail(asio_error(cec));
      co_return Result<void>{};
    };
    auto r = co_await with_context<void>(ctx, connect());
    if (r) co_return std::make_unique<TcpConn>(std::move(sock));
    last = r.error();
    // Once the context has ended, the remaining addresses are not tried.
    if (ctx.done()) break;
  }
  if (!last) last = Error("no addresses");
  co_return fail(Error::wrap(format("dial tcp %s", addr), *last));
}

}  // namespace

Conn::Conn(std::shared_ptr<Link> link, std::unique_ptr<Reader> reader)
    : link_(std::move(link)), reader_(std::move(reader)) {}

Conn::~Conn() { close(); }

Executor Conn::get_executor() { return link_->raw->get_executor(); }

Task<Result<std::size_t>> Conn::read_some(Bytes buf) {
  auto& rd = *reader_;
  // An empty buffer returns at once; otherwise the call would wait for data it could not deliver.
  if (buf.empty()) co_return std::size_t{0};
  // Each pass decodes one buffered frame or, when none is complete, reads more raw bytes. The loop
  // runs only while rbuf is empty, so the frame buffer is not touched while unread payload still
  // points into it.
  while (rd.rbuf.empty()) {
    if (link_->closed.is_set()) co_return fail(Error::of(ErrKind::eof));
    if (rd.err) co_return fail(*rd.err);
    auto frame = rd.frames.next();
    if (!frame) {
      // Stored first, then returned by the check at the top of the next pass, so this read and
      // later ones fail alike.
      rd.err = frame.error();
      continue;
    }
    if (*frame) {
      switch ((*frame)->type) {
        // An empty data frame leaves rbuf empty and the loop goes on, so it is not mistaken for a
        // zero-byte read.
        case kData: rd.rbuf = (*frame)->payload; break;
        case kCover:
        case kIgnored: break;
        default: rd.err = Error(format("obfs: unknown frame type %d", static_cast<int>((*frame)->type)));
      }
      continue;
    }
    auto n = co_await link_->raw->read_some(rd.frames.space());
    if (!n) {
      Error e = n.error();
      // An end of file is clean only between frames; leftover bytes mean that the last frame was
      // cut short.
      if (is_eof(e) && rd.frames.pending() > 0) e = Error("unexpected EOF");
      // Input stays buffered across a deadline or a cancelled read, so those
      // leave the stream in step; anything else ends it.
      if (!is_timeout(e) && !is_cancelled(e)) rd.err = e;
      co_return fail(e);
    }
    rd.frames.commit(*n);
  }
  // A 100-byte frame read into a 60-byte buffer gives 60 bytes now and 40 on the next call,
  // without touching the raw connection.
  std::size_t n = std::min(buf.size(), rd.rbuf.size());
  std::copy_n(rd.rbuf.begin(), n, buf.begin());
  rd.rbuf = rd.rbuf.subspan(n);
  co_return n;
}

Task<Result<void>> Conn::write(std::span<const ConstBytes> bufs) {
  // The list is lent to send across the await, so a second write must not start before this one
  // returns.
  auto& pieces = reader_->pieces;
  std::size_t bi = 0, off = 0;
  for (;;) {
    pieces.clear();
    std::size_t n = 0;
    // Small buffers are gathered into one frame and large ones are split: a single 40000-byte
    // buffer goes out as 32768 and then 7232 bytes.
    while (bi < bufs.size() && n < kMaxPayload) {
      auto rest = bufs[bi].subspan(off);
      std::size_t take = std::min(rest.size(), kMaxPayload - n);
      if (take > 0) pieces.push_back(rest.first(take));
      n += take;
      off += take;
      // Also steps past empty buffers, which add no piece; without it they would hold the loop in
      // place.
      if (off == bufs[bi].size()) {
        ++bi;
        off = 0;
      }
    }
    // Nothing left to send, which also covers empty input: no empty frame is written.
    if (n == 0) co_return Result<void>{};
    if (auto r = co_await link_->send(kData, pieces, n); !r) co_return r;
  }
}

Task<Result<void>> Conn::close_write() {
  auto guard = co_await link_->wmu.lock();
  if (!guard) co_return fail(Error::of(ErrKind::cancelled));
  co_return co_await link_->raw->close_write();
}

void Conn::close() {
  // Set before the raw connection closes, so a cover task that wakes up finds it set and stops.
  // The destructor calls this again after an explicit close.
  link_->closed.set();
  link_->raw->close();
}

void Conn::set_read_deadline(TimePoint t) { link_->raw->set_read_deadline(t); }

void Conn::set_write_deadline(TimePoint t) {
  // This copy refuses a new frame before it is sealed; the raw connection's copy bounds a write
  // already under way.
  link_->write_deadline = t;
  link_->raw->set_write_deadline(t);
}

std::string Conn::local_address() const { return link_->raw->local_address(); }
std::string Conn::remote_address() const { return link_->raw->remote_address(); }

Task<Result<std::unique_ptr<Conn>>> Handshake(const Context& ctx, ConnPtr raw_in, Side side, Duration limit,
                                              Options opts) {
  std::shared_ptr<zv::Conn> raw = std::move(raw_in);
  raw->set_deadline(Clock::now() + limit);
  // Cancellation closes the connection, which ends the pending handshake
  // read or write. The callback shares ownership in case it is still running
  // on the context's thread when this returns.
  std::optional<Result<Keys>> keys;
  {
    // The registration ends with this block, so cancelling ctx later does not close an established
    // connection.
    auto reg = ctx.on_done([raw] { raw->close(); });
    keys.emplace(co_await exchange_keys(*raw, side));
  }
  // Checked before the keys: a cancelled exchange fails with whatever the closed connection
  // reports, and the caller should get the context's error instead. It also catches a cancellation
  // just after a successful exchange.
  if (auto e = ctx.err()) {
    raw->close();
    co_return fail(*e);
  }
  // Lifts the handshake's deadline, which would otherwise cut off the stream later.
  raw->set_deadline(TimePoint::max());
  if (!*keys) {
    raw->close();
    co_return fail(keys->error());
  }
  auto sealer = Aead::create((*keys)->seal, Aead::Mode::seal);
  auto opener = Aead::create((*keys)->open, Aead::Mode::open);
  if (!sealer || !opener) {
    raw->close();
    co_return fail(sealer ? opener.error() : sealer.error());
  }
  auto link = std::make_shared<Conn::Link>(raw, FrameWriter(std::move(*sealer)));
  auto reader = std::make_unique<Conn::Reader>(FrameReader(std::move(*opener)));
  std::unique_ptr<Conn> conn(new Conn(link, std::move(reader)));
  if (opts.cover) {
    asio::co_spawn(raw->get_executor(), cover_loop(link, link->closed, opts), asio::detached);
  }
  co_return conn;
}

Task<Result<std::unique_ptr<Conn>>> DialWithLocalContext(const Context& ctx, std::string addr,
                                                         std::optional<std::string> local_ip, Duration limit,
                                                         Options opts) {
  // Bounds the dial alone. Handshake gets the original ctx and counts `limit` afresh, so a limit
  // of 10 s allows up to 10 s for each stage.
  auto dctx = ctx.with_timeout(limit);
  // Separate statements: g++ 12 miscompiles co_await inside ?:.
  Result<std::unique_ptr<TcpConn>> raw = fail(Error::of(ErrKind::other));
  if (local_ip && !local_ip->empty()) {
    raw = co_await dial_from(dctx, addr, *local_ip);
  } else {
    raw = co_await dial_tcp(dctx, addr);
  }
  if (!raw) co_return fail(raw.error());
  ConnPtr conn = std::move(*raw);
  co_return co_await Handshake(ctx, std::move(conn), Side::a, limit, opts);
}

}  // namespace zv::obfs
