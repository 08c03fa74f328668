/*
 * Joins nghttp2's callbacks to coroutine reads and writes through state kept under one mutex.
 * read_loop passes carrier bytes to the library, whose callbacks fill the per-stream buffers;
 * stream and session calls change that state, then kick write_loop, which collects the library's
 * output and sends it. Waits to complete, requests to announce and the closing report are only
 * noted while the mutex is held, and Locked carries them out after unlocking. Failures, close()
 * and a finished connection all end in die(), after which the nghttp2 session must not be driven
 * again.
 */
#include "protocol/mcp/h2_session.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "runtime/format.h"
#include "runtime/wait_queue.h"

namespace zv::mcp {

namespace {
constexpr std::size_t kWriteBatch = 64u << 10;  // bytes gathered into one carrier write
constexpr std::size_t kReadChunk = 64u << 10;

// Changes ASCII letters only, so the result does not depend on the locale: "Content-Type" becomes
// "content-type".
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}
}  // namespace

// Shared by the stream's handle, the session's map and coroutines in progress, and guarded by the
// session's mutex. nghttp2 knows it only by raw pointer, so it has to stay in the map until the
// library closes the stream or the session dies.
struct h2Stream::State {
  std::int32_t id = -1;
  h2Headers headers;
  int status = 0;
  std::size_t header_bytes = 0;
  bool headers_done = false;
  std::vector<std::byte> rbuf;  // received, unread: [roff, end)
  std::size_t roff = 0;
  // Set by END_STREAM from the peer; rbuf may still hold bytes then, and read_some hands those out
  // before it reports the end.
  bool recv_eof = false;
  std::vector<std::byte> sbuf;  // queued for sending: [soff, end)
  std::size_t soff = 0;
  bool send_eof = false;
  bool deferred = false;  // the data source is paused waiting for sbuf
  bool closed = false;    // the library closed the stream
  bool reset_by_us = false;
  bool abandoned = false;  // no handle left: what arrives is dropped
  // The first cause wins: later events fill this only while it is empty. A stream that both sides
  // ended normally closes without one.
  std::optional<Error> err;
  // rq holds waits for headers or body data, wq holds writers waiting for room in sbuf.
  detail::WaitQueue rq, wq;

  std::size_t unread() const { return rbuf.size() - roff; }
  std::size_t queued() const { return sbuf.size() - soff; }
};

// Kept alive by the h2Session, the stream handles and both loops, so it can outlive the h2Session
// object.
struct h2Session::State : std::enable_shared_from_this<h2Session::State> {
  std::mutex mu;
  nghttp2_session* ng = nullptr;
  Role role = Role::client;
  h2Limits limits;
  std::shared_ptr<Conn> carrier;
  OnRequest on_request;
  OnClosed on_closed;
  // Owns the states behind the raw pointers given to nghttp2, both the stream user data and the
  // data source. An entry leaves when the library closes the stream, or with all the others in
  // die().
  std::map<std::int32_t, std::shared_ptr<h2Stream::State>> streams;
  bool dead = false, going_away = false, kicked = false, closed_reported = false;
  std::optional<Error> err;
  TimePoint idle_since = Clock::now();
  detail::WaitQueue kickq;
  // Work collected under mu and done once it is released.
  std::vector<detail::WaitQueue::OpPtr> wakes;
  std::vector<std::shared_ptr<h2Stream::State>> new_requests;
  bool report_closed = false;

  ~State() {
    if (ng) nghttp2_session_del(ng);
  }

  // Moves the waits into wakes instead of completing them here, because the caller holds mu and a
  // completed wait may run code that takes it again. Needs a Locked in scope to deliver them.
  void wake(detail::WaitQueue& q) {
    for (auto& op : q.take_all()) wakes.push_back(std::move(op));
  }
  // Needed after each step that may give nghttp2 something to send. kicked stays set until the
  // writer's wait clears it, so a kick that comes during a carrier write is not lost.
  void kick() {
    kicked = true;
    wake(kickq);
  }
  void wake_stream(h2Stream::State& st) {
    wake(st.rq);
    wake(st.wq);
  }

