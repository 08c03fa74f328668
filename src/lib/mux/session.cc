#include "lib/mux/session.h"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "lib/mux/frame.h"
#include "runtime/async_mutex.h"
#include "runtime/wait_queue.h"

namespace zv::mux {

using namespace asio::experimental::awaitable_operators;

namespace {

constexpr Clock::rep kNoDeadline = std::numeric_limits<Clock::rep>::max();

// Data payloads at least this large are read from the carrier straight into a
// buffer of their own, which the reader then copies out of: one copy. Smaller
// ones are packed into shared chunks of this size, so a peer sending tiny
// frames cannot make the per-buffer overhead dwarf the 1 MiB limit.
constexpr std::uint32_t kDirectRead = 4096;

// Control frames (pong, reset, ping) owed to the peer and not yet written. A
// peer that keeps asking for more while none can be written is not reading:
// past this backlog the session ends rather than queueing without bound.
constexpr std::size_t kMaxControlBacklog = kMaxStreams;

Clock::rep to_rep(TimePoint t) {
  return t == TimePoint::max() ? kNoDeadline : t.time_since_epoch().count();
}
Clock::rep now_rep() { return Clock::now().time_since_epoch().count(); }

Error session_closed() { return Error(std::string(kErrSessionClosed), ErrKind::closed); }
Error stream_closed() { return Error(std::string(kErrStreamClosed), ErrKind::closed); }
Error stream_reset() { return Error(std::string(kErrStreamReset)); }
Error io_timeout() { return Error(std::string(kErrTimeout), ErrKind::timeout); }

void log_spawn_error(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    logf("mux: task ended with exception: %s", ex.what());
  } catch (...) {
    logf("mux: task ended with exception");
  }
}

// A list of byte ranges for one gather write, without allocating for the
// usual handful.
class Gather {
 public:
  void push(ConstBytes b) {
    if (b.empty()) return;
    if (n_ < small_.size() && large_.empty()) {
      small_[n_++] = b;
      return;
    }
    if (large_.empty()) large_.assign(small_.begin(), small_.begin() + n_);
    large_.push_back(b);
  }
  std::span<const ConstBytes> view() const {
    if (!large_.empty()) return large_;
    return {small_.data(), n_};
  }

 private:
  std::array<ConstBytes, 8> small_;
  std::size_t n_ = 0;
  std::vector<ConstBytes> large_;
};

}  // namespace

// A received payload, consumed from the front.
struct Chunk {
  std::unique_ptr<std::byte[]> data;
  std::uint32_t begin = 0, end = 0, cap = 0;
};

// A single-entry wake-up signal: a notification while nobody waits is kept,
// once; further ones are dropped. Guarded by the stream's lock.
struct Signal {
  bool pending = false;
  detail::WaitQueue waiters;
};

struct StreamCore {
  StreamCore(std::uint32_t i, std::string t) : id(i), target(std::move(t)) {}

  const std::uint32_t id;
  const std::string target;

  std::mutex mu;  // guards everything down to the signals
  std::deque<Chunk> rbuf;
  std::size_t nbuf = 0;
  std::size_t unacked = 0;
  std::int64_t credit = kInitialCredit;
  bool rfin = false;
  bool reset = false;
  bool wclosed = false;
  bool dead = false;  // finished locally: left (or leaving) the session's table
  Signal readable, writable;

  std::atomic<Clock::rep> read_deadline{kNoDeadline};
  std::atomic<Clock::rep> write_deadline{kNoDeadline};
};

namespace {

void notify(const std::shared_ptr<StreamCore>& st, Signal& sig) {
  std::unique_lock lock(st->mu);
  auto ops = sig.waiters.take_all();
  if (ops.empty()) {
    sig.pending = true;
    return;
  }
  lock.unlock();
  for (auto& op : ops) op->complete({});
}

Task<void> wait_signal(std::shared_ptr<StreamCore> st, Signal* sig) {
  co_await sig->waiters.async_wait(
      st, st->mu, [sig] { return sig->pending; }, [sig] { sig->pending = false; }, use_nothrow);
}

// Waits for the signal or the deadline, whichever comes first; the caller
// re-checks its state (and the deadline) afterwards.
Task<void> wait_until(std::shared_ptr<StreamCore> st, Signal* sig, Clock::rep deadline) {
  if (deadline == kNoDeadline) {
    co_await wait_signal(std::move(st), sig);
    co_return;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, TimePoint(Duration(deadline)));
  co_await (wait_signal(std::move(st), sig) || timer.async_wait(use_nothrow));
}

}  // namespace

