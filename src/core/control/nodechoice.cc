/*
 * Chooses which node carries the connection, and serves the routes that list, select and time
 * nodes. Pure functions first filter, rank and deduplicate the node list; the measuring code then
 * times TCP connects to the survivors, and the best one is installed in the config and pushed to
 * the exchanger. The connection-time check and the select route share this path, while the
 * alternate-line search tries other lines one by one through a temporary exchanger. Latency
 * requests share one process-wide gate that limits how many probes run at once.
 */
#include "core/control/nodechoice.h"

#include <algorithm>
#include <cctype>
#include <deque>
#include <map>
#include <set>

#include <boost/asio/ip/tcp.hpp>

#include "core/account/nodes.h"
#include "core/control/envelope.h"
#include "core/control/session.h"
#include "core/exchanger/exchanger.h"
#include "core/proxy/iface_bind.h"
#include "runtime/format.h"
#include "runtime/log.h"

namespace zv {

using protocol::NodeDescriptor;

namespace {

// Bounds one whole measurement: the name lookup and all connect attempts together.
constexpr Duration kConnectTimeout = std::chrono::milliseconds(2500);
// The most time a single alternate line may take, however much the caller has left.
constexpr Duration kMaxProbeBudget = std::chrono::seconds(6);
// Covers a whole latency request, including the time probes wait for a free slot.
constexpr Duration kLatencyLimit = std::chrono::seconds(4);

// Presence alone counts here, even with a false value; flag() needs the value to be true.
bool hasKey(const NodeDescriptor& n, const char* key) { return n.Extra.contains(key); }
bool flag(const NodeDescriptor& n, const char* key) { return n.extra_bool(key).value_or(false); }

// Load in whole percent (a fraction is cut off), when the node reports one.
std::optional<std::int64_t> loadOf(const NodeDescriptor& n) {
  auto l = n.extra_number("load");
  if (!l) return std::nullopt;
  return static_cast<std::int64_t>(*l);
}

// Because the fraction is cut off, a load of 90.9 counts as 90 and is not heavy. A node that
// reports no load is not heavy either.
bool heavy(const NodeDescriptor& n) {
  auto l = loadOf(n);
  return l && *l > 90;
}

// One percent of missing success rate weighs like 10 ms of connect time.
std::int64_t successPenalty(const NodeDescriptor& n) {
  // In the units of autoPickNode, where 1 ms is 1000000: a rate of 97 gives 1000000000 - 970000000
  // = 30000000, or 30 ms. A node without a rate, or with one above 100, gets no penalty.
  auto r = n.extra_number("connection_success_rate");
  if (!r || *r > 100) return 0;
  return 1000000000LL - static_cast<std::int64_t>(*r) * 10000000LL;
}

bool portOK(std::int64_t p) { return p >= 1 && p <= 65535; }

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char ch) { return std::tolower(ch); });
  return out;
}

std::string joinHostPort(const std::string& host, std::int64_t port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

// Returns a copy taken under the lock, so callers can search it and suspend without holding the
// mutex.
std::vector<NodeDescriptor> cachedAcctNodes(control& c) {
  std::lock_guard lock(c.acctNodesMu);
  return c.acctNodes;
}

// The result points into the list, so the list must stay alive and unchanged while it is used.
const NodeDescriptor* findByID(const std::vector<NodeDescriptor>& list, const std::string& id) {
  for (const auto& n : list)
    if (n.ID == id) return &n;
  return nullptr;
}

// The node becomes the current one; the exchanger follows.
void installNode(control& c, const NodeDescriptor& n, std::optional<std::string> selection = std::nullopt) {
  // The config is changed before it is pushed, so the exchanger sees the new node. Without a
  // selection argument the user's stored choice stays as it was.
  c.updateConfig([&](Config& cfg) {
    cfg.DirectNode = n;
    if (selection) cfg.SelectedNode = *selection;
  });
  c.pushConfig();
}

}  // namespace

// ---- Pure decisions ----------------------------------------------------------