  // Ends the session: every open stream fails with the cause.
  void die(Error cause) {
    // Makes repeated calls harmless: the first cause stays in err, and the streams and the owner
    // are told once.
    if (dead) return;
    dead = true;
    err = Error::wrap("mcp: http2 connection", cause);
    for (auto& [id, st] : streams) {
      // A stream that already failed for a reason of its own keeps that reason.
      if (!st->err) st->err = *err;
      st->closed = true;
      wake_stream(*st);
    }
    // From here nghttp2's stream pointers may dangle, which is why the loops and the stream
    // methods check dead before they call into the library.
    streams.clear();
    wake(kickq);
    carrier->close();
    if (!closed_reported) {
      closed_reported = true;
      report_closed = true;
    }
  }

  // The h2Stream destructor ends or resets the stream, so a state gets one handle, whose
  // shared_ptr is then copied. A second h2Stream on the same state would cut the stream off under
  // the first.
  static std::shared_ptr<h2Stream> handle(std::shared_ptr<State> self, std::shared_ptr<h2Stream::State> st) {
    return std::shared_ptr<h2Stream>(new h2Stream(std::move(self), std::move(st)));
  }

  // Restarts the idle clock only when the last stream goes: with streams 1 and 3 open, closing 1
  // leaves idle_since alone and closing 3 sets it.
  void stream_closed(h2Stream::State& st) {
    streams.erase(st.id);
    if (streams.empty()) idle_since = Clock::now();
  }
};

namespace {

using SessionState = h2Session::State;
using StreamState = h2Stream::State;

// Holds the session lock and, on release, completes the waits and announces
// the requests collected under it.
class Locked {
 public:
  explicit Locked(SessionState& s) : s_(s), lock_(s.mu) {}
  ~Locked() { release(); }
  void release();

 private:
  SessionState& s_;
  std::unique_lock<std::mutex> lock_;
};

}  // namespace

h2Stream::h2Stream(std::shared_ptr<void> session, std::shared_ptr<State> st)
    : session_(std::move(session)), st_(std::move(st)) {}

namespace {

// Takes the collected work out under the lock and runs it after unlocking, since a callback may
// call the session again and mu is not recursive. self keeps the state alive even if one of the
// callbacks drops the last other reference.
void Locked::release() {
  if (!lock_.owns_lock()) return;
  auto wakes = std::exchange(s_.wakes, {});
  auto reqs = std::exchange(s_.new_requests, {});
  bool closed = std::exchange(s_.report_closed, false);
  auto on_request = s_.on_request;
  auto on_closed = s_.on_closed;
  auto self = s_.shared_from_this();
  lock_.unlock();
  for (auto& op : wakes) op->complete({});
  for (auto& st : reqs)
    if (on_request) on_request(SessionState::handle(self, st));
  if (closed && on_closed) on_closed();
}

SessionState& from(void* user_data) { return *static_cast<SessionState*>(user_data); }

// Null when the library has no such stream or no state was attached to it; the callbacks then
// ignore the event.
StreamState* stream_of(nghttp2_session* ng, std::int32_t id) {
  return static_cast<StreamState*>(nghttp2_session_get_stream_user_data(ng, id));
}

std::shared_ptr<StreamState> find(SessionState& s, std::int32_t id) {
  auto it = s.streams.find(id);
  return it == s.streams.end() ? nullptr : it->second;
}

// Creates the state of a stream the peer opens, before its first header arrives. On the client
// side request() has already done this, so nothing is left to do here.
int on_begin_headers(nghttp2_session* ng, const nghttp2_frame* frame, void* ud) {
  auto& s = from(ud);
  if (s.role != h2Session::Role::server || frame->hd.type != NGHTTP2_HEADERS ||
      frame->headers.cat != NGHTTP2_HCAT_REQUEST)
    return 0;
  auto st = std::make_shared<StreamState>();
  st->id = frame->hd.stream_id;
  s.streams[st->id] = st;
  s.idle_since = TimePoint::max();
  nghttp2_session_set_stream_user_data(ng, st->id, st.get());
  return 0;
}

int on_header(nghttp2_session* ng, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
              const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* ud) {
  auto& s = from(ud);
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto* st = stream_of(ng, frame->hd.stream_id);
  if (!st || st->headers_done) return 0;  // trailers carry nothing we use
  st->header_bytes += namelen + valuelen;
  // The count covers names and values of one block. Setting err first keeps this cause, as
  // on_stream_close does not replace an existing one.
  if (st->header_bytes > s.limits.max_header_bytes) {
    st->err = Error(format("mcp: header block larger than %d bytes", s.limits.max_header_bytes));
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets the stream
  }
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":status") {
    int code = 0;
    // Builds the number digit by digit: "204" gives 2, then 20, then 204.
    for (char c : v) code = code * 10 + (c - '0');
    st->status = code;
  } else {
    st->headers.emplace_back(std::string(n), std::string(v));
  }
  return 0;
}

