/*
 * Answers the public-IP check by sending a hand-written HTTP request over a direct connection to
 * the configured address. The reply is searched as plain text for the IP field, and the raw text,
 * byte counts and read error go back with it, so a failed check can still be diagnosed.
 */
#include "core/control/node_routes.h"

#include <array>

#include "core/control/envelope.h"
#include "core/exchanger/exchanger.h"
#include "core/settings/settings.h"
#include "runtime/format.h"
#include "runtime/tcp.h"

namespace zv {

namespace {

// A what-is-my-IP service that never answers must not hold the request
// forever: the read gets the same limit as the dial.
constexpr Duration kTestIPReadLimit = std::chrono::seconds(30);

// The Host header for addr: its host, with the port unless it is 80.
std::string hostHeader(const std::string& addr) {
  auto hp = split_host_port(addr);
  if (!hp) return addr;
  // A bare IPv6 host gets its brackets back here, since a Host header needs them even without a
  // port.
  if (hp->port == "80") return hp->host.find(':') != std::string::npos ? "[" + hp->host + "]" : hp->host;
  return join_host_port(hp->host, hp->port);
}

}  // namespace

HttpHandler testIPHandler(control& c) {
  return [&c](const HttpRequest&, HttpResponse& w) -> Task<void> {
    const std::string addr = settings().test_ip_addr;
    ojson o = ojson::object();
    auto conn = co_await c.exch->dialDirectContext(Context::background(), addr);
    if (!conn) {
      o["ip"] = "dial err: " + conn.error().message();
      writeJSON(w, o);
      co_return;
    }
    const std::string req =
        "GET /?format=json HTTP/1.1\r\nHost: " + hostHeader(addr) + "\r\nConnection: close\r\n\r\n";
    // Stays 0 when the write fails; the read is still tried and its outcome reported.
    std::size_t nw = 0;
    if (auto wr = co_await (*conn)->write(as_bytes(req)); wr) nw = req.size();
    (*conn)->set_read_deadline(Clock::now() + kTestIPReadLimit);
    std::array<std::byte, 8192> buf{};
    auto n = co_await (*conn)->read_some(buf);
    (*conn)->close();
    std::string raw = n ? std::string(as_string(ConstBytes(buf.data(), *n))) : std::string();

    std::string ip = "解析失败";
    // The key must appear exactly so, without a space after the colon; otherwise the failure text
    // stays in place.
    constexpr std::string_view kKey = "\"ip\":\"";
    if (auto at = raw.find(kKey); at != std::string::npos) {
      auto from = at + kKey.size();
      if (auto end = raw.find('"', from); end != std::string::npos) ip = raw.substr(from, end - from);
    }
    o["ip"] = ip;
    o["raw"] = raw;
    o["n"] = raw.size();
    o["nw"] = nw;
    o["rerr"] = n ? std::string("<nil>") : n.error().message();
    writeJSON(w, o);
  };
}

void addNodeRoutes(Router& r, control& c) { r.handle("/v1/test_ip", testIPHandler(c)); }

}  // namespace zv