std::string nodeLockMsg(const NodeDescriptor& n) {
  // An empty result means the node can be used. The order matters: unhealthy beats everything, and
  // a node that is usable is judged by load alone, so its VIP mark no longer locks it.
  const std::string lock = n.extra_string("lock").value_or("");
  if (lock == "unhealthy") return kLockUnhealthy;
  // A node without a UUID still counts when it is available and dynamic, because its details are
  // prepared at connection time.
  const bool usable = lower(n.Protocol) == "vmess" && (!n.UUID.empty() || (flag(n, "available") && flag(n, "dynamic")));
  if (usable) {
    auto l = loadOf(n);
    return l && *l >= 100 ? kLockFull : "";
  }
  if (lock == "vip" || flag(n, "is_vip")) return kLockVIP;
  return kLockNoTime;
}

UsableNodes usableNodes(const std::vector<NodeDescriptor>& list) {
  UsableNodes out;
  bool full = false, unhealthy = false;
  for (const auto& n : list) {
    if (hasKey(n, "test_node")) continue;
    std::string m = nodeLockMsg(n);
    if (m.empty()) {
      out.nodes.push_back(n);
    } else if (m == kLockFull) {
      full = true;
    } else if (m == kLockUnhealthy) {
      unhealthy = true;
    }
  }
  // With nothing usable, one reason stands for the whole list: full goes before unhealthy, and any
  // other lock is reported as no time.
  if (out.nodes.empty()) out.msg = full ? kLockFull : unhealthy ? kLockUnhealthy : kLockNoTime;
  return out;
}

UsableNodes usableAcctNodes(control& c) { return usableNodes(cachedAcctNodes(c)); }

std::string ingressHost(std::string_view address) {
  while (!address.empty() && std::isspace(static_cast<unsigned char>(address.front()))) address.remove_prefix(1);
  while (!address.empty() && std::isspace(static_cast<unsigned char>(address.back()))) address.remove_suffix(1);
  std::string s = lower(address);
  if (s.ends_with('.')) s.pop_back();
  std::string bare = s;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(bare, ec);
  if (ec) return s;
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6()).to_string();
  return ip.to_string();
}

std::string nodeEndpoint(const NodeDescriptor& n) { return joinHostPort(n.Address, n.Port); }

// Builds the ordered short list for probing: filter, keep to ingress lines where required, rank,
// then drop repeated endpoints. A specific selection keeps only the node with that ID, and an
// empty one is treated like "auto".
std::vector<NodeDescriptor> probeCandidates(const std::vector<NodeDescriptor>& list, const std::string& selection,
                                            const NodeDescriptor& current) {
  const bool specific = !selection.empty() && selection != "auto";
  std::vector<NodeDescriptor> entries;
  for (const auto& n : list) {
    // Test nodes are left out of automatic choice but can still be selected by ID.
    if (specific ? n.ID != selection : hasKey(n, "test_node")) continue;
    if (!nodeLockMsg(n).empty()) continue;
    // A node whose endpoint is only given on connect may lack an address; the others need an
    // address and a valid port.
    if (flag(n, "endpoint_on_connect") || (!n.Address.empty() && portOK(n.Port))) entries.push_back(n);
  }
  // Only an ingress line may replace an ingress line.
  bool ingressOnly = false;
  if (specific) {
    ingressOnly = selection == current.ID && flag(current, "ingress_only");
  } else {
    // In automatic mode a single ingress line among the entries is enough to exclude the ordinary
    // ones. If the current line is ingress-only and no entry is, the list ends up empty.
    ingressOnly = flag(current, "ingress_only") ||
                  std::any_of(entries.begin(), entries.end(), [](const NodeDescriptor& n) { return flag(n, "ingress_only"); });
  }
  if (ingressOnly) std::erase_if(entries, [](const NodeDescriptor& n) { return !flag(n, "ingress_only"); });

  // The current node goes first unless it is heavy: at load 95 it drops to rank 2, behind the
  // lighter nodes.
  auto rank = [&](const NodeDescriptor& n) {
    if (heavy(n)) return 2;
    if (!current.ID.empty() && n.ID == current.ID) return 0;
    return 1;
  };
  // The sort is stable, so nodes with equal rank and penalty keep the order of the account list.
  std::stable_sort(entries.begin(), entries.end(), [&](const NodeDescriptor& a, const NodeDescriptor& b) {
    int ra = rank(a), rb = rank(b);
    if (ra != rb) return ra < rb;
    return successPenalty(a) < successPenalty(b);
  });

  std::vector<NodeDescriptor> out;
  std::set<std::string> seen;
  for (auto& n : entries) {
    // Nodes prepared on connect are told apart by ID, as their address may not be known yet.
    // Deduplicating after the sort keeps the best-ranked node of each endpoint.
    std::string key = flag(n, "endpoint_on_connect") ? "id:" + n.ID : joinHostPort(ingressHost(n.Address), n.Port);
    if (!seen.insert(key).second) continue;
    out.push_back(std::move(n));
    if (out.size() == kMaxProbeCandidates) break;
  }
  return out;
}