struct SessionCore : std::enable_shared_from_this<SessionCore> {
  SessionCore(ConnPtr c, StreamHandler h, Options o)
      : conn(std::move(c)), ex(conn->get_executor()), handler(std::move(h)), opts(std::move(o)) {}

  ConnPtr conn;
  Executor ex;
  StreamHandler handler;
  Options opts;

  std::mutex lmu;  // guards the stream table only
  std::unordered_map<std::uint32_t, std::shared_ptr<StreamCore>> streams;
  std::atomic<std::uint32_t> next_id{0};
  std::atomic<std::int64_t> n_active{0};

  Event die;
  std::atomic<bool> closed{false};
  AsyncMutex wmu;  // one frame per write on the carrier
  // When the carrier write in progress began (0: none). The liveness loop
  // ends the session when one takes longer than the silence limit, so a dead
  // path cannot hold the write lock, and everyone queued behind it, for ever.
  std::atomic<Clock::rep> write_started{0};

  // Control frames go out from a task of their own so that neither the read
  // loop nor the liveness loop ever waits on the carrier.
  std::mutex cmu;
  std::deque<std::pair<FrameType, std::uint32_t>> control;
  bool control_running = false;

  const TimePoint started_at = Clock::now();
  std::atomic<Clock::rep> last_recv{now_rep()};
  std::atomic<std::int64_t> ping_sent{0};  // ns since started_at; 0: none outstanding
  std::atomic<std::int64_t> rtt{0};

  template <class... Args>
  void logf(std::string_view fmt, const Args&... args) {
    auto line = format(fmt, args...);
    if (opts.log)
      opts.log(line);
    else
      log_line(line);
  }

  std::int64_t since_start() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started_at).count();
  }

  void close() {
    if (closed.exchange(true)) return;
    die.set();
    conn->close();
    // Every stream ends with the session and leaves the table.
    std::unordered_map<std::uint32_t, std::shared_ptr<StreamCore>> old;
    {
      std::lock_guard lock(lmu);
      old.swap(streams);
      n_active -= static_cast<std::int64_t>(old.size());
    }
    for (auto& [id, st] : old) {
      {
        std::lock_guard lock(st->mu);
        st->dead = true;
      }
      notify(st, st->readable);
      notify(st, st->writable);
    }
  }

  std::shared_ptr<StreamCore> lookup(std::uint32_t id) {
    std::lock_guard lock(lmu);
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second;
  }

  struct Registered {
    std::shared_ptr<StreamCore> stream;  // null: refused
    bool existed = false;
  };
  Registered register_stream(std::uint32_t id, std::string_view target) {
    std::lock_guard lock(lmu);
    if (closed.load()) return {};
    if (auto it = streams.find(id); it != streams.end()) return {it->second, true};
    if (n_active.load() >= kMaxStreams) return {};
    auto st = std::make_shared<StreamCore>(id, std::string(target));
    streams.emplace(id, st);
    ++n_active;
    return {st, false};
  }

  // Finishes a stream: it leaves the table (later frames for its id are
  // dropped) and stops counting against the limit.
  void kill(const std::shared_ptr<StreamCore>& st) {
    {
      std::lock_guard lock(st->mu);
      if (st->dead) return;
      st->dead = true;
    }
    {
      std::lock_guard lock(lmu);
      auto it = streams.find(st->id);
      if (it != streams.end() && it->second == st) {
        streams.erase(it);
        --n_active;
      }
    }
    notify(st, st->readable);
    notify(st, st->writable);
  }

  Task<Result<void>> write_frame(FrameType type, std::uint32_t id, std::span<const ConstBytes> payload = {}) {
    std::size_t len = 0;
    for (auto b : payload) len += b.size();
    if (len > kMaxPayload) co_return fail(Error(std::string(kErrPayloadTooBig)));
    if (closed.load()) co_return fail(session_closed());
    auto header = encode_header(type, id, static_cast<std::uint32_t>(len));
    Gather g;
    g.push(header);
    for (auto b : payload) g.push(b);
    auto guard = wmu.try_lock();
    if (!guard) {
      guard = co_await wmu.lock();
      if (!guard) co_return fail(Error::of(ErrKind::cancelled));
    }
    if (closed.load()) co_return fail(session_closed());
    Result<void> r;
    {
      // Cleared on every way out, also when this task is torn down mid-write.
      struct Timed {
        std::atomic<Clock::rep>& began;
        ~Timed() { began = 0; }
      } timed{write_started};
      write_started = now_rep();
      r = co_await conn->write(g.view());
    }
    guard->release();
    if (r) co_return Result<void>{};
    if (closed.load()) co_return fail(Error::with_cause(std::string(kErrSessionClosed), r.error()));
    close();
    co_return fail(Error::wrap("mux: write", r.error()));
  }

  Task<Result<void>> write_frame(FrameType type, std::uint32_t id, ConstBytes payload) {
    co_return co_await write_frame(type, id, std::span<const ConstBytes>(&payload, 1));
  }

  // Queues a frame without payload for the control writer; never waits.
  void send_control(FrameType type, std::uint32_t id) {
    bool start = false, overflow = false;
    {
      std::lock_guard lock(cmu);
      if (closed.load()) return;
      if (control.size() >= kMaxControlBacklog) {
        overflow = true;
      } else {
        control.emplace_back(type, id);
        start = !std::exchange(control_running, true);
      }
    }
    if (overflow) {
      logf("mux: %d control frames unsent, closing session", kMaxControlBacklog);
      close();
    } else if (start) {
      asio::co_spawn(ex, write_control(shared_from_this()), log_spawn_error);
    }
  }

  static Task<void> write_control(std::shared_ptr<SessionCore> s) {
    for (;;) {
      std::pair<FrameType, std::uint32_t> f;
      {
        std::lock_guard lock(s->cmu);
        if (s->control.empty() || s->closed.load()) {
          s->control.clear();
          s->control_running = false;
          co_return;
        }
        f = s->control.front();
        s->control.pop_front();
      }
      // A failed write has closed the session; the next round sees it.
      (void)co_await s->write_frame(f.first, f.second);
    }
  }
};

