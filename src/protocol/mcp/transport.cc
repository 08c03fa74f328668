/*
 * Keeps a pool of HTTP/2 sessions to one address and hands out one that has a free stream,
 * dialling when there is none. A new session goes through dial, TLS handshake and ALPN check
 * before it joins the pool, and a watch task is started to retire it after the idle timeout. The
 * pool lives in a State held by shared pointer, so a running session() call keeps it alive, while
 * watch tasks and session callbacks hold it weakly. Entries removed from the pool are closed after
 * its mutex is released.
 */
#include "protocol/mcp/transport.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <mutex>
#include <vector>

#include "lib/tls13/ech_client.h"
#include "runtime/async_mutex.h"
#include "runtime/tcp.h"

namespace zv::mcp {

struct h2Transport::State {
  transportOptions opts;
  mutable std::mutex mu;
  struct Entry {
    std::shared_ptr<h2Session> session;
    Context life;  // ends the idle watch
  };
  std::vector<Entry> conns;
  std::size_t dialled = 0;
  bool closed = false;
  AsyncMutex dial_gate;
  // Parent of each entry's life, so cancelling it ends all idle watches at once.
  Context ctx = Context::background().child();

  std::shared_ptr<h2Session> pick() {
    std::vector<Entry> gone;
    std::shared_ptr<h2Session> found;
    {
      std::lock_guard lock(mu);
      // A connection going away keeps serving its open streams; it is
      // dropped once they have ended.
      for (auto it = conns.begin(); it != conns.end();) {
        // An unusable session that still has streams and no error stays listed, so close() can
        // reach it, but is not handed out.
        if (!it->session->usable() && (it->session->error() || it->session->open_streams() == 0)) {
          gone.push_back(std::move(*it));
          it = conns.erase(it);
          continue;
        }
        // The first match is kept, yet the loop runs on so that dead entries further along are
        // removed too.
        if (!found && it->session->usable() && it->session->free_streams() > 0) found = it->session;
        ++it;
      }
    }
    // Done without mu, since ending a session may lead to its callback, which calls forget() and
    // locks mu.
    for (auto& e : gone) {
      e.life.cancel();
      e.session->close();
    }
    return found;
  }