std::vector<NodeDescriptor> alternateLines(const std::vector<NodeDescriptor>& list, const NodeDescriptor& current) {
  // Both sets start with the current node, so its endpoint is not offered again and its host on
  // another port counts as a repeat.
  std::set<std::string> seenEndpoints{joinHostPort(ingressHost(current.Address), current.Port)};
  std::set<std::string> seenHosts{ingressHost(current.Address)};
  const bool ingress = flag(current, "ingress_only");
  std::vector<NodeDescriptor> main, later, sameHost;
  for (const auto& n : list) {
    if (n.ID.empty() || n.ID == current.ID || n.Country != current.Country || hasKey(n, "test_node")) continue;
    if (ingress && !flag(n, "ingress_only")) continue;
    if (flag(n, "endpoint_on_connect")) {
      later.push_back(n);
      continue;
    }
    std::string host = ingressHost(n.Address);
    if (host.empty() || !portOK(n.Port)) continue;
    // The endpoint is checked before the host: with a.example:443 seen, a second a.example:443 is
    // dropped, while a.example:8443 goes to the sameHost group.
    if (!seenEndpoints.insert(joinHostPort(host, n.Port)).second) continue;
    if (!seenHosts.insert(host).second) {
      sameHost.push_back(n);
      continue;
    }
    main.push_back(n);
    if (main.size() == kMaxAlternates) break;
  }
  std::vector<NodeDescriptor> out;
  for (auto* g : {&main, &later, &sameHost})
    for (auto& n : *g)
      if (out.size() < kMaxAlternates) out.push_back(std::move(n));
  return out;
}

// Splits the time left evenly over the lines still to try. With 9 s left and 3 lines each share is
// 3 s; with 20 s and 2 lines the share of 10 s is cut to 6 s. A deadline already passed gives
// zero.
Duration probeBudget(const Context& ctx, std::size_t remaining) {
  auto dl = ctx.deadline();
  if (!dl) return kMaxProbeBudget;
  Duration left = *dl - Clock::now();
  if (left < Duration::zero()) left = Duration::zero();
  Duration share = left / static_cast<Duration::rep>(std::max<std::size_t>(remaining, 1));
  return std::min(share, kMaxProbeBudget);
}

// ---- Measuring ---------------------------------------------------------------

Task<int> measureNodeTCP(Context ctx, std::string endpoint, std::optional<asio::ip::address> bind) {
  using namespace asio::experimental::awaitable_operators;
  auto hp = split_host_port(endpoint);
  if (!hp) co_return -1;
  auto ex = co_await asio::this_coro::executor;
  Context limit = ctx.with_timeout(kConnectTimeout);
  const auto start = Clock::now();

  tcp::resolver resolver(ex);
  // Whichever finishes first cancels the other; index 0 means the lookup ended before the limit.
  auto resolved = co_await (resolver.async_resolve(hp->host, hp->port, use_nothrow) || limit.wait());
  if (resolved.index() != 0) co_return -1;
  auto [rec, results] = std::get<0>(std::move(resolved));
  if (rec) co_return -1;
  for (const auto& entry : results) {
    const auto ep = entry.endpoint();
    tcp::socket sock(ex);
    boost::system::error_code ec;
    sock.open(ep.protocol(), ec);
    if (ec) continue;
    // The bind address only fits targets of its own family. Port 0 leaves the local port to the
    // system.
    if (bind && bind->is_v4() == ep.address().is_v4()) {
      sock.bind(tcp::endpoint(*bind, 0), ec);
      if (ec) continue;
      if (!bindToPhysicalInterface(sock, *bind)) continue;
    }
    auto connected = co_await (sock.async_connect(ep, use_nothrow) || limit.wait());
    // The limit covers all addresses together, so once it ends there is no point in trying the
    // next one.
    if (connected.index() != 0) co_return -1;
    auto [cec] = std::get<0>(connected);
    if (cec) continue;
    sock.close(ec);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    // A connect faster than 1 ms is reported as 1, so a success is never 0.
    co_return static_cast<int>(std::max<long long>(ms, 1));
  }
  co_return -1;
}