namespace {

Task<void> run_handler(StreamHandler h, std::unique_ptr<Stream> st) { co_await h(std::move(st)); }

Task<void> send_fin(std::shared_ptr<SessionCore> s, std::uint32_t id) {
  (void)co_await s->write_frame(FrameType::fin, id);
}

// Appends a received payload to the stream's buffer. A payload that would
// take the buffer past its limit drops everything buffered and marks the
// stream reset (overflow); a stream already finished drops it (dropped).
enum class Deliver { ok, dropped, overflow };
Deliver deliver(StreamCore& st, ConstBytes payload, Chunk* direct) {
  std::lock_guard lock(st.mu);
  if (st.dead) return Deliver::dropped;
  auto len = static_cast<std::uint32_t>(payload.size());
  if (st.nbuf + len > kMaxBuffered) {
    st.reset = true;
    st.rbuf.clear();
    st.nbuf = 0;
    return Deliver::overflow;
  }
  if (direct) {
    st.rbuf.push_back(std::move(*direct));
  } else {
    if (st.rbuf.empty() || st.rbuf.back().cap - st.rbuf.back().end < len) {
      Chunk c;
      c.cap = std::max(kDirectRead, len);
      c.data = std::make_unique_for_overwrite<std::byte[]>(c.cap);
      st.rbuf.push_back(std::move(c));
    }
    auto& back = st.rbuf.back();
    std::memcpy(back.data.get() + back.end, payload.data(), len);
    back.end += len;
  }
  st.nbuf += len;
  return Deliver::ok;
}

// Reads a payload of `len` bytes into buf, which has room for a header more:
// a read may also take in (part of) the next frame's header, which moves to
// hb, saving a read call per frame. Returns how many header bytes it moved.
Task<Result<std::size_t>> read_payload(Conn& c, std::byte* buf, std::size_t len, HeaderBytes& hb) {
  std::size_t got = 0;
  while (got < len) {
    auto n = co_await c.read_some(Bytes(buf + got, len + kHeaderSize - got));
    if (!n) co_return fail(n.error());
    got += *n;
  }
  std::size_t carry = got - len;
  std::memcpy(hb.data(), buf + len, carry);
  co_return carry;
}

Task<void> read_loop(std::shared_ptr<SessionCore> s) {
  HeaderBytes hb;
  std::size_t have = 0;  // header bytes already read with the last payload
  std::vector<std::byte> scratch(kMaxPayload + kHeaderSize);
  for (;;) {
    Result<void> r;
    if (have < kHeaderSize) r = co_await read_full(*s->conn, Bytes(hb).subspan(have));
    have = 0;
    if (!r) {
      if (!is_eof(r.error()) && !s->closed.load()) s->logf("mux: read header: %v", r.error());
      break;
    }
    auto h = decode_header(hb);
    if (!h) {
      std::uint32_t len = 0;
      for (int i = 0; i < 4; ++i) len |= std::uint32_t(std::to_integer<std::uint8_t>(hb[5 + i])) << (8 * i);
      s->logf("mux: oversized frame (%d bytes), closing session", len);
      break;
    }
    const auto type = static_cast<FrameType>(h->type);
    std::shared_ptr<StreamCore> st;
    if (type != FrameType::open && type != FrameType::ping && type != FrameType::pong)
      st = s->lookup(h->stream_id);

    Chunk direct;
    ConstBytes payload;
    std::byte* into = nullptr;
    if (type == FrameType::data && st && h->length >= kDirectRead) {
      direct.cap = direct.end = h->length;  // the slack behind is not for packing
      direct.data = std::make_unique_for_overwrite<std::byte[]>(h->length + kHeaderSize);
      into = direct.data.get();
    } else if (h->length > 0) {
      into = scratch.data();
    }
    if (into) {
      payload = ConstBytes(into, h->length);
      auto carried = co_await read_payload(*s->conn, into, h->length, hb);
      if (carried)
        have = *carried;
      else
        r = fail(carried.error());
    }
    if (!r) {
      if (!is_eof(r.error()) && !s->closed.load()) s->logf("mux: read payload: %v", r.error());
      break;
    }
    s->last_recv = now_rep();

    switch (type) {
      case FrameType::open: {
        // Without a handler nobody would ever read an accepted stream, so
        // the peer's open is refused rather than left to fill memory.
        auto reg = s->handler ? s->register_stream(h->stream_id, as_string(payload))
                              : SessionCore::Registered{s->lookup(h->stream_id), true};
        if (reg.existed && reg.stream) break;  // the id is taken: ignore
        if (!reg.stream) {
          s->send_control(FrameType::reset, h->stream_id);
          break;
        }
        auto stream = std::make_unique<Stream>(s, reg.stream);
        asio::co_spawn(s->ex, run_handler(s->handler, std::move(stream)), log_spawn_error);
        break;
      }
      case FrameType::data: {
        if (!st || payload.empty()) break;
        auto d = deliver(*st, payload, direct.data ? &direct : nullptr);
        if (d == Deliver::overflow) {
          s->kill(st);
          s->send_control(FrameType::reset, st->id);
        } else if (d == Deliver::ok) {
          notify(st, st->readable);
        }
        break;
      }
      case FrameType::fin:
        if (st) {
          {
            std::lock_guard lock(st->mu);
            st->rfin = true;
          }
          notify(st, st->readable);
        }
        break;
      case FrameType::reset:
        if (st) {
          {
            std::lock_guard lock(st->mu);
            st->reset = true;
          }
          s->kill(st);
        }
        break;
      case FrameType::ping:
        s->send_control(FrameType::pong, 0);
        break;
      case FrameType::credit:
        if (auto inc = decode_credit(payload); st && inc) {
          {
            std::lock_guard lock(st->mu);
            st->credit = std::min(st->credit + std::int64_t(*inc), kMaxCredit);
          }
          notify(st, st->writable);
        }
        break;
      case FrameType::pong:
        if (auto sent = s->ping_sent.exchange(0); sent != 0)
          s->rtt = std::max<std::int64_t>(1, s->since_start() - sent);
        break;
      default:
        break;  // unknown types were read whole; they count as life only
    }
    if (s->closed.load()) break;
  }
  s->close();
  // The handler may hold what holds the session; only this loop reads it.
  s->handler = nullptr;
}

Task<void> liveness_loop(std::shared_ptr<SessionCore> s) {
  asio::steady_timer timer(s->ex);
  const auto limit = s->opts.silence_limit;
  auto next = Clock::now() + s->opts.ping_interval;
  for (;;) {
    // Wake at the next tick, or earlier when the carrier write in progress
    // reaches its deadline before then. A write that begins while this waits
    // is looked at by the next tick, well within its deadline as long as the
    // ping interval is below the silence limit.
    auto wake = next;
    if (auto began = s->write_started.load(); began != 0) wake = std::min(wake, TimePoint(Duration(began)) + limit);
    timer.expires_at(wake);
    auto r = co_await (timer.async_wait(use_nothrow) || s->die.wait());
    if (r.index() == 1 || s->closed.load()) co_return;
    auto now = Clock::now();
    if (auto began = s->write_started.load(); began != 0 && now - TimePoint(Duration(began)) >= limit) {
      auto secs = std::chrono::round<std::chrono::seconds>(now - TimePoint(Duration(began))).count();
      s->logf("mux: write stalled for %ds, closing session", secs);
      s->close();
      co_return;
    }
    if (now < next) continue;
    next += s->opts.ping_interval;
    auto silence = Clock::now() - TimePoint(Duration(s->last_recv.load()));
    if (silence > s->opts.silence_limit) {
      auto secs = std::chrono::round<std::chrono::seconds>(silence).count();
      s->logf("mux: peer silent for %ds, closing session", secs);
      s->close();
      co_return;
    }
    s->ping_sent = std::max<std::int64_t>(1, s->since_start());
    s->send_control(FrameType::ping, 0);
  }
}

Task<Result<std::unique_ptr<Stream>>> open_stream(std::shared_ptr<SessionCore> s, std::string target) {
  if (s->closed.load()) co_return fail(session_closed());
  SessionCore::Registered reg;
  // An id still held by a live stream (after the counter wrapped) is skipped;
  // at most kMaxStreams ids can be taken.
  do {
    reg = s->register_stream(s->next_id.fetch_add(1) + 1, target);
  } while (reg.stream && reg.existed);
  if (!reg.stream) co_return fail(s->closed.load() ? session_closed() : Error(std::string(kErrTooManyStreams)));
  auto st = reg.stream;
  auto r = co_await s->write_frame(FrameType::open, st->id, as_bytes(st->target));
  if (!r) {
    {
      std::lock_guard lock(st->mu);
      st->wclosed = true;  // no fin for a stream the peer never heard of
    }
    s->kill(st);
    co_return fail(r.error());
  }
  co_return std::make_unique<Stream>(s, st);
}

struct PendingOpen {
  std::mutex mu;
  bool abandoned = false;
  std::optional<Result<std::unique_ptr<Stream>>> result;
  Event done;
};

Task<void> open_in_background(std::shared_ptr<SessionCore> s, std::shared_ptr<PendingOpen> p,
                              std::string target) {
  auto r = co_await open_stream(std::move(s), std::move(target));
  std::unique_lock lock(p->mu);
  if (p->abandoned) {
    lock.unlock();
    if (r) (*r)->close();  // too late: the caller has given up
    co_return;
  }
  p->result = std::move(r);
  lock.unlock();
  p->done.set();
}

}  // namespace

