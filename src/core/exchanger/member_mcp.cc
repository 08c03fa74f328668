/*
 * Dials destinations through a node's MCP/1 endpoint and moves over to a standby exchanger when
 * that endpoint cannot be reached. The MCP client calls back for a grant, which the provider
 * serves from its held route or by renewing it, and for a raw connection to the endpoint. If the
 * route has a fallback, failures of that raw connection carry a hidden marker, and withFallback
 * switches routes on this marker alone. Closing cancels one shared context, which ends waits,
 * renewals and dials and turns their errors into the closed error.
 */
#include "core/exchanger/member_mcp.h"

#include <chrono>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "core/exchanger/exchanger.h"
#include "core/proxy/iface_bind.h"
#include "lib/node/node.h"
#include "lib/vmess/client.h"
#include "protocol/mcp/ech.h"
#include "protocol/mcp/public_target.h"
#include "runtime/format.h"
#include "runtime/tcp.h"

namespace zv {

namespace {

// The text that marks an endpoint failure somewhere in an error's chain;
// never shown, since the marked error keeps the cause's own text.
constexpr std::string_view kEndpointMarker = "\x01mcp endpoint unreachable";
// With a standby route at hand, an endpoint that does not answer soon is
// given up for it.
constexpr Duration kEndpointConnectLimit = std::chrono::seconds(5);

std::int64_t systemNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Error closedError() { return Error::of(ErrKind::closed); }

// Waits for gate within ctx.
Task<Result<AsyncMutex::Guard>> passGate(const Context& ctx, AsyncMutex& gate) {
  // The gate is passed as a parameter because a coroutine copies its parameters into its frame,
  // while captures would stay behind in the closure.
  co_return co_await with_context<AsyncMutex::Guard>(
      ctx, [](AsyncMutex* g) -> Task<Result<AsyncMutex::Guard>> {
        auto guard = co_await g->lock();
        if (!guard) co_return fail(Error::of(ErrKind::cancelled));
        co_return std::move(*guard);
      }(&gate));
}

// The number of certificates in a PEM text.
int countCertificates(const std::string& pem) {
  // The BIO reads straight from pem's buffer without copying it, so pem must stay unchanged until
  // BIO_free.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return 0;
  int n = 0;
  // Reading stops at the first certificate that fails to parse as well as at the end: two good
  // ones followed by a broken one give 2.
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_free(x);
    ++n;
  }
  BIO_free(bio);
  return n;
}

}  // namespace

Error mcpEndpointError(const Error& err) {
  // The chain has three links: err's text outermost, then the marker, then err itself.
  return Error::with_cause(err.message(), Error::with_cause(std::string(kEndpointMarker), err));
}

bool isMCPEndpointError(const Error& err) { return err.has_message(kEndpointMarker); }

// Grant and Expires are not compared, since a renewal may change them; the grant provider checks
// those itself.
bool sameMCPRoute(const protocol::MCPRoute& cur, const protocol::MCPRoute& next) {
  return cur.Endpoint == next.Endpoint && cur.TestNode == next.TestNode && cur.CAPEM == next.CAPEM &&
         cur.ECHConfigList == next.ECHConfigList && cur.FallbackAvailable == next.FallbackAvailable;
}

// ---- Grants -------------------------------------------------------------

struct mcpGrantProvider::State {
  mutable std::mutex mu;  // guards route (never held across an await)
  protocol::MCPRoute route;
  Context closed = Context::background();
  Clock now;
  // Held for a whole decision, the renewal included, so callers that queue behind a successful
  // renewal find the new grant instead of asking again.
  AsyncMutex gate;
};

mcpGrantProvider::mcpGrantProvider(protocol::MCPRoute route, Context closed, Clock now)
    : s_(std::make_shared<State>()) {
  s_->route = std::move(route);
  s_->closed = std::move(closed);
  s_->now = now ? std::move(now) : Clock(systemNow);
}

protocol::MCPRoute mcpGrantProvider::current() const {
  std::lock_guard lock(s_->mu);
  return s_->route;
}