// A measure function set on the control record takes precedence. The default one reads the bind
// address at each call, so a config change applies to the next probe. It refers to the control
// record, which must outlive it.
MeasureFn measureFor(control& c) {
  if (c.measureTCP) return c.measureTCP;
  return [&c](Context ctx, std::string ep) -> Task<int> {
    std::optional<asio::ip::address> bind;
    if (std::string ip = c.config().LocalBindIP; !ip.empty()) {
      boost::system::error_code ec;
      auto a = asio::ip::make_address(ip, ec);
      if (!ec) bind = a;
    }
    return measureNodeTCP(std::move(ctx), std::move(ep), bind);
  };
}

namespace {

struct MeasureState {
  std::vector<int> ms;
  std::size_t left = 0;
  Event done;
};

Task<void> measureInto(std::shared_ptr<MeasureState> st, std::size_t i, MeasureFn measure, Context ctx,
                       std::string ep) {
  // A failed probe also stores its -1 and counts down; the waiter wakes only after every candidate
  // has reported.
  int v = co_await measure(ctx, ep);
  st->ms[i] = v;
  if (--st->left == 0) st->done.set();
}

}  // namespace

// Measures all candidates at once and returns the one with the lowest score. An empty list gives
// an empty descriptor.
Task<NodeDescriptor> autoPickNode(Context ctx, std::vector<NodeDescriptor> cands, MeasureFn measure) {
  if (cands.empty()) co_return NodeDescriptor{};
  // One line without a known endpoint makes the timings incomparable, so the ranked order decides
  // and the first candidate is taken.
  for (const auto& n : cands)
    if (flag(n, "endpoint_on_connect")) co_return cands.front();
  auto st = std::make_shared<MeasureState>();
  st->ms.assign(cands.size(), -1);
  st->left = cands.size();
  auto ex = co_await asio::this_coro::executor;
  for (std::size_t i = 0; i < cands.size(); ++i)
    asio::co_spawn(ex, measureInto(st, i, measure, ctx, nodeEndpoint(cands[i])), asio::detached);
  co_await st->done.wait();

  std::optional<std::size_t> best;
  std::int64_t bestScore = 0;
  for (std::size_t i = 0; i < cands.size(); ++i) {
    if (st->ms[i] < 0) continue;
    // One millisecond counts 1000000. A node at 80 ms with a 97 percent rate scores 80 + 30 = 110
    // million and loses to one at 100 ms with 100 percent, which scores 100 million.
    std::int64_t score = static_cast<std::int64_t>(st->ms[i]) * 1000000 + successPenalty(cands[i]);
    if (!best) {
      best = i;
      bestScore = score;
      continue;
    }
    bool bh = heavy(cands[*best]), ch = heavy(cands[i]);
    // A node that is not heavy beats a heavy one whatever their scores; the score decides only
    // between nodes of the same kind. On a tie the earlier candidate stays.
    if ((bh && !ch) || (bh == ch && score < bestScore)) {
      best = i;
      bestScore = score;
    }
  }
  // If every probe failed, the first candidate is returned, which is the best by rank.
  co_return cands[best.value_or(0)];
}

// ---- The gate ----------------------------------------------------------------

struct ProbeGate::State {
  struct Waiter {
    explicit Waiter(Executor ex) : timer(ex) {}
    asio::steady_timer timer;
    bool granted = false;
  };
  mutable std::mutex mu;
  int free = 0;
  std::deque<std::shared_ptr<Waiter>> queue;

