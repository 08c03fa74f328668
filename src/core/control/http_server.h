// A small HTTP/1.1 server for the control API and pages: one coroutine per
// connection, a limit on reading the request header, a per-request decision
// made on the header alone (refuse, or how large a body may be), and a close
// that ends the listener and every open connection at once.
#pragma once

#include <memory>
#include <optional>

#include "core/control/http.h"
#include "runtime/tcp.h"

namespace zv {

struct HeadDecision {
  std::optional<HttpResponse> reject;  // reply with this and skip the handler
  std::size_t body_limit = 1 << 20;
  std::vector<std::pair<std::string, std::string>> headers;  // set on the reply
};
using HeadCheck = std::function<HeadDecision(const HttpRequest& head)>;

class HttpServer {
 public:
  struct Options {
    Duration header_timeout = 10s;
    HeadCheck check;  // optional
  };
  HttpServer(Executor ex, HttpHandler handler, Options opts);
  ~HttpServer();

  // Serves until close(); then fails with "http: Server closed".
  Task<Result<void>> serve(std::unique_ptr<TcpListener> ln);
  // Closes the listener and all open connections. Thread-safe, idempotent.
  void close();

  static const char* kServerClosed;
  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace zv
