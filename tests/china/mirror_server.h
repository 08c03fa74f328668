// A loopback HTTP server for the rule-list download tests.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "runtime/tcp.h"

namespace zv::china {

// A loopback HTTP server answering GETs from a path -> (status, body) table
// and recording each request head.
struct MirrorServer {
  struct Reply {
    int status = 200;
    std::string body;
  };
  std::map<std::string, Reply> routes;
  std::vector<std::string> requests;
  std::unique_ptr<TcpListener> listener;
  std::string addr;

  void start(Executor ex) {
    listener = *TcpListener::listen(ex, "127.0.0.1:0");
    addr = listener->address();
    asio::co_spawn(ex, serve(this), asio::detached);
  }
  std::string url(const std::string& path) const { return "http://" + addr + path; }

  bool serving = false;

  // Closes the listener and frees it on the loop that used it, once the
  // accept loop has returned.
  Task<void> stop() {
    listener->close();
    for (int i = 0; i < 1000 && serving; ++i) co_await sleep_for(std::chrono::milliseconds(1));
    listener.reset();
  }

  static Task<void> serve(MirrorServer* self) {
    self->serving = true;
    for (;;) {
      auto c = co_await self->listener->accept();
      if (!c) {
        self->serving = false;
        co_return;
      }
      std::shared_ptr<TcpConn> conn = std::move(*c);
      asio::co_spawn(conn->get_executor(), answer(self, conn), asio::detached);
    }
  }
  static Task<void> answer(MirrorServer* self, std::shared_ptr<TcpConn> conn) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      auto n = co_await conn->read_some(std::as_writable_bytes(std::span<char>(buf)));
      if (!n) co_return;
      head.append(buf, *n);
    }
    self->requests.push_back(head);
    const auto sp = head.find(' ');
    const std::string path = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
    Reply r{404, "not found"};
    if (auto it = self->routes.find(path); it != self->routes.end()) r = it->second;
    // A 3xx reply's body is its Location.
    const std::string loc = r.status / 100 == 3 ? "Location: " + r.body + "\r\n" : "";
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " X\r\n" + loc +
                      "Content-Length: " + std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n" + r.body;
    co_await conn->write(as_bytes(out));
    conn->close();
  }
};

}  // namespace zv::china
