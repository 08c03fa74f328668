/*
 * Finds a working backend base address and keeps it, with the sign-in, in a sealed cache file.
 * resolveAPIBase settles a forced address at once; otherwise it sets a time limit and runs the
 * primary race, with the gateway probe joining after a grace period where allowed. In the race,
 * detached coroutines fetch a config document per source, validate the address it names and post
 * to a shared mailbox; the first success cancels the rest and is saved. The cache half re-reads
 * the stored record under g_cacheMu before writing, because address and sign-in are updated by
 * different callers but share one record.
 */
#include "core/api/discovery.h"

#include <sys/stat.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <deque>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/api/gateway.h"
#include "core/api/seal.h"
#include "core/api/url.h"
#include "core/settings/settings.h"
#include "core/version.h"
#include "runtime/format.h"
#include "runtime/json.h"

namespace zv {

namespace fs = std::filesystem;
using nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

// The casts matter: std::isspace is undefined for negative values, which a plain char holding a
// UTF-8 byte can be.
std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Removes every trailing slash, so callers can append "/api" or compare suffixes without meeting
// "//".
std::string stripSlashes(std::string s) {
  while (s.ends_with('/')) s.pop_back();
  return s;
}

// An unset variable and one holding nothing but blanks both come back empty, so callers need a
// single test.
std::string envTrim(const char* name) {
  const char* v = std::getenv(name);
  return v ? trim(v) : std::string();
}

void logTo(const apiRaceOptions& o, const std::string& line) {
  if (o.log)
    o.log(line);
  else
    log_line(line);
}

}  // namespace

// ---- Options -------------------------------------------------------------

apiRaceOptions apiRaceOptionsFromEnv(std::string cachePath) {
  apiRaceOptions o;
  o.CachePath = std::move(cachePath);
  o.gatewayBase = settings().gateway_base;
  if (auto v = envTrim("ZORVANE_API_URL"); !v.empty()) o.ForceURL = v;
  if (auto v = envTrim("ZORVANE_API_RACER"); !v.empty()) o.Racer = v;
  if (auto v = envTrim("ZORVANE_API_TIMEOUT"); !v.empty()) {
    // The whole text must be a number from 1 to 999999. For "8s" the parse stops at the "s", p is
    // not the end, and the default Timeout stays.
    long long secs = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), secs);
    if (ec == std::errc() && p == v.data() + v.size() && secs > 0 && secs < 1000000) o.Timeout = std::chrono::seconds(secs);
  }
  // Any non-empty value switches the cache off, "0" included; the text itself is not interpreted.
  if (const char* v = std::getenv("ZORVANE_API_NO_CACHE"); v && *v) o.NoCache = true;
  o.Proxy = envTrim("ZORVANE_API_PROXY");
  return o;
}

// True when neither a fixed address nor a particular line was asked for; an empty Racer and "auto"
// in any letter case mean the same.
bool automatic(const apiRaceOptions& o) {
  return o.ForceURL.empty() && (o.Racer.empty() || lower(o.Racer) == "auto");
}

// Keeps the primary race from returning the gateway, which has its own probe, or the base that has
// just failed. An empty gatewayBase or failedBase excludes nothing, since equalURL is false for
// empty text.
bool canUsePrimary(const apiRaceOptions& o, std::string_view base) {
  return !equalURL(base, o.gatewayBase) && !equalURL(base, o.failedBase);
}

// ---- Built-in addresses ----------------------------------------------------

std::string apiHostBase(std::string_view root) {
  const auto& s = settings();
  std::string url = "https://" + s.api_host_label + "." + std::string(root);
  if (s.api_port != 443) url += ":" + std::to_string(s.api_port);
  return url;
}

std::string builtinPrimaryBase() { return apiHostBase(settings().primary_root); }
std::string builtinPrimaryConfigURL() { return builtinPrimaryBase() + "/api/config"; }

// ---- URL operations ----------------------------------------------------------

bool validURL(std::string_view s) {
  // Query, fragment and user info are refused as well as blanks: paths such as "/api/config" are
  // appended as plain text, which would land inside a query or fragment.
  if (s.find_first_of(" \t\n\r") != std::string_view::npos) return false;
  auto u = parseURL(s);
  if (!u) return false;
  return (u->scheme == "http" || u->scheme == "https") && !u->hostname.empty() && !u->has_userinfo &&
         u->query.empty() && u->fragment.empty();
}