int on_frame_recv(nghttp2_session* ng, const nghttp2_frame* frame, void* ud) {
  auto& s = from(ud);
  switch (frame->hd.type) {
    case NGHTTP2_GOAWAY:
      s.going_away = true;
      return 0;
    case NGHTTP2_HEADERS:
    case NGHTTP2_DATA:
      break;
    default:
      return 0;
  }
  auto* st = stream_of(ng, frame->hd.stream_id);
  if (!st) return 0;
  // headers_done is still false only for the first final block, so trailers neither replace the
  // headers nor announce a request twice.
  if (frame->hd.type == NGHTTP2_HEADERS && !st->headers_done &&
      (frame->hd.flags & NGHTTP2_FLAG_END_HEADERS)) {
    if (s.role == h2Session::Role::client && st->status >= 100 && st->status < 200) {
      // An interim answer: the final one follows.
      st->status = 0;
      st->headers.clear();
      st->header_bytes = 0;
    } else {
      st->headers_done = true;
      if (s.role == h2Session::Role::server) {
        // User data is a raw pointer; the map supplies the shared one that keeps the state alive
        // until the request is announced.
        if (auto sp = find(s, st->id)) s.new_requests.push_back(sp);
      }
    }
  }
  if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) st->recv_eof = true;
  s.wake_stream(*st);
  return 0;
}

int on_data_chunk(nghttp2_session* ng, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                  std::size_t len, void* ud) {
  auto& s = from(ud);
  auto* st = stream_of(ng, id);
  // Discarded bytes count against the connection window too, so without the consume call they
  // would slowly starve the other streams.
  if (!st || st->reset_by_us || st->abandoned) {
    // Nobody will read it: give the window back at once.
    nghttp2_session_consume(ng, id, len);
    return 0;
  }
  // Moves the unread bytes to the front only once at least half of the buffer has been read. With
  // 100 bytes held, 50 read moves the other 50, while 40 read leaves all in place; the cost per
  // byte received stays small.
  if (st->roff > 0 && st->roff >= st->rbuf.size() / 2) {
    st->rbuf.erase(st->rbuf.begin(), st->rbuf.begin() + static_cast<std::ptrdiff_t>(st->roff));
    st->roff = 0;
  }
  auto p = reinterpret_cast<const std::byte*>(data);
  st->rbuf.insert(st->rbuf.end(), p, p + len);
  s.wake(st->rq);
  return 0;
}

int on_stream_close(nghttp2_session* ng, std::int32_t id, std::uint32_t code, void* ud) {
  auto& s = from(ud);
  auto* st = stream_of(ng, id);
  if (!st) return 0;
  st->closed = true;
  if (!st->err) {
    if (st->reset_by_us) {
      st->err = Error::of(ErrKind::closed);
    } else if (!st->recv_eof || code != NGHTTP2_NO_ERROR) {
      st->err = Error(format("mcp: stream reset by peer (%s)", nghttp2_http2_strerror(code)));
    }
  }
  // The waits are collected before the map entry goes, because for an abandoned stream that entry
  // may be the last reference to the state.
  s.wake_stream(*st);
  s.stream_closed(*st);
  return 0;
}

