// The control API's connection routes: connect, disconnect, quit, relay
// credentials, mode switches and elevation.
#include <algorithm>
#include <cctype>

#include "core/control/envelope.h"
#include "core/control/routes.h"
#include "core/exchanger/exchanger.h"
#include "platform/executable.h"
#include "runtime/format.h"
#include "runtime/log.h"
#include "runtime/process.h"
#include "runtime/tcp.h"

namespace zv {

namespace {

constexpr std::string_view kCancelled = "已取消连接";
constexpr std::string_view kConnectTimedOut = "连接超时，请重试或切换节点";

// An empty or malformed body gives nullopt instead of an exception. The result may still be an
// array or a plain value, so callers test is_object() before looking up keys.
std::optional<json> parseBody(const HttpRequest& r) {
  try {
    return json::parse(r.body);
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

std::string lower(std::string s) {
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which
  // bytes above 127 become where char is signed.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

HttpHandler connectHandler(control& c) {
  return [&c](const HttpRequest& r, HttpResponse& w) -> Task<void> {
    if (c.pcUpdate.required.load()) {
      writeJSON(w, jerr("升级后才能继续使用"));
      co_return;
    }
    // A child of the request's context: it ends with the request or after connectLimit, whichever
    // comes first. Later checks of r.ctx therefore ask about the request itself, while ctx also
    // covers the time limit and an outside cancel.
    Context ctx = r.ctx.with_timeout(c.connectLimit);
    // The shared pointer serves as the attempt's identity as well as its cancel action; Cleanup
    // compares it before clearing the slot.
    auto attempt = std::make_shared<std::function<void()>>([ctx] { ctx.cancel(); });
    {
      std::lock_guard lock(c.pendingMu);
      // A second connect is refused rather than queued. The slot stays taken until the first
      // handler ends, which includes its proxy and global mode steps.
      if (c.pendingConnect) {
        ctx.cancel();
        writeJSON(w, jerr("正在连接，请稍候"));
        co_return;
      }
      c.pendingConnect = attempt;
    }
    // Runs on every exit below. It clears the slot only if it still holds this attempt, so a later
    // attempt is never unregistered by an earlier one.
    struct Cleanup {
      control& c;
      std::shared_ptr<std::function<void()>> attempt;
      Context ctx;
      ~Cleanup() {
        ctx.cancel();
        std::lock_guard lock(c.pendingMu);
        if (c.pendingConnect == attempt) c.pendingConnect.reset();
      }
    } cleanup{c, attempt, ctx};

    std::string msg;
    {
      // connMu is released again before routingMu is taken, because the lock order is routingMu
      // first. A disconnect can slip in between, which is why connRunning is read again further
      // down.
      auto g = co_await c.connMu.lock();
      msg = co_await c.connectNode(ctx);
    }
    auto routing = co_await c.routingMu.lock();
    if (r.ctx.done()) {
      co_await c.disconnectLocked();
      writeJSON(w, jerr(kCancelled));
      co_return;
    }
    // The deadline counts only when connectNode also failed; a connect that succeeded just before
    // the limit goes on. The error is read before disconnectLocked, which cancels this same
    // attempt through pendingConnect.
    if (auto e = ctx.err(); !msg.empty() && e && e->is(ErrKind::deadline)) {
      // Out of time: leave nothing half-started behind (a relay loop keeps
      // connRunning set until a disconnect clears it).
      co_await c.disconnectLocked();
      writeJSON(w, jerr(kConnectTimedOut));
      co_return;
    }
    if (!msg.empty()) {
      ojson o;
      o["ok"] = false;
      o["error"] = msg;
      o["msg"] = msg;
      writeJSON(w, o);
      co_return;
    }
    auto g = co_await c.connMu.lock();
    // A disconnect that won routingMu first has already cleared connRunning. Setting the system
    // proxy now would point the desktop at a connection that is gone.
    if (!c.connRunning) {
      writeJSON(w, jerr("连接已断开，请重试"));
      co_return;
    }
    co_await c.setProxy();
    if (c.config().Mode == "tun") co_await c.startTun();
    if (r.ctx.done()) {
      // connMu is already held here, so this calls the inner form; disconnectLocked would ask for
      // the same lock again.
      co_await c.disconnectConnectionLocked();
      writeJSON(w, jerr(kCancelled));
      co_return;
    }
    ojson o;
    o["ok"] = true;
    // Can be false beside ok: for a relay node connectNode also returns success when its first
    // wait runs out while the loop is still trying.
    o["connected"] = c.exch->connected();
    writeJSON(w, o);
  };
}

HttpHandler disconnectHandler(control& c) {
  return [&c](const HttpRequest&, HttpResponse& w) -> Task<void> {
    co_await c.disconnectNow();
    writeJSON(w, ojson{{"ok", true}});
  };
}

HttpHandler quitHandler(control& c) {
  return [&c](const HttpRequest&, HttpResponse& w) -> Task<void> {
    co_await c.disconnectNow();
    writeJSON(w, ojson{{"ok", true}});
    if (c.shutdown) {
      // Answer first: the shutdown closes this very connection.
      auto fn = c.shutdown;
      // The sleep gets its own thread so that no thread running coroutines is blocked. The action
      // is captured by copy and does not depend on this handler's frame.
      std::thread([fn] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        fn();
      }).detach();
    }
  };
}

HttpHandler authHandler(control& c) {
  return [&c](const HttpRequest& r, HttpResponse& w) -> Task<void> {
    auto body = parseBody(r);
    std::string broker, secret;
    std::uint64_t uid = 0;
    try {
      // Thrown only to share the catch below. A missing key takes its default, while a key of the
      // wrong type, such as a string for uid, throws and also ends in the 400.
      if (!body || !body->is_object()) throw json::type_error::create(302, "not an object", nullptr);
      broker = body->value("broker_url", std::string());
      secret = body->value("secret", std::string());
      uid = body->value("uid", std::uint64_t{0});
    } catch (const json::exception&) {
      w.text(400, "bad json");
      co_return;
    }
    c.updateConfig([&](Config& cfg) {
      cfg.BrokerURL = broker;
      cfg.UID = uid;
      cfg.Secret = secret;
    });
    c.saveConfig();
    c.pushConfig();
    ojson o;
    o["ok"] = true;
    o["uid"] = uid;
    writeJSON(w, o);
  };
}

HttpHandler setModeHandler(control& c) {
  return [&c](const HttpRequest& r, HttpResponse& w) -> Task<void> {
    // Held to the end, so the comparison with prev, the device changes and the reply all belong to
    // one mode change.
    auto routing = co_await c.routingMu.lock();
    std::optional<std::string> mode, dns;
    // Optional, so that an absent key, or one of another type, leaves the setting alone while an
    // explicit false changes it.
    std::optional<bool> allowLAN, bypassChina;
    if (auto body = parseBody(r); body && body->is_object()) {
      auto str = [&](const char* k) -> std::optional<std::string> {
        auto it = body->find(k);
        if (it == body->end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
      };
      auto boolean = [&](const char* k) -> std::optional<bool> {
        auto it = body->find(k);
        if (it == body->end() || !it->is_boolean()) return std::nullopt;
        return it->get<bool>();
      };
      mode = str("mode");
      dns = str("dns_upstream");
      allowLAN = boolean("allow_lan");
      bypassChina = boolean("bypass_china");
    }
    Config prev = c.config();
    std::string newMode = mode && !mode->empty() ? lower(*mode) : prev.Mode;
    if (newMode != "socks" && newMode != "tun") {
      w.text(400, "mode must be socks|tun");
      co_return;
    }
    // Checked before updateConfig, so a refusal leaves the stored mode and the running device as
    // they were.
    if (newMode == "tun" && !is_elevated()) {
      ojson o;
      o["ok"] = false;
      o["need_admin"] = true;
      o["error"] = "全局路由需要管理员权限";
      writeJSON(w, o);
      co_return;
    }
    c.updateConfig([&](Config& cfg) {
      cfg.Mode = newMode;
      if (dns && !dns->empty()) cfg.DnsUpstream = with_default_port(*dns, "53");
      // The API speaks of allowing and bypassing, the configuration of blocking and proxying, so
      // both flags are inverted here and again in the reply: allow_lan true stores BlockLAN false.
      if (allowLAN) cfg.BlockLAN = !*allowLAN;
      if (bypassChina) cfg.ProxyChina = !*bypassChina;
    });
    c.saveConfig();
    c.pushConfig();
    Config now = c.config();

    bool running;
    {
      auto g = co_await c.connMu.lock();
      running = c.connRunning;
    }
    if (newMode == "tun") {
      // startTun only reactivates an existing device, and the DNS upstream is handed over when a
      // device is created. A changed upstream therefore needs the old device stopped first.
      if (now.DnsUpstream != prev.DnsUpstream) co_await c.stopTun();
      co_await c.startTun();
      if (running) co_await c.clearProxy();
    } else {
      if (c.tun) {
        // Deactivate keeps the device object, so a later switch back to tun goes through Activate
        // instead of building a new one.
        if (auto d = co_await c.tun->Deactivate(); !d) logf("tun: deactivate: %v", d.error());
      }
      if (running) co_await c.setProxy();
    }
    // Connections opened under the old rules would otherwise carry on with them. A change of DNS
    // upstream alone does not close them.
    if (now.ProxyChina != prev.ProxyChina || now.BlockLAN != prev.BlockLAN || now.Mode != prev.Mode)
      c.exch->closeActiveConns();

    ojson o;
    o["ok"] = true;
    o["mode"] = now.Mode;
    o["dns_upstream"] = now.DnsUpstream;
    o["allow_lan"] = !now.BlockLAN;
    o["bypass_china"] = !now.ProxyChina;
    writeJSON(w, o);
  };
}

HttpHandler elevateHandler(control&) {
  return [](const HttpRequest&, HttpResponse& w) -> Task<void> {
    if (is_elevated()) {
      writeJSON(w, jok(ojson{{"elevated", true}}));
      co_return;
    }
    // Nothing is relaunched yet; finding the program is what a relaunch
    // would need first.
    if (auto exe = platform::executable_path(); !exe) {
      writeJSON(w, jerr("无法定位客户端程序: " + exe.error().message()));
      co_return;
    }
    writeJSON(w, jerr("未获得管理员权限（已取消或启动失败），保持智能路由"));
  };
}

}  // namespace zv
