#include "core/proxy/http_proxy.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

#include "core/exchanger/exchanger.h"
#include "core/proxy/serve.h"
#include "core/proxy/stats.h"
#include "core/proxy/upstream.h"

namespace zv {

namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The first two white-space separated fields of a line.
std::pair<std::string_view, std::string_view> firstTwoFields(std::string_view line) {
  std::string_view f[2];
  int n = 0;
  std::size_t i = 0;
  while (n < 2 && i < line.size()) {
    while (i < line.size() && isSpace(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !isSpace(line[i])) ++i;
    if (i > start) f[n++] = line.substr(start, i - start);
  }
  return {f[0], f[1]};
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The scheme of an absolute-form target: ALPHA *( ALPHA / DIGIT / "+" / "-"
// / "." ) followed by "://". None for any other target.
std::optional<std::string_view> absoluteScheme(std::string_view target) {
  auto colon = target.find(':');
  if (colon == 0 || colon == std::string_view::npos || target.substr(colon, 3) != "://") return std::nullopt;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(target[0])) return std::nullopt;
  for (char c : target.substr(1, colon - 1)) {
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return target.substr(0, colon);
}

// Whether a comma-separated header value lists token (any case).
bool listsToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    auto comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    while (!item.empty() && isSpace(item.front())) item.remove_prefix(1);
    while (!item.empty() && isSpace(item.back())) item.remove_suffix(1);
    if (lower(item) == token) return true;
  }
  return false;
}

std::string hostOf(std::string_view hostport) {
  if (auto hp = split_host_port(hostport)) return hp->host;
  return std::string(hostport);
}

// Reads until the end of the request head within the time limit; none when
// the read fails or the head grows too large. A coroutine of its own so the
// chunk buffer is gone before the relay starts.
Task<std::optional<std::string>> readHead(Conn& c) {
  c.set_read_deadline(Clock::now() + kHTTPHeadTimeout);
  std::string head;
  std::array<std::byte, kHTTPHeadChunk> chunk;
  for (;;) {
    auto n = co_await c.read_some(Bytes(chunk));
    if (!n) co_return std::nullopt;
    std::size_t from = head.size() >= 3 ? head.size() - 3 : 0;
    head.append(reinterpret_cast<const char*>(chunk.data()), *n);
    if (head.find(kHeadEnd, from) != std::string::npos) break;
    if (head.size() > kHTTPHeadLimit) co_return std::nullopt;
  }
  c.set_read_deadline(TimePoint::max());
  co_return head;
}

}  // namespace

bool hasPort(std::string_view hp) {
  if (hp.size() < 3) return false;
  return hp.substr(1, hp.size() - 2).find(':') != std::string_view::npos;
}

HttpProxyRequest parseHttpProxyHead(std::string_view head) {
  HttpProxyRequest r;
  std::size_t nl = head.find('\n');
  std::string_view line = head.substr(0, nl);
  if (line.ends_with('\r')) line.remove_suffix(1);
  auto [method, target] = firstTwoFields(line);

  if (method == "CONNECT") {
    r.kind = HttpProxyRequest::tunnel;
    r.target = std::string(target);
    if (!hasPort(r.target)) r.target += ":443";
    r.host = hostOf(r.target);
    if (auto end = head.find(kHeadEnd); end != std::string_view::npos) r.first = head.substr(end + kHeadEnd.size());
    return r;
  }

  // Only "scheme://authority..." names a server. Anything else, above all
  // an origin-form "//host/path" or "/a//host/", would let a page that
  // rebinds its own name to the loopback interface steer the proxy to any
  // host it likes, LAN hosts included.
  auto scheme = absoluteScheme(target);
  if (!scheme || scheme->size() + 3 >= target.size()) return r;  // no authority
  std::string_view rest = target.substr(scheme->size() + 3);
  auto pathAt = rest.find('/');
  std::string authority(rest.substr(0, pathAt));
  std::string_view path = pathAt == std::string_view::npos ? std::string_view("/") : rest.substr(pathAt);
  if (!hasPort(authority)) authority += lower(*scheme) == "https" ? ":443" : ":80";
  r.kind = HttpProxyRequest::forward;
  r.host = hostOf(authority);
  r.target = std::move(authority);
  std::string_view after = nl == std::string_view::npos ? std::string_view() : head.substr(nl + 1);
  r.first.reserve(method.size() + path.size() + 30 + after.size());
  r.first.append(method).append(" ").append(path).append(" HTTP/1.1\r\n");
  // Everything after the first request is relayed as it comes, to this
  // request's server. A browser that kept the connection for its next
  // request (perhaps for another host) would have it sent there unrewritten,
  // so the server is asked to close after its answer and the browser opens
  // a new connection instead. An upgrade request (a WebSocket over ws://)
  // keeps its "Connection: Upgrade" instead, as the upgrade needs it; after
  // the switch the connection carries the new protocol, not requests. The
  // other header lines travel unchanged.
  std::size_t end = head.find(kHeadEnd);
  if (nl == std::string_view::npos || end == std::string_view::npos || end + 2 < nl + 1) {
    r.first.append(after);
    return r;
  }
  std::string_view headers = head.substr(nl + 1, end + 2 - (nl + 1));  // each line with its "\r\n"
  bool skipping = false, inConnection = false, hasUpgrade = false;
  std::string connection;  // the Connection values, continuations included
  while (!headers.empty()) {
    std::size_t eol = headers.find('\n');
    std::string_view line = headers.substr(0, eol == std::string_view::npos ? headers.size() : eol + 1);
    headers.remove_prefix(line.size());
    // A folded continuation belongs to the header line above it.
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
      if (inConnection) connection.append(" ").append(line);
      if (!skipping) r.first.append(line);
      continue;
    }
    auto colon = std::min(line.find(':'), line.size());
    std::string_view rawName = line.substr(0, colon);
    while (!rawName.empty() && isSpace(rawName.back())) rawName.remove_suffix(1);
    std::string name = lower(rawName);
    inConnection = name == "connection";
    if (inConnection) connection.append(",").append(line.substr(std::min(colon + 1, line.size())));
    hasUpgrade = hasUpgrade || name == "upgrade";
    skipping = inConnection || name == "proxy-connection" || name == "keep-alive";
    if (!skipping) r.first.append(line);
  }
  bool upgrade = hasUpgrade && listsToken(connection, "upgrade");
  r.first.append(upgrade ? "Connection: Upgrade\r\n" : "Connection: close\r\n").append(head.substr(end + 2));
  return r;
}