// Session

std::unique_ptr<Session> Session::create(ConnPtr conn, StreamHandler handler, Options opts) {
  auto core = std::make_shared<SessionCore>(std::move(conn), std::move(handler), std::move(opts));
  asio::co_spawn(core->ex, read_loop(core), log_spawn_error);
  asio::co_spawn(core->ex, liveness_loop(core), log_spawn_error);
  return std::unique_ptr<Session>(new Session(std::move(core)));
}

Session::~Session() { core_->close(); }

Task<Result<std::unique_ptr<Stream>>> Session::open(std::string target) {
  return open_stream(core_, std::move(target));
}

Task<Result<std::unique_ptr<Stream>>> Session::open_timeout(std::string target, Duration limit) {
  auto p = std::make_shared<PendingOpen>();
  asio::co_spawn(core_->ex, open_in_background(core_, p, std::move(target)), log_spawn_error);
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  co_await (p->done.wait() || timer.async_wait(use_nothrow));
  std::lock_guard lock(p->mu);
  if (!p->result) {
    p->abandoned = true;
    co_return fail(Error(std::string(kErrOpenTimeout), ErrKind::timeout));
  }
  co_return std::move(*p->result);
}

void Session::close() { core_->close(); }
bool Session::is_closed() const { return core_->closed.load(); }
Event Session::done() const { return core_->die; }
std::int64_t Session::num_streams() const { return core_->n_active.load(); }
Duration Session::rtt() const {
  return std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(core_->rtt.load()));
}
Executor Session::get_executor() const { return core_->ex; }

