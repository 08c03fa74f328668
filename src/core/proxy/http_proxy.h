// The local HTTP proxy: CONNECT tunnels and absolute-form requests.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "runtime/conn.h"
#include "runtime/tasks.h"
#include "runtime/tcp.h"

namespace zv {

class exchanger;
struct stats;

inline constexpr std::size_t kHTTPHeadLimit = 131072;
inline constexpr std::size_t kHTTPHeadChunk = 4096;
inline constexpr auto kHTTPHeadTimeout = std::chrono::seconds(30);

inline constexpr std::string_view kHTTP400 = "HTTP/1.1 400 Bad Request\r\n\r\n";
inline constexpr std::string_view kHTTP502 = "HTTP/1.1 502 Bad Gateway\r\n\r\n";
inline constexpr std::string_view kHTTP200Tunnel = "HTTP/1.1 200 Connection Established\r\n\r\n";

// A port is present when a ":" stands anywhere but first or last ("[::1]"
// therefore counts as having one).
bool hasPort(std::string_view hostport);

// What one request head asks of the proxy.
struct HttpProxyRequest {
  enum Kind { tunnel, forward, bad } kind = bad;
  std::string host;    // as the client named it, for the routing decision
  std::string target;  // host:port to reach
  // Bytes for the upstream before relaying: what followed the head (tunnel),
  // or the rewritten request with the rest of the head and any body bytes
  // already read (forward).
  std::string first;
};
// head holds at least one complete request head (up to CR LF CR LF).
HttpProxyRequest parseHttpProxyHead(std::string_view head);

Task<void> serveHTTPProxy(std::shared_ptr<TcpListener> ln, std::shared_ptr<exchanger> ex, std::shared_ptr<stats> st,
                          TaskGroup& tasks);
Task<void> httpHandleConn(std::shared_ptr<Conn> client, std::shared_ptr<exchanger> ex, std::shared_ptr<stats> st);

}  // namespace zv