std::string urlSchemeHost(std::string_view s) {
  auto u = parseURL(trim(s));
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty()) return "";
  return u->scheme + "://" + u->host;
}

std::string apiURLToBase(std::string_view s) {
  std::string t = stripSlashes(trim(s));
  if (t.ends_with("/api")) t.resize(t.size() - 4);
  return t;
}

// Empty text stays empty, so an unset address does not turn into the bare path "/api".
std::string apiBaseToURL(std::string_view s) {
  std::string t = stripSlashes(trim(s));
  if (t.empty() || t.ends_with("/api")) return t;
  return t + "/api";
}

std::string apiConfigURL(std::string_view s) {
  std::string t = stripSlashes(std::string(s));
  return t.ends_with("/api") ? t + "/config" : t + "/api/config";
}

// The inverse of apiHostBase. It returns empty for a base that function could not have built:
// another scheme, a path, a foreign host label or a different port.
std::string apiRootFromBase(std::string_view s) {
  auto u = parseURL(apiURLToBase(s));
  if (!u || u->scheme != "https" || !u->path.empty()) return "";
  int port = settings().api_port;
  // With 443 configured the URL must carry no port text; with any other setting the port has to be
  // present and equal.
  if (port == 443 ? !u->port.empty() : u->port != std::to_string(port)) return "";
  std::string prefix = settings().api_host_label + ".";
  if (!u->hostname.starts_with(prefix)) return "";
  auto root = normalizeAPIRoot(std::string_view(u->hostname).substr(prefix.size()));
  return root ? *root : "";
}