// Called by the library from within write_loop's mem_send, so the lock is already held. It gives
// out at most length bytes; with 20000 queued, the end set and a length of 16384, the first call
// returns 16384 and the next 3616 with the EOF flag.
ssize_t on_data_read(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                     std::uint32_t* flags, nghttp2_data_source* source, void* ud) {
  auto& s = from(ud);
  auto* st = static_cast<StreamState*>(source->ptr);
  std::size_t n = std::min(length, st->queued());
  // A deferred source is not asked again until nghttp2_session_resume_data, so write and
  // close_write must resume it. With send_eof set, an empty queue goes on instead and yields zero
  // bytes plus EOF.
  if (n == 0 && !st->send_eof) {
    st->deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  std::memcpy(buf, st->sbuf.data() + st->soff, n);
  st->soff += n;
  if (st->soff == st->sbuf.size()) {
    st->sbuf.clear();
    st->soff = 0;
  }
  if (st->queued() == 0 && st->send_eof) *flags |= NGHTTP2_DATA_FLAG_EOF;
  // Room has appeared in the queue; writers blocked at the limit can go on once write_loop
  // releases the lock.
  if (n > 0) s.wake(st->wq);
  return static_cast<ssize_t>(n);
}

// Holds the lower-case names HTTP/2 requires and the array pointing into them. It must live
// through the submit call, in which the library makes its own copies under NV_FLAG_NONE.
struct NvList {
  std::vector<std::string> names, values;
  std::vector<nghttp2_nv> nv;
  explicit NvList(const h2Headers& headers) {
    names.reserve(headers.size());
    values.reserve(headers.size());
    for (const auto& [n, v] : headers) {
      names.push_back(lower(n));
      values.push_back(v);
    }
    // Runs after both vectors are complete, because a vector that grows may move short strings and
    // leave earlier pointers stale.
    for (std::size_t i = 0; i < names.size(); ++i)
      nv.push_back({reinterpret_cast<std::uint8_t*>(names[i].data()),
                    reinterpret_cast<std::uint8_t*>(values[i].data()), names[i].size(), values[i].size(),
                    NGHTTP2_NV_FLAG_NONE});
  }
};

// Picks the most specific cause: the stream's own, then the session's, then a plain "closed" for a
// stream that ended normally.
Error stream_error(const SessionState& s, const StreamState& st) {
  if (st.err) return *st.err;
  if (s.err) return *s.err;
  return Error::of(ErrKind::closed);
}

Task<void> read_loop(std::shared_ptr<SessionState> s) {
  std::vector<std::byte> buf(kReadChunk);
  for (;;) {
    auto n = co_await s->carrier->read_some(buf);
    Locked l(*s);
    // The session may have died while the read was pending; the library must not get these bytes
    // then.
    if (s->dead) co_return;
    if (!n) {
      s->die(n.error());
      co_return;
    }
    // Runs the on_* callbacks before it returns, with the lock held, so they use the state
    // directly and must not lock.
    auto rv = nghttp2_session_mem_recv(s->ng, reinterpret_cast<const std::uint8_t*>(buf.data()), *n);
    if (rv < 0) {
      s->die(Error(nghttp2_strerror(static_cast<int>(rv))));
      co_return;
    }
    // Input can make the library queue answers such as SETTINGS or PING acknowledgements, or
    // unblock data by a window update.
    s->kick();
  }
}

Task<void> write_loop(std::shared_ptr<SessionState> s) {
  std::vector<std::byte> out;
  out.reserve(kWriteBatch + 16384);
  for (;;) {
    {
      Locked l(*s);
      if (s->dead) co_return;
      // The size is checked before a piece is added, so a batch can pass kWriteBatch: at 65535
      // bytes one more piece is still taken.
      while (out.size() < kWriteBatch) {
        const std::uint8_t* p = nullptr;
        auto n = nghttp2_session_mem_send(s->ng, &p);
        if (n < 0) {
          s->die(Error(nghttp2_strerror(static_cast<int>(n))));
          co_return;
        }
        if (n == 0) break;
        auto b = reinterpret_cast<const std::byte*>(p);
        // Copied because the library's pointer is valid only until the next mem_send call, and the
        // carrier write happens without the lock.
        out.insert(out.end(), b, b + n);
      }
      // Reached only with nothing left to write, so a final GOAWAY goes out before the carrier is
      // closed.
      if (out.empty() && !nghttp2_session_want_read(s->ng) && !nghttp2_session_want_write(s->ng)) {
        s->die(Error("connection finished", ErrKind::closed));
        co_return;
      }
    }
    if (out.empty()) {
      // Sleeps until a kick or the end of the session; the second lambda clears kicked, and the
      // next pass asks the library again.
      auto [ec] = co_await s->kickq.async_wait(
          s, s->mu, [sp = s.get()] { return sp->kicked || sp->dead; }, [sp = s.get()] { sp->kicked = false; },
          use_nothrow);
      if (ec) {
        Locked l(*s);
        s->die(Error::of(ErrKind::cancelled));
        co_return;
      }
      continue;
    }
    auto r = co_await s->carrier->write(ConstBytes(out));
    if (!r) {
      Locked l(*s);
      s->die(r.error());
      co_return;
    }
    out.clear();
  }
}

}  // namespace

