// The far side of one proxied connection: a direct or node connection, or a
// stream through the relay network.
#pragma once

#include <memory>
#include <string>

#include "core/proxy/stats.h"
#include "lib/mux/session.h"
#include "runtime/conn.h"

namespace zv {

struct upstream {
  ConnPtr conn;                          // routes "direct" and "node"
  std::unique_ptr<mux::Stream> stream;   // the relay route
  std::string via;                       // "direct", "node" or the exit's host name

  Task<Result<void>> Write(ConstBytes b);
  void Close();
  // Relays with the client until the connection ends, counting into st.
  Task<void> relay(Conn& client, stats& st);
};

}  // namespace zv
