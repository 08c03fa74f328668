// A loopback HTTP server around a handler, for the account client tests.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/control/http_server.h"
#include "runtime/tcp.h"

namespace zv::testing {

class Loopback {
 public:
  static Task<std::unique_ptr<Loopback>> start(HttpHandler h) {
    auto ex = co_await asio::this_coro::executor;
    auto lb = std::unique_ptr<Loopback>(new Loopback());
    auto ln = TcpListener::listen(ex, "127.0.0.1:0").value();
    lb->addr_ = ln->address();
    lb->srv_ = std::make_unique<HttpServer>(ex, std::move(h), HttpServer::Options{});
    asio::co_spawn(ex, serve(lb->srv_.get(), std::move(ln), lb->done_), asio::detached);
    co_return lb;
  }

  const std::string& addr() const { return addr_; }
  std::string url(std::string_view path = "") const { return "http://" + addr_ + std::string(path); }

  // Closes the server and every connection, and waits for the accept loop.
  Task<void> stop() {
    srv_->close();
    while (!*done_) co_await sleep_for(std::chrono::milliseconds(2));
  }

 private:
  Loopback() = default;
  static Task<void> serve(HttpServer* srv, std::unique_ptr<TcpListener> ln, std::shared_ptr<bool> done) {
    (void)co_await srv->serve(std::move(ln));
    *done = true;
  }
  std::string addr_;
  std::unique_ptr<HttpServer> srv_;
  std::shared_ptr<bool> done_ = std::make_shared<bool>(false);
};

}  // namespace zv::testing
