#include "lib/china/fetch.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "runtime/command.h"
#include "runtime/format.h"

namespace zv::china {

namespace {

constexpr auto kRequestTimeout = std::chrono::seconds(60);
constexpr auto kConnectTimeout = std::chrono::seconds(30);
constexpr long kMaxRedirects = 10;
constexpr const char* kUserAgent = "zorvane-client";

long millis(Duration d) {
  return static_cast<long>(std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
}

void global_init() {
  // Reference-counted and thread-safe in the libcurl we build with; done once
  // here so that the first easy handle does not race another library's init.
  static const bool once = (curl_global_init(CURL_GLOBAL_ALL), true);
  (void)once;
}

// The environment's no_proxy list with the loopback names added: a download
// from a loopback mirror never goes through a proxy.
std::string no_proxy_list() {
  std::string l;
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    if (const char* v = std::getenv(name); v && *v) {
      l = v;
      break;
    }
  }
  if (l == "*") return l;
  if (!l.empty()) l += ",";
  return l + "localhost,.localhost,127.0.0.1,::1";
}

// Shared between the awaiting coroutine and the blocking transfer, which may
// outlive the coroutine's interest in it.
struct Transfer {
  std::string url;
  Duration timeout{};
  std::atomic<bool> abort{false};
  std::string body;
  bool cut = false;
  char errbuf[CURL_ERROR_SIZE] = {};
};

size_t on_body(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  const size_t len = size * n;
  const size_t room = kMaxListBody - std::min(kMaxListBody, t->body.size());
  if (len > room) {
    t->body.append(p, room);
    t->cut = true;
    return 0;  // ends the transfer; the cut body is the answer
  }
  t->body.append(p, len);
  return len;
}

int on_progress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(ud)->abort.load() ? 1 : 0;
}

enum class Outcome { done, aborted, timed_out, too_many_redirects, failed_before_reply, failed_in_body };

struct Performed {
  Outcome outcome = Outcome::done;
  unsigned status = 0;
  std::string error;  // libcurl's text for the failures
  std::string last_url;
};

Performed perform(Transfer& t) {
  Performed out;
  CURL* e = curl_easy_init();
  if (!e) {
    out.outcome = Outcome::failed_before_reply;
    out.error = "cannot create a transfer";
    return out;
  }
  const std::string no_proxy = no_proxy_list();
  curl_easy_setopt(e, CURLOPT_URL, t.url.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  // Ten requests in all, the tenth still a redirect, end the download.
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects - 1);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  // libcurl does not read SSL_CERT_FILE itself.
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) curl_easy_setopt(e, CURLOPT_CAINFO, ca);
  // The proxy comes from the environment (http_proxy, https_proxy, all_proxy).
  curl_easy_setopt(e, CURLOPT_NOPROXY, no_proxy.c_str());
  curl_easy_setopt(e, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, millis(std::min<Duration>(kConnectTimeout, t.timeout)));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, millis(t.timeout));
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);

  const CURLcode code = curl_easy_perform(e);
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  out.status = static_cast<unsigned>(status);
  char* eff = nullptr;
  if (curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff) out.last_url = eff;
  out.error = t.errbuf[0] ? std::string(t.errbuf) : std::string(curl_easy_strerror(code));
  curl_easy_cleanup(e);

  if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && t.cut)) out.outcome = Outcome::done;
  else if (code == CURLE_ABORTED_BY_CALLBACK && t.abort.load()) out.outcome = Outcome::aborted;
  else if (code == CURLE_OPERATION_TIMEDOUT) out.outcome = Outcome::timed_out;
  else if (code == CURLE_TOO_MANY_REDIRECTS) out.outcome = Outcome::too_many_redirects;
  else if (status == 0) out.outcome = Outcome::failed_before_reply;
  else out.outcome = Outcome::failed_in_body;
  return out;
}

// The transfer blocks its thread, so it runs on the pool for blocking work;
// the caller resumes on its own executor.
Task<Performed> perform_on_pool(std::shared_ptr<Transfer> t) { co_return perform(*t); }

}  // namespace

Task<Result<Response>> http_get(const Context& ctx, const std::string& url) {
  const std::string what = format("Get %q", url);
  if (auto e = ctx.err()) co_return fail(Error::wrap(what, *e));
  global_init();
  auto t = std::make_shared<Transfer>();
  t->url = url;
  t->timeout = kRequestTimeout;
  if (auto d = ctx.deadline()) t->timeout = std::min<Duration>(t->timeout, *d - Clock::now());
  // The end of ctx makes the next progress call abort the transfer.
  auto reg = ctx.on_done([t] { t->abort.store(true); });
  auto done = co_await asio::co_spawn(blocking_pool(), perform_on_pool(t), asio::use_awaitable);

  switch (done.outcome) {
    case Outcome::done:
      break;
    case Outcome::aborted:
      co_return fail(Error::wrap(what, ctx.err().value_or(Error::of(ErrKind::cancelled))));
    case Outcome::timed_out: {
      // The context's own deadline, when that was what ended it.
      if (auto e = ctx.err()) co_return fail(Error::wrap(what, *e));
      const Error cause(done.error + " (client timeout exceeded)", ErrKind::timeout);
      if (done.status == 0) co_return fail(Error::wrap(what, cause));
      co_return Response{done.status, std::move(t->body), cause.message()};
    }
    case Outcome::too_many_redirects:
      co_return fail(format("Get %q: stopped after %d redirects", done.last_url, kMaxRedirects));
    case Outcome::failed_before_reply:
      co_return fail(Error::wrap(what, Error(done.error)));
    case Outcome::failed_in_body:
      co_return Response{done.status, std::move(t->body), done.error};
  }
  co_return Response{done.status, std::move(t->body), {}};
}

Task<Result<std::string>> fetch_first(const Context& ctx, const std::vector<std::string>& sources) {
  Error last("no download sources");
  for (const auto& url : sources) {
    if (auto e = ctx.err()) co_return fail(*e);
    auto r = co_await http_get(ctx, url);
    if (!r) {
      last = r.error();
      continue;
    }
    if (r->read_error.empty() && r->status == 200) co_return std::move(r->body);
    last = Error(format("%s: HTTP %d %s", url, r->status, r->read_error.empty() ? "<nil>" : r->read_error));
  }
  co_return fail(last);
}

}  // namespace zv::china
