// Loopback servers and a running pair of local proxies for the proxy tests.
#pragma once

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <memory>
#include <string>

#include "core/exchanger/exchanger.h"
#include "core/proxy/http_proxy.h"
#include "core/proxy/socks.h"
#include "core/proxy/stats.h"
#include "runtime/tasks.h"
#include "runtime/tcp.h"
#include "testing/testing.h"

namespace zv::proxytest {

inline std::string str(ConstBytes b) { return std::string(as_string(b)); }
// Variadic rather than an initializer list: g++ 12 cannot keep the list's
// array in a coroutine frame.
template <class... T>
std::string bytes(T... v) {
  return std::string{static_cast<char>(v)...};
}

// Reads until the peer ends the stream or fails, at most `limit` bytes and
// for at most 5 seconds; `ended` says whether the peer ended or broke the
// stream (not the limit, not the time).
inline Task<std::string> readAll(Conn& c, std::size_t limit = SIZE_MAX, bool* ended = nullptr) {
  std::string out;
  std::array<std::byte, 16384> buf;
  c.set_read_deadline(Clock::now() + std::chrono::seconds(5));
  while (out.size() < limit) {
    auto n = co_await c.read_some(Bytes(buf.data(), std::min(buf.size(), limit - out.size())));
    if (!n) {
      if (ended) *ended = !is_timeout(n.error());
      break;
    }
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  c.set_read_deadline(TimePoint::max());
  co_return out;
}

inline Task<std::string> readN(Conn& c, std::size_t n) { co_return co_await readAll(c, n); }

// Waits until cond holds (polling; the loopback work finishes quickly).
template <class F>
Task<bool> eventually(F cond) {
  for (int i = 0; i < 1000; ++i) {
    if (cond()) co_return true;
    co_await sleep_for(std::chrono::milliseconds(5));
  }
  co_return cond();
}

// A loopback server that runs `serve` for each accepted connection.
struct Server {
  std::shared_ptr<TcpListener> ln;
  std::string addr() const { return ln->address(); }
  std::uint16_t port() const { return ln->port(); }
};

using ServeFn = std::function<Task<void>(std::shared_ptr<Conn>)>;

inline Server startServer(TaskGroup& tasks, std::string listen, ServeFn serve) {
  auto ln = TcpListener::listen(tasks.executor(), listen);
  if (!ln) throw std::runtime_error(ln.error().message());
  Server s{std::shared_ptr<TcpListener>(std::move(*ln))};
  auto loop = [](std::shared_ptr<TcpListener> l, TaskGroup* tg, ServeFn fn) -> Task<void> {
    for (;;) {
      auto c = co_await l->accept();
      if (!c) co_return;
      std::shared_ptr<Conn> conn(std::move(*c));
      tg->spawn([conn, fn](Context) { return fn(conn); });
    }
  };
  tasks.spawn([l = s.ln, tg = &tasks, serve, loop](Context) { return loop(l, tg, serve); });
  return s;
}

// Echoes every byte back until the client ends, then ends its side.
inline Task<void> echo(std::shared_ptr<Conn> c) {
  std::array<std::byte, 32768> buf;
  for (;;) {
    auto n = co_await c->read_some(Bytes(buf));
    if (!n) break;
    if (!co_await c->write(ConstBytes(buf.data(), *n))) break;
  }
  co_await c->close_write();
}

// The proxies under test with a fresh exchanger and counters.
struct Rig {
  std::shared_ptr<TaskGroup> tasks;
  std::shared_ptr<exchanger> exch;
  std::shared_ptr<stats> st;
  std::shared_ptr<TcpListener> socksLn, httpLn;

  std::string socksAddr() const { return socksLn->address(); }
  std::string httpAddr() const { return httpLn->address(); }

  // No default argument: g++ 12 destroys a coroutine's defaulted class
  // argument twice.
  static Task<std::unique_ptr<Rig>> start() { return start(Config{}); }
  static Task<std::unique_ptr<Rig>> start(Config cfg) {
    auto r = std::make_unique<Rig>();
    auto ex = co_await asio::this_coro::executor;
    r->tasks = std::make_shared<TaskGroup>(ex);
    r->exch = std::make_shared<exchanger>([](const std::string&) {}, cfg);
    r->st = std::make_shared<stats>();
    r->socksLn = std::shared_ptr<TcpListener>(TcpListener::listen(ex, "127.0.0.1:0").value());
    r->httpLn = std::shared_ptr<TcpListener>(TcpListener::listen(ex, "127.0.0.1:0").value());
    TaskGroup* tg = r->tasks.get();
    r->tasks->spawn([ln = r->socksLn, e = r->exch, s = r->st, tg](Context) { return serveSocks(ln, e, s, *tg); });
    r->tasks->spawn([ln = r->httpLn, e = r->exch, s = r->st, tg](Context) { return serveHTTPProxy(ln, e, s, *tg); });
    co_return r;
  }

  Task<std::unique_ptr<TcpConn>> dial(const std::string& addr) {
    auto c = co_await dial_tcp(Context::background(), addr);
    if (!c) throw std::runtime_error(c.error().message());
    co_return std::move(*c);
  }

  // Every relay has ended.
  Task<bool> settled() {
    co_return co_await eventually([this] { return st->active.load() == 0 && exch->activeConnCount() == 0; });
  }

  Task<void> stop() {
    socksLn->close();
    httpLn->close();
    tasks->stop();
    co_await tasks->async_join();
  }
};

}  // namespace zv::proxytest