  static void wake(const std::shared_ptr<Waiter>& w) {
    // The cancel is posted to the waiter's own executor instead of being called here, because
    // release() may run on another thread and a timer must not be used from two at once.
    asio::post(w->timer.get_executor(), [w] { w->timer.cancel(); });
  }
};

// The free count and the queue live in shared state, guarded by one mutex. A slot is either
// counted in free or held by a caller whose acquire() returned true.
ProbeGate::ProbeGate(int slots) : s_(std::make_shared<State>()) { s_->free = slots; }

ProbeGate& ProbeGate::process() {
  static ProbeGate gate(kProbeSlots);
  return gate;
}

int ProbeGate::freeSlots() const {
  std::lock_guard lock(s_->mu);
  return s_->free;
}

// Waits in line for a slot. True means the caller holds one and must call release() exactly once;
// false means the context ended first and nothing is held.
Task<bool> ProbeGate::acquire(Context ctx) {
  auto ex = co_await asio::this_coro::executor;
  auto w = std::make_shared<State::Waiter>(ex);
  {
    std::lock_guard lock(s_->mu);
    if (ctx.done()) co_return false;
    // A newcomer takes a slot directly only when nobody is queued, which keeps the order first
    // come, first served.
    if (s_->free > 0 && s_->queue.empty()) {
      --s_->free;
      co_return true;
    }
    s_->queue.push_back(w);
  }
  w->timer.expires_at(ctx.deadline().value_or(TimePoint::max()));
  auto reg = ctx.on_done([w] { State::wake(w); });
  auto st = s_;
  for (;;) {
    {
      std::lock_guard lock(st->mu);
      // The grant is checked before the deadline: a slot handed over at the last moment must be
      // accepted, or it would be lost.
      if (w->granted) co_return true;
      if (ctx.done() || Clock::now() >= w->timer.expiry()) {
        // Leaving the queue under the same lock keeps release() from granting a slot to a waiter
        // that has given up.
        std::erase(st->queue, w);
        co_return false;
      }
    }
    (void)co_await w->timer.async_wait(use_nothrow);
  }
}

void ProbeGate::release() {
  std::lock_guard lock(s_->mu);
  // The slot passes straight to the oldest waiter without raising the free count, so no other
  // caller can take it in between.
  if (!s_->queue.empty()) {
    auto w = s_->queue.front();
    s_->queue.pop_front();
    w->granted = true;
    State::wake(w);
    return;
  }
  ++s_->free;
}

// ---- Connection-time decisions of the control record --------------------------