// Stream

Stream::Stream(std::shared_ptr<SessionCore> sess, std::shared_ptr<StreamCore> core)
    : sess_(std::move(sess)), core_(std::move(core)) {}

Stream::~Stream() { close(); }

Executor Stream::get_executor() { return sess_->ex; }
std::uint32_t Stream::id() const { return core_->id; }
const std::string& Stream::target() const { return core_->target; }
std::string Stream::local_address() const { return sess_->conn->local_address(); }
std::string Stream::remote_address() const { return sess_->conn->remote_address(); }

Task<Result<std::size_t>> Stream::read_some(Bytes buf) {
  auto s = sess_;
  auto st = core_;
  if (buf.empty()) co_return 0;
  for (;;) {
    std::size_t n = 0;
    std::uint32_t give_back = 0;
    {
      std::unique_lock lock(st->mu);
      if (st->nbuf > 0) {
        // Buffered data always goes out before a reset or end is reported.
        while (n < buf.size() && !st->rbuf.empty()) {
          auto& c = st->rbuf.front();
          std::size_t k = std::min<std::size_t>(buf.size() - n, c.end - c.begin);
          std::memcpy(buf.data() + n, c.data.get() + c.begin, k);
          c.begin += static_cast<std::uint32_t>(k);
          n += k;
          if (c.begin == c.end) st->rbuf.pop_front();
        }
        st->nbuf -= n;
        st->unacked += n;
        if (st->unacked >= kCreditThreshold) {
          give_back = static_cast<std::uint32_t>(st->unacked);
          st->unacked = 0;
        }
      } else if (st->reset) {
        co_return fail(stream_reset());
      } else if (st->rfin) {
        co_return fail(Error::of(ErrKind::eof));
      } else if (s->closed.load()) {
        // A session that died under the stream is not a clean end.
        co_return fail(session_closed());
      } else if (st->dead) {
        co_return fail(Error::of(ErrKind::eof));
      }
    }
    if (n > 0) {
      if (give_back > 0) {
        auto payload = encode_credit(give_back);
        (void)co_await s->write_frame(FrameType::credit, st->id, ConstBytes(payload));
      }
      co_return n;
    }
    auto dl = st->read_deadline.load();
    if (dl != kNoDeadline && now_rep() >= dl) co_return fail(io_timeout());
    co_await wait_until(st, &st->readable, dl);
  }
}

