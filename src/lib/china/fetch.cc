#include "lib/china/fetch.h"

#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "runtime/format.h"
#include "runtime/tcp.h"

namespace zv::china {

namespace {

namespace http = boost::beast::http;

constexpr auto kRequestTimeout = std::chrono::seconds(60);

struct Endpoint {
  std::string dial;    // host:port
  std::string host;    // Host header
  std::string target;  // request target
};

Result<Endpoint> parse_url(const std::string& url) {
  auto sep = url.find("://");
  if (sep == std::string::npos) return fail(format("parse %q: missing protocol scheme", url));
  std::string scheme = url.substr(0, sep);
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // https mirrors need the TLS client; until then they fail like a dead mirror
  // and the next source is tried.
  if (scheme != "http") return fail(format("unsupported protocol scheme %q", scheme));
  std::string rest = url.substr(sep + 3);
  auto slash = rest.find_first_of("/?#");
  Endpoint ep;
  ep.host = rest.substr(0, slash);
  ep.target = slash == std::string::npos ? "/" : rest.substr(slash);
  if (auto h = ep.target.find('#'); h != std::string::npos) ep.target.resize(h);
  if (ep.target.empty() || ep.target[0] == '?') ep.target = "/" + ep.target;
  if (ep.host.empty()) return fail(format("parse %q: missing host", url));
  if (ep.host.find_first_of("@ \t\r\n") != std::string::npos || ep.target.find_first_of(" \t\r\n") != std::string::npos)
    return fail(format("parse %q: invalid character", url));
  const auto colon = ep.host.rfind(':');
  const bool has_port = colon != std::string::npos && (ep.host.front() != '[' || colon > ep.host.rfind(']'));
  ep.dial = has_port ? ep.host : ep.host + ":80";
  return ep;
}

Task<Result<Response>> get(const Context& ctx, const Endpoint& ep) {
  auto dialed = co_await dial_tcp(ctx, ep.dial);
  if (!dialed) co_return fail(dialed.error());
  std::shared_ptr<TcpConn> conn = std::move(*dialed);
  // The end of ctx closes the socket, which ends a pending read or write.
  auto reg = ctx.on_done([conn] { conn->close(); });
  auto& sock = conn->socket();

  http::request<http::empty_body> req{http::verb::get, ep.target, 11};
  req.set(http::field::host, ep.host);
  req.set(http::field::user_agent, "zorvane-client");
  req.set(http::field::connection, "close");
  auto [wec, wn] = co_await http::async_write(sock, req, use_nothrow);
  if (wec) co_return fail(asio_error(wec));

  boost::beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);  // cut below instead of failing
  auto [hec, hn] = co_await http::async_read_header(sock, buf, parser, use_nothrow);
  if (hec) co_return fail(asio_error(hec));
  Response r;
  r.status = parser.get().result_int();
  if (auto it = parser.get().find(http::field::location); it != parser.get().end())
    r.location = std::string(it->value());
  while (!parser.is_done() && parser.get().body().size() < kMaxListBody) {
    auto [ec, n] = co_await http::async_read_some(sock, buf, parser, use_nothrow);
    if (ec) {
      if (auto e = ctx.err()) r.read_error = e->message();
      else r.read_error = asio_error(ec).message();
      break;
    }
  }
  r.body = std::move(parser.get().body());
  if (r.body.size() > kMaxListBody) r.body.resize(kMaxListBody);
  co_return r;
}

bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The target of a redirect: an absolute URL, or a path on the same server.
std::string resolve(const std::string& base, const std::string& loc) {
  if (loc.find("://") != std::string::npos) return loc;
  const auto sep = base.find("://");
  const auto path = base.find('/', sep + 3);
  const std::string origin = path == std::string::npos ? base : base.substr(0, path);
  if (!loc.empty() && loc[0] == '/') return origin + loc;
  const std::string dir = path == std::string::npos ? origin + "/" : base.substr(0, base.rfind('/') + 1);
  return dir + loc;
}

}  // namespace

Task<Result<Response>> http_get(const Context& ctx, const std::string& first_url) {
  // One time-out covers the redirects too.
  auto rctx = ctx.with_timeout(kRequestTimeout);
  std::string url = first_url;
  for (int hop = 0;; ++hop) {
    auto ep = parse_url(url);
    if (!ep) co_return fail(Error::wrap(format("Get %q", url), ep.error()));
    auto r = co_await get(rctx, *ep);
    if (!r) {
      Error cause = r.error();
      if (auto e = ctx.err()) cause = *e;
      else if (auto e = rctx.err()) cause = Error::with_cause(e->message() + " (client timeout exceeded)", *e);
      co_return fail(Error::wrap(format("Get %q", url), cause));
    }
    if (!is_redirect(r->status) || r->location.empty()) co_return r;
    if (hop == 9) co_return fail(format("Get %q: stopped after 10 redirects", url));
    url = resolve(url, r->location);
  }
}

Task<Result<std::string>> fetch_first(const Context& ctx, const std::vector<std::string>& sources) {
  Error last("no download sources");
  for (const auto& url : sources) {
    if (auto e = ctx.err()) co_return fail(*e);
    auto r = co_await http_get(ctx, url);
    if (!r) {
      last = r.error();
      continue;
    }
    if (r->read_error.empty() && r->status == 200) co_return std::move(r->body);
    last = Error(format("%s: HTTP %d %s", url, r->status, r->read_error.empty() ? "<nil>" : r->read_error));
  }
  co_return fail(last);
}

}  // namespace zv::china