Task<Result<std::string>> mcpGrantProvider::operator()(const Context& ctx) {
  // The call keeps its own hold on the state and its own copy of the context, so neither the
  // provider nor ctx is needed after a suspension.
  auto s = s_;
  Context caller = ctx;
  if (auto e = caller.err()) co_return fail(*e);
  if (s->closed.done()) co_return fail(closedError());
  // Waiting for the gate ends with the caller's context or with the close.
  Context wctx = caller.child();
  auto reg = s->closed.on_done([wctx] { wctx.cancel(); });
  auto guard = co_await passGate(wctx, s->gate);
  if (!guard) {
    // The close is tested first because it also cancels wctx and would otherwise look like a plain
    // cancellation.
    if (s->closed.done()) co_return fail(closedError());
    co_return fail(caller.err() ? *caller.err() : guard.error());
  }
  if (s->closed.done()) co_return fail(closedError());

  protocol::MCPRoute cur;
  {
    std::lock_guard lock(s->mu);
    cur = s->route;
  }
  // With Expires at 1000 and the margin of 10, the grant is reused at 989 (999 < 1000) and renewed
  // from 990 on.
  if (!cur.Grant.empty() && s->now() + kMarginSeconds < cur.Expires) co_return cur.Grant;
  if (!cur.Renew) co_return fail(std::string(kMsgMCPGrantExpired));
  auto next = co_await with_context(wctx, cur.Renew(wctx));
  if (!next) {
    if (s->closed.done()) co_return fail(closedError());
    co_return fail(next.error());
  }
  // No margin applies here: a renewed grant expiring at 1000 is accepted at 995, though the next
  // call renews again.
  if (!sameMCPRoute(cur, *next) || next->Grant.empty() || s->now() >= next->Expires)
    co_return fail(std::string(kMsgMCPRouteChanged));
  // The operations stay the ones the account side attached to this route.
  next->Renew = cur.Renew;
  next->Fallback = cur.Fallback;
  // Copied before the route, grant included, is moved into the state.
  std::string grant = next->Grant;
  {
    std::lock_guard lock(s->mu);
    s->route = std::move(*next);
  }
  co_return grant;
}

// ---- The member dialer --------------------------------------------------

std::shared_ptr<memberMCP> memberMCP::create(const protocol::MCPRoute& route, LogFn log,
                                             EndpointDialFn endpointDial, mcpGrantProvider::Clock now) {
  // A setup failure is kept in err_ and the object is still returned, so callers get a non-null
  // pointer and dial reports the error.
  std::shared_ptr<memberMCP> m(new memberMCP());
  m->log_ = log ? std::move(log) : LogFn([](std::string_view) {});
  m->closed_ = Context::background().child();
  m->fallback_ = route.Fallback;
  m->authorize_ = std::make_shared<mcpGrantProvider>(route, m->closed_, std::move(now));

  mcp::TLSOptions tls;
  if (!route.ECHConfigList.empty()) {
    auto list = mcp::DecodeECHConfigList(route.ECHConfigList);
    if (!list) {
      m->err_ = list.error();
      return m;
    }
    tls.ech_config_list = std::move(*list);
  }
  if (!route.CAPEM.empty()) {
    if (countCertificates(route.CAPEM) == 0) {
      m->err_ = Error(std::string(kMsgMCPTestCertInvalid));
      return m;
    }
    tls.root_pem = route.CAPEM;
  }

  const bool hasFallback = static_cast<bool>(route.Fallback);
  mcp::DialFn dial = [hasFallback, endpointDial = std::move(endpointDial)](
                         const Context& ctx, const std::string& addr) -> Task<Result<ConnPtr>> {
    // Without a fallback there is nothing to switch to, so only the caller's context limits the
    // connect.
    Context dctx = hasFallback ? ctx.with_timeout(kEndpointConnectLimit) : ctx;
    Result<ConnPtr> c = fail("mcp: no dial");
    if (endpointDial) {
      c = co_await endpointDial(dctx, addr);
    } else {
      // Node connections leave from the bind address and by the physical
      // interface in global mode (else they would loop back into the
      // device), except to loopback.
      std::optional<std::string> local;
      auto hp = split_host_port(addr);
      if (auto ip = node::BindIP(); ip && !isLoopbackHost(hp ? hp->host : addr)) local = ip->to_string();
      c = co_await vmess::dial_tcp_from(dctx, addr, local, bindToPhysicalInterface);
    }
    if (!c && hasFallback) co_return fail(mcpEndpointError(c.error()));
    co_return c;
  };
  // A weak reference keeps the client's callback from extending the provider's life; g then holds
  // it for the length of one call.
  std::weak_ptr<mcpGrantProvider> grants = m->authorize_;
  mcp::GrantFn grant = [grants](const Context& ctx) -> Task<Result<std::string>> {
    auto g = grants.lock();
    if (!g) co_return fail(closedError());
    co_return co_await (*g)(ctx);
  };
  auto client = mcp::NewMemberTCPClient(route.Endpoint, &tls, std::move(grant), std::move(dial));
  if (!client) {
    m->err_ = client.error();
    return m;
  }
  m->client_ = std::move(*client);
  return m;
}

memberMCP::~memberMCP() { Close(); }

Task<Result<std::string>> memberMCP::authorize(const Context& ctx) { co_return co_await (*authorize_)(ctx); }

Task<Result<ConnPtr>> memberMCP::dial(Context ctx, std::string destination) {
  // This test must come first, since client_ is null whenever err_ is set.
  if (err_) co_return fail(*err_);
  if (closed_.done()) co_return fail(closedError());
  const Context child = ctx.child();
  const Context* c = &child;
  auto reg = closed_.on_done([child] { child.cancel(); });
  auto r = co_await client_->DialTCP(*c, destination);
  if (!r && closed_.done()) co_return fail(closedError());
  co_return r;
}