std::optional<std::string> normalizeAPIRoot(std::string_view s) {
  std::string t = trim(lower(std::string(s)));
  if (t.size() > 246 || t.find('.') == std::string::npos) return std::nullopt;
  std::string_view rest = t;
  std::string_view last;
  while (true) {
    auto dot = rest.find('.');
    // At the last label dot is npos and substr yields the whole remainder. A trailing dot leaves
    // an empty label here, so "example.com." is refused.
    std::string_view label = rest.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return std::nullopt;
    for (char c : label)
      if (!(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return std::nullopt;
    last = label;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (last.size() < 2) return std::nullopt;
  for (char c : last)
    if (c < 'a' || c > 'z') return std::nullopt;
  return t;
}

// Has three outcomes that callers tell apart: nothing for an unusable document or root, an empty
// string for a sound document that names no api_root, and otherwise the base built from the root.
std::optional<std::string> parseFirstAPI(std::string_view data) {
  json doc = parseJSONOrDiscarded(data);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  std::string root;
  if (auto it = doc.find("api_root"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    root = it->get<std::string>();
  }
  if (root.empty()) return std::string();
  auto n = normalizeAPIRoot(root);
  if (!n) return std::nullopt;
  return apiHostBase(*n);
}

bool isLocalURL(std::string_view s) {
  auto u = parseURL(trim(s));
  if (!u) return false;
  return u->hostname == "127.0.0.1" || u->hostname == "::1" || u->hostname == "localhost";
}

// Compares scheme, host and path without regard to letter case, trailing slashes, query or
// fragment. Text that does not parse is compared trimmed and lower-cased. Empty text equals
// nothing, not even another empty text.
bool equalURL(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return false;
  auto reduce = [](std::string_view s) {
    std::string t = trim(lower(std::string(s)));
    auto u = parseURL(t);
    if (!u) return t;
    return u->scheme + "://" + u->host + stripSlashes(u->path);
  };
  return reduce(a) == reduce(b);
}

std::string shortHost(std::string_view s) {
  auto u = parseURL(trim(s));
  if (!u || u->host.empty()) return "";
  return "(" + u->host + ")";
}

// Peels one wrapper off a reply. {"code":200,"data":{"api_root":"a.com"}} yields the data object
// as JSON text, a proxy reply yields its body, and anything that fits neither shape comes back
// unchanged for the caller to judge.
Result<std::string> unwrapAny(std::string_view data) {
  json doc = parseJSONOrDiscarded(data);
  if (!doc.is_discarded() && doc.is_object()) {
    // {code, data, msg}: the types must fit for the envelope to count.
    bool fits = true;
    long long code = 0;
    std::string msg;
    std::optional<json> payload;
    if (auto it = doc.find("code"); it != doc.end() && !it->is_null()) {
      if (it->is_number_integer())
        code = it->get<long long>();
      else
        fits = false;
    }
    if (auto it = doc.find("msg"); it != doc.end() && !it->is_null()) {
      if (it->is_string())
        msg = it->get<std::string>();
      else
        fits = false;
    }
    if (auto it = doc.find("data"); it != doc.end()) payload = *it;
    // The envelope counts only with a data key and a non-zero code. A refusal without data, such
    // as {"code":301,"msg":"x"}, passes through unchanged and is caught by the code check in
    // fetchAPIConfig.
    if (fits && payload && code != 0) {
      if (code == 200) return payload->dump();
      return fail(format("code %d: %s", code, msg));
    }
    // {statusCode, body}: a cloud-function proxy reply.
    fits = true;
    long long status = 0;
    std::string body;
    if (auto it = doc.find("statusCode"); it != doc.end() && !it->is_null()) {
      if (it->is_number_integer())
        status = it->get<long long>();
      else
        fits = false;
    }
    if (auto it = doc.find("body"); it != doc.end() && !it->is_null()) {
      if (it->is_string())
        body = it->get<std::string>();
      else
        fits = false;
    }
    if (fits && !body.empty()) {
      // A missing statusCode leaves status at 0, outside 200 to 299, so an object with a text body
      // but no status is reported as an error.
      if (status >= 200 && status <= 299) return body;
      return fail(format("Lambda response error: status %d: %s", status, body));
    }
  }
  return std::string(data);
}

// ---- Fetching --------------------------------------------------------------

HttpClient newRaceClient(std::string_view proxy, Duration limit) {
  TransportOptions t;
  if (!proxy.empty()) t.proxy = validURL(proxy) || parseURL(proxy) ? std::string(proxy) : std::string();
  return HttpClient(std::make_shared<HttpTransport>(t),
                    ClientOptions{.timeout = limit,
                                  .follow_redirects = false,
                                  .max_redirects = 0,
                                  .user_agent = backendUserAgent()});
}

// Fetches a config document and returns it unwrapped. redirects is how many may be followed: with
// 3, up to four requests are sent; with 0, a 3xx reply is a failure. client is held by reference
// and must outlive the task.
Task<raceResult> fetchAPIConfig(Context ctx, const HttpClient& client, std::string url, int redirects) {
  auto t0 = Clock::now();
  raceResult out;
  // Fills the result for every exit, so elapsed covers the redirects followed as well as the last
  // exchange.
  auto done = [&](std::optional<Error> err, std::string data = "") {
    out.err = std::move(err);
    out.data = std::move(data);
    out.elapsed = Clock::now() - t0;
    return out;
  };
  url = trim(url);
  for (;;) {
    ClientRequest req{"GET", url, {{"Accept", "application/json"}}, std::nullopt};
    auto sent = co_await client.send(ctx, std::move(req));
    if (!sent.response) co_return done(sent.response.error());
    auto& resp = *sent.response;
    // A redirect with no allowance left, no location or an unresolvable one falls through to the
    // status check below and becomes an HTTP error.
    if (resp.status >= 300 && resp.status <= 399 && redirects > 0) {
      std::string loc = resp.header("location");
      if (!loc.empty()) {
        // The location may be relative, so it is resolved against the address just requested,
        // which after an earlier hop is no longer the original one.
        if (auto next = resolveURL(url, loc)) {
          --redirects;
          url = *next;
          continue;
        }
      }
    }
    if (resp.status != 200) co_return done(Error(format("HTTP %d: %s", resp.status, resp.body)));
    auto doc = unwrapAny(resp.body);
    if (!doc) co_return done(doc.error());
    json obj = parseJSONOrDiscarded(*doc);
    if (obj.is_discarded() || !obj.is_object()) co_return done(Error("配置接口未返回 JSON 对象"));
    // A code that is still present after unwrapping must be 200; a document without one is
    // accepted.
    if (auto it = obj.find("code"); it != obj.end() && !(it->is_number_integer() && it->get<long long>() == 200))
      co_return done(Error("配置接口返回业务错误"));
    co_return done(std::nullopt, std::move(*doc));
  }
}

// ---- The race ----------------------------------------------------------------

namespace {

using namespace asio::experimental::awaitable_operators;

// Results travelling from the source tasks to the run. Everything runs on
// one executor; put never waits, so a task whose run has returned still ends.
template <class T>
class Mailbox {
 public:
  // The timer serves as a wake-up signal: set to the far end of time it does not fire by itself,
  // and put cancels it to rouse the waiter.
  explicit Mailbox(Executor ex) : bell_(ex, TimePoint::max()) {}
  void put(T v) {
    items_.push_back(std::move(v));
    bell_.cancel();
  }
  // The next item, or nothing when ctx ended first.
  Task<std::optional<T>> take(const Context& ctx) {
    // The queue is looked at before ctx, so an item that is already waiting is handed over even
    // when ctx has ended. Callers that care must check ctx again.
    while (items_.empty()) {
      if (ctx.done()) co_return std::nullopt;
      bell_.expires_at(TimePoint::max());
      // Whichever wait ends first wins. Index 0 is the bell, after which the loop re-checks the
      // queue; index 1 is the end of ctx.
      auto r = co_await (bell_.async_wait(use_nothrow) || ctx.wait());
      if (r.index() == 1) co_return std::nullopt;
    }
    T v = std::move(items_.front());
    items_.pop_front();
    co_return v;
  }
  // Takes what has already arrived without suspending, so nothing else on the executor runs in
  // between.
  std::optional<T> poll() {
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }

 private:
  std::deque<T> items_;
  asio::steady_timer bell_;
};

using ResultBox = Mailbox<apiResult>;
using SideBox = Mailbox<std::pair<int, apiResult>>;

// Cancels a context when the scope ends, so that losers stop.
struct CancelOnExit {
  Context ctx;
  ~CancelOnExit() { ctx.cancel(); }
};

// Takes its arguments by value because it runs detached and can outlive the race that started it.
// src in particular must stay in this frame: the task made by src.fn refers to the client captured
// in that closure.
Task<void> runSource(Context ctx, raceSource src, std::string cachedURL, HttpClient check, apiRaceOptions o,
                     std::shared_ptr<ResultBox> box) {
  raceResult r = co_await src.fn(ctx);
  r.name = src.name;
  apiResult out;
  if (r.err) {
    out.line = src.name;
    out.err = r.err;
  } else {
    out = co_await validateAPICandidateWithOptions(ctx, src.name, cachedURL, check, r, o);
    // An empty base is how validation reports a refusal. It is turned into an error here, since
    // raceAPIResults treats a result without err as the winner.
    if (out.base.empty()) {
      if (out.line.empty()) out.line = src.name;
      out.err = Error("没有可用的 api_root 地址");
    }
  }
  // Failures are posted too: the race waits for as many results as it started sources.
  box->put(std::move(out));
}

Task<void> runSide(Context ctx, int side, apiRun fn, std::shared_ptr<SideBox> box) {
  apiResult r = co_await fn(ctx);
  box->put({side, std::move(r)});
}

// Falls back to a cancelled error when ctx carries none, so the result cannot pass for a success.
apiResult ctxFailure(const Context& ctx, std::string line = "") {
  apiResult r;
  r.line = std::move(line);
  r.err = ctx.err() ? *ctx.err() : Error::of(ErrKind::cancelled);
  return r;
}

}  // namespace

Task<apiResult> validateAPICandidateWithOptions(Context ctx, std::string source, std::string cachedURL,
                                                const HttpClient& check, raceResult r,
                                                const apiRaceOptions& o) {
  // own is the address the source itself was fetched from. It stays empty for other sources such
  // as "lambda", which can only point at an address.
  std::string own;
  if (source == "direct")
    own = urlSchemeHost(builtinPrimaryConfigURL());
  else if (source.starts_with("cache"))
    own = cachedURL;
  apiResult out;
  auto u = parseFirstAPI(r.data);
  if (!u) co_return out;
  // The document names no other address, so the one that served it is used. For a source without
  // an address of its own this leaves base empty, which runSource reports as a failure.
  if (u->empty()) {
    out.base = own;
    out.line = source;
    co_return out;
  }
  if (!canUsePrimary(o, *u)) co_return out;
  // The document confirms the address it came from, and that fetch has just succeeded, so a second
  // request would prove nothing more.
  if (!own.empty() && apiConfigURL(*u) == apiConfigURL(own)) {
    out.base = *u;
    out.line = source;
    co_return out;
  }
  // A different address has to answer a config request itself, within checkLimit, before it is
  // accepted; being named by a source is not enough.
  auto checked = co_await fetchAPIConfig(ctx.with_timeout(o.checkLimit), check, apiConfigURL(*u), 3);
  if (checked.err) co_return out;
  out.base = *u;
  out.line = std::string(isLocalURL(*u) ? "local-api" : "api") + shortHost(*u) + " ← 学自 " + source;
  co_return out;
}

Task<apiResult> raceAPIResults(Context ctx, std::vector<raceSource> sources, std::string cachedURL,
                               const HttpClient& check, apiRaceOptions o) {
  // The context passed in is cancelled on every exit, so the caller must hand over a child it can
  // spare, as resolvePrimaryAPI does.
  CancelOnExit guard{ctx};
  std::string racer = lower(o.Racer);
  if (racer == "direct" || racer == "lambda" || racer == "cache") {
    // A forced line drops the other sources. The cache line is matched by prefix because its name
    // carries the host, as in "cache(h)"; any other Racer text keeps all sources.
    std::erase_if(sources, [&](const raceSource& s) {
      return racer == "cache" ? !s.name.starts_with("cache") : s.name != racer;
    });
    if (sources.empty()) {
      apiResult r;
      r.line = racer;
      r.err = Error(format("线路 %s 不可用（没有缓存时无 cache 线路）", racer));
      co_return r;
    }
  }
  auto ex = co_await asio::this_coro::executor;
  auto box = std::make_shared<ResultBox>(ex);
  const std::size_t n = sources.size();
  for (auto& s : sources) asio::co_spawn(ex, runSource(ctx, std::move(s), cachedURL, check, o, box), asio::detached);

  std::vector<std::string> failures;
  for (std::size_t i = 0; i < n; ++i) {
    auto got = co_await box->take(ctx);
    // take can deliver a queued item after ctx has ended, so ctx is checked as well and a late
    // success is not used.
    if (!got || ctx.done()) co_return ctxFailure(ctx);
    apiResult r = std::move(*got);
    if (!r.err) {
      // Stops the losing sources before the file work. A cache write that fails is logged and the
      // winner is still returned.
      ctx.cancel();
      if (!o.NoCache) {
        if (auto w = saveAPICache(o.CachePath, r.base, r.line); !w)
          logTo(o, format("api cache: 写入失败(%v)", w.error()));
      }
      co_return r;
    }
    failures.push_back(r.line + ": " + r.err->message());
  }
  std::string joined;
  for (const auto& f : failures) joined += (joined.empty() ? "" : "\n  - ") + f;
  apiResult r;
  // With no sources the loop above does not run, and this error is returned with an empty list.
  r.err = Error(format("所有线路都失败了:\n  - %s", joined));
  co_return r;
}

Task<apiResult> resolvePrimaryAPI(Context ctx, Duration limit, apiRaceOptions o) {
  Context race = ctx.child();
  CancelOnExit guard{race};
  HttpClient a = newRaceClient(o.Proxy, limit);
  HttpClient b = newRaceClient(o.Proxy, limit);
  HttpClient check = newRaceClient(o.Proxy, o.checkLimit);

  std::string cachedURL;
  // A cache that cannot be loaded costs one source, not the run: cachedURL stays empty and the
  // other lines still compete.
  if (!o.NoCache) {
    auto c = loadAPICache(o.CachePath, o.log);
    if (!c)
      logTo(o, format("api cache: %v，忽略缓存", c.error()));
    else if (*c)
      cachedURL = (*c)->URL;
  }
  std::vector<raceSource> sources;
  if (!cachedURL.empty() && canUsePrimary(o, cachedURL)) {
    std::string url = apiConfigURL(cachedURL);
    // The closure owns copies of the client and the URL. fetchAPIConfig takes the client by
    // reference, so capturing it by reference would leave a detached source pointing into this
    // finished frame.
    sources.push_back({"cache" + shortHost(cachedURL), [a, url](Context c) { return fetchAPIConfig(c, a, url, 3); }});
  }
  if (canUsePrimary(o, builtinPrimaryBase())) {
    std::string url = builtinPrimaryConfigURL();
    sources.push_back({"direct", [b, url](Context c) { return fetchAPIConfig(c, b, url, 3); }});
  }
  if (!o.probeOnly) sources.push_back({"lambda", [a](Context c) { return fetchLambda(c, a); }});
  co_return co_await raceAPIResults(race, std::move(sources), cachedURL, check, o);
}

// Asks the gateway for the config without following redirects. A non-empty api_root serves as
// proof of a genuine answer, but the base returned is the gateway itself, and nothing is written
// to the cache here.
Task<apiResult> probeAPIGateway(Context ctx, Duration limit, apiRaceOptions o) {
  HttpClient client = newRaceClient(o.Proxy, limit);
  auto r = co_await fetchAPIConfig(ctx, client, apiConfigURL(o.gatewayBase), 0);
  apiResult out;
  out.line = "aws-gateway";
  if (r.err) {
    out.err = r.err;
    co_return out;
  }
  auto u = parseFirstAPI(r.data);
  if (u && !u->empty()) {
    out.base = o.gatewayBase;
    co_return out;
  }
  out.err = Error("AWS 入口未返回有效配置");
  co_return out;
}

// Gives the primary a head start of grace. If it succeeds in that time the gateway is not started;
// if it fails early the gateway starts at once; if it is still running when grace ends, both
// compete.
Task<apiResult> resolvePreferredAPI(Context ctx, Duration grace, apiRun primary, apiRun gateway) {
  Context run = ctx.child();
  CancelOnExit guard{run};
  auto ex = co_await asio::this_coro::executor;
  auto box = std::make_shared<SideBox>(ex);
  constexpr int kPrimary = 0, kGateway = 1;
  asio::co_spawn(ex, runSide(run, kPrimary, primary, box), asio::detached);

  // A success counts only while the run's limit has not passed.
  auto settle = [&](apiResult r) {
    if (auto e = ctx.err()) {
      r.base.clear();
      r.err = *e;
    }
    return r;
  };

  // These flags mark the sides that still owe a result; the loop below ends once both have
  // reported a failure.
  bool primaryOut = true, gatewayOut = false;
  std::optional<Error> primaryErr, gatewayErr;
  {
    // The head start: the primary's answer, or the grace running out.
    Context headStart = ctx.with_timeout(grace);
    auto first = co_await box->take(headStart);
    // take also returns nothing when grace has run out, which is normal. Only the end of the outer
    // ctx aborts the run.
    if (ctx.done()) co_return ctxFailure(ctx);
    if (first) {
      primaryOut = false;
      if (!first->second.err) co_return settle(std::move(first->second));
      primaryErr = first->second.err;
    }
  }
  asio::co_spawn(ex, runSide(run, kGateway, gateway, box), asio::detached);
  gatewayOut = true;

  while (primaryOut || gatewayOut) {
    auto got = co_await box->take(ctx);
    if (!got) co_return ctxFailure(ctx);
    auto [side, r] = std::move(*got);
    if (side == kPrimary) {
      primaryOut = false;
      if (!r.err) co_return settle(std::move(r));
      primaryErr = r.err;
      continue;
    }
    gatewayOut = false;
    if (!r.err) {
      // Both at once: the primary route wins.
      if (primaryOut) {
        // The primary's success may already be queued behind the gateway's. A primary failure
        // found here can be dropped, because the gateway's result is returned next.
        if (auto waiting = box->poll(); waiting && waiting->first == kPrimary && !waiting->second.err)
          co_return settle(std::move(waiting->second));
      }
      co_return settle(std::move(r));
    }
    gatewayErr = r.err;
  }
  apiResult out;
  std::string text;
  if (primaryErr) text = primaryErr->message();
  if (gatewayErr) text += (text.empty() ? "" : "\n") + gatewayErr->message();
  out.err = Error(text);
  co_return out;
}

// A forced address is checked for form and returned without any request. Otherwise one limit
// covers the whole run, 8 seconds when Timeout is zero or negative.
Task<apiResult> resolveAPIBase(Context ctx, apiRaceOptions o) {
  if (!o.ForceURL.empty()) {
    std::string u = stripSlashes(trim(o.ForceURL));
    apiResult r;
    r.line = "fixed";
    if (validURL(u))
      r.base = apiURLToBase(u);
    else
      r.err = Error(format("ZORVANE_API_URL 不是合法的 http/https URL: %q", o.ForceURL));
    co_return r;
  }
  Duration limit = o.Timeout <= Duration::zero() ? Duration(8s) : o.Timeout;
  Context run = ctx.with_timeout(limit);
  CancelOnExit guard{run};
  // The gateway is left out when it is unset, when only probing, when it is the base that failed,
  // or when a line was forced. Recovery lifts the last case: Racer "direct" with recovering set
  // still lets the gateway compete.
  bool primaryOnly = o.gatewayBase.empty() || o.probeOnly || (!automatic(o) && !o.recovering) ||
                     equalURL(o.gatewayBase, o.failedBase);
  if (primaryOnly) co_return co_await resolvePrimaryAPI(run, limit, o);
  apiRun primary = [o, limit](Context c) { return resolvePrimaryAPI(c, limit, o); };
  apiRun gateway = [o, limit](Context c) { return probeAPIGateway(c, limit, o); };
  co_return co_await resolvePreferredAPI(run, o.grace, primary, gateway);
}

// ---- The cache file ------------------------------------------------------------

namespace {

std::mutex g_cacheMu;  // serialises every read-modify-write of the file
// Guards g_cacheDir alone; being separate from g_cacheMu, it lets the path be looked up without
// waiting for file work.
std::mutex g_dirMu;
fs::path g_cacheDir;

// Local time with its offset. An offset of -12600 seconds gives 3 hours and 30 minutes, written
// "-03:30"; the sign is taken separately because the digits come from the absolute value. Zero is
// written "Z".
std::string rfc3339Now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  if (off == 0) return std::string(buf) + "Z";
  int a = static_cast<int>(std::labs(off) % 86400);
  char z[16];
  std::snprintf(z, sizeof z, "%c%02d:%02d", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
  return std::string(buf) + z;
}

// Missing and null keys leave their field empty, and unknown keys are ignored. A known key of
// another type rejects the whole record.
std::optional<apiCache> decodeAPICache(std::string_view text) {
  json doc = parseJSONOrDiscarded(text);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  apiCache c;
  const std::pair<const char*, std::string apiCache::*> keys[] = {
      {"url", &apiCache::URL},          {"api_root", &apiCache::Root},      {"token", &apiCache::Token},
      {"email", &apiCache::Email},      {"saved_at", &apiCache::SavedAt}, {"learned_from", &apiCache::LearnedFrom}};
  for (const auto& [k, m] : keys) {
    auto it = doc.find(k);
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    c.*m = it->get<std::string>();
  }
  return c;
}

// A file that cannot be opened may still hold the only copy of a sign-in
// (another build's secret, a disk fault): it is moved aside, one kept, rather
// than deleted, and the loaders go on as if there were none.
Result<std::optional<apiCache>> keepAside(const fs::path& path, const LogFn& log) {
  fs::path bad = path;
  bad += kAPICacheBadSuffix;
  std::error_code ec;
  fs::rename(path, bad, ec);  // replaces an older one
  if (ec) return fail(format("api cache: unreadable, cannot keep as %s: %s", bad.filename().string(), ec.message()));
  std::string line = format("api cache: unreadable, kept as %s", bad.filename().string());
  if (log)
    log(line);
  else
    log_line(line);
  return std::optional<apiCache>();
}

bool isJSONObject(std::string_view text) {
  json doc = parseJSONOrDiscarded(text);
  return !doc.is_discarded() && doc.is_object();
}

// The caller must hold g_cacheMu, since this can rename or delete the file. An absent file, or an
// unreadable one that was moved aside, gives an empty optional; a record that opens but has no
// valid URL is removed and gives an error.
Result<std::optional<apiCache>> loadLocked(const fs::path& path, const LogFn& log) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec;
    // The file counts as absent only if the check itself succeeded; when its existence cannot be
    // determined it goes the keepAside way.
    if (!fs::exists(path, ec) && !ec) return std::optional<apiCache>();
    return keepAside(path, log);
  }
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) {
    in.close();
    return keepAside(path, log);
  }
  std::string bytes = ss.str();
  in.close();
  auto plain = decryptAPICache(bytes);
  // Neither sealed for this build nor a plain record from an older writer.
  if (!plain && !isJSONObject(bytes)) return keepAside(path, log);
  auto c = decodeAPICache(plain ? *plain : bytes);
  if (!c || c->URL.empty() || !validURL(c->URL)) {
    std::error_code ec;
    fs::remove(path, ec);
    return fail(kAPICacheInvalid);
  }
  std::string u = stripSlashes(c->URL);
  for (std::string_view suffix : {"/api/config", "/config", "/api"}) {
    if (u.ends_with(suffix)) {
      u.resize(u.size() - suffix.size());
      break;
    }
  }
  c->URL = stripSlashes(u);
  // A valid root takes precedence over the stored URL, which is rebuilt with the current host
  // label and port, so a change of those settings reaches old records.
  if (auto root = normalizeAPIRoot(c->Root)) {
    c->Root = *root;
    c->URL = apiHostBase(*root);
  }
  return std::optional<apiCache>(std::move(*c));
}

// Call with g_cacheMu held. The record is sealed before the disk is touched, so a sealing failure
// leaves the existing file as it was.
Result<void> writeLocked(const fs::path& path, const apiCache& c) {
  auto sealed = encryptAPICache(encodeAPICache(c));
  if (!sealed) return fail(sealed.error());
  fs::path dir = path.parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    if (!fs::exists(dir, ec)) {
      // Each missing level is made private to the user.
      std::vector<fs::path> missing;
      // Climbs from the target directory to the nearest existing parent; the inner test ends the
      // climb at the file system root, whose parent is itself.
      for (fs::path p = dir; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
        missing.push_back(p);
        if (p == p.parent_path()) break;
      }
      // Walks the list backwards to create outer levels first: with "a" present and "a/b/c"
      // wanted, it holds c then b, and b is made before c. EEXIST is accepted because another
      // process may have created the level meanwhile.
      for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST)
          return fail(format("api cache: mkdir %s: %s", it->string(), std::strerror(errno)));
    }
  }
  return writeFileAtomic(path, *sealed, 0600);
}

}  // namespace

