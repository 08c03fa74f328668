// Pieces shared by the SOCKS5 and HTTP proxy servers.
#pragma once

#include <functional>
#include <memory>

#include "runtime/conn.h"
#include "runtime/tasks.h"
#include "runtime/tcp.h"

namespace zv {

class exchanger;
struct stats;
struct upstream;

namespace proxy_detail {

// A client connection's registration with the exchanger: on every way out of
// a handler it is unregistered and then closed, before the connection object
// can be destroyed.
class ClientScope {
 public:
  ClientScope(Conn& c, std::function<void()> untrack) : conn_(c), untrack_(std::move(untrack)) {}
  ~ClientScope() {
    if (untrack_) untrack_();
    conn_.close();
  }
  ClientScope(const ClientScope&) = delete;
  ClientScope& operator=(const ClientScope&) = delete;

 private:
  Conn& conn_;
  std::function<void()> untrack_;
};

// Closes the upstream on every way out.
struct UpstreamScope {
  upstream& up;
  ~UpstreamScope();
};

using ConnHandler = Task<void> (*)(std::shared_ptr<Conn>, std::shared_ptr<exchanger>, std::shared_ptr<stats>);

// Accepts until the listener is closed or fails; each connection is handled
// on a task of `tasks`. A passing shortage (descriptors, buffers, a client
// that gave up during the handshake) pauses the loop briefly instead of
// ending it, so a burst of connections cannot shut the proxy down for good.
// A timeout continues the loop only when continueOnTimeout is set.
Task<void> acceptLoop(std::shared_ptr<TcpListener> ln, std::shared_ptr<exchanger> ex, std::shared_ptr<stats> st,
                      TaskGroup& tasks, ConnHandler handle, bool continueOnTimeout);

}  // namespace proxy_detail
}  // namespace zv