Task<std::string> control::recheckSelectedNode(Context ctx) {
  Config cfg = config();
  std::string sel = cfg.SelectedNode;
  // Other selections do not come from the account list, so there is nothing to check for them
  // here.
  if (sel != "auto" && !sel.starts_with("api-")) co_return std::string();
  if (cfg.APIToken.empty()) co_return std::string(kMsgSessionExpired);

  const NodeDescriptor current = cfg.DirectNode;
  auto fetched = co_await fetchAcctNodesForSelection(*this, ctx, sel);
  if (!fetched.msg.empty()) {
    // The account service may be briefly unreachable: a node already chosen
    // may still carry the connection, unless it cannot do without the
    // backend (prepared per connection, MCP/1, test lines).
    const std::string& m = fetched.msg;
    if (m.find("登录") != std::string::npos || flag(current, "endpoint_on_connect") ||
        (current.ID.starts_with("api-") && current.extra_string("transport_protocol").value_or("") == "mcp") ||
        hasKey(current, "test_node"))
      co_return m;
    if (nodeLockMsg(current) == kLockUnhealthy && !current.ID.empty()) co_return std::string(kLockUnhealthy);
    // The cached list may know of a lock that the stored node does not carry; only full and
    // unhealthy stop the connection here.
    std::string lookup = sel == "auto" ? current.ID : sel;
    {
      auto cached = cachedAcctNodes(*this);
      if (auto* n = findByID(cached, lookup)) {
        std::string lm = nodeLockMsg(*n);
        if (lm == kLockFull || lm == kLockUnhealthy) co_return lm;
      }
    }
    if (!current.ID.empty() || !current.Address.empty()) co_return std::string();
    co_return m;
  }

  // A selected node that now reports a VIP lock switches the choice to automatic. The list is then
  // fetched again for "auto", and the block below picks from it.
  if (sel != "auto") {
    if (auto* n = findByID(fetched.nodes, sel); n && n->extra_string("lock").value_or("") == "vip") {
      selectSmartAfterVIPExpiry(*this);
      fetched = co_await fetchAcctNodesForSelection(*this, ctx, "auto");
      if (!fetched.msg.empty()) co_return fetched.msg;
      sel = "auto";
    }
  }

  if (sel == "auto") {
    auto usable = usableNodes(fetched.nodes);
    if (usable.nodes.empty()) co_return usable.msg;
    // The config is read again, since it may have changed while the calls above were waiting.
    auto cands = probeCandidates(usable.nodes, "auto", config().DirectNode);
    if (cands.empty()) co_return std::string(kMsgNoEntry);
    NodeDescriptor pick = co_await autoPickNode(ctx, cands, measureFor(*this));
    // Checked before anything is installed, so a cancelled connection leaves the current node in
    // place.
    if (ctx.done()) co_return std::string(kMsgCancelled);
    // A dynamic node is prepared first; if that fails, the old node stays configured.
    if (flag(pick, "dynamic")) {
      auto [prepared, msg] = co_await acctConnectNode(*this, ctx, pick);
      if (!msg.empty()) co_return msg;
      pick = std::move(prepared);
    }
    installNode(*this, pick);
    saveConfig();
    co_return std::string();
  }

  const NodeDescriptor* found = findByID(fetched.nodes, sel);
  if (!found) co_return std::string(kMsgNodeGone);
  NodeDescriptor node = *found;
  // The same node has lost its ingress-only mark since it was chosen. Moving to an ordinary line
  // without asking would break the rule that only ingress replaces ingress.
  if (node.ID == current.ID && flag(current, "ingress_only") && !flag(node, "ingress_only"))
    co_return std::string(kMsgIngressChanged);
  if (std::string lm = nodeLockMsg(node); !lm.empty()) co_return lm;
  if (flag(node, "dynamic")) {
    auto [prepared, msg] = co_await acctConnectNode(*this, ctx, node);
    if (!msg.empty()) co_return msg;
    node = std::move(prepared);
  }
  installNode(*this, node);
  co_return std::string();
}

// Looks for a working line in the same country when the current one fails. It runs only for
// automatic selection with a signed-in account, and returns true once a verified line has taken
// over.
Task<bool> control::tryAlternateLine(Context ctx) {
  Config cfg = config();
  const NodeDescriptor current = cfg.DirectNode;
  if (cfg.SelectedNode != "auto" || cfg.APIToken.empty() || current.Country.empty() ||
      hasKey(current, "test_node") || ctx.done())
    co_return false;
  auto alternates = alternateLines(usableAcctNodes(*this).nodes, current);
  auto verify = verifyAlternate;
  if (!verify) verify = [](exchanger& e, Context c) { return e.verifyDirectNode(std::move(c)); };

  for (std::size_t i = 0; i < alternates.size(); ++i) {
    if (ctx.done()) break;
    NodeDescriptor alt = alternates[i];
    // The share is worked out anew each round, so time saved on one line goes to the rest: with 9
    // s and 3 lines, a first try that ends after 1 s leaves 4 s for the second. Preparing and
    // verifying a line draw on the same share.
    Context sub = ctx.with_timeout(probeBudget(ctx, alternates.size() - i));
    if (flag(alt, "dynamic")) {
      auto [prepared, msg] = co_await acctConnectNode(*this, sub, alt);
      if (!msg.empty()) {
        // Worked out before sub is cancelled, as a cancelled context would look done as well.
        bool timedOut = sub.done() && sub.deadline() && Clock::now() >= *sub.deadline();
        sub.cancel();
        if (config().APIToken.empty()) co_return false;
        // Only a timeout or a full node leads on to the next line; another refusal would probably
        // meet the remaining lines too.
        if (!timedOut && msg != kLockFull) co_return false;
        continue;
      }
      alt = std::move(prepared);
    }
    Config tcfg = config();
    tcfg.DirectNode = alt;
    // The line is tried on a temporary exchanger, so the live one keeps its routes until the check
    // has passed.
    auto tmp = std::make_shared<exchanger>(exch ? exch->log() : LogFn{}, tcfg);
    tmp->updateConfig(tcfg);
    auto ok = co_await verify(*tmp, sub);
    // Must be read before the cancel below, which itself ends the context.
    bool inTime = !sub.done();
    sub.cancel();
    if (ok && inTime) {
      if (exch) exch->selectVerifiedRoute(*tmp);
      // Only the node is replaced, and only in memory: the selection stays "auto" and nothing is
      // saved here.
      updateConfig([&](Config& c) { c.DirectNode = alt; });
      logf("alternate line: %s (%s) stands in for %s", alt.ID, nodeEndpoint(alt), current.ID);
      co_return true;
    }
    tmp->clearNativeRoutes();
  }
  co_return false;
}