void setAPICacheDir(fs::path dir) {
  std::lock_guard lock(g_dirMu);
  g_cacheDir = std::move(dir);
}

fs::path apiCachePath() {
  std::lock_guard lock(g_dirMu);
  fs::path dir = g_cacheDir.empty() ? configDir() : g_cacheDir;
  return dir / kAPICacheFile;
}

// Empty root, token and email are left out, which decodeAPICache reads back as empty. The ordered
// JSON type keeps the keys in the order written here.
std::string encodeAPICache(const apiCache& c) {
  ojson o;
  o["url"] = c.URL;
  if (!c.Root.empty()) o["api_root"] = c.Root;
  if (!c.Token.empty()) o["token"] = c.Token;
  if (!c.Email.empty()) o["email"] = c.Email;
  o["saved_at"] = c.SavedAt;
  o["learned_from"] = c.LearnedFrom;
  return o.dump();
}

Result<std::optional<apiCache>> loadAPICache(const fs::path& path, const LogFn& log) {
  // g_cacheMu is not recursive, so the save functions, which already hold it, must call loadLocked
  // and not this function.
  std::lock_guard lock(g_cacheMu);
  return loadLocked(path, log);
}

Result<void> saveAPICache(const fs::path& path, std::string_view base, std::string_view learnedFrom) {
  std::lock_guard lock(g_cacheMu);
  apiCache c;
  c.URL = stripSlashes(std::string(base));
  c.Root = apiRootFromBase(base);
  c.SavedAt = rfc3339Now();
  c.LearnedFrom = std::string(learnedFrom);
  // Only the address is new here. Token and email are carried over from the stored record, or
  // saving a race winner would sign the user out.
  if (auto cur = loadLocked(path, {}); cur && *cur) {
    c.Token = (*cur)->Token;
    c.Email = (*cur)->Email;
  }
  return writeLocked(path, c);
}

// The counterpart of saveAPICache: the sign-in comes from cfg, while LearnedFrom is carried over,
// as is the stored address when cfg has none. An empty APIToken therefore clears the stored one.
Result<void> saveAPIStateAt(const fs::path& path, const Config& cfg) {
  std::lock_guard lock(g_cacheMu);
  std::optional<apiCache> cur;
  if (auto r = loadLocked(path, {}); r && *r) cur = std::move(**r);
  apiCache c;
  c.URL = apiURLToBase(cfg.APIURL);
  if (c.URL.empty() && cur) c.URL = cur->URL;
  c.Root = apiRootFromBase(c.URL);
  c.Token = cfg.APIToken;
  c.Email = cfg.APIEmail;
  c.SavedAt = rfc3339Now();
  if (cur) c.LearnedFrom = cur->LearnedFrom;
  return writeLocked(path, c);
}

Result<void> saveAPIState(const Config& cfg) { return saveAPIStateAt(apiCachePath(), cfg); }

}  // namespace zv