// ---- h2Stream

h2Stream::~h2Stream() {
  auto s = std::static_pointer_cast<SessionState>(session_);
  {
    Locked l(*s);
    auto& st = *st_;
    // The state stays in the session's map after the handle is gone, so on_data_read can still
    // drain sbuf. Any other open stream falls through to reset().
    if (st.send_eof && !st.closed && !st.reset_by_us && !s->dead) {
      // Our side ended cleanly: what is queued still goes out, and what
      // the peer sends is taken off the window unread.
      st.abandoned = true;
      if (st.unread() > 0) {
        nghttp2_session_consume(s->ng, st.id, st.unread());
        s->kick();
      }
      st.rbuf.clear();
      st.roff = 0;
      return;
    }
  }
  reset();
}

std::int32_t h2Stream::id() const { return st_->id; }

Task<Result<void>> h2Stream::wait_headers() {
  auto s = std::static_pointer_cast<SessionState>(session_);
  // A copy in the coroutine frame, so the state survives the handle being dropped during the wait.
  auto st = st_;
  for (;;) {
    {
      Locked l(*s);
      // Checked before the errors: headers that arrived stay available even if the stream or
      // session failed afterwards.
      if (st->headers_done) co_return Result<void>{};
      if (st->err || st->closed || s->dead) co_return fail(stream_error(*s, *st));
    }
    auto [ec] = co_await st->rq.async_wait(
        s, s->mu,
        [sp = s.get(), stp = st.get()] { return stp->headers_done || stp->err || stp->closed || sp->dead; },
        [] {}, use_nothrow);
    if (ec) co_return fail(Error::of(ErrKind::cancelled));
  }
}

int h2Stream::status() const {
  auto s = std::static_pointer_cast<SessionState>(session_);
  std::lock_guard lock(s->mu);
  return st_->status;
}

std::string h2Stream::header(std::string_view name) const {
  auto s = std::static_pointer_cast<SessionState>(session_);
  std::lock_guard lock(s->mu);
  // Compares exactly and returns the first match when a name occurs more than once. An absent
  // header and one with an empty value look the same.
  for (const auto& [n, v] : st_->headers)
    if (n == name) return v;
  return {};
}

h2Headers h2Stream::headers() const {
  auto s = std::static_pointer_cast<SessionState>(session_);
  std::lock_guard lock(s->mu);
  return st_->headers;
}

// Returns as soon as some data is there, at most buf.size() bytes. An empty buf gives 0 at once,
// without waiting or looking for errors.
Task<Result<std::size_t>> h2Stream::read_some(Bytes buf) {
  auto s = std::static_pointer_cast<SessionState>(session_);
  auto st = st_;
  if (buf.empty()) co_return std::size_t{0};
  for (;;) {
    {
      Locked l(*s);
      if (st->reset_by_us) co_return fail(Error::of(ErrKind::closed));
      // Buffered data comes before the end and before errors, so bytes received ahead of a failure
      // are still delivered; only our own reset discards them.
      if (st->unread() > 0) {
        std::size_t n = std::min(buf.size(), st->unread());
        std::memcpy(buf.data(), st->rbuf.data() + st->roff, n);
        st->roff += n;
        if (st->roff == st->rbuf.size()) {
          st->rbuf.clear();
          st->roff = 0;
        }
        if (!s->dead) {
          // The window opens only as the reader takes data.
          nghttp2_session_consume(s->ng, st->id, n);
          s->kick();
        }
        co_return n;
      }
      // Tested before closed, since a complete body must end in eof even after the library has
      // closed the stream.
      if (st->recv_eof) co_return fail(Error::of(ErrKind::eof));
      if (st->err || st->closed || s->dead) co_return fail(stream_error(*s, *st));
    }
    auto [ec] = co_await st->rq.async_wait(
        s, s->mu,
        [sp = s.get(), stp = st.get()] {
          return stp->unread() > 0 || stp->recv_eof || stp->err || stp->closed || sp->dead;
        },
        [] {}, use_nothrow);
    if (ec) co_return fail(Error::of(ErrKind::cancelled));
  }
}

