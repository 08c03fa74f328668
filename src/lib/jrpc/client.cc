#include "lib/jrpc/client.h"

#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <sstream>

#include "runtime/format.h"
#include "runtime/json.h"
#include "runtime/tcp.h"

namespace zv::jrpc {

namespace {

namespace http = boost::beast::http;

// A reply larger than this is not a broker answer; refusing it bounds memory.
constexpr std::uint64_t kMaxReplyBody = 16 << 20;

// An HTTP error's body goes into the error text, which callers log on every
// retry: a proxy's error page must not fill the log.
constexpr std::size_t kMaxErrorBody = 512;

std::string_view error_body(std::string_view body) {
  if (body.size() <= kMaxErrorBody) return body;
  auto continuation = [&](std::size_t i) { return (static_cast<unsigned char>(body[i]) & 0xC0) == 0x80; };
  // A cut inside a UTF-8 character moves back to its first byte, so no half
  // character is left; a body that is not UTF-8 is cut where it is.
  std::size_t n = kMaxErrorBody;
  for (int i = 0; i < 3 && n > 0 && continuation(n); ++i) --n;
  if (continuation(n)) n = kMaxErrorBody;
  return body.substr(0, n);
}

struct Endpoint {
  std::string dial;    // host:port for the TCP dial
  std::string host;    // Host header
  std::string target;  // request target
};

Result<Endpoint> parse_endpoint(const std::string& url) {
  auto bad = [&](std::string_view why) { return fail(format("parse %q: %s", url, why)); };
  auto sep = url.find("://");
  if (sep == std::string::npos || sep == 0) return bad("missing protocol scheme");
  std::string scheme = url.substr(0, sep);
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string rest = url.substr(sep + 3);
  auto slash = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, slash);
  std::string target = slash == std::string::npos ? "/" : rest.substr(slash);
  if (auto hash = target.find('#'); hash != std::string::npos) target.resize(hash);
  if (target.empty() || target[0] == '?') target = "/" + target;
  if (authority.find('@') != std::string::npos) return bad("credentials are not supported");
  if (authority.empty()) return bad("missing host");
  if (authority.find_first_of(" \t\r\n") != std::string::npos) return bad("invalid character in host");
  if (target.find_first_of(" \t\r\n") != std::string::npos) return bad("invalid character in path");
  if (scheme != "http") return fail(format("unsupported protocol scheme %q", scheme));
  Endpoint ep;
  ep.host = authority;
  // Add the default port unless one is given ("[::1]" alone has none).
  bool has_port = authority.back() != ']' && authority.rfind(':') != std::string::npos &&
                  (authority.front() != '[' || authority.rfind(':') > authority.rfind(']'));
  ep.dial = has_port ? authority : authority + ":80";
  ep.target = target;
  return ep;
}

struct Reply {
  unsigned status = 0;
  std::string body;
};

Task<Result<Reply>> post(const Context& ctx, const Endpoint& ep, const std::string& body) {
  auto dialed = co_await dial_tcp(ctx, ep.dial);
  if (!dialed) co_return fail(dialed.error());
  std::shared_ptr<TcpConn> conn = std::move(*dialed);
  // Cancellation or the client timeout closes the socket, which ends the
  // pending read or write. The callback keeps the connection alive in case it
  // runs on the context's thread while this coroutine finishes.
  auto reg = ctx.on_done([conn] { conn->close(); });
  auto& sock = conn->socket();

  http::request<http::string_body> req{http::verb::post, ep.target, 11};
  req.set(http::field::host, ep.host);
  req.set(http::field::content_type, "application/json");
  req.body() = body;
  req.prepare_payload();
  auto [wec, wn] = co_await http::async_write(sock, req, use_nothrow);
  if (wec) co_return fail(asio_error(wec));

  boost::beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kMaxReplyBody);
  auto [rec, rn] = co_await http::async_read(sock, buf, parser, use_nothrow);
  if (rec) co_return fail(asio_error(rec));
  auto msg = parser.release();
  co_return Reply{msg.result_int(), std::move(msg.body())};
}

}  // namespace

Task<Result<unsigned>> GetStatus(const Context& parent, std::string url, Duration timeout) {
  auto ep = parse_endpoint(url);
  if (!ep) co_return fail(ep.error());
  auto ctx = parent.with_timeout(timeout);
  auto dialed = co_await dial_tcp(ctx, ep->dial);
  if (!dialed) co_return fail(dialed.error());
  std::shared_ptr<TcpConn> conn = std::move(*dialed);
  auto reg = ctx.on_done([conn] { conn->close(); });
  auto& sock = conn->socket();
  http::request<http::empty_body> req{http::verb::get, ep->target, 11};
  req.set(http::field::host, ep->host);
  req.set(http::field::connection, "close");
  auto [wec, wn] = co_await http::async_write(sock, req, use_nothrow);
  if (wec) co_return fail(ctx.err() ? *ctx.err() : asio_error(wec));
  boost::beast::flat_buffer buf;
  http::response_parser<http::empty_body> parser;
  auto [rec, rn] = co_await http::async_read_header(sock, buf, parser, use_nothrow);
  if (rec) co_return fail(ctx.err() ? *ctx.err() : asio_error(rec));
  co_return parser.get().result_int();
}

Result<void> decode_reply(std::string_view method, unsigned status, const std::string& body,
                          const Client::ResultDecoder& decode) {
  if (status != 200)
    return fail(format("jrpc: %s: http %d: %s", method, status, error_body(body)));

  // One JSON value; anything after it is not looked at.
  auto bad = [&](const std::string& why) {
    return fail(Error::wrap(format("jrpc: %s: bad response", method), Error(why)));
  };
  if (auto r = checkJSONDepth(body); !r) return bad(r.error().message());
  nlohmann::ordered_json resp;
  try {
    std::istringstream in(body);
    in >> resp;
  } catch (const nlohmann::json::exception& e) {
    return bad(e.what());
  }
  if (resp.is_null()) resp = nlohmann::ordered_json::object();
  if (!resp.is_object()) return bad("response is not an object");
  if (auto it = resp.find("id"); it != resp.end() && !it->is_null() && !it->is_number_unsigned())
    return bad("\"id\" is not an unsigned 64-bit integer");
  if (auto it = resp.find("error"); it != resp.end() && !it->is_null()) {
    if (!it->is_string()) return bad("\"error\" is not a string");
    return fail(it->get<std::string>());
  }
  if (!decode) return Result<void>{};
  auto it = resp.find("result");
  if (it == resp.end()) return fail("unexpected end of JSON input");
  return decode(*it);
}

Task<Result<void>> Client::call(Context ctx, std::string method, Result<std::string> params,
                                ResultDecoder decode) {
  if (!params) co_return fail(params.error());
  auto ep = parse_endpoint(endpoint_);
  if (!ep) co_return fail(ep.error());

  ++id_;
  std::string body = "{\"method\":";
  body += nlohmann::json(method).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  body += ",\"params\":";
  body += *params;
  body += ",\"id\":";
  body += std::to_string(id_);
  body += "}";

  auto rctx = ctx.with_timeout(timeout_);
  auto reply = co_await post(rctx, *ep, body);
  if (!reply) {
    Error cause = reply.error();
    // The socket was closed under us: report why.
    if (auto e = ctx.err()) cause = *e;
    else if (auto e = rctx.err()) cause = Error::with_cause(e->message() + " (client timeout exceeded)", *e);
    co_return fail(Error::wrap(format("jrpc: %s", method), cause));
  }
  co_return decode_reply(method, reply->status, reply->body, decode);
}

}  // namespace zv::jrpc
