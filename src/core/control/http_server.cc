#include "core/control/http_server.h"

#include <sys/socket.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <mutex>
#include <set>

#include "runtime/event.h"
#include "runtime/log.h"

namespace zv {

namespace beast = boost::beast;
namespace http = beast::http;

const char* HttpServer::kServerClosed = "http: Server closed";

struct HttpServer::State {
  Executor ex;
  HttpHandler handler;
  Options opts;
  Context ctx = Context::background().child();
  std::mutex mu;
  bool closed = false;
  TcpListener* listener = nullptr;
  std::set<int> fds;  // open connections, shut down by close()
};

namespace {
Task<void> session(std::shared_ptr<HttpServer::State> s, tcp::socket sock, std::string remote);
}

HttpServer::HttpServer(Executor ex, HttpHandler handler, Options opts)
    : s_(std::make_shared<State>()) {
  s_->ex = std::move(ex);
  s_->handler = std::move(handler);
  s_->opts = std::move(opts);
}

HttpServer::~HttpServer() { close(); }

void HttpServer::close() {
  std::lock_guard lock(s_->mu);
  if (s_->closed) return;
  s_->closed = true;
  s_->ctx.cancel();
  if (s_->listener) s_->listener->close();
  for (int fd : s_->fds) ::shutdown(fd, SHUT_RDWR);
}

Task<Result<void>> HttpServer::serve(std::unique_ptr<TcpListener> ln) {
  auto s = s_;
  {
    std::lock_guard lock(s->mu);
    if (s->closed) co_return fail(kServerClosed);
    s->listener = ln.get();
  }
  Result<void> result;
  for (;;) {
    auto c = co_await ln->accept();
    if (!c) {
      std::lock_guard lock(s->mu);
      if (s->closed) {
        result = fail(kServerClosed);
        break;
      }
      // Transient accept failures (descriptor exhaustion) must not end the
      // server: back off briefly and go on.
      if (!is_closed(c.error())) {
        co_await sleep_for(50ms);
        continue;
      }
      result = fail(c.error());
      break;
    }
    std::string remote = (*c)->remote_address();
    tcp::socket sock = std::move((*c)->socket());
    {
      std::lock_guard lock(s->mu);
      if (s->closed) continue;
      s->fds.insert(sock.native_handle());
    }
    asio::co_spawn(s->ex, session(s, std::move(sock), std::move(remote)), asio::detached);
  }
  {
    std::lock_guard lock(s->mu);
    s->listener = nullptr;
  }
  co_return result;
}

namespace {

HttpRequest to_request(const http::request_parser<http::string_body>& parser, const std::string& remote) {
  const auto& h = parser.get();
  HttpRequest req;
  req.method = std::string(h.method_string());
  req.target = std::string(h.target());
  auto q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.query = req.target.substr(q + 1);
  for (const auto& f : h) {
    std::string name(f.name_string());
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    req.headers.emplace(std::move(name), std::string(f.value()));
  }
  req.remote_addr = remote;
  return req;
}

// While a handler runs, a peer that closes its end cancels the request's
// context (a page that gives up on a long request). Pipelined bytes end the
// watch without cancelling.
Task<void> watchPeer(tcp::socket& sock, Context ctx, Event done) {
  for (;;) {
    auto [ec] = co_await sock.async_wait(tcp::socket::wait_read, use_nothrow);
    if (ec) break;
    char b;
    ssize_t n = ::recv(sock.native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (n <= 0) ctx.cancel();
    break;
  }
  done.set();
}

Task<void> session(std::shared_ptr<HttpServer::State> s, tcp::socket sock, std::string remote) {
  auto& opts = s->opts;
  auto& handler = s->handler;
  auto& mu = s->mu;
  auto& fds = s->fds;
  int fd = sock.native_handle();
  beast::tcp_stream stream(std::move(sock));
  beast::flat_buffer buf;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(64 * 1024);
    stream.expires_after(opts.header_timeout);
    auto [ec, n] = co_await http::async_read_header(stream, buf, parser, use_nothrow);
    stream.expires_never();
    if (ec) break;

    HttpRequest req = to_request(parser, remote);
    req.ctx = s->ctx.child();
    HeadDecision decision;
    if (opts.check) decision = opts.check(req);

    HttpResponse resp;
    Event watched;
    bool watching = false;
    if (decision.reject) {
      resp = std::move(*decision.reject);
      // The body is left unread: the connection cannot carry another request.
      if (!parser.is_done()) resp.close = true;
    } else {
      // The parser checks its limit when the header completes, so a declared
      // length is compared here; a chunked body is bounded as it arrives.
      auto declared = parser.content_length();
      if (declared && *declared > decision.body_limit) {
        req.body_error = true;
        resp.close = true;
      } else if (!parser.is_done()) {
        parser.body_limit(decision.body_limit);
        auto [bec, bn] = co_await http::async_read(stream, buf, parser, use_nothrow);
        if (bec) {
          if (bec != http::error::body_limit) break;  // the client went away mid-body
          req.body_error = true;
          resp.close = true;
        } else {
          req.body = std::move(parser.get().body());
        }
      }
      for (auto& [name, value] : decision.headers) resp.set_header(name, value);
      watching = true;
      asio::co_spawn(stream.get_executor(), watchPeer(stream.socket(), req.ctx, watched), asio::detached);
      try {
        co_await handler(req, resp);
      } catch (const std::exception& e) {
        logf("http: panic serving %s: %s", remote, e.what());
        resp = HttpResponse();
        resp.text(500, "internal server error");
        resp.close = true;
      }
    }
    if (watching) {
      boost::system::error_code ignored;
      stream.socket().cancel(ignored);
      co_await watched.wait();
    }
    req.ctx.cancel();

    http::response<http::string_body> out;
    out.version(11);
    out.result(static_cast<unsigned>(resp.status));
    for (auto& [name, value] : resp.headers) out.set(name, value);
    out.body() = std::move(resp.body);
    bool keep = parser.get().keep_alive() && !resp.close;
    out.keep_alive(keep);
    out.prepare_payload();
    auto [wec, wn] = co_await http::async_write(stream, out, use_nothrow);
    if (wec || !keep) break;
  }
  // Close gracefully: end our side, then drain what the client is still
  // sending for a moment. Closing with unread input would reset the
  // connection and could destroy the reply before the client reads it.
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(500ms);
  for (std::size_t drained = 0; drained < 256 * 1024;) {
    char sink[4096];
    auto [rec, rn] = co_await stream.async_read_some(asio::buffer(sink), use_nothrow);
    if (rec) break;
    drained += rn;
  }
  {
    std::lock_guard lock(mu);
    fds.erase(fd);
  }
  stream.socket().close(ignored);
}

}  // namespace

}  // namespace zv