// Completes when the last byte is queued, not when it is sent; a later failure shows only in the
// next operation. On an error part of data may already have been queued.
Task<Result<void>> h2Stream::write(ConstBytes data) {
  auto s = std::static_pointer_cast<SessionState>(session_);
  auto st = st_;
  const std::size_t cap = s->limits.send_queue;
  while (!data.empty()) {
    {
      Locked l(*s);
      if (st->err || st->closed || s->dead) co_return fail(stream_error(*s, *st));
      if (st->send_eof) co_return fail(Error("mcp: write after the end of the body", ErrKind::closed));
      if (st->queued() < cap) {
        // Takes what fits and loops for the rest: with a cap of 256 KiB, 200 KiB queued and 100
        // KiB to write, 56 KiB go in now and 44 KiB wait for room.
        std::size_t n = std::min(cap - st->queued(), data.size());
        // Waiting until the sent part is as large as the queued part keeps the moves cheap, and
        // sbuf stays below twice the cap.
        if (st->soff > 0 && st->soff >= st->queued()) {
          // Drop what has been sent, or the buffer would grow with every
          // byte ever written while the queue never quite empties.
          st->sbuf.erase(st->sbuf.begin(), st->sbuf.begin() + static_cast<std::ptrdiff_t>(st->soff));
          st->soff = 0;
        }
        st->sbuf.insert(st->sbuf.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
        data = data.subspan(n);
        if (st->deferred) {
          st->deferred = false;
          nghttp2_session_resume_data(s->ng, st->id);
        }
        s->kick();
        continue;
      }
    }
    auto [ec] = co_await st->wq.async_wait(
        s, s->mu,
        [sp = s.get(), stp = st.get(), cap] {
          return stp->queued() < cap || stp->err || stp->closed || sp->dead;
        },
        [] {}, use_nothrow);
    if (ec) co_return fail(Error::of(ErrKind::cancelled));
  }
  co_return Result<void>{};
}

void h2Stream::close_write() {
  auto s = std::static_pointer_cast<SessionState>(session_);
  Locked l(*s);
  if (st_->send_eof || st_->closed || s->dead) return;
  st_->send_eof = true;
  // Without resuming, a paused source would not be asked again and END_STREAM would not go out.
  if (st_->deferred) {
    st_->deferred = false;
    nghttp2_session_resume_data(s->ng, st_->id);
  }
  s->kick();
}

void h2Stream::reset() {
  if (!st_) return;
  auto s = std::static_pointer_cast<SessionState>(session_);
  Locked l(*s);
  auto& st = *st_;
  // Lets the destructor call this after an explicit reset without a second RST_STREAM.
  if (st.reset_by_us) return;
  st.reset_by_us = true;
  if (!st.err) st.err = Error::of(ErrKind::closed);
  if (!s->dead) {
    // Returns the window for bytes nobody will read now; they also count against the connection
    // window shared by all streams.
    if (st.unread() > 0) nghttp2_session_consume(s->ng, st.id, st.unread());
    if (!st.closed && st.id > 0) nghttp2_submit_rst_stream(s->ng, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_CANCEL);
    s->kick();
  }
  st.rbuf.clear();
  st.roff = 0;
  s->wake_stream(st);
}

// ---- h2Session

Result<std::shared_ptr<h2Session>> h2Session::start(Role role, std::shared_ptr<Conn> carrier, h2Limits limits,
                                                    OnRequest on_request, OnClosed on_closed) {
  auto s = std::make_shared<State>();
  s->role = role;
  s->limits = limits;
  s->carrier = carrier;
  s->on_request = std::move(on_request);
  s->on_closed = std::move(on_closed);

  nghttp2_session_callbacks* cbs = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0) return fail("mcp: out of memory");
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(cbs, on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, on_stream_close);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // Turns off automatic window updates, so the windows reopen only through the
  // nghttp2_session_consume calls in this code.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_option_set_max_send_header_block_length(opt, 64u << 10);
  int rv = role == Role::client ? nghttp2_session_client_new2(&s->ng, cbs, s.get(), opt)
                                : nghttp2_session_server_new2(&s->ng, cbs, s.get(), opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return fail(format("mcp: http2: %s", nghttp2_strerror(rv)));

  std::vector<nghttp2_settings_entry> settings = {
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, limits.stream_window},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(limits.max_header_bytes)},
  };
  if (role == Role::client) {
    settings.push_back({NGHTTP2_SETTINGS_ENABLE_PUSH, 0});
  } else {
    settings.push_back({NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, limits.max_concurrent_streams});
  }
  // Only queues the settings; write_loop sends them on its first pass. Stream id 0 selects the
  // window of the whole connection.
  if (nghttp2_submit_settings(s->ng, NGHTTP2_FLAG_NONE, settings.data(), settings.size()) != 0 ||
      nghttp2_session_set_local_window_size(s->ng, NGHTTP2_FLAG_NONE, 0,
                                            static_cast<std::int32_t>(limits.connection_window)) != 0)
    return fail("mcp: http2: cannot apply settings");

  auto ex = carrier->get_executor();
  // Each loop holds its own reference to the state and leaves once dead is set, which the
  // h2Session destructor brings about through close().
  asio::co_spawn(ex, read_loop(s), asio::detached);
  asio::co_spawn(ex, write_loop(s), asio::detached);
  return std::shared_ptr<h2Session>(new h2Session(s));
}

