/*
 * Keeps the client's route to the outside in one of two modes. In broker mode connectLoop repeats
 * establish, which gets a token, then the routes, then dials a bridge and installs a multiplexed
 * session, on which streamFor opens one stream for each destination. In direct mode there is no
 * session, and connections go to the selected node through dialers held here. Shared state is
 * guarded by mu_, which is released before network waits and before dialers or sessions are
 * closed; values fetched meanwhile are stored only after a second look at the context.
 */
#include "core/exchanger/exchanger.h"

#include <chrono>

#include "core/exchanger/member_mcp.h"
#include "core/settings/settings.h"
#include "lib/node/node.h"
#include "lib/obfs/link.h"
#include "runtime/format.h"
#include "runtime/tcp.h"

namespace zv {

namespace {

// Limits and waits; tests shrink them through the time_scale setting.
constexpr Duration kBrokerTimeout = std::chrono::seconds(30);
constexpr Duration kBridgeDialLimit = std::chrono::seconds(10);
constexpr Duration kOpenLimit = std::chrono::seconds(10);
constexpr Duration kHandshakeLimit = std::chrono::seconds(10);
// The longer wait follows a failed attempt to connect; the short one below follows the loss of a
// session that had worked, where a quick retry is likely to succeed.
constexpr Duration kRetryWait = std::chrono::seconds(3);
constexpr Duration kReconnectWait = std::chrono::milliseconds(300);
// Kept short because status() waits for this probe before it can answer.
constexpr Duration kProbeLimit = std::chrono::seconds(2);
// A token this close to its expiry is renewed before use.
constexpr std::int64_t kTokenMargin = 60;

// Uses the system clock, since a token's expiry is compared with it in Unix seconds; a steady
// clock has no fixed relation to that epoch.
std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::optional<asio::ip::address> parseIP(const std::string& s) {
  boost::system::error_code ec;
  auto a = asio::ip::make_address(s, ec);
  if (ec) return std::nullopt;
  return a;
}

// Dialers are closed outside the exchanger's lock.
void closeDialers(std::shared_ptr<RealityDialer> r, std::shared_ptr<memberMCP> m) {
  if (m) m->Close();
  if (r) r->Close();
}

}  // namespace

// Either flag makes the node direct even while it has no address. Until an address is filled in,
// dialDirectContext fails with "no direct node configured".
bool isDirectConfig(const Config& cfg) {
  const auto& n = cfg.DirectNode;
  if (!n.Address.empty()) return true;
  return n.extra_bool("ingress_only").value_or(false) || n.extra_bool("endpoint_on_connect").value_or(false);
}

// No lock is taken, as no other task can know the object yet. An empty log function is replaced by
// one that does nothing, so the other methods may call log_ unchecked. The native dialers are not
// built here but by updateConfig or makeStandby.
exchanger::exchanger(LogFn log, Config cfg) : log_(std::move(log)), cfg_(std::move(cfg)) {
  if (!log_) log_ = [](std::string_view) {};
  applyDirectRule();
  if (directMode_) {
    log_(format("direct node mode: %s (%s:%d)", directNode_.Name, directNode_.Address, directNode_.Port));
  }
}

// The members are moved out under the lock and closed after it is released, so a close that takes
// long or calls back does not run with mu_ held.
exchanger::~exchanger() {
  std::shared_ptr<mux::Session> s;
  std::shared_ptr<RealityDialer> r;
  std::shared_ptr<memberMCP> m;
  {
    std::unique_lock lock(mu_);
    s = std::move(sess_);
    r = std::move(reality_);
    m = std::move(memberMCP_);
  }
  if (s) s->close();
  closeDialers(std::move(r), std::move(m));
}

// Derives both direct fields from cfg_, so it must run after each replacement of cfg_. Outside the
// constructor the caller holds mu_ exclusively.
void exchanger::applyDirectRule() {
  directMode_ = isDirectConfig(cfg_);
  directNode_ = directMode_ ? cfg_.DirectNode : protocol::NodeDescriptor{};
}

void exchanger::updateConfig(Config cfg) {
  // Node connections leave from the bind address (the physical interface in
  // global mode), like the proxies' direct dials.
  node::SetBindIP(cfg.LocalBindIP.empty() ? std::nullopt : parseIP(cfg.LocalBindIP));
  std::shared_ptr<RealityDialer> oldReality;
  std::shared_ptr<memberMCP> oldMCP;
  {
    std::unique_lock lock(mu_);
    // Taken before applyDirectRule overwrites directNode_, as the comparison below needs the old
    // value.
    auto before = directNode_.Native;
    cfg_ = std::move(cfg);
    applyDirectRule();
    // Dialers survive a configuration whose native routes are unchanged, so an unrelated setting
    // does not cut them off. With new routes, REALITY stays off until a verification has shown
    // that it works.
    if (directNode_.Native != before) {
      oldReality = std::move(reality_);
      oldMCP = std::move(memberMCP_);
      useReality_ = false;
    }
    initNativeRoutes();
  }
  closeDialers(std::move(oldReality), std::move(oldMCP));
}

// Builds just the dialers that are missing, so repeated calls keep the existing ones. The caller
// holds mu_ exclusively.
void exchanger::initNativeRoutes() {
  if (!directMode_ || !directNode_.Native) return;
  if (!reality_ && directNode_.Native->Reality && directNode_.TLS) {
    // The relay speaks to the node's VMess-over-TLS port; the version shown
    // to it is a setting, checked at start-up.
    auto version = node::parseRealityVersion(settings().reality_version);
    reality_ = std::make_shared<RealityDialer>(*directNode_.Native->Reality,
                                               version ? *version : reality::kDefaultVersion);
  }
  if (!memberMCP_ && directNode_.Native->MCP) memberMCP_ = memberMCP::create(*directNode_.Native->MCP, log_);
}

// The configuration holds the node and nothing else, so the standby has no broker or account to
// fall back on.
std::shared_ptr<exchanger> exchanger::makeStandby(LogFn log, protocol::NodeDescriptor node) {
  Config cfg;
  cfg.DirectNode = std::move(node);
  auto x = std::make_shared<exchanger>(std::move(log), std::move(cfg));
  std::unique_lock lock(x->mu_);
  x->initNativeRoutes();
  // Nothing has verified this exchanger yet, so REALITY is switched on at once if a dialer exists;
  // a failed dial switches it off again.
  x->useReality_ = x->reality_ != nullptr;
  return x;
}

std::shared_ptr<memberMCP> exchanger::memberMCPForTest() const {
  std::shared_lock lock(mu_);
  return memberMCP_;
}

Config exchanger::currentCfg() const {
  std::shared_lock lock(mu_);
  return cfg_;
}

bool exchanger::isDirect() const {
  std::shared_lock lock(mu_);
  return directMode_;
}

protocol::NodeDescriptor exchanger::directNodeInfo() const {
  std::shared_lock lock(mu_);
  return directNode_;
}

// Takes over the node, the dialers and the REALITY choice of another exchanger, typically one that
// has passed verification. The two locks are held one after the other, never together, so two
// exchangers adopting from each other cannot deadlock.
void exchanger::selectVerifiedRoute(exchanger& other) {
  if (&other == this) return;
  std::shared_ptr<RealityDialer> oldReality;
  std::shared_ptr<memberMCP> oldMCP;
  {
    protocol::NodeDescriptor node;
    std::shared_ptr<RealityDialer> r;
    std::shared_ptr<memberMCP> m;
    bool useR;
    {
      std::shared_lock lock(other.mu_);
      node = other.directNode_;
      r = other.reality_;
      m = other.memberMCP_;
      useR = other.useReality_;
    }
    std::unique_lock lock(mu_);
    cfg_.DirectNode = node;
    directNode_ = std::move(node);
    // Compared before the new value is moved in: a dialer that both exchangers already hold must
    // not end up among the old ones, or it would be closed while in use.
    if (memberMCP_ != m) oldMCP = std::move(memberMCP_);
    if (reality_ != r) oldReality = std::move(reality_);
    memberMCP_ = std::move(m);
    reality_ = std::move(r);
    useReality_ = useR;
    directMode_ = true;
  }
  closeDialers(std::move(oldReality), std::move(oldMCP));
}

// Removes the routes from the node and from the configuration as well as the dialers. A later
// updateConfig that brings native routes then sees a difference and builds new dialers.
void exchanger::clearNativeRoutes() {
  std::shared_ptr<RealityDialer> oldReality;
  std::shared_ptr<memberMCP> oldMCP;
  {
    std::unique_lock lock(mu_);
    oldReality = std::move(reality_);
    oldMCP = std::move(memberMCP_);
    useReality_ = false;
    directNode_.Native.reset();
    cfg_.DirectNode.Native.reset();
    // A node reached only through its MCP/1 route has no endpoint of its own.
    if (oldMCP) directNode_.Address.clear();
  }
  closeDialers(std::move(oldReality), std::move(oldMCP));
}

// Registers a connection so that closeActiveConns can reach it, and returns the function that
// removes it again. The table holds a plain pointer, so the owner must call that function before
// the connection is destroyed. It erases by number, so calling it after closeActiveConns has
// emptied the table does nothing.
std::function<void()> exchanger::trackConn(Conn* conn) {
  std::uint64_t id = connSeq_.fetch_add(1) + 1;
  {
    std::lock_guard lock(connMu_);
    conns_.emplace(id, conn);
  }
  return [this, id] {
    std::lock_guard lock(connMu_);
    conns_.erase(id);
  };
}

void exchanger::closeActiveConns() {
  // Held while closing: an owner that wants to remove its connection has to wait, which keeps the
  // pointers in the table valid throughout the loop.
  std::lock_guard lock(connMu_);
  for (auto& [id, c] : conns_) c->close();
  conns_.clear();
}

std::size_t exchanger::activeConnCount() const {
  std::lock_guard lock(connMu_);
  return conns_.size();
}

// The caller holds mu_. A token must belong to the configured account, and UID 0 never counts, so
// a default token does not match a default configuration. With Exp 1000 the token is fresh up to
// second 939 and due for renewal from 940.
bool exchanger::tokenFresh() const {
  return token_.UID == cfg_.UID && cfg_.UID != 0 && unixNow() < token_.Exp - kTokenMargin;
}

// Returns at once in direct mode or while the token is fresh, so callers need not test for either.
// The broker call runs on a copy of the configuration with no lock held.
Task<Result<void>> exchanger::authenticate(Context ctx) {
  Config cfg;
  {
    std::shared_lock lock(mu_);
    if (directMode_) co_return Result<void>{};
    if (tokenFresh()) co_return Result<void>{};
    cfg = cfg_;
  }
  jrpc::Client client(cfg.BrokerURL, kBrokerTimeout);
  protocol::AuthResponse resp;
  // Named, not temporaries: g++ 12 mishandles temporaries in co_await.
  protocol::AuthRequest req{cfg.UID, cfg.Secret};
  auto r = co_await client.CallContext(ctx, "v1.authenticate", req, &resp);
  if (!r) co_return fail(Error::wrap("authenticate", r.error()));
  log_(format("authenticated as uid=%d", resp.Token.UID));
  std::unique_lock lock(mu_);
  // Checked under the lock, right before the write: a connect that was cancelled during the broker
  // call must not overwrite newer state.
  if (auto e = ctx.err()) co_return fail(*e);
  token_ = resp.Token;
  co_return Result<void>{};
}

// Sends the token held in token_, so authenticate has to come first. As there, the result is
// stored only if the context is still alive.
Task<Result<void>> exchanger::refreshRoutes(Context ctx) {
  std::string url;
  protocol::Token tok;
  {
    std::shared_lock lock(mu_);
    if (directMode_) co_return Result<void>{};
    url = cfg_.BrokerURL;
    tok = token_;
  }
  jrpc::Client client(url, kBrokerTimeout);
  protocol::RouteResponse resp;
  protocol::GetRoutesRequest req{tok};
  auto r = co_await client.CallContext(ctx, "v1.get_routes", req, &resp);
  if (!r) co_return fail(Error::wrap("get_routes", r.error()));
  std::unique_lock lock(mu_);
  if (auto e = ctx.err()) co_return fail(*e);
  routes_ = resp;
  log_(format("broker granted exit %q with %d bridge(s)", routes_.Exit.Hostname, routes_.Bridges.size()));
  co_return Result<void>{};
}

// One attempt to connect, without retries, which are left to connectLoop. In direct mode it merely
// sets the connected flag and sends no traffic. In broker mode the old session stays installed
// until the new one is ready, so a failed attempt does not take it away.
Task<Result<void>> exchanger::establish(Context ctx) {
  if (isDirect()) {
    std::unique_lock lock(mu_);
    if (auto e = ctx.err()) co_return fail(*e);
    connected_ = true;
    co_return Result<void>{};
  }
  if (auto r = co_await authenticate(ctx); !r) co_return r;
  if (auto r = co_await refreshRoutes(ctx); !r) co_return r;

  protocol::BridgeDescriptor bridge;
  std::string bindIP;
  {
    std::shared_lock lock(mu_);
    if (routes_.Bridges.empty()) co_return fail(std::string(kErrNoBridges));
    // Only the first bridge offered is dialed; a failure ends this attempt rather than moving on
    // to the next bridge.
    bridge = routes_.Bridges.front();
    bindIP = cfg_.LocalBindIP;
  }
  log_(format("dialing bridge %s (%s)", bridge.Name, bridge.Addr));
  std::optional<std::string> local;
  if (auto ip = parseIP(bindIP)) {
    auto hp = split_host_port(bridge.Addr);
    std::string host = hp ? hp->host : bridge.Addr;
    if (!isLoopbackHost(host)) local = ip->to_string();
  }
  auto link = co_await obfs::DialWithLocalContext(ctx, bridge.Addr, local, scaled(kBridgeDialLimit));
  if (!link) co_return fail(Error::wrap("dial bridge", link.error()));
  mux::Options opts;
  {
    std::shared_lock lock(mu_);
    opts = muxOpts_;
  }
  opts.log = log_;
  std::shared_ptr<mux::Session> sess = mux::Session::create(ConnPtr(std::move(*link)), nullptr, std::move(opts));

  std::shared_ptr<mux::Session> old;
  {
    std::unique_lock lock(mu_);
    // The context may have ended during the dial. The new session is then closed instead of
    // installed, with the lock released first as for every other close.
    if (auto e = ctx.err()) {
      lock.unlock();
      sess->close();
      co_return fail(*e);
    }
    old = std::move(sess_);
    sess_ = std::move(sess);
    connected_ = true;
  }
  if (old) old->close();
  co_return Result<void>{};
}

// Without a session the event returned is already set. A caller waiting on it goes on at once
// instead of waiting for the end of a session that does not exist.
Event exchanger::sessDied() const {
  std::shared_ptr<mux::Session> s;
  {
    std::shared_lock lock(mu_);
    s = sess_;
  }
  if (!s) {
    Event ev;
    ev.set();
    return ev;
  }
  return s->done();
}

// Runs until the context ends. The ready event means that the first attempt is over, not that it
// succeeded; the caller has to look at connected() for that.
Task<void> exchanger::connectLoop(Context ctx, std::optional<Event> ready) {
  bool first = true;
  auto signalReady = [&] {
    if (first && ready) ready->set();
    first = false;
  };
  while (!ctx.err()) {
    auto r = co_await establish(ctx);
    signalReady();
    if (ctx.err()) break;
    if (!r) {
      log_(format("route: %v", r.error()));
      if (co_await wait_any(ctx, nullptr, scaled(kRetryWait)) == WaitOutcome::cancelled) break;
      continue;
    }
    if (isDirect()) {
      // Direct mode has no session whose end could be awaited, so the loop just waits for its
      // cancellation.
      co_await wait_any(ctx, nullptr, Duration::max());
      break;
    }
    Event died = sessDied();
    if (co_await wait_any(ctx, &died, Duration::max()) == WaitOutcome::cancelled) break;
    {
      std::unique_lock lock(mu_);
      // A loop that has been cancelled leaves the flag alone, since by now it may describe a
      // connection made by someone else.
      if (ctx.err()) break;
      connected_ = false;
    }
    log_("bridge session broke; reconnecting");
    if (co_await wait_any(ctx, nullptr, scaled(kReconnectWait)) == WaitOutcome::cancelled) break;
  }
  // Covers an exit before the first attempt, so that a waiter on ready is released in that case
  // too. After an earlier signal it changes nothing.
  signalReady();
}

// One token renewal shared by all tasks that need it at the same time. The one that creates it
// calls the broker; the others wait for done and then read err.
struct exchanger::Renewal {
  Event done;
  std::optional<Error> err;  // written before done is set
};

// Makes sure that many streams opened near the token's expiry cause one broker call, not one each.
// The freshness test and the choice of who renews happen under one exclusive lock, so two tasks
// cannot both become the renewer.
Task<Result<void>> exchanger::renewToken() {
  std::shared_ptr<Renewal> r;
  bool mine = false;
  {
    std::unique_lock lock(mu_);
    if (tokenFresh()) co_return Result<void>{};  // renewed meanwhile
    if (!renewal_) {
      renewal_ = std::make_shared<Renewal>();
      mine = true;
    }
    r = renewal_;
  }
  if (!mine) {
    if (!co_await r->done.wait()) co_return fail(Error::of(ErrKind::cancelled));
    if (r->err) co_return fail(*r->err);
    co_return Result<void>{};
  }
  // Ends the renewal on every way out, also when this task is torn down
  // during the broker call, so no waiter is left behind.
  struct Finish {
    exchanger* x;
    std::shared_ptr<Renewal> r;
    bool finished = false;
    ~Finish() {
      {
        std::unique_lock lock(x->mu_);
        // Removed before done is set, so a task that arrives later starts a renewal of its own
        // instead of joining one that is over.
        if (x->renewal_ == r) x->renewal_.reset();
      }
      // The flag is still false if the task was torn down during the call. The waiters then get a
      // cancellation, not a missing error that would read as success.
      if (!finished) r->err = Error::of(ErrKind::cancelled);
      r->done.set();
    }
  } finish{this, r};
  // The renewal serves every waiter, so it does not hang on the context of the one that happened
  // to start it.
  Context bg = Context::background();
  auto res = co_await authenticate(bg);
  if (!res) r->err = res.error();
  finish.finished = true;
  co_return res;
}

// Opens a stream to the granted exit, tells it the destination and waits for its verdict. On
// success the caller owns a stream ready for payload, together with the exit that serves it.
// Session, routes and token are copied under one lock so that they belong together.
Task<Result<StreamResult>> exchanger::streamFor(std::string destination) {
  std::shared_ptr<mux::Session> sess;
  protocol::RouteResponse routes;
  protocol::Token tok;
  bool fresh, stillValid;
  {
    std::shared_lock lock(mu_);
    sess = sess_;
    routes = routes_;
    tok = token_;
    fresh = tokenFresh();
    // The same test as tokenFresh but without the margin. With Exp 1000, at second 970 the token
    // is no longer fresh but still valid, so a failed renewal is tolerated; from 1000 on it is
    // fatal.
    stillValid = tok.UID == cfg_.UID && tok.UID != 0 && unixNow() < tok.Exp;
  }
  if (!sess || sess->is_closed()) co_return fail(std::string(kErrNotConnected));
  // The session outlives the token: the exit refuses a stream that names an
  // expired one, so it is renewed here with the authenticate rule's margin.
  if (!fresh) {
    auto renewed = co_await renewToken();
    // While the held token still holds, a broker hiccup need not fail the
    // stream.
    if (!renewed && !stillValid) co_return fail(renewed.error());
    if (renewed) {
      std::shared_lock lock(mu_);
      tok = token_;
    }
  }
  protocol::ExitRoute target{routes.Exit.Hostname, tok};
  auto opened = co_await sess->open_timeout(target.EncodeTarget(), scaled(kOpenLimit));
  if (!opened) co_return fail(opened.error());
  std::unique_ptr<mux::Stream> stream = std::move(*opened);

  // The newline marks the end of the destination for the exit; payload may follow on the same
  // stream.
  destination.push_back('\n');
  if (auto w = co_await stream->write(as_bytes(destination)); !w) {
    stream->close();
    co_return fail(w.error());
  }
  // Bounds the wait for the single status byte. The deadline is lifted right after, or it would
  // later cut off a stream that is merely idle.
  stream->set_read_deadline(Clock::now() + scaled(kHandshakeLimit));
  std::byte status{0};
  if (auto rd = co_await read_full(*stream, Bytes(&status, 1)); !rd) {
    stream->close();
    co_return fail(Error::wrap("exit handshake", rd.error()));
  }
  stream->set_read_deadline(TimePoint::max());
  if (status != std::byte{0}) {
    stream->close();
    co_return fail(std::string(kErrExitRefused));
  }
  co_return StreamResult{std::move(stream), routes.Exit};
}

// Collects the state under the lock and asks the broker afterwards. In direct mode the node's name
// and address are shown even when not connected, while bridge and exit appear in broker mode only
// once connected. broker_ok stays false in direct mode, where the broker is not asked.
Task<nlohmann::ordered_json> exchanger::status() {
  Config cfg;
  bool conn, direct;
  std::string bridge, exit;
  {
    std::shared_lock lock(mu_);
    cfg = cfg_;
    conn = connected_;
    direct = directMode_;
    if (direct) {
      bridge = directNode_.Name;
      exit = directNode_.Address;
    } else if (conn && !routes_.Bridges.empty()) {
      bridge = routes_.Bridges.front().Name;
      exit = routes_.Exit.Hostname;
    }
  }
  bool brokerOK = false;
  if (!direct && !cfg.BrokerURL.empty()) {
    Context bg = Context::background();
    std::string url = cfg.BrokerURL + "/v1/info";
    auto st = co_await jrpc::GetStatus(bg, url, scaled(kProbeLimit));
    brokerOK = st && *st == 200;
  }
  nlohmann::ordered_json j;
  j["connected"] = conn;
  j["bridge"] = bridge;
  j["exit"] = exit;
  j["uid"] = cfg.UID;
  j["broker_url"] = cfg.BrokerURL;
  j["broker_ok"] = brokerOK;
  co_return j;
}

std::optional<jrpc::Client> exchanger::brokerClient() const {
  std::shared_lock lock(mu_);
  if (directMode_) return std::nullopt;
  return jrpc::Client(cfg_.BrokerURL, kBrokerTimeout);
}

// In direct mode the selected node is the whole list and no request is made. Otherwise the broker
// is asked with the held token.
Task<Result<std::vector<protocol::NodeDescriptor>>> exchanger::fetchNodes() {
  protocol::Token tok;
  {
    std::shared_lock lock(mu_);
    if (directMode_) co_return std::vector<protocol::NodeDescriptor>{directNode_};
    tok = token_;
  }
  auto client = brokerClient();
  // The configuration turned to direct mode meanwhile: the broker is not
  // ours to ask any more.
  if (!client) co_return fail("fetch nodes: direct node mode");
  protocol::GetNodesResponse resp;
  Context bg = Context::background();
  protocol::GetNodesRequest req{tok};
  auto r = co_await client->CallContext(bg, "v1.get_nodes", req, &resp);
  if (r) co_return std::move(resp.Nodes);
  const std::string text = r.error().message();
  // The kind of error is recognised by its text. Anything that does not speak of a bad, invalid or
  // expired token goes straight to the caller, without a second request.
  if (text.find("bad token") == std::string::npos && text.find("invalid token") == std::string::npos &&
      text.find("expired") == std::string::npos)
    co_return fail(r.error());
  if (auto a = co_await authenticate(bg); !a) co_return fail(a.error());
  {
    std::shared_lock lock(mu_);
    req.Token = token_;
  }
  // Cleared so that nothing the failed call may have left in it mixes with the second answer.
  resp = {};
  auto again = co_await client->CallContext(bg, "v1.get_nodes", req, &resp);
  if (!again) co_return fail(again.error());
  co_return std::move(resp.Nodes);
}

bool exchanger::connected() const {
  std::shared_lock lock(mu_);
  return connected_;
}

// Changes the flag alone; an open session is left as it is. Use dropSession to end the session as
// well.
void exchanger::setConnected(bool v) {
  std::unique_lock lock(mu_);
  connected_ = v;
}

// Takes the session out and clears the flag in one step, so no reader sees a connected state
// without its session. From then on streamFor fails with kErrNotConnected until a new session is
// installed.
void exchanger::dropSession() {
  std::shared_ptr<mux::Session> s;
  {
    std::unique_lock lock(mu_);
    s = std::move(sess_);
    connected_ = false;
  }
  if (s) s->close();
}

void exchanger::setTokenForTest(protocol::Token t) {
  std::unique_lock lock(mu_);
  token_ = std::move(t);
}

protocol::Token exchanger::tokenForTest() const {
  std::shared_lock lock(mu_);
  return token_;
}

// Takes effect with the next session, as establish copies the options when it creates one.
void exchanger::setMuxOptionsForTest(mux::Options o) {
  std::unique_lock lock(mu_);
  muxOpts_ = std::move(o);
}

}  // namespace zv
