/*
 * Polls the account while signed in and reports which account node the running connection uses.
 * One loop fetches the user record, signs the client out on a revoked token, moves a VIP-only
 * selection to the smart line and disconnects when access has run out. The other loop sends
 * heartbeats and leaves for the connected node. The access fields under accessMu carry state from
 * one check to the next and hold the message shown as the disconnect reason. Answers belong to the
 * token they were requested with, so the token is compared again after a wait.
 */
#include "core/control/session.h"

#include <charconv>

#include "core/account/nodes.h"
#include "core/api/backend.h"
#include "core/api/client.h"
#include "core/control/acct_routes.h"
#include "core/exchanger/exchanger.h"
#include "core/settings/settings.h"
#include "runtime/log.h"
#include "runtime/json.h"

namespace zv {

using protocol::NodeDescriptor;

namespace {

constexpr Duration kWatchPeriod = std::chrono::seconds(30);
constexpr Duration kPresencePeriod = std::chrono::seconds(30);

// A missing key, a string such as "1" or a boolean reads as 0, while 1.9 reads as 1.
std::int64_t intOf(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return 0;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  // A fraction counts by its whole part; one beyond the integer range (or
  // not finite) is no flag value at all.
  double d = it->get<double>();
  // Written as a negated range test so that NaN, which fails both comparisons, is rejected too.
  // The bounds lie just inside the 64-bit range, since casting a double beyond it is undefined.
  if (!(d > -9.2e18 && d < 9.2e18)) return 0;
  return static_cast<std::int64_t>(d);
}

// Runs fn on the service's task owner, or detached when there is none
// (tests without one).
void spawnOn(control& c, std::function<Task<void>(Context)> fn) {
  if (c.tasks) {
    c.tasks->spawn(std::move(fn));
    return;
  }
  // Tasks started this way get a background context, so no owner cancels their loops.
  asio::co_spawn(c.ex, [fn = std::move(fn)]() -> Task<void> { co_await fn(Context::background()); }, asio::detached);
}

// The "vip" lock counts in either case, the is_vip flag only with withFlag: an unlocked node with
// is_vip true needs VIP in a session check but not otherwise.
bool needsVIP(const NodeDescriptor& n, bool withFlag) {
  return n.extra_string("lock").value_or("") == "vip" || (withFlag && n.extra_bool("is_vip").value_or(false));
}

}  // namespace

// Example while connected: a check with is_vip 1 records valid access and returns false; the next
// with both flags 0 sets the message and returns true; a third finds the message set and returns
// false.
bool accountAccessExpired(control& c, const std::string& token, const nlohmann::json& user) {
  std::lock_guard lock(c.accessMu);
  if (token != c.accessToken) {
    c.accessToken = token;
    c.accessWasValid = false;
    c.disconnectMessage.clear();
  }
  if (intOf(user, "is_vip") == 1 || intOf(user, "has_time") == 1) {
    c.accessWasValid = true;
    // The VIP notice survives a check that finds access, because an account whose VIP lapsed may
    // still have time left and the user should still learn why the line changed.
    if (c.disconnectMessage != kMsgVIPSwitched) c.disconnectMessage.clear();
    return false;
  }
  // Only the change from having access to having none cuts a connection,
  // and only once: an account that never had access is left alone.
  if (!c.accessWasValid || !c.disconnectMessage.empty()) return false;
  // When not connected, accessWasValid stays true, so a later check during a connection can still
  // report the loss.
  if (c.exch && c.exch->connected()) {
    c.disconnectMessage = kMsgAccessExpired;
    return true;
  }
  return false;
}

Task<void> checkSession(control& c) {
  const std::string token = c.config().APIToken;
  if (token.empty()) co_return;
  auto r = co_await c.acct->call(false, "GET", std::string(backend::kUserInfo), token, std::nullopt);
  if (!r) co_return;
  if (r->code == backend::kCodeTokenInvalid) {
    // The token is read again because the user may have signed out or changed account during the
    // call; a late answer must not end the new sign-in.
    if (c.config().APIToken == token) co_await kickOut(c, kKickedMsg);
    co_return;
  }
  if (r->code != backend::kCodeOK || c.config().APIToken != token) co_return;
  // Missing or unreadable data becomes an empty object, whose flags both read 0.
  nlohmann::json user = r->data.empty() ? nlohmann::json::object() : parseJSONOrDiscarded(r->data);
  if (!user.is_object()) user = nlohmann::json::object();
  // Runs before the access check: if it disconnects, it leaves a message, and accountAccessExpired
  // then does not ask for a second disconnect.
  if (intOf(user, "is_vip") != 1) (void)co_await refreshVIPSelection(c, token, std::nullopt, true);
  if (accountAccessExpired(c, token, user)) {
    logf("session: all account time expired, disconnecting");
    co_await c.disconnectNow();
  }
}

Task<std::string> refreshVIPSelection(control& c, std::string token, std::optional<std::vector<NodeDescriptor>> nodes,
                                      bool sessionCheck) {
  // Both locks are held until return, routingMu first; code that takes both must keep this order
  // or risk a deadlock. The config is read only afterwards, and disconnectConnectionLocked relies
  // on connMu being held.
  auto rg = co_await c.routingMu.lock();
  auto cg = co_await c.connMu.lock();
  Config cfg = c.config();
  const std::string sel = cfg.SelectedNode;
  if (token.empty() || token != cfg.APIToken) co_return sel;
  std::vector<NodeDescriptor> list;
  if (nodes) {
    list = std::move(*nodes);
  } else {
    std::lock_guard lock(c.acctNodesMu);
    list = c.acctNodes;
  }
  bool needs = false;
  if (sel.starts_with("api-")) {
    // The node stored in the config is checked as well, so a VIP line is recognised even when the
    // list is empty or no longer contains it.
    if (sessionCheck && cfg.DirectNode.ID == sel && needsVIP(cfg.DirectNode, true)) needs = true;
    for (const auto& n : list)
      if (n.ID == sel && needsVIP(n, sessionCheck)) needs = true;
  }
  if (!needs) co_return sel;
  if (c.connRunning) {
    co_await c.disconnectConnectionLocked();
    if (c.exch) c.exch->closeActiveConns();
    std::lock_guard lock(c.accessMu);
    // The token is recorded along with the message; otherwise the next accountAccessExpired would
    // take it for a new sign-in and clear the message.
    if (c.accessToken != token) {
      c.accessToken = token;
      c.accessWasValid = false;
    }
    c.disconnectMessage = kMsgVIPSwitched;
  }
  selectSmartAfterVIPExpiry(c);
  co_return std::string("auto");
}

// Clears the stored node together with the selection, so no descriptor of the VIP line stays
// behind, then pushes and saves the result.
void selectSmartAfterVIPExpiry(control& c) {
  c.updateConfig([](Config& cfg) {
    cfg.SelectedNode = "auto";
    cfg.DirectNode = NodeDescriptor{};
  });
  c.pushConfig();
  c.saveClientConfig();
}

// Reading has a side effect: once a token is present again, the message of the earlier kick-out is
// dropped.
std::string kickedMsg(control& c) {
  const bool signedIn = !c.config().APIToken.empty();
  std::lock_guard lock(c.kickMu);
  if (signedIn) c.kickMsg.clear();
  return c.kickMsg;
}

std::string disconnectReason(control& c) {
  std::lock_guard lock(c.accessMu);
  return c.disconnectMessage;
}

Task<std::string> connectedAcctNode(control& c) {
  bool running;
  {
    // The lock covers only this read, so the presence calls made with the result do not block
    // connecting.
    auto g = co_await c.connMu.lock();
    running = c.connRunning;
  }
  if (!running || !c.exch || !c.exch->isDirect() || !c.exch->connected()) co_return std::string();
  NodeDescriptor n = c.exch->directNodeInfo();
  if (!n.ID.starts_with("api-") || n.Extra.contains("test_node")) co_return std::string();
  co_return n.ID;
}

// The backend takes the bare number: "api-12" is sent as 12. "api-", "api-0" and "api-12x" return
// false without a call, as the digits must fill the rest of the text and be positive.
Task<bool> presenceCall(control& c, std::string token, std::string path, std::string nodeID) {
  std::string_view rest = nodeID;
  if (rest.starts_with("api-")) rest.remove_prefix(4);
  std::int64_t n = 0;
  auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  if (ec != std::errc() || p != rest.data() + rest.size() || n <= 0 || token.empty() || !c.acct) co_return false;
  nlohmann::json body = {{"node_id", n}};
  auto r = co_await c.acct->call(false, "POST", path, token, body);
  if (!r) {
    logf("presence %s: %v", path, r.error());
    co_return false;
  }
  co_return r->code == backend::kCodeOK;
}

// presenceMu is held across the calls, so a timed tick and an extra one run one after the other.
// presenceNode is the node last accepted by the backend: moving from api-3 to api-7 sends a leave
// for 3, then a heartbeat for 7.
Task<void> presenceTick(control& c) {
  auto g = co_await c.presenceMu.lock();
  const std::string token = c.config().APIToken;
  const std::string node = co_await connectedAcctNode(c);
  if (!c.presenceNode.empty() && c.presenceNode != node) {
    // A failed leave is not retried: the backend ages the entry out.
    (void)co_await presenceCall(c, token, std::string(backend::kNodeLeave), c.presenceNode);
    c.presenceNode.clear();
  }
  if (!node.empty() && !token.empty()) {
    if (co_await presenceCall(c, token, std::string(backend::kNodeHeartbeat), node)) c.presenceNode = node;
  }
}

void control::startPresenceTick() {
  control* self = this;
  spawnOn(*this, [self](Context) -> Task<void> { co_await presenceTick(*self); });
}

void startSessionWatch(control& c) {
  control* self = &c;
  spawnOn(c, [self](Context ctx) -> Task<void> {
    for (;;) {
      co_await checkSession(*self);
      // The first check runs at once and the wait follows; the presence loop waits first.
      if (co_await wait_any(ctx, nullptr, scaled(kWatchPeriod)) == WaitOutcome::cancelled) co_return;
    }
  });
}

void startPresence(control& c) {
  control* self = &c;
  spawnOn(c, [self](Context ctx) -> Task<void> {
    for (;;) {
      if (co_await wait_any(ctx, nullptr, scaled(kPresencePeriod)) == WaitOutcome::cancelled) co_return;
      co_await presenceTick(*self);
    }
  });
}

void startAccountTasks(control& c) {
  control* self = &c;
  spawnOn(c, [self](Context) -> Task<void> { co_await loadStartupAccountNodes(*self); });
  startSessionWatch(c);
  startPresence(c);
}

}  // namespace zv
