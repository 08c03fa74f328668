// The routing decision of the local proxies and the plain dialer of the
// direct route (members of exchanger).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cctype>
#include <vector>

#include "core/exchanger/exchanger.h"
#include "core/proxy/iface_bind.h"
#include "core/proxy/upstream.h"
#include "lib/china/china.h"
#include "runtime/format.h"
#include "runtime/tcp.h"

namespace zv {

namespace {

constexpr auto kDialTimeout = std::chrono::seconds(10);
constexpr int kKeepAliveSeconds = 30;

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Option errors are dropped on purpose of the flow here: a socket that refuses keep-alive tuning
// is still dialled.
void setKeepAlive(tcp::socket& s) {
  boost::system::error_code ec;
  s.set_option(asio::socket_base::keep_alive(true), ec);
  int secs = kKeepAliveSeconds;
  int fd = s.native_handle();
#if defined(__APPLE__)
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPALIVE, &secs, sizeof secs);
#elif defined(TCP_KEEPIDLE)
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
#endif
#ifdef TCP_KEEPINTVL
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
#endif
}

// One connect attempt to one resolved address.
Task<Result<tcp::socket>> connectOne(Executor ex, tcp::endpoint ep, std::optional<asio::ip::address> bind) {
  // The socket belongs to this coroutine until the final move, so each failure return below closes
  // it.
  tcp::socket sock(ex);
  boost::system::error_code ec;
  sock.open(ep.protocol(), ec);
  if (ec) co_return fail(Error::wrap("socket", asio_error(ec)));
  setKeepAlive(sock);
  if (bind) {
    // Port 0 leaves the choice of source port to the system; only the address is fixed. The bind
    // has to come before the connect, which would otherwise pick a source address itself.
    sock.bind(tcp::endpoint(*bind, 0), ec);
    if (ec) co_return fail(Error::wrap("bind", asio_error(ec)));
    // Direct traffic must leave by the physical interface, not loop back
    // into the global-mode device.
    if (auto r = bindToPhysicalInterface(sock, *bind); !r) co_return fail(r.error());
  }
  auto [cec] = co_await sock.async_connect(ep, use_nothrow);
  if (cec) co_return fail(Error::wrap("connect", asio_error(cec)));
  co_return std::move(sock);
}

// host and port as an endpoint when both are literal numbers.
std::optional<tcp::endpoint> literalEndpoint(const std::string& host, const std::string& port) {
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (ec || port.empty() || port.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  // The five-digit cap above keeps v at 99999 or less, so it cannot overflow before this check:
  // "70000" passes the cap and is turned down here.
  if (v > 65535) return std::nullopt;
  return tcp::endpoint(ip, static_cast<std::uint16_t>(v));
}

}  // namespace

bool isLoopbackHost(std::string_view host) {
  if (host.starts_with('[')) host.remove_prefix(1);
  if (host.ends_with(']')) host.remove_suffix(1);
  std::string h = lower(host);
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(h, ec);
  if (!ec) {
    if (ip.is_v6() && ip.to_v6().is_v4_mapped())
      ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
    return ip.is_loopback() || ip.is_unspecified();
  }
  // A fully qualified "localhost." means the same name, so one trailing dot is dropped before
  // comparing.
  if (h.ends_with('.')) h.pop_back();
  return h == "localhost" || h.ends_with(".localhost");
}

// True sends the host out by the plain dialer. The LAN test comes first and settles the matter
// alone: with BlockLAN set, a LAN host gets false whatever ProxyChina says, while loopback hosts
// still get true. Both settings come from one copy of the config.
bool exchanger::bypass(const std::string& host) const {
  Config cfg = currentCfg();
  if (china::IsLAN(host)) return !cfg.BlockLAN || isLoopbackHost(host);
  return !cfg.ProxyChina && china::IsChineseHost(host);
}

std::optional<asio::ip::address> exchanger::localBindFor(const std::string& target) const {
  std::string bindIP = currentCfg().LocalBindIP;
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(bindIP, ec);
  // An empty or unparsable LocalBindIP means no binding rather than an error.
  if (bindIP.empty() || ec) return std::nullopt;
  auto hp = split_host_port(target);
  std::string host = hp ? hp->host : target;
  // Loopback targets stay unbound, as they are reached over the loopback interface and not the one
  // that owns the bind address.
  if (isLoopbackHost(host)) return std::nullopt;
  return ip;
}

// Tries the addresses in order, one at a time, and returns the first that connects. target is
// taken by value so the coroutine frame owns it across suspensions; wrap refers to it for the
// "dial tcp host:port" prefix on errors.
Task<Result<ConnPtr>> exchanger::dialPlain(std::string target) {
  auto wrap = [&](const Error& e) { return fail(Error::wrap(format("dial tcp %s", target), e)); };
  auto hp = split_host_port(target);
  if (!hp) co_return wrap(hp.error());
  auto bind = localBindFor(target);
  auto ex = co_await asio::this_coro::executor;
  // One limit for the name lookup and every connect attempt together.
  Context ctx = Context::background().with_timeout(kDialTimeout);
  std::vector<tcp::endpoint> eps;
  if (auto lit = literalEndpoint(hp->host, hp->port)) {
    eps.push_back(*lit);  // no lookup (and no resolver thread) for literals
  } else {
    tcp::resolver resolver(ex);
    // The lambda temporary lives until this whole co_await expression ends, so its by-reference
    // captures stay valid while the lookup is suspended.
    auto resolved = co_await with_context<tcp::resolver::results_type>(
        ctx, [&]() -> Task<Result<tcp::resolver::results_type>> {
          auto [ec, res] = co_await resolver.async_resolve(hp->host, hp->port, use_nothrow);
          if (ec) co_return fail(asio_error(ec));
          co_return res;
        }());
    if (!resolved) co_return wrap(resolved.error());
    for (const auto& entry : *resolved) eps.push_back(entry.endpoint());
  }
  std::optional<Error> last;
  for (const auto& ep : eps) {
    // A bound socket can only reach addresses of its own family.
    if (bind && bind->is_v4() != ep.address().is_v4()) continue;
    auto sock = co_await with_context<tcp::socket>(ctx, connectOne(ex, ep, bind));
    if (sock) co_return ConnPtr(std::make_unique<TcpConn>(std::move(*sock)));
    last = sock.error();
    // Once the shared limit has run out, further attempts would fail as well, so the loop stops
    // with the latest error.
    if (ctx.done()) break;
  }
  // Still empty when no address was tried, for example with an IPv4 bind address and a name that
  // resolves only to IPv6.
  if (!last) last = Error("no suitable address found");
  co_return wrap(*last);
}

// host decides whether to bypass, target is what gets dialled. On success either conn or stream is
// filled, not both, and via records the way taken.
Task<Result<upstream>> exchanger::route(std::string host, std::string target) {
  upstream u;
  if (bypass(host)) {
    auto c = co_await dialPlain(target);
    if (!c) co_return fail(c.error());
    u.conn = std::move(*c);
    u.via = "direct";
    co_return u;
  }
  // Checked after the bypass, so bypassed hosts are dialled plainly even in this mode.
  if (isDirect()) {
    auto c = co_await dialDirectContext(Context::background(), target);
    if (!c) co_return fail(c.error());
    u.conn = std::move(*c);
    u.via = "node";
    co_return u;
  }
  auto s = co_await streamFor(target);
  if (!s) co_return fail(s.error());
  u.stream = std::move(s->stream);
  u.via = s->exit.Hostname;
  co_return u;
}

}  // namespace zv