// ---- Routes ------------------------------------------------------------------

HttpHandler nodesHandler(control& c) {
  // The list comes from the exchanger, not from the account cache; a failed fetch is answered with
  // 502.
  return [&c](const HttpRequest&, HttpResponse& w) -> Task<void> {
    auto nodes = co_await c.exch->fetchNodes();
    if (!nodes) {
      w.text(502, nodes.error().message());
      co_return;
    }
    ojson list = ojson::array();
    for (const auto& n : *nodes) list.push_back(n);
    writeJSON(w, ojson{{"nodes", std::move(list)}, {"selected", c.exch->currentCfg().SelectedNode}});
  };
}

HttpHandler selectNodeHandler(control& c) {
  return [&c](const HttpRequest& req, HttpResponse& w) -> Task<void> {
    std::string id;
    {
      // Parsing does not throw. A body without a string "id" leaves the ID empty, which leads to
      // the last branch and clears the node.
      json body = json::parse(req.body, nullptr, false);
      if (body.is_object() && body.contains("id") && body["id"].is_string()) id = body["id"].get<std::string>();
    }
    auto refuse = [&w](std::string msg, std::optional<std::string> lock = std::nullopt) {
      ojson o{{"ok", false}, {"msg", msg}};
      if (lock) o["lock"] = *lock;
      writeJSON(w, o);
    };
    // Held until the handler ends, fetches and probes included, so a selection cannot overlap
    // other work that takes this lock.
    auto g = co_await c.connMu.lock();
    const NodeDescriptor current = c.config().DirectNode;

    if (id == "auto") {
      std::vector<NodeDescriptor> list = cachedAcctNodes(c);
      if (!c.config().APIToken.empty()) {
        auto f = co_await fetchAcctNodesForSelection(c, req.ctx, "auto");
        if (!f.msg.empty()) {
          // A failed fetch normally falls back to the cached list. It is refused when the token
          // has meanwhile gone, or when the current line is ingress-only.
          if (c.config().APIToken.empty() || flag(current, "ingress_only")) {
            refuse(f.msg);
            co_return;
          }
        } else {
          list = std::move(f.nodes);
        }
      }
      auto usable = usableNodes(list);
      if (usable.nodes.empty()) {
        refuse(usable.msg);
        co_return;
      }
      auto cands = probeCandidates(usable.nodes, "auto", current);
      if (cands.empty()) {
        refuse(kMsgNoEntry);
        co_return;
      }
      NodeDescriptor pick = co_await autoPickNode(req.ctx, cands, measureFor(c));
      // The request context ends when the client closes its connection, and then nothing is
      // installed.
      if (req.ctx.done()) {
        refuse(kMsgCancelled);
        co_return;
      }
      logf("auto-select: chose %s (%s:%d) among %d candidates", pick.ID, pick.Address, pick.Port, cands.size());
      // Stores "auto" as the selection next to the picked node, so later connections choose
      // afresh.
      installNode(c, pick, "auto");
      c.saveConfig();
      writeJSON(w, ojson{{"ok", true}, {"selected", "auto"}});
      co_return;
    }

    if (!id.empty()) {
      std::optional<NodeDescriptor> found;
      {
        auto cached = cachedAcctNodes(c);
        if (auto* n = findByID(cached, id)) found = *n;
      }
      if (!found) {
        // An ID missing from the account cache may belong to the exchanger's own list, which is
        // fetched only then.
        auto relay = co_await c.exch->fetchNodes();
        if (!relay) {
          w.text(502, relay.error().message());
          co_return;
        }
        if (auto* n = findByID(*relay, id)) found = *n;
      }
      if (!found) {
        w.text(404, "node not found: " + id);
        co_return;
      }
      // The lock check is limited to vmess because nodeLockMsg reports every other protocol as
      // locked.
      if (lower(found->Protocol) == "vmess") {
        if (std::string lm = nodeLockMsg(*found); !lm.empty()) {
          refuse(lm, found->extra_string("lock").value_or(""));
          co_return;
        }
      }
      installNode(c, *found, id);
    } else {
      installNode(c, NodeDescriptor{}, std::string());
    }
    c.saveConfig();
    writeJSON(w, ojson{{"ok", true}, {"selected", id}});
  };
}