  // Compares the pointer without dereferencing it and does nothing when the session has already
  // left the pool, so the idle watch and the session callback may both call it.
  void forget(const h2Session* s) {
    std::vector<Entry> gone;
    {
      std::lock_guard lock(mu);
      for (auto it = conns.begin(); it != conns.end();) {
        if (it->session.get() == s) {
          gone.push_back(std::move(*it));
          it = conns.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& e : gone) {
      e.life.cancel();
      e.session->close();
    }
  }
};

namespace {

// Closes a connection once it has carried no stream for the idle timeout.
Task<void> idle_watch(std::weak_ptr<h2Transport::State> weak, std::weak_ptr<h2Session> ws, Context life,
                      Duration idle) {
  for (;;) {
    Duration wait = idle;
    {
      // The strong reference ends with this block, so the watch does not keep the session alive
      // while it sleeps.
      auto s = ws.lock();
      if (!s) co_return;
      auto since = s->idle_since();
      if (since != TimePoint::max()) {
        auto now = Clock::now();
        if (now - since >= idle) {
          if (auto st = weak.lock()) st->forget(s.get());
          co_return;
        }
        // With a 30 s timeout and a session idle for 12 s, the next check comes in 18 s. A session
        // still in use is looked at again after the full 30 s.
        wait = idle - (now - since);
      }
    }
    if (co_await wait_any(life, nullptr, wait) == WaitOutcome::cancelled) co_return;
  }
}

}  // namespace

namespace {

// A finished TLS handshake as the endpoint's connection: one that ran out
// of its own time says so, and the endpoint must have agreed to HTTP/2.
template <class TlsConnT>
Result<std::shared_ptr<Conn>> agreedToH2(Result<std::unique_ptr<TlsConnT>> tls, const Context& ctx,
                                         const Context& hctx) {
  if (!tls) {
    // hctx derives from ctx and adds the handshake timeout. If it has ended while ctx has not, the
    // handshake ran out of its own time; otherwise the original error is passed on.
    if (!ctx.done() && hctx.done()) return fail(Error("mcp: TLS handshake timeout", ErrKind::timeout));
    return fail(tls.error());
  }
  if ((*tls)->alpn() != "h2") {
    (*tls)->close();
    return fail("mcp: endpoint did not agree to HTTP/2");
  }
  return std::shared_ptr<Conn>(std::move(*tls));
}

}  // namespace

h2Transport::h2Transport(transportOptions opts) : s_(std::make_shared<State>()) {
  s_->opts = std::move(opts);
}

h2Transport::~h2Transport() { close(); }

Task<Result<std::shared_ptr<h2Session>>> h2Transport::session(Context ctx) {
  // Keeps the state alive across the suspensions below, even if the transport is destroyed
  // meanwhile.
  auto s = s_;
  if (auto p = s->pick()) co_return p;
  // One dial at a time: whoever waited here finds the new connection.
  auto guard = co_await with_context<AsyncMutex::Guard>(
      ctx, [](std::shared_ptr<State> s) -> Task<Result<AsyncMutex::Guard>> {
        // The state arrives as a parameter, which the coroutine frame keeps; a capture would last
        // only as long as the lambda object.
        auto g = co_await s->dial_gate.lock();
        if (!g) co_return fail(Error::of(ErrKind::cancelled));
        co_return std::move(*g);
      }(s));
  if (!guard) co_return fail(guard.error());
  // Another caller may have added a session while this one waited at the gate; without this second
  // look each waiter would dial its own.
  if (auto p = s->pick()) co_return p;
  {
    std::lock_guard lock(s->mu);
    if (s->closed) co_return fail(Error("mcp: transport closed", ErrKind::closed));
  }

  Result<ConnPtr> raw = fail("mcp: no dial");
  if (s->opts.dial) {
    raw = co_await s->opts.dial(ctx, s->opts.address);
  } else {
    auto t = co_await dial_tcp(ctx, s->opts.address);
    if (t)
      raw = ConnPtr(std::move(*t));
    else
      raw = fail(t.error());
  }
  if (!raw) co_return fail(raw.error());
  // The clock starts after the dial, so the timeout covers the TLS handshake alone.
  auto hctx = ctx.with_timeout(s->opts.handshake_timeout);
  std::shared_ptr<Conn> conn;
  if (!s->opts.tls.ech_config_list.empty()) {
    // Encrypted Client Hello runs on our own TLS 1.3 engine: the endpoint's
    // name travels only inside the sealed inner hello.
    auto roots = vmess::trust_store_for(s->opts.tls);
    if (!roots) {
      (*raw)->close();
      co_return fail(roots.error());
    }
    tls13::EchDialOptions o{.server_name = s->opts.tls.server_name,
                            .config_list = tls13::Bytes(s->opts.tls.ech_config_list.begin(),
                                                        s->opts.tls.ech_config_list.end()),
                            .alpn = s->opts.tls.alpn,
                            .roots = *roots};
    auto tls = agreedToH2(co_await tls13::ech_handshake(hctx, std::move(*raw), o), ctx, hctx);
    if (!tls) co_return fail(tls.error());
    conn = std::move(*tls);
  } else {
    std::shared_ptr<Conn> carrier(std::move(*raw));
    auto tls = agreedToH2(co_await vmess::ClientHandshake(hctx, carrier, s->opts.tls), ctx, hctx);
    if (!tls) co_return fail(tls.error());
    conn = std::move(*tls);
  }
  std::weak_ptr<State> weak = s;
  // The callback must name a session that does not exist until start() returns, so the pointer is
  // filled in afterwards; while it is null the callback does nothing. The weak state avoids a
  // cycle from state to session to callback and back.
  auto holder = std::make_shared<const h2Session*>(nullptr);
  auto sess = h2Session::start(h2Session::Role::client, conn, s->opts.limits, {}, [weak, holder] {
    if (auto st = weak.lock())
      if (*holder) st->forget(*holder);
  });
  if (!sess) {
    conn->close();
    co_return fail(sess.error());
  }
  *holder = sess->get();
  Context life = s->ctx.child();
  {
    std::lock_guard lock(s->mu);
    // Checked again because close() may have run during the dial or handshake. It has already
    // emptied the pool, so a session added now would be missed by it.
    if (s->closed) {
      (*sess)->close();
      co_return fail(Error("mcp: transport closed", ErrKind::closed));
    }
    s->conns.push_back({*sess, life});
    ++s->dialled;
  }
  asio::co_spawn(conn->get_executor(), idle_watch(s, *sess, life, s->opts.idle_timeout), asio::detached);
  co_return *sess;
}

// Drops the sessions without streams and leaves the busy ones. The closed flag is untouched, so
// later session() calls can dial again.
void h2Transport::close_idle() {
  std::vector<State::Entry> gone;
  {
    std::lock_guard lock(s_->mu);
    for (auto it = s_->conns.begin(); it != s_->conns.end();) {
      if (it->session->open_streams() == 0) {
        gone.push_back(std::move(*it));
        it = s_->conns.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& e : gone) {
    e.life.cancel();
    e.session->close();
  }
}

void h2Transport::close() {
  std::vector<State::Entry> gone;
  {
    std::lock_guard lock(s_->mu);
    s_->closed = true;
    // The exchange leaves the pool empty, so a repeated close(), such as the destructor's, finds
    // nothing more to do.
    gone = std::exchange(s_->conns, {});
  }
  s_->ctx.cancel();
  for (auto& e : gone) e.session->close();
}

std::size_t h2Transport::connections() const {
  std::lock_guard lock(s_->mu);
  // Includes sessions that take no new streams but are still finishing old ones.
  return s_->conns.size();
}

std::size_t h2Transport::dialled() const {
  std::lock_guard lock(s_->mu);
  // Counts sessions that joined the pool, so failed dials and handshakes are left out; it does not
  // fall when sessions close.
  return s_->dialled;
}

}  // namespace zv::mcp
