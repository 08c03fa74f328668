/*
 * Accepts clients for the local proxies and runs the given handler for each on its own task of the
 * group. The kind of accept error decides what follows: a closed listener or a cancellation ends
 * the loop, while a temporary lack of resources only delays it.
 */
#include "core/proxy/serve.h"

#include <system_error>

#include "core/proxy/upstream.h"

namespace zv::proxy_detail {

UpstreamScope::~UpstreamScope() { up.Close(); }

namespace {

bool passingShortage(const Error& e) {
  static const std::errc kinds[] = {
      std::errc::too_many_files_open,  std::errc::too_many_files_open_in_system,
      std::errc::no_buffer_space,      std::errc::not_enough_memory,
      std::errc::connection_aborted,   std::errc::interrupted,
  };
  // The whole cause chain is searched, because the system code may sit beneath a wrapping error
  // that carries none.
  for (const Error* p = &e; p; p = p->cause()) {
    auto c = p->code();
    if (!c) continue;
    for (auto k : kinds)
      if (c == std::make_error_condition(k)) return true;
  }
  return false;
}

}  // namespace

Task<void> acceptLoop(std::shared_ptr<TcpListener> ln, std::shared_ptr<exchanger> ex, std::shared_ptr<stats> st,
                      TaskGroup& tasks, ConnHandler handle, bool continueOnTimeout) {
  for (;;) {
    auto c = co_await ln->accept();
    if (!c) {
      if (is_closed(c.error()) || is_cancelled(c.error())) co_return;
      if (continueOnTimeout && is_timeout(c.error())) continue;
      if (passingShortage(c.error())) {
        if (!co_await sleep_for(std::chrono::milliseconds(100))) co_return;
        continue;
      }
      co_return;
    }
    std::shared_ptr<Conn> conn(std::move(*c));
    // handle takes its shared pointers by value, so the coroutine it returns keeps the connection
    // alive by itself.
    tasks.spawn([conn, ex, st, handle](Context) { return handle(conn, ex, st); });
  }
}

}  // namespace zv::proxy_detail