namespace {

struct LatencyState {
  // Holds only probes that ended in time: a missing ID means no result within the limit, while -1
  // means the connect failed.
  std::map<std::string, int> ms;
  std::size_t left = 0;
  Event done;
};

Task<void> latencyProbe(std::shared_ptr<LatencyState> st, Context limit, MeasureFn measure, std::string id,
                        std::string ep) {
  auto& gate = ProbeGate::process();
  if (co_await gate.acquire(limit)) {
    int v = co_await measure(limit, ep);
    gate.release();
    // A value that arrives after the limit is dropped, as the limit itself may have cut the
    // measurement short.
    if (!limit.done()) st->ms[id] = v;
  }
  // Runs whether or not a slot was granted; skipping it would leave the handler waiting forever.
  if (--st->left == 0) st->done.set();
}

}  // namespace

HttpHandler nodeLatencyHandler(control& c) {
  return [&c](const HttpRequest& req, HttpResponse& w) -> Task<void> {
    if (c.config().APIToken.empty()) {
      writeJSON(w, jerr(kMsgNotSignedIn));
      co_return;
    }
    std::set<std::string> ids;
    {
      json body = json::parse(req.body, nullptr, false);
      bool ok = body.is_object() && body.contains("ids") && body["ids"].is_array();
      if (ok) {
        for (const auto& x : body["ids"]) {
          if (!x.is_string()) {
            ok = false;
            break;
          }
          ids.insert(x.get<std::string>());
        }
        // The size limit applies to the array as sent, so repeated IDs count towards it although
        // the set merges them.
        ok = ok && !body["ids"].empty() && body["ids"].size() <= kMaxLatencyIDs;
      }
      if (!ok) {
        writeJSON(w, jerr("无效的测速节点"));
        co_return;
      }
    }
    Config cur = c.exch ? c.exch->currentCfg() : c.config();
    // Uses the same short list as the connection code. Requested IDs outside it, or without a
    // usable address, are left out of the reply without an error.
    auto cands = probeCandidates(cachedAcctNodes(c), cur.SelectedNode, cur.DirectNode);
    std::vector<NodeDescriptor> measured;
    for (const auto& n : cands)
      if (ids.contains(n.ID) && flag(n, "available") && !n.Address.empty() && portOK(n.Port) && nodeLockMsg(n).empty())
        measured.push_back(n);

    auto st = std::make_shared<LatencyState>();
    ojson out = ojson::object();
    if (!measured.empty()) {
      // One limit for all probes: those still queued when the 4 s end give up without measuring.
      Context limit = req.ctx.with_timeout(kLatencyLimit);
      st->left = measured.size();
      auto ex = co_await asio::this_coro::executor;
      MeasureFn measure = measureFor(c);
      for (const auto& n : measured)
        asio::co_spawn(ex, latencyProbe(st, limit, measure, n.ID, nodeEndpoint(n)), asio::detached);
      // Each probe counts down before it ends, so the map is complete when it is read below.
      co_await st->done.wait();
      for (const auto& [id, v] : st->ms) out[id] = v;
    }
    writeJSON(w, jok(std::move(out)));
  };
}

}  // namespace zv
