/*
 * Carries account calls to the backend and finds the host name and hardware address that identify
 * this device. A call goes through callContext, which has attempt send one request and decode the
 * envelope; if the base itself failed, it runs the refresh hook and may send once more to the base
 * current by then. The base is shared between calls under a reader-writer lock, and each attempt
 * works on its own copy. The device half lists the network interfaces, asks the system which local
 * address it would use, and matches the two.
 */
#include "core/api/client.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <mutex>

#ifdef __APPLE__
#include <net/if_dl.h>
#else
#include <linux/if_packet.h>
#endif

#include "core/api/backend.h"
#include "core/control/envelope.h"
#include "core/settings/settings.h"
#include "core/version.h"
#include "runtime/format.h"
#include "runtime/json.h"

namespace zv {

using nlohmann::json;

namespace {

// Request URLs are built as base + path with relative paths, so the slash has to be there. An
// empty base stays empty.
std::string withSlash(std::string base) {
  if (!base.empty() && !base.ends_with('/')) base += '/';
  return base;
}

std::string trimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// Decodes the envelope the way a strict JSON decoder into {code int, msg
// string, data raw} does: null decodes to the zero envelope, other
// non-objects and wrongly typed members fail.
Result<apiResp> decodeEnvelope(std::string_view body) {
  // Ordered, so that data keeps the backend's key order for the routes that
  // hand it to the pages as it was sent.
  auto parsed = parseJSON<ojson>(body);
  if (!parsed) return fail(parsed.error());
  ojson& doc = *parsed;
  apiResp r;
  if (doc.is_null()) return r;
  if (!doc.is_object()) return fail(format("cannot decode %s into the backend envelope", doc.type_name()));
  if (auto it = doc.find(backend::kKeyCode); it != doc.end() && !it->is_null()) {
    if (!it->is_number_integer()) return fail("cannot decode code into an integer");
    r.code = it->get<int>();
  }
  if (auto it = doc.find(backend::kKeyMsg); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) return fail("cannot decode msg into a string");
    r.msg = it->get<std::string>();
  }
  // The data is kept as JSON text; when it is absent or null, r.data is left as it was, and
  // attempt takes an empty text as no data.
  if (auto it = doc.find(backend::kKeyData); it != doc.end() && !it->is_null()) r.data = dumpJSON(*it);
  return r;
}

// Tells whether a request may be repeated after it might have reached the backend. Logout is a GET
// but changes the session, so it is excluded.
bool idempotent(const std::string& method, const std::string& path) {
  return (method == "GET" || method == "HEAD") && path != backend::kLogout;
}

Error failureError(const apiRequestFailure& f) { return Error::with_cause(f.cause.message(), f.cause); }

// Relies on attempt setting either error or resp before it returns; resp is dereferenced without a
// check.
Result<apiResp> toResult(AttemptResult a) {
  if (a.error) return fail(*a.error);
  return std::move(*a.resp);
}

// Shared by the waiting caller and the detached refresh. Both hold a shared_ptr, so it outlives
// whichever finishes first.
struct RefreshState {
  Event done;
  bool answer = false;
};

Task<void> runRefresh(acctClient::RefreshFn fn, std::string base, std::shared_ptr<RefreshState> st) {
  // The answer is stored before the event is set, because the waiter reads it as soon as it wakes.
  st->answer = co_await fn(std::move(base));
  st->done.set();
}

}  // namespace

Error badBackendResponse(std::string_view body, const Error& cause) {
  std::string t = trimSpace(body);
  if (t.size() > 120) t.resize(120);
  return Error::with_cause(format("bad backend response: %q (%s)", t, cause.message()), cause);
}

// Both clients share one transport and the same limits; only the first has a cookie jar, which
// keeps pre-sign-in cookies away from the other calls.
acctClient::acctClient(std::string base)
    : base_(withSlash(std::move(base))),
      transport_(std::make_shared<HttpTransport>()),
      jc_(transport_,
          ClientOptions{.timeout = 20s, .body_limit = backend::kMaxReplyBytes, .user_agent = backendUserAgent()},
          std::make_shared<CookieJar>()),
      pc_(transport_,
          ClientOptions{.timeout = 20s, .body_limit = backend::kMaxReplyBytes, .user_agent = backendUserAgent()}) {}

std::shared_ptr<acctClient> newAcctClient(std::string base) {
  return std::make_shared<acctClient>(std::move(base));
}

void acctClient::setBase(std::string base) {
  // An empty base is ignored, so the last known one stays in use.
  if (base.empty()) return;
  std::unique_lock lock(baseMu_);
  base_ = withSlash(std::move(base));
}

