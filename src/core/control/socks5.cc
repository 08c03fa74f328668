/*
 * Runs a pair of local proxy listeners, one SOCKS5 and one HTTP, and answers the control request
 * that moves them or switches them on and off. A request is decoded, completed from the current
 * config and checked, then written to the config, from which socks5Start takes its addresses. The
 * config and the listener pointers in the control record are the shared state: s5Mu guards the
 * pointers, and routingMu keeps one request's sequence of steps whole. An address change needs
 * socks5Stop before socks5Start, because starting skips a listener that is already open.
 */
#include "core/control/socks5.h"

#include <charconv>
#include <optional>
#include <sstream>

#include "core/exchanger/exchanger.h"
#include "core/proxy/http_proxy.h"
#include "core/proxy/socks.h"
#include "core/proxy/stats.h"
#include "runtime/log.h"

namespace zv {

namespace {

constexpr std::size_t kSocks5BodyLimit = 4096;
constexpr const char* kDefaultExtraHTTP = "127.0.0.1:1081";

// Text of nothing but whitespace comes back empty, which the route reads as "keep the current
// address".
std::string trim(std::string_view s) {
  auto sp = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return std::string(s);
}

struct socks5Req {
  std::optional<bool> enabled;
  std::string addr;
  std::string http_addr;
};

// Any decoding error leaves every field empty.
socks5Req decodeReq(std::string_view body) {
  socks5Req r;
  // A longer body is cut here, so its JSON normally ends early, fails to parse and counts as an
  // empty request.
  std::istringstream in(std::string(body.substr(0, kSocks5BodyLimit)));
  json j;
  try {
    in >> j;
    if (!j.is_object()) return {};
    if (auto it = j.find("enabled"); it != j.end() && !it->is_null()) r.enabled = it->get<bool>();
    if (auto it = j.find("addr"); it != j.end() && !it->is_null()) r.addr = it->get<std::string>();
    if (auto it = j.find("http_addr"); it != j.end() && !it->is_null()) r.http_addr = it->get<std::string>();
  } catch (const json::exception&) {
    // Fields read before the error are dropped too: {"enabled":true,"addr":5} yields no switch
    // change at all.
    return {};
  }
  return r;
}

Task<void> serveSocks5Route(control& c, const HttpRequest& req, HttpResponse& w) {
  // Held until the coroutine ends, so the config snapshot below stays valid as the rollback point
  // against other holders of this lock.
  auto routing = co_await c.routingMu.lock();
  if (!routing) co_return;

  socks5Req in = decodeReq(req.body);
  const Config prev = c.config();
  const std::string curAddr = prev.Socks5Addr;
  const std::string curHTTP = socks5HTTPAddr(prev);
  std::string addr = trim(in.addr);
  std::string httpAddr = trim(in.http_addr);
  if (addr.empty()) addr = curAddr;
  if (httpAddr.empty()) httpAddr = curHTTP;

  // Only a changed address is checked, so a request that merely flips the switch is not refused
  // over the address already configured.
  if (addr != curAddr) {
    if (auto v = validSocks5Addr(addr); !v) {
      writeJSON(w, jerr("SOCKS5 " + v.error().message(), "addr"));
      co_return;
    }
  }
  if (httpAddr != curHTTP) {
    if (auto v = validSocks5Addr(httpAddr); !v) {
      writeJSON(w, jerr("HTTP 代理" + v.error().message(), "http_addr"));
      co_return;
    }
  }
  if (addr == httpAddr) {
    writeJSON(w, jerr("SOCKS5 和 HTTP 代理端口不能相同", "addr"));
    co_return;
  }

  bool changed = addr != curAddr || httpAddr != curHTTP;
  if (changed) {
    // Both listeners close even if one address changed; socks5Start would otherwise see the old
    // listener still set and leave it on its old port.
    socks5Stop(c);
    c.updateConfig([&](Config& cfg) {
      cfg.Socks5Addr = addr;
      cfg.HTTPProxyAddr = httpAddr;
    });
  }
  if (in.enabled) c.updateConfig([&](Config& cfg) { cfg.Socks5Enabled = *in.enabled; });

  if (c.config().Socks5Enabled) {
    if (auto r = socks5Start(c); !r) {
      // Go back to the previous addresses; the switch stays on only when the
      // pair was on before and can be reopened where it was.
      bool on = prev.Socks5Enabled && changed;
      // Restores the raw HTTPProxyAddr, which may be empty and then still means the default.
      // Example: the pair was on at port 1080, a move to 1090 fails, so 1080 returns to the config
      // and is reopened below. If only the switch was turned on, nothing changed and it goes back
      // to off.
      c.updateConfig([&](Config& cfg) {
        cfg.Socks5Addr = prev.Socks5Addr;
        cfg.HTTPProxyAddr = prev.HTTPProxyAddr;
        cfg.Socks5Enabled = on;
      });
      // If the old addresses cannot be reopened either, the switch goes off so that the saved
      // config does not claim a running pair. The reply still carries the first error.
      if (on && !socks5Start(c)) c.updateConfig([](Config& cfg) { cfg.Socks5Enabled = false; });
      (void)c.saveConfig();
      writeJSON(w, jerr(r.error().message(), "addr"));
      co_return;
    }
  } else {
    socks5Stop(c);
  }
  (void)c.saveConfig();
  writeJSON(w, jok(socks5State(c)));
}

}  // namespace

Result<void> validSocks5Addr(std::string_view addr) {
  auto hp = split_host_port(addr);
  if (!hp) return fail("地址格式应为 127.0.0.1:端口");
  if (hp->host != "127.0.0.1") return fail("只能使用本机地址 127.0.0.1，避免被局域网访问");
  int port = 0;
  // The parse must consume the whole port text: "1080x" stops early and is refused, and a number
  // too large for int sets ec.
  auto [p, ec] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
  if (hp->port.empty() || ec != std::errc() || p != hp->port.data() + hp->port.size() || port < 1024 ||
      port > 65535)
    return fail("端口范围为 1024-65535");
  return {};
}

int portOf(std::string_view addr) {
  auto hp = split_host_port(addr);
  if (!hp) return 0;
  int port = 0;
  auto [p, ec] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
  if (hp->port.empty() || ec != std::errc() || p != hp->port.data() + hp->port.size()) return 0;
  return port;
}

std::string socks5HTTPAddr(const Config& cfg) {
  return cfg.HTTPProxyAddr.empty() ? shiftAddr(kDefaultExtraHTTP) : cfg.HTTPProxyAddr;
}

ojson socks5State(control& c) {
  Config cfg = c.config();
  std::string httpAddr = socks5HTTPAddr(cfg);
  bool running, httpRunning;
  {
    // The two flags tell whether a listener is open, independently of the enabled switch, and are
    // read under one lock so they belong to the same moment.
    std::lock_guard lock(c.s5Mu);
    running = c.s5Ln != nullptr;
    httpRunning = c.s5HTTPLn != nullptr;
  }
  ojson o = ojson::object();
  o["enabled"] = cfg.Socks5Enabled;
  o["addr"] = cfg.Socks5Addr;
  o["port"] = portOf(cfg.Socks5Addr);
  o["http_addr"] = httpAddr;
  o["http_port"] = portOf(httpAddr);
  o["running"] = running;
  o["http_running"] = httpRunning;
  return o;
}

Result<void> socks5Start(control& c) {
  Config cfg = c.config();
  std::string httpAddr = socks5HTTPAddr(cfg);
  std::lock_guard lock(c.s5Mu);
  // The group outlives its tasks (it joins them), so they hold it by pointer.
  TaskGroup* tasks = c.tasks.get();
  auto exch = c.exch;
  auto st = c.st;
  if (!c.s5Ln) {
    auto ln = TcpListener::listen(c.ex, cfg.Socks5Addr);
    if (!ln) return fail(format("SOCKS5 端口 %d 无法监听（可能被占用）", portOf(cfg.Socks5Addr)));
    c.s5Ln = std::shared_ptr<TcpListener>(std::move(*ln));
    // The task's lambda holds its own reference to the listener, so the reset in socks5Stop does
    // not destroy it under that lambda.
    tasks->spawn([ln = c.s5Ln, exch, st, tasks](Context) { return serveSocks(ln, exch, st, *tasks); });
    logf("local socks5 proxy listening at %s", cfg.Socks5Addr);
  }
  if (!c.s5HTTPLn) {
    auto ln = TcpListener::listen(c.ex, httpAddr);
    if (!ln) {
      // The pair opens together or not at all: a failed HTTP listener also closes the SOCKS5 one,
      // even if an earlier call opened it.
      c.s5Ln->close();
      c.s5Ln.reset();
      return fail(format("HTTP 代理端口 %d 无法监听（可能被占用）", portOf(httpAddr)));
    }
    c.s5HTTPLn = std::shared_ptr<TcpListener>(std::move(*ln));
    tasks->spawn([ln = c.s5HTTPLn, exch, st, tasks](Context) { return serveHTTPProxy(ln, exch, st, *tasks); });
    logf("local http proxy listening at %s", httpAddr);
  }
  return {};
}

void socks5Stop(control& c) {
  std::lock_guard lock(c.s5Mu);
  if (c.s5Ln) c.s5Ln->close();
  if (c.s5HTTPLn) c.s5HTTPLn->close();
  c.s5Ln.reset();
  c.s5HTTPLn.reset();
}

HttpHandler socks5Handler(control& c) {
  // Captures the control record by reference, so it must outlive the handler and its running
  // tasks.
  return [&c](const HttpRequest& req, HttpResponse& w) { return serveSocks5Route(c, req, w); };
}

}  // namespace zv
