/*
 * Accepts TCP connections, completes the obfs handshake on each and runs a mux session over it,
 * whose streams are either passed to the configured sink or closed. Control runs from serve to one
 * detached serve_link per connection, and from there to on_stream for each stream the peer opens.
 * All of them share one State through a shared_ptr, so coroutines still running after the Bridge
 * is destroyed keep valid data. The closed flag, the listener pointer and the session set are
 * guarded by mu; the counters are atomics.
 */
#include "sandbox/bridge.h"

#include <mutex>
#include <set>

#include "runtime/format.h"

namespace zv::sandbox {

struct Bridge::State {
  Executor ex;
  Options opts;
  Context ctx = Context::background().child();
  std::mutex mu;
  bool closed = false;
  TcpListener* listener = nullptr;
  // Plain pointers, not owners: serve_link owns each session and erases it here, under mu, before
  // destroying it, so close() never meets a dead one.
  std::set<mux::Session*> sessions;
  std::atomic<std::uint64_t> links{0}, failed_handshakes{0}, streams{0}, refused{0};

  void log(const std::string& line) const {
    if (opts.log) opts.log(line);
    else log_line(line);
  }
};

namespace {

Task<void> on_stream(std::shared_ptr<Bridge::State> s, std::unique_ptr<mux::Stream> st) {
  auto refuse = [&](const std::string& why) {
    s->refused.fetch_add(1);
    s->log(format("bridge: stream %d refused: %s", st->id(), why));
    st->close();
  };
  protocol::ExitRoute route;
  if (!route.ParseTarget(st->target())) {
    refuse("bad exit target");
    co_return;
  }
  if (route.Host != s->opts.exit_host) {
    refuse(format("unknown exit %q", route.Host));
    co_return;
  }
  if (s->opts.check_token) {
    if (auto ok = s->opts.check_token(route.Token); !ok) {
      refuse(ok.error().message());
      co_return;
    }
  }
  s->streams.fetch_add(1);
  if (s->opts.sink) co_await s->opts.sink(std::move(st));
}

Task<void> serve_link(std::shared_ptr<Bridge::State> s, std::unique_ptr<TcpConn> raw) {
  const std::string remote = raw->remote_address();
  auto link = co_await obfs::Accept(s->ctx, std::move(raw), s->opts.handshake_timeout, s->opts.link_opts);
  if (!link) {
    s->failed_handshakes.fetch_add(1);
    if (!s->ctx.done()) s->log(format("bridge: handshake with %s failed: %v", remote, link.error()));
    co_return;
  }
  // Not a coroutine itself: the state travels as a parameter.
  mux::StreamHandler handler = [s](std::unique_ptr<mux::Stream> st) { return on_stream(s, std::move(st)); };
  auto sess = mux::Session::create(std::move(*link), std::move(handler), s->opts.mux_opts);
  {
    // The closed test and the insert share one lock. Otherwise close() could run between them and
    // leave a session that nobody closes.
    std::lock_guard lock(s->mu);
    if (s->closed) sess->close();
    else s->sessions.insert(sess.get());
  }
  s->links.fetch_add(1);
  Event done = sess->done();
  co_await done.wait();
  std::lock_guard lock(s->mu);
  s->sessions.erase(sess.get());
}

}  // namespace

Bridge::Bridge(Executor ex, Options opts) : s_(std::make_shared<State>()) {
  s_->ex = std::move(ex);
  s_->opts = std::move(opts);
}

Bridge::~Bridge() { close(); }

void Bridge::close() {
  std::lock_guard lock(s_->mu);
  if (s_->closed) return;
  s_->closed = true;
  s_->ctx.cancel();
  if (s_->listener) s_->listener->close();
  for (auto* sess : s_->sessions) sess->close();
}

Task<void> Bridge::serve(std::unique_ptr<TcpListener> ln) {
  // A copy of the shared state, since this coroutine may outlive the Bridge object.
  auto s = s_;
  {
    std::lock_guard lock(s->mu);
    if (s->closed) co_return;
    s->listener = ln.get();
  }
  for (;;) {
    auto c = co_await ln->accept();
    if (!c) {
      {
        std::lock_guard lock(s->mu);
        if (s->closed) break;
      }
      // Descriptor exhaustion is passing: wait a little and go on.
      if (!is_closed(c.error())) {
        co_await sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      break;
    }
    // Detached, so a slow handshake on one link does not hold up the next accept.
    asio::co_spawn(s->ex, serve_link(s, std::move(*c)), asio::detached);
  }
  // Clears the pointer before ln is destroyed, so a later close() does not touch a freed listener.
  std::lock_guard lock(s->mu);
  s->listener = nullptr;
}

nlohmann::ordered_json Bridge::stats() const {
  std::size_t live;
  {
    std::lock_guard lock(s_->mu);
    live = s_->sessions.size();
  }
  return {{"links", s_->links.load()},
          {"live_sessions", live},
          {"failed_handshakes", s_->failed_handshakes.load()},
          {"streams", s_->streams.load()},
          {"refused_streams", s_->refused.load()}};
}

}  // namespace zv::sandbox