h2Session::~h2Session() { close(); }

Result<std::shared_ptr<h2Stream>> h2Session::request(const h2Headers& headers) {
  Locked l(*s_);
  if (s_->dead) return fail(*s_->err);
  if (s_->going_away) return fail(Error("mcp: http2 connection is going away", ErrKind::closed));
  auto st = std::make_shared<StreamState>();
  NvList nv(headers);
  // With a data source attached, the HEADERS frame does not end the stream, so even a request
  // without a body needs close_write().
  nghttp2_data_provider prd{};
  prd.source.ptr = st.get();
  prd.read_callback = on_data_read;
  auto id = nghttp2_submit_request(s_->ng, nullptr, nv.nv.data(), nv.nv.size(), &prd, st.get());
  if (id < 0) return fail(format("mcp: http2: %s", nghttp2_strerror(id)));
  // The id is known only after submission. The lock is held throughout, so no callback can run
  // before the id and the map entry are set.
  st->id = id;
  s_->streams[id] = st;
  s_->idle_since = TimePoint::max();
  s_->kick();
  return State::handle(s_, st);
}

Result<void> h2Session::respond(h2Stream& stream, const h2Headers& headers, bool with_body) {
  Locked l(*s_);
  auto& st = *stream.st_;
  if (s_->dead || st.closed || st.reset_by_us) return fail(stream_error(*s_, st));
  NvList nv(headers);
  nghttp2_data_provider prd{};
  prd.source.ptr = &st;
  prd.read_callback = on_data_read;
  int rv = nghttp2_submit_response(s_->ng, st.id, nv.nv.data(), nv.nv.size(), with_body ? &prd : nullptr);
  if (rv != 0) return fail(format("mcp: http2: %s", nghttp2_strerror(rv)));
  // Without a data source the HEADERS frame itself carries END_STREAM. Marking our side ended
  // makes later writes fail and lets the handle go without a reset.
  if (!with_body) st.send_eof = true;
  s_->kick();
  return {};
}

void h2Session::close() {
  Locked l(*s_);
  s_->die(Error::of(ErrKind::closed));
}

void h2Session::shutdown() {
  Locked l(*s_);
  if (s_->dead) return;
  // Turns new requests away at once, while the carrier stays open until write_loop finds that the
  // library wants neither to read nor to write.
  s_->going_away = true;
  nghttp2_session_terminate_session(s_->ng, NGHTTP2_NO_ERROR);
  s_->kick();
}

bool h2Session::usable() const {
  std::lock_guard lock(s_->mu);
  return !s_->dead && !s_->going_away;
}

std::size_t h2Session::open_streams() const {
  std::lock_guard lock(s_->mu);
  return s_->streams.size();
}

std::size_t h2Session::free_streams() const {
  std::lock_guard lock(s_->mu);
  if (s_->dead) return 0;
  std::size_t limit = nghttp2_session_get_remote_settings(s_->ng, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
  // The peer may lower its limit below the number of open streams, and the unsigned difference
  // would wrap: limit 100 with 3 open gives 97, limit 2 with 3 open gives 0.
  return limit > s_->streams.size() ? limit - s_->streams.size() : 0;
}

TimePoint h2Session::idle_since() const {
  std::lock_guard lock(s_->mu);
  return s_->streams.empty() ? s_->idle_since : TimePoint::max();
}

std::optional<Error> h2Session::error() const {
  std::lock_guard lock(s_->mu);
  return s_->err;
}

}  // namespace zv::mcp