std::string acctClient::currentBase() const {
  std::shared_lock lock(baseMu_);
  return base_;
}

// Ends in one of three ways: resp for a decoded envelope, whatever its code; error alone for a
// request or reply that is malformed; error with failure when no response came or the status was
// 5xx. Only failure makes callContext look for another base.
Task<AttemptResult> acctClient::attempt(Context ctx, std::string base, bool useJar, std::string method,
                                        std::string path, std::string token,
                                        std::optional<json> body, json* out) {
  AttemptResult res;
  ClientRequest req;
  req.method = method;
  req.url = base + path;
  if (body) req.body = dumpJSON(*body);
  if (auto r = checkRequest(req); !r) {
    res.error = r.error();
    co_return res;
  }
  req.headers.emplace_back("Content-Type", backend::kContentTypeJSON);
  req.headers.emplace_back("Accept", backend::kContentTypeJSON);
  if (const auto& dc = settings().dist_code; !dc.empty())
    req.headers.emplace_back(backend::kHeaderDistCode, dc);
  if (!token.empty())
    req.headers.emplace_back(backend::kHeaderAuthorization, std::string(backend::kBearerPrefix) + token);

  const HttpClient& client = useJar ? jc_ : pc_;
  auto sent = co_await client.send(ctx, std::move(req));
  if (!sent.response) {
    // The flag is true when no connection was made, so the backend cannot have seen the request
    // and even a POST may be sent again.
    res.failure = apiRequestFailure{sent.response.error(), !sent.connected};
    res.error = failureError(*res.failure);
    co_return res;
  }
  auto& resp = *sent.response;
  if (resp.status >= 500 && resp.status <= 599) {
    // The server was reached and may have acted before failing, hence false.
    res.failure = apiRequestFailure{Error(format("HTTP %d", resp.status)), false};
    res.error = failureError(*res.failure);
    co_return res;
  }
  if (resp.body.size() > backend::kMaxReplyBytes) resp.body.resize(backend::kMaxReplyBytes);
  auto env = decodeEnvelope(resp.body);
  if (!env) {
    res.error = badBackendResponse(resp.body, env.error());
    co_return res;
  }
  // out is left untouched when there is no data, so the caller's initial value remains. The json
  // type sorts its keys; the text in resp keeps the backend's order.
  if (out && !env->data.empty()) {
    json d = parseJSONOrDiscarded(env->data);
    if (!d.is_discarded()) *out = std::move(d);
  }
  res.resp = std::move(*env);
  co_return res;
}

Task<Result<apiResp>> acctClient::callContext(Context ctx, bool useJar, std::string method,
                                              std::string path, std::string token,
                                              std::optional<json> body, json* out) {
  if (unavailable && unavailable()) co_return fail(kAPIConnecting);
  std::string base = currentBase();
  auto first = co_await attempt(ctx, base, useJar, method, path, token, body, out);
  // A refusal in the envelope or an undecodable reply is returned at once, since neither sets
  // failure.
  if (ctx.done() || !first.failure || !refresh) co_return toResult(std::move(first));

  // The refresh runs on its own so that a caller whose context ends stops
  // waiting; the discovery run finishes regardless and its answer is dropped.
  auto st = std::make_shared<RefreshState>();
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, runRefresh(refresh, base, st), asio::detached);
  // The year-long limit stands for no limit; in practice the refresh finishing or the context
  // ending ends the wait.
  auto waited = co_await wait_any(ctx, &st->done, std::chrono::hours(24 * 365));
  if (waited != WaitOutcome::signalled) {
    if (auto e = ctx.err()) co_return fail(*e);
    co_return fail(Error::of(ErrKind::cancelled));
  }
  if (st->answer && !ctx.done()) {
    // After a 502, a GET of user/info is sent again but a POST of user/create_order is not, as it
    // could create a second order. The base is read anew to pick up what the refresh set, and a
    // second failure is returned without another refresh.
    if (first.failure->beforeConnection || idempotent(method, path))
      co_return toResult(co_await attempt(ctx, currentBase(), useJar, method, path, token, body, out));
    // The request may or may not have taken effect, so the caller is told that instead of an
    // ordinary failure.
    co_return fail(kAPIUnconfirmed);
  }
  if (unavailable && unavailable()) co_return fail(kAPIConnecting);
  co_return toResult(std::move(first));
}

Task<Result<apiResp>> acctClient::call(bool useJar, std::string method, std::string path,
                                       std::string token, std::optional<json> body, json* out) {
  co_return co_await callContext(Context::background(), useJar, std::move(method), std::move(path),
                                 std::move(token), std::move(body), out);
}

// ---- Device identity --------------------------------------------------------