Task<Result<void>> Stream::write(std::span<const ConstBytes> bufs) {
  auto s = sess_;
  auto st = core_;
  std::size_t remaining = 0;
  for (auto b : bufs) remaining += b.size();
  std::size_t bi = 0, off = 0;  // where the unsent bytes begin
  while (remaining > 0) {
    std::size_t chunk = 0;
    {
      std::lock_guard lock(st->mu);
      if (st->wclosed) co_return fail(stream_closed());
      if (st->reset) co_return fail(stream_reset());
      if (st->dead) co_return fail(s->closed.load() ? session_closed() : stream_closed());
      chunk = std::min<std::size_t>({remaining, kMaxPayload, static_cast<std::size_t>(std::max<std::int64_t>(st->credit, 0))});
      st->credit -= static_cast<std::int64_t>(chunk);
    }
    if (chunk > 0) {
      Gather parts;
      for (std::size_t need = chunk; need > 0;) {
        auto b = bufs[bi];
        std::size_t k = std::min(need, b.size() - off);
        parts.push(b.subspan(off, k));
        need -= k;
        off += k;
        if (off == b.size()) {
          ++bi;
          off = 0;
        }
      }
      auto r = co_await s->write_frame(FrameType::data, st->id, parts.view());
      if (!r) co_return fail(r.error());
      remaining -= chunk;
      continue;
    }
    auto dl = st->write_deadline.load();
    if (dl != kNoDeadline && now_rep() >= dl) co_return fail(io_timeout());
    co_await wait_until(st, &st->writable, dl);
  }
  co_return Result<void>{};
}

Task<Result<void>> Stream::close_write() {
  auto s = sess_;
  auto st = core_;
  {
    std::lock_guard lock(st->mu);
    if (st->wclosed) co_return Result<void>{};
    st->wclosed = true;
  }
  notify(st, st->writable);
  if (s->closed.load()) co_return Result<void>{};
  co_return co_await s->write_frame(FrameType::fin, st->id);
}

void Stream::close() {
  bool fin_due;
  {
    std::lock_guard lock(core_->mu);
    fin_due = !core_->wclosed && !core_->reset;
    core_->wclosed = true;
  }
  sess_->kill(core_);
  notify(core_, core_->writable);
  // close() may run on any thread and cannot wait: the fin goes out from a
  // task on the session's executor.
  if (fin_due && !sess_->closed.load())
    asio::co_spawn(sess_->ex, send_fin(sess_, core_->id), log_spawn_error);
}

void Stream::set_read_deadline(TimePoint t) {
  core_->read_deadline = to_rep(t);
  notify(core_, core_->readable);
}

void Stream::set_write_deadline(TimePoint t) {
  core_->write_deadline = to_rep(t);
  notify(core_, core_->writable);
}

}  // namespace zv::mux
