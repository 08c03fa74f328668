// The HTTP/2 connections of one MCP/1 endpoint: TLS 1.3 with ALPN "h2"
// over the client's dial operation, shared by every CONNECT stream while
// the server's concurrency limit allows, dialled one at a time (so a burst
// of streams waits for the one new connection instead of each opening its
// own), and closed after a while without streams.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "lib/vmess/tls.h"
#include "protocol/mcp/h2_session.h"
#include "runtime/context.h"

namespace zv::mcp {

// The dial operation of a client: a TCP connection (or anything that
// carries bytes) to host:port.
using DialFn = std::function<Task<Result<ConnPtr>>(const Context&, const std::string&)>;

struct transportOptions {
  std::string address;  // host:port of the endpoint
  vmess::TlsConfig tls;
  DialFn dial;       // empty: plain TCP
  Duration handshake_timeout = std::chrono::seconds(8);
  Duration idle_timeout = std::chrono::seconds(30);
  h2Limits limits;
};

class h2Transport {
 public:
  explicit h2Transport(transportOptions opts);
  ~h2Transport();  // closes every connection

  // A live connection with room for one more stream: an existing one, else
  // a new one dialled within ctx.
  Task<Result<std::shared_ptr<h2Session>>> session(Context ctx);

  // Closes the connections that carry no stream.
  void close_idle();
  // Closes every connection.
  void close();
  // Connections open now and dialled so far.
  std::size_t connections() const;
  std::size_t dialled() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace zv::mcp