std::string deviceNameFrom(std::optional<std::string> hostname) {
  if (!hostname || hostname->empty() || *hostname == "localhost") return "mac";
  return *hostname;
}

std::string deviceName() {
  char buf[256] = {};
  // The last byte is kept out of reach, so the zeroed buffer stays terminated even for a cut name.
  if (gethostname(buf, sizeof buf - 1) != 0) return deviceNameFrom(std::nullopt);
  return deviceNameFrom(std::string(buf));
}

// Returns the hardware address of the first usable interface that holds local_addr, or empty.
// Addresses are compared as text, so both sides must be written the way addrText writes them.
std::string pickLoginInterface(const std::vector<NetInterface>& ifs, const std::string& local_addr) {
  for (const auto& i : ifs) {
    if (!i.up || i.loopback || i.hw.size() != 6) continue;
    // Six pairs of digits, five colons and the terminator make 18.
    char buf[18];
    std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", i.hw[0], i.hw[1], i.hw[2], i.hw[3],
                  i.hw[4], i.hw[5]);
    std::string mac = buf;
    // A set low bit in the first octet marks a group address, as in 01:00:5e:00:00:01, which
    // belongs to no single card.
    if ((i.hw[0] & 1) != 0 || mac == "00:00:00:00:00:00" || mac == "02:00:00:00:00:00") continue;
    for (const auto& a : i.addrs)
      if (a == local_addr) return mac;
  }
  return "";
}

namespace {

std::string addrText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  } else if (sa->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  } else {
    return "";
  }
  return buf;
}

std::optional<std::vector<NetInterface>> listInterfaces() {
  ifaddrs* head = nullptr;
  if (getifaddrs(&head) != 0) return std::nullopt;
  std::vector<NetInterface> out;
  std::map<std::string, std::size_t> index;
  for (auto* p = head; p; p = p->ifa_next) {
    std::string name = p->ifa_name ? p->ifa_name : "";
    // getifaddrs gives one entry per address, so entries of the same name are merged: the map
    // holds each name's position in out, and only a new name adds an element.
    auto [it, fresh] = index.emplace(name, out.size());
    if (fresh) out.push_back(NetInterface{name});
    auto& i = out[it->second];
    i.up = (p->ifa_flags & IFF_UP) != 0;
    i.loopback = (p->ifa_flags & IFF_LOOPBACK) != 0;
    // An entry may have no address; its flags have been recorded by now.
    if (!p->ifa_addr) continue;
#ifdef __APPLE__
    if (p->ifa_addr->sa_family == AF_LINK) {
      auto* dl = reinterpret_cast<const sockaddr_dl*>(p->ifa_addr);
      auto* b = reinterpret_cast<const unsigned char*>(LLADDR(dl));
      i.hw.assign(b, b + dl->sdl_alen);
      continue;
    }
#else
    if (p->ifa_addr->sa_family == AF_PACKET) {
      auto* ll = reinterpret_cast<const sockaddr_ll*>(p->ifa_addr);
      i.hw.assign(ll->sll_addr, ll->sll_addr + ll->sll_halen);
      continue;
    }
#endif
    if (auto a = addrText(p->ifa_addr); !a.empty()) i.addrs.push_back(a);
  }
  freeifaddrs(head);
  return out;
}

// The local address the system picks to reach dest (no packet is sent).
std::optional<std::string> routeSource(int family, const char* dest) {
  int fd = socket(family, SOCK_DGRAM, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(443);
    inet_pton(AF_INET, dest, &a->sin_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(443);
    inet_pton(AF_INET6, dest, &a->sin6_addr);
    len = sizeof *a;
  }
  std::optional<std::string> out;
  // Connecting a datagram socket only fixes its route and source address. It fails when the family
  // has no route, and the result is then nullopt.
  if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0) {
    sockaddr_storage local{};
    socklen_t llen = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen) == 0)
      out = addrText(reinterpret_cast<sockaddr*>(&local));
  }
  close(fd);
  return out;
}

}  // namespace

std::string loginInterfaceMAC() {
  auto ifs = listInterfaces();
  if (!ifs) return "";
  // Both targets are reserved for documentation, so the choice normally follows the default route.
  // IPv4 is tried first; IPv6 counts only if that yields no address.
  const std::pair<int, const char*> probes[] = {{AF_INET, "192.0.2.1"}, {AF_INET6, "2001:db8::1"}};
  for (const auto& [family, dest] : probes) {
    auto local = routeSource(family, dest);
    if (!local) continue;
    // A route through a tunnel without a 6-byte hardware address gives an empty result here, and
    // the next family is tried.
    if (auto mac = pickLoginInterface(*ifs, *local); !mac.empty()) return mac;
  }
  return "";
}

}  // namespace zv