Task<void> serveHTTPProxy(std::shared_ptr<TcpListener> ln, std::shared_ptr<exchanger> ex, std::shared_ptr<stats> st,
                          TaskGroup& tasks) {
  co_await proxy_detail::acceptLoop(std::move(ln), std::move(ex), std::move(st), tasks, &httpHandleConn, false);
}

Task<void> httpHandleConn(std::shared_ptr<Conn> client, std::shared_ptr<exchanger> ex, std::shared_ptr<stats> st) {
  proxy_detail::ClientScope scope(*client, ex->trackConn(client.get()));
  Conn& c = *client;

  auto head = co_await readHead(c);
  if (!head) co_return;
  auto req = parseHttpProxyHead(*head);
  head.reset();
  if (req.kind == HttpProxyRequest::bad) {
    co_await c.write(as_bytes(kHTTP400));
    co_return;
  }
  auto up = co_await ex->route(req.host, req.target);
  if (!up) {
    co_await c.write(as_bytes(kHTTP502));
    co_return;
  }
  proxy_detail::UpstreamScope upScope{*up};
  st->nconns.fetch_add(1, std::memory_order_relaxed);
  if (req.kind == HttpProxyRequest::tunnel && !co_await c.write(as_bytes(kHTTP200Tunnel))) co_return;
  if (!req.first.empty()) {
    st->up.fetch_add(static_cast<std::int64_t>(req.first.size()), std::memory_order_relaxed);
    if (!co_await up->Write(as_bytes(req.first))) co_return;
    req.first.clear();
    req.first.shrink_to_fit();
  }
  co_await up->relay(c, *st);
}

}  // namespace zv
