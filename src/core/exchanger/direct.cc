// Direct mode: connections straight to the selected account node through its
// transport, and the check that the node really carries HTTPS traffic before
// the client calls itself connected.
#include <algorithm>
#include <chrono>

#include "core/api/url.h"
#include "core/exchanger/exchanger.h"
#include "core/exchanger/member_mcp.h"
#include "core/settings/settings.h"
#include "lib/node/node.h"
#include "lib/vmess/tls.h"
#include "runtime/format.h"
#include "runtime/tcp.h"

namespace zv {

namespace {

// Covers a whole dial, including the move from a failed REALITY route to the node's own transport.
constexpr Duration kDirectDialLimit = std::chrono::seconds(30);
// One VMess dial through the node's REALITY route.
constexpr Duration kRealityDialLimit = std::chrono::seconds(5);
// Keeps one silent target from using up a long deadline that later attempts also need.
constexpr Duration kProbeAttemptCap = std::chrono::seconds(6);
constexpr const char* kNoMCPGrant = "未收到所选线路的有效 MCP/1 授权，请重试";

// Such a node is usable through its MCP/1 route only. When no dialer exists for it, dialing and
// verification both stop with kNoMCPGrant instead of trying another transport.
bool needsMCPGrant(const protocol::NodeDescriptor& n) {
  return n.ID.starts_with("api-") && n.extra_string("transport_protocol") == "mcp";
}

// One GET of url over a connection made by dial; gives the status code.
Task<Result<int>> probeGet(Context ctx, exchanger::DialFn dial, std::string url) {
  auto u = parseURL(url);
  if (!u || (u->scheme != "https" && u->scheme != "http") || u->hostname.empty())
    co_return fail(format("bad probe URL %q", url));
  const bool tls = u->scheme == "https";
  const std::string port = !u->port.empty() ? u->port : (tls ? "443" : "80");
  auto raw = co_await dial(ctx, join_host_port(u->hostname, port));
  if (!raw) co_return fail(raw.error());
  // Shared, because the callback registered below keeps the carrier alive and closes it even after
  // conn has been replaced by the TLS layer.
  std::shared_ptr<Conn> conn = std::move(*raw);
  // Ending the attempt's context ends a read or write that hangs.
  auto reg = ctx.on_done([conn] { conn->close(); });
  if (tls) {
    vmess::TlsConfig cfg;
    cfg.server_name = u->hostname;
    auto t = co_await vmess::ClientHandshake(ctx, conn, cfg);
    if (!t) co_return fail(t.error());
    // Closing the carrier (above) also ends the TLS layer's reads and writes.
    conn = std::move(*t);
  }
  std::string path = u->path.empty() ? "/" : u->path;
  if (!u->query.empty()) path += "?" + u->query;
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + u->host +
                          "\r\nUser-Agent: Mozilla/5.0\r\nAccept: */*\r\nConnection: close\r\n\r\n";
  auto w = co_await conn->write(as_bytes(req));
  if (!w) {
    conn->close();
    co_return fail(w.error());
  }
  // Only the status line matters; the body is never read.
  std::string head;
  std::array<std::byte, 1024> buf{};
  // Stops at the first line end or once 4096 bytes have arrived, so a peer that never ends its
  // line cannot make the buffer grow without limit.
  while (head.find("\r\n") == std::string::npos && head.size() < 4096) {
    auto n = co_await conn->read_some(buf);
    if (!n) {
      conn->close();
      // When the context ended, the read failed only because the callback closed the connection,
      // so the context's error is the more telling one to report.
      if (auto e = ctx.err()) co_return fail(*e);
      co_return fail(n.error());
    }
    head.append(as_string(ConstBytes(buf.data(), *n)));
  }
  conn->close();
  auto eol = head.find("\r\n");
  if (eol == std::string::npos) co_return fail("malformed HTTP response");
  std::string line = head.substr(0, eol);
  // "HTTP/1.1 204 No Content"
  if (!line.starts_with("HTTP/") || line.size() < 12 || line[8] != ' ')
    co_return fail(format("malformed HTTP status line %q", line));
  int code = 0;
  // In "HTTP/1.1 204" the code sits at positions 9 to 11, which the length test above guarantees
  // to exist. The digits build up as 2, 20, 204.
  for (int i = 9; i < 12; ++i) {
    if (line[i] < '0' || line[i] > '9') co_return fail(format("malformed HTTP status line %q", line));
    code = code * 10 + (line[i] - '0');
  }
  co_return code;
}

}  // namespace

// Shares the time left evenly among the attempts still to come. With 10 seconds left and two
// attempts the result is 5 seconds; with 20 left it is the 6-second cap; past the deadline it is
// zero. Without a deadline the cap applies.
Duration probeBudget(const Context& ctx, int attemptsLeft) {
  auto dl = ctx.deadline();
  if (!dl || attemptsLeft <= 0) return kProbeAttemptCap;
  auto left = *dl - Clock::now();
  if (left <= Duration::zero()) return Duration::zero();
  return std::min<Duration>(left / attemptsLeft, kProbeAttemptCap);
}

// Copies the node and its dialers under a shared lock and works on the copies, so no lock is held
// during network waits and a configuration change cannot pull a dialer away mid-dial. The routes
// are tried in a fixed order: MCP/1 if there is a dialer for it, then REALITY if it is switched
// on, then the node's own transport.
Task<Result<ConnPtr>> exchanger::dialDirectContext(Context ctx, std::string target) {
  protocol::NodeDescriptor node;
  std::shared_ptr<RealityDialer> reality;
  bool useReality = false;
  std::shared_ptr<memberMCP> mcp;
  {
    std::shared_lock lock(mu_);
    node = directNode_;
    reality = reality_;
    useReality = useReality_;
    mcp = memberMCP_;
  }
  if (node.Address.empty()) co_return fail("no direct node configured");
  Context dctx = ctx.with_timeout(kDirectDialLimit);

  if (mcp) {
    auto c = co_await mcp->dialWithFallback(dctx, target);
    if (!c) {
      log_(format("dialDirect failed: %v", c.error()));
      co_return fail(c.error());
    }
    log_(format("dialDirect ok: %s", target));
    co_return std::move(*c);
  }
  if (needsMCPGrant(node)) co_return fail(kNoMCPGrant);

  if (useReality && reality) {
    node::DialFn viaRelay = [reality](const Context& c, const std::string& server) {
      return reality->Dial(c, server);
    };
    auto rc = co_await node::DialVMess(dctx.with_timeout(kRealityDialLimit), target, viaRelay, node);
    if (rc) co_return std::move(*rc);
    // If the overall limit or the caller ended the dial, the failure says nothing about the route,
    // so REALITY stays switched on.
    if (auto e = dctx.err()) co_return fail(*e);
    // The route failed: the node's own transport carries this and later
    // connections, until the next verification.
    {
      std::unique_lock lock(mu_);
      // The dialer may have been replaced while this dial was running; a failure of the old one
      // must not switch off the new one.
      if (reality_ == reality) useReality_ = false;
    }
    log_("REALITY unavailable; retrying through VMess + TLS");
  }

  auto c = co_await node::Dial(dctx, target, node);
  if (!c) {
    log_(format("dialDirect failed: %v", c.error()));
    co_return fail(c.error());
  }
  log_(format("dialDirect ok: %s", target));
  co_return std::move(*c);
}

namespace {

// What the probe's dials through the MCP/1 tunnel have shown: whether one
// got through, and the first failure that is not the endpoint's (after
// which the tunnel is not tried again).
struct mcpProbeState {
  std::mutex mu;
  bool connected = false;
  std::optional<Error> failed;
};

}  // namespace

// Runs the probe with dials that go through the tunnel and gives withFallback a second way, which
// verifies a standby exchanger with the same probe. The primary sorts its failures into those of
// the endpoint and all others, because the probe's own error does not show which dial failed or
// why.
Task<Result<void>> verifyThroughMCP(Context ctx, std::shared_ptr<memberMCP> mcp, exchanger::ProbeFn probe) {
  memberMCP::PrimaryFn primary = [mcp, probe](Context c) -> Task<Result<void>> {
    // Made anew for each run of the primary, so a failure remembered in one run does not block the
    // next.
    auto st = std::make_shared<mcpProbeState>();
    exchanger::DialFn dial = [mcp, st](Context dc, std::string target) -> Task<Result<ConnPtr>> {
      {
        std::lock_guard lock(st->mu);
        // The probe may dial once for each target. After a failure that is not the endpoint's,
        // later dials get the same error at once.
        if (st->failed) co_return fail(*st->failed);
      }
      auto r = co_await mcp->dial(std::move(dc), std::move(target));
      std::lock_guard lock(st->mu);
      if (r) {
        st->connected = true;
      } else if (!st->failed && !isMCPEndpointError(r.error())) {
        st->failed = r.error();
      }
      co_return r;
    };
    auto r = co_await probe(std::move(c), dial);
    std::lock_guard lock(st->mu);
    // The remembered tunnel failure takes precedence over the probe's result, which may have
    // wrapped it in a more general message.
    if (st->failed) co_return fail(*st->failed);
    // Once a dial got through, an endpoint error is turned into a new error that holds just its
    // text, so it is no longer passed on as the original error.
    if (!r && st->connected && isMCPEndpointError(r.error()))
      co_return fail(format("MCP verification failed after a successful tunnel connection: %v", r.error()));
    co_return r;
  };
  memberMCP::StandbyFn standby = [probe](Context c, std::shared_ptr<exchanger> sb) -> Task<Result<void>> {
    co_return co_await sb->verifyDirectUsing(std::move(c), probe);
  };
  co_return co_await mcp->withFallback(std::move(ctx), std::move(primary), std::move(standby));
}

// Unlike dialDirectContext, this tries REALITY whenever a dialer for it exists, even after it was
// switched off, and records the outcome in useReality_. That is how a route that failed earlier
// comes back into use.
Task<Result<void>> exchanger::verifyDirectUsing(Context ctx, ProbeFn probe) {
  protocol::NodeDescriptor node;
  std::shared_ptr<RealityDialer> reality;
  std::shared_ptr<memberMCP> mcp;
  {
    std::shared_lock lock(mu_);
    node = directNode_;
    reality = reality_;
    mcp = memberMCP_;
  }
  if (mcp) co_return co_await verifyThroughMCP(ctx, mcp, probe);
  if (needsMCPGrant(node)) co_return fail(kNoMCPGrant);

  if (node.Protocol == "vmess" && node.TLS) {
    if (reality) {
      DialFn viaRelay = [node, reality](Context c, std::string target) {
        node::DialFn relayDial = [reality](const Context& rc, const std::string& server) {
          return reality->Dial(rc, server);
        };
        return node::DialVMess(std::move(c), std::move(target), relayDial, node);
      };
      // Half of the time left at most, so that the check of the node's own transport still gets a
      // turn.
      auto r = co_await probe(ctx.with_timeout(probeBudget(ctx, 2)), viaRelay);
      if (auto e = ctx.err()) co_return fail(*e);
      {
        std::unique_lock lock(mu_);
        // Later dials follow this result. It is stored only if the dialer tested is still the
        // current one.
        if (reality_ == reality) useReality_ = r.has_value();
      }
      if (r) co_return Result<void>{};
      log_("REALITY probe unavailable; verifying VMess + TLS");
    }
    // Dials the node itself instead of using dialDirectContext, so this probe cannot pass by way
    // of the relay.
    DialFn own = [node](Context c, std::string target) { return node::Dial(std::move(c), std::move(target), node); };
    co_return co_await probe(ctx, own);
  }
  // Holds a plain pointer to this exchanger, which must therefore live until the probe has
  // finished.
  DialFn direct = [this](Context c, std::string target) { return dialDirectContext(std::move(c), std::move(target)); };
  co_return co_await probe(ctx, direct);
}

Task<Result<void>> exchanger::verifyDirectNode(Context ctx) {
  ProbeFn probe = [this](Context c, DialFn dial) { return verifyNodeHTTPS(std::move(c), std::move(dial)); };
  co_return co_await verifyDirectUsing(ctx, probe);
}

// One good answer from either target is enough. The first target gets half of the time left and
// the second all of the rest, each up to the cap: with 8 seconds, a first attempt that fails after
// 1 second of its 4 leaves 7, and the second gets 6.
Task<Result<void>> exchanger::verifyNodeHTTPS(Context ctx, DialFn dial) {
  const std::string targets[2] = {settings().probe_ip_url, settings().probe_204_url};
  Error last("no probe target");
  for (int i = 0; i < 2; ++i) {
    Context actx = ctx.with_timeout(probeBudget(ctx, 2 - i));
    auto got = co_await with_context(actx, probeGet(actx, dial, targets[i]));
    // Ends the attempt's context even on success, so nothing tied to it lingers into the next
    // attempt.
    actx.cancel();
    // Other codes count as failure, redirects included: a 302 may come from a login page on the
    // way and does not prove that the target was reached.
    if (got && (*got == 200 || *got == 204)) co_return Result<void>{};
    last = got ? Error(format("HTTPS probe returned status %d", *got)) : got.error();
    // With the caller's context over, its error is returned instead of being wrapped as a fault of
    // the node.
    if (auto e = ctx.err()) co_return fail(*e);
  }
  co_return fail(Error::wrap("node did not carry HTTPS traffic", last));
}

}  // namespace zv
