// Connecting and disconnecting: the relay connect loop or the verified direct
// node, then the system proxy or global mode on top.
#include <boost/asio/ip/tcp.hpp>

#include "core/control/control.h"
#include "core/exchanger/exchanger.h"
#include "core/settings/settings.h"
#include "runtime/format.h"
#include "runtime/log.h"
#include "runtime/process.h"

namespace zv {

namespace {

constexpr Duration kFirstAttemptWait = std::chrono::seconds(12);
constexpr Duration kBypassResolveLimit = std::chrono::seconds(2);

constexpr std::string_view kCancelled = "已取消连接";
constexpr std::string_view kNoTime = "您已经没有时长，请购买VIP会员";
constexpr std::string_view kVIPOnly = "该节点仅限 VIP 会员使用，请购买VIP会员";
constexpr std::string_view kLineFull = "该节点已满载，请选择其他节点";
constexpr std::string_view kVIPExpiredSwitch = "VIP 已到期，已切换为智能线路";

// Matches whole messages, so the texts above must stay identical to those recheckSelectedNode
// returns; a reworded one would be reported as line_unavailable.
std::string resultCodeFor(std::string_view msg) {
  if (msg == kNoTime || msg == kVIPOnly) return "membership";
  if (msg == kLineFull) return "line_full";
  return "line_unavailable";
}

// True for IPv4 and IPv6 text. An empty string, a host name or an address with a port is false.
bool isIPLiteral(const std::string& s) {
  boost::system::error_code ec;
  (void)asio::ip::make_address(s, ec);
  return !ec;
}

}  // namespace

void control::pushConfig() {
  if (exch) exch->updateConfig(config());
}

// Expects connMu to be held. Returns an empty string on success, otherwise the message for the
// user. If a connection is already running, both connect branches are skipped and only the closing
// steps run. Cancellation is tested again after the longer waits, so a cancelled attempt does not
// go on to mark itself connected.
Task<std::string> control::connectNode(Context ctx) {
  auto cancelled = [&] { return ctx.done(); };
  if (cancelled()) co_return std::string(kCancelled);
  auto start = std::chrono::steady_clock::now();

  if (!connRunning) {
    std::string msg = co_await recheckSelectedNode(ctx);
    if (cancelled()) co_return std::string(kCancelled);
    if (!msg.empty()) {
      co_await reportConnection(start, resultCodeFor(msg));
      co_return msg;
    }
  }

  if (!connRunning && exch->isDirect()) {
    // Verifying the node needs its transport; the exchanger's direct dialer
    // reports whether this build has one.
    auto verified = co_await verifyDirect(ctx);
    if (!verified) {
      if (cancelled()) co_return std::string(kCancelled);
      // The report goes out before the alternate attempt; its answer is
      // awaited only when the user is to be shown its number.
      ConnReport report = sendConnectionReport(start, "line_unreachable");
      auto altStart = std::chrono::steady_clock::now();
      if (!(co_await tryAlternateLine(ctx))) {
        if (cancelled()) co_return std::string(kCancelled);
        exch->setConnected(false);
        std::string diag = co_await report.acceptedID(ctx);
        if (cancelled()) co_return std::string(kCancelled);
        if (!diag.empty()) co_return "线路未能连通，请重试或切换节点。诊断编号 " + diag;
        co_return "节点连接失败: " + verified.error().message();
      }
      // The failed line already has its own report, so the verified report below measures only the
      // time spent on the alternate line.
      start = altStart;
    }
    if (cancelled()) co_return std::string(kCancelled);
    connRunning = true;
    exch->setConnected(true);
    co_await reportConnection(start, "verified");
  }

  if (!connRunning && !exch->isDirect()) {
    // Rooted in the background context, not in ctx: the connect handler cancels ctx when it
    // returns, and the loop has to outlive that request. connCancel is how a later disconnect
    // stops it.
    Context loopCtx = Context::background().child();
    connCancel = [loopCtx] { loopCtx.cancel(); };
    connRunning = true;
    Event ready;
    auto ex = exch;
    tasks->spawn([ex, loopCtx, ready](Context owner) -> Task<void> {
      // The loop stops with its own context or with the service.
      auto reg = owner.on_done([loopCtx] { loopCtx.cancel(); });
      co_await ex->connectLoop(loopCtx, ready);
    });
    // Both a ready signal and the end of the wait count as success, and the loop keeps trying in
    // the background. On cancellation connRunning stays set until disconnectConnectionLocked
    // clears it.
    if (co_await wait_any(ctx, &ready, scaled(kFirstAttemptWait)) == WaitOutcome::cancelled) {
      loopCtx.cancel();
      co_return std::string(kCancelled);
    }
  }

  if (cancelled()) co_return std::string(kCancelled);
  {
    std::lock_guard lock(accessMu);
    // Only the notice about the expired membership is dropped by a successful connect; another
    // pending message stays.
    if (disconnectMessage == kVIPExpiredSwitch) disconnectMessage.clear();
  }
  startPresenceTick();
  co_return std::string();
}

Task<Result<void>> control::verifyDirect(Context ctx) {
  exchanger* x = exch.get();
  exchanger::ProbeFn probe = [x](Context c, exchanger::DialFn dial) {
    return x->verifyNodeHTTPS(std::move(c), std::move(dial));
  };
  // Awaited here instead of handing the task back, so probe stays alive in this frame until the
  // check has finished.
  co_return co_await x->verifyDirectUsing(ctx, probe);
}

Task<void> control::disconnectNow() {
  std::shared_ptr<std::function<void()>> pending;
  {
    std::lock_guard lock(pendingMu);
    pending = pendingConnect;
  }
  // Cancels before waiting for any lock. A connect in progress holds connMu across its network
  // calls, so without this the disconnect could wait for as long as connectLimit. The action is
  // called outside pendingMu, so nothing it triggers runs under that mutex.
  if (pending) (*pending)();
  auto g = co_await routingMu.lock();
  co_await disconnectLocked();
}

Task<void> control::disconnectLocked() {
  std::shared_ptr<std::function<void()>> pending;
  {
    std::lock_guard lock(pendingMu);
    pending = pendingConnect;
  }
  // Looks again even when disconnectNow has just cancelled: a new attempt may have registered
  // while routingMu was awaited, and it would hold connMu.
  if (pending) (*pending)();
  auto g = co_await connMu.lock();
  co_await disconnectConnectionLocked();
}

// Expects connMu to be held. The desktop's proxy and the device go first, so traffic stops being
// steered here before the session ends. The connect loop is cancelled before dropSession, so it is
// already told to stop when its session goes away. Also runs when nothing is connected.
Task<void> control::disconnectConnectionLocked() {
  co_await clearProxy();
  co_await stopTun();
  if (connCancel) {
    connCancel();
    connCancel = nullptr;
  }
  connRunning = false;
  if (exch) {
    exch->dropSession();
    exch->closeActiveConns();
    exch->clearNativeRoutes();
  }
  updateConfig([](Config& c) { c.DirectNode.Native.reset(); });
  startPresenceTick();
}

Task<void> control::clearProxy() {
  Config cfg = config();
  if (auto r = co_await sysProxy->clear(cfg.SocksAddr, cfg.HTTPAddr); !r) logf("clear system proxy: %v", r.error());
}

Task<void> control::setProxy() {
  Config cfg = config();
  if (auto r = co_await sysProxy->set(cfg.SocksAddr, cfg.HTTPAddr); !r) logf("set system proxy: %v", r.error());
}

Task<void> control::startTun() {
  if (tun) {
    if (auto r = co_await tun->Activate(); !r) logf("tun: activate: %v", r.error());
    co_return;
  }
  // The mode route and the start refuse global mode without the
  // administrator already; a device is never created without one either.
  if (!is_elevated()) {
    logf("tun: %v", "global routing needs administrator");
    co_return;
  }
  auto ip = co_await globalMode->detectPhysicalIP();
  if (!ip) {
    logf("tun: %v", ip.error());
    co_return;
  }
  // The exchanger gets the physical address before the device starts, and the bypass addresses are
  // looked up before it exists, so that lookup does not depend on the tunnel.
  updateConfig([&](Config& c) { c.LocalBindIP = *ip; });
  pushConfig();
  auto bypass = co_await tunBypassIPs();
  Config cfg = config();
  auto runner = co_await globalMode->startTun2Socks(cfg.SocksAddr, cfg.DnsUpstream, *ip, std::move(bypass));
  if (!runner) {
    logf("tun: %v", runner.error());
    co_return;
  }
  tun = std::move(*runner);
  logf("tun: system VPN mode active (adapter %q)", tun->name());
}

Task<void> control::stopTun() {
  if (!tun) co_return;
  // Moved out before the await, so while Stop is running other coroutines already see no device.
  auto t = std::move(tun);
  co_await t->Stop();
  updateConfig([](Config& c) { c.LocalBindIP.clear(); });
  pushConfig();
  logf("tun: system VPN mode stopped");
}

// Collects the addresses that must stay outside the tunnel: the node's own address if it is a
// literal, then those of its native endpoint. A failed lookup still returns what was collected so
// far.
Task<std::vector<std::string>> control::tunBypassIPs() {
  std::vector<std::string> out;
  auto node = exch ? exch->directNodeInfo() : config().DirectNode;
  if (isIPLiteral(node.Address)) out.push_back(node.Address);
  if (!node.Native) co_return out;
  std::string host;
  if (node.Native->MCP) {
    // The host of the endpoint URL.
    std::string_view u = node.Native->MCP->Endpoint;
    if (auto p = u.find("://"); p != std::string_view::npos) u.remove_prefix(p + 3);
    u = u.substr(0, u.find_first_of("/?#"));
    if (auto at = u.rfind('@'); at != std::string_view::npos) u.remove_prefix(at + 1);
    if (!u.empty() && u.front() == '[') {
      host = std::string(u.substr(1, u.find(']') - 1));
    } else {
      host = std::string(u.substr(0, u.rfind(':')));
    }
  } else if (node.Native->Reality) {
    host = node.Native->Reality->Address;
  }
  if (host.empty()) co_return out;
  if (isIPLiteral(host)) {
    if (asio::ip::make_address(host).is_v4()) out.push_back(host);
    co_return out;
  }
  asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
  asio::steady_timer limit(co_await asio::this_coro::executor, kBypassResolveLimit);
  limit.async_wait([&resolver](boost::system::error_code ec) {
    // Cancelling the timer also runs this handler, but with an error set; only a real expiry stops
    // the lookup.
    if (!ec) resolver.cancel();
  });
  auto [ec, results] = co_await resolver.async_resolve(asio::ip::tcp::v4(), host, "0", use_nothrow);
  limit.cancel();
  if (ec) co_return out;
  for (const auto& e : results) out.push_back(e.endpoint().address().to_string());
  co_return out;
}

// recheckSelectedNode, reportConnection and tryAlternateLine live with the
// node choice (nodechoice.cc), startPresenceTick with the session watch
// (session.cc).

}  // namespace zv
