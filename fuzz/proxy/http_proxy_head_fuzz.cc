// The HTTP proxy's request head parser, given what the server's head reader
// returns: a head up to its blank line and whatever was read behind it.
// Besides crashes, checks that
//  - a refused head carries nothing to dial or send;
//  - whatever is dialed has a port and is routed by its own host;
//  - a tunnel passes on exactly the bytes behind the head;
//  - a forwarded request starts with one clean request line, carries no
//    hop-by-hop proxy header, ends with the body bytes already read, and is
//    not much longer than what came in.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/proxy/http_proxy.h"

namespace {

using namespace zv;

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string head(reinterpret_cast<const char*>(data), size);
  // The reader only returns once a blank line has arrived.
  if (head.find("\r\n\r\n") == std::string::npos) head += "\r\n\r\n";
  const std::size_t end = head.find("\r\n\r\n");
  const std::string_view behind = std::string_view(head).substr(end + 4);

  HttpProxyRequest r = parseHttpProxyHead(head);
  if (r.kind == HttpProxyRequest::bad) {
    if (!r.host.empty() || !r.target.empty() || !r.first.empty()) broken("refused head carries a request");
    return 0;
  }
  // An empty host ("CONNECT :", "http:///") dials nothing.
  if (!hasPort(r.target) && !r.host.empty()) broken("target without a port");
  if (!r.target.starts_with(r.host) && !r.target.starts_with("[" + r.host + "]")) broken("routed by another host");
  if (r.kind == HttpProxyRequest::tunnel) {
    if (r.first != behind) broken("tunnel does not pass on the bytes behind the head");
    return 0;
  }

  std::string_view first = r.first;
  std::size_t eol = first.find("\r\n");
  if (eol == std::string_view::npos) broken("no request line");
  std::string_view line = first.substr(0, eol);
  if (line.find_first_of("\r\n") != std::string_view::npos || !line.ends_with(" HTTP/1.1") ||
      std::count(line.begin(), line.end(), ' ') != 2)
    broken("request line is not method, path and version");
  if (!first.ends_with(behind)) broken("body bytes lost");
  if (first.size() > head.size() + 64) broken("forwarded request grew");
  // The head as forwarded: up to the blank line that ends it.
  std::string_view fwd = first.substr(0, first.size() - behind.size());
  for (std::size_t at = eol + 2; at < fwd.size();) {
    std::size_t next = fwd.find('\n', at);
    std::string_view h = fwd.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at);
    at = next == std::string_view::npos ? fwd.size() : next + 1;
    std::string name = lower(h.substr(0, h.find(':')));
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
    if (name == "proxy-connection" || name == "keep-alive") broken("hop-by-hop proxy header forwarded");
  }
  return 0;
}