Task<Result<void>> memberMCP::withFallback(Context ctx, PrimaryFn primary, StandbyFn standby) {
  if (!fallback_) co_return co_await primary(ctx);
  if (closed_.done()) co_return fail(closedError());
  const Context child = ctx.child();
  const Context* c = &child;
  auto reg = closed_.on_done([child] { child.cancel(); });
  // Once a standby is stored, the primary is not tried again by this object.
  if (auto sb = standby_.load()) {
    // Standby routes serve only while a valid grant exists.
    if (auto g = co_await authorize(*c); !g) co_return fail(g.error());
    co_return co_await standby(*c, std::move(sb));
  }
  auto r = co_await primary(*c);
  // A cancelled caller's failed connect is marked too, hence the test of c. A stall past the
  // 5-second connect limit leaves c running and goes on to the standby, while a caller's own
  // 3-second deadline ends c and returns the primary's error.
  if (r || c->done() || !isMCPEndpointError(r.error())) co_return r;
  if (auto g = co_await authorize(*c); !g) co_return fail(g.error());
  auto sb = co_await prepareFallback(*c);
  if (!sb) co_return fail(sb.error());
  co_return co_await standby(*c, std::move(*sb));
}

Task<Result<std::shared_ptr<exchanger>>> memberMCP::prepareFallback(Context ctx) {
  if (!fallback_) co_return fail("mcp: no standby route");
  if (closed_.done()) co_return fail(closedError());
  const Context c = ctx.child();
  auto reg = closed_.on_done([c] { c.cancel(); });
  auto guard = co_await passGate(c, fallbackGate_);
  if (!guard || c.done()) {
    if (closed_.done()) co_return fail(closedError());
    co_return fail(c.err() ? *c.err() : Error::of(ErrKind::cancelled));
  }
  // A caller that waited at the gate may find the standby already made by the one before it.
  if (auto sb = standby_.load()) co_return sb;
  auto node = co_await with_context(c, fallback_(c));
  if (!node) {
    if (closed_.done()) co_return fail(closedError());
    co_return fail(node.error());
  }
  if (!node->Native || !node->Native->Reality) co_return fail(std::string(kMsgStandbyNoReality));
  if (auto e = c.err()) {
    if (closed_.done()) co_return fail(closedError());
    co_return fail(*e);
  }
  auto sb = exchanger::makeStandby(log_, std::move(*node));
  standby_.store(sb);
  // Storing comes before this test, while Close cancels before it takes the standby. Whichever way
  // the two interleave, one of them sees the other and clears the routes.
  if (closed_.done()) {
    if (auto taken = standby_.exchange(nullptr)) taken->clearNativeRoutes();
    co_return fail(closedError());
  }
  log_("MCP endpoint unavailable; using the configured standby routes");
  co_return sb;
}

Task<Result<ConnPtr>> memberMCP::dialWithFallback(Context ctx, std::string destination) {
  auto out = std::make_shared<ConnPtr>();
  // Needs an object owned by a shared_ptr, as create returns; self keeps it alive while the
  // primary is suspended.
  auto self = shared_from_this();
  PrimaryFn primary = [self, out, destination](Context c) -> Task<Result<void>> {
    auto r = co_await self->dial(std::move(c), destination);
    if (!r) co_return fail(r.error());
    *out = std::move(*r);
    co_return Result<void>{};
  };
  StandbyFn standby = [out, destination](Context c, std::shared_ptr<exchanger> sb) -> Task<Result<void>> {
    auto r = co_await dialMCPStandby(std::move(c), std::move(sb), destination);
    if (!r) co_return fail(r.error());
    *out = std::move(*r);
    co_return Result<void>{};
  };
  // withFallback owns both functions until it finishes, which the coroutines rely on because they
  // read their captures after suspending. The connection comes back through out, as the operations
  // return no value.
  auto r = co_await withFallback(std::move(ctx), std::move(primary), std::move(standby));
  if (!r) co_return fail(r.error());
  co_return std::move(*out);
}

void memberMCP::Close() {
  closed_.cancel();
  if (client_) client_->CloseIdleConnections();
  // The exchange hands the standby to one taker, so a second Close, such as the destructor's,
  // finds null and does nothing here.
  if (auto sb = standby_.exchange(nullptr)) sb->clearNativeRoutes();
}

Task<Result<ConnPtr>> dialMCPStandby(Context ctx, std::shared_ptr<exchanger> standby, std::string destination) {
  // Refused destinations fail before the standby is asked to dial.
  if (!mcp::AllowsPublicWebTarget(destination)) co_return fail(std::string(kMsgMCPTargetRefused));
  co_return co_await standby->dialDirectContext(std::move(ctx), std::move(destination));
}

}  // namespace zv
