/*
 * Sends HTTP requests from coroutines through libcurl, whose transfers all run on one process-wide
 * thread. HttpClient::send checks a request, packs it with options, pool and cookie jar into a
 * shared Transfer and suspends; the Engine thread starts it, drives it, stores the reply or error
 * and completes the waiting operation. Submissions, cancellations and discarded shares reach that
 * thread through locked queues followed by a wake-up. Transfers of one transport share
 * connections, lookups and TLS sessions, while cookies pass between transfers through the jar.
 */
#include "core/api/http_client.h"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "runtime/format.h"
#include "runtime/wait_queue.h"

namespace zv {

namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// Cuts fractions off: 0.9 ms becomes 0, which callers must allow for where zero has a meaning of
// its own.
long millis(Duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// The environment's no_proxy list with the loopback names added.
const std::string& noProxyList() {
  // Built once, at first use, so later changes to the environment have no effect. The first
  // non-empty variable wins, the lower-case name before the upper-case one.
  static const std::string list = [] {
    std::string l;
    for (const char* name : {"no_proxy", "NO_PROXY"}) {
      if (const char* v = std::getenv(name); v && *v) {
        l = v;
        break;
      }
    }
    // curl takes "*" as "no proxy for any host" only when it is the whole list, so nothing may be
    // appended to it.
    if (l == "*") return l;
    if (!l.empty()) l += ",";
    return l + "localhost,.localhost,127.0.0.1,::1";
  }();
  return list;
}

// One exchange in flight. Owned jointly by the sending coroutine and the
// transfer thread; the curl handles are touched only by the transfer thread.
struct Transfer {
  // Must not change while the transfer runs, because curl keeps a pointer into the body and does
  // not copy it.
  ClientRequest req;
  ClientOptions opts;
  TransportOptions topts;
  // Keeps the curl share alive for as long as this transfer may use it.
  std::shared_ptr<HttpTransport::Pool> pool;
  std::shared_ptr<CookieJar> jar;

  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  // The jar's lines as they were at the start; finish() hands them to merge(), which tells from
  // them which cookies the server removed.
  std::vector<std::string> sent_cookies;
  char errbuf[CURL_ERROR_SIZE] = {};

  ClientResponse resp;
  std::optional<Error> err;
  // Atomic because the transfer thread sets it and the sending coroutine reads it.
  std::atomic<bool> connected{false};
  bool cancelled = false;
  bool tcp_timed_out = false;
  TimePoint started{};

  // Holds the suspended coroutine's handler. It must be set before submit(), as the transfer may
  // end at once.
  std::shared_ptr<detail::WaitOp> op;
};

}  // namespace

struct HttpTransport::Pool {
  CURLSH* share = nullptr;
  ~Pool();
};

namespace {

// The process-wide transfer thread. It lives until the process exits (it is
// never destroyed, so no completion is ever posted to a dead io_context).
class Engine {
 public:
  static Engine& get() {
    static Engine* e = new Engine();
    return *e;
  }

  // The wake-up is needed because the loop may be asleep in curl_multi_poll for up to a second.
  // curl_multi_wakeup is the one multi call that other threads may make.
  void submit(std::shared_ptr<Transfer> t) {
    {
      std::lock_guard lock(mu_);
      adds_.push_back(std::move(t));
    }
    curl_multi_wakeup(multi_);
  }
  // Only a request: the transfer may finish first, in which case the loop ignores it.
  void cancel(std::shared_ptr<Transfer> t) {
    {
      std::lock_guard lock(mu_);
      cancels_.push_back(std::move(t));
    }
    curl_multi_wakeup(multi_);
  }
  void free_share(CURLSH* s) {
    {
      std::lock_guard lock(mu_);
      frees_.push_back(s);
    }
    curl_multi_wakeup(multi_);
  }

 private:
  // multi_ must exist before the thread starts, since loop() uses it at once.
  Engine() {
    curl_global_init(CURL_GLOBAL_ALL);
    multi_ = curl_multi_init();
    std::thread([this] { loop(); }).detach();
  }

  void loop() {
    for (;;) {
      std::vector<std::shared_ptr<Transfer>> adds, cancels;
      std::vector<CURLSH*> frees;
      {
        std::lock_guard lock(mu_);
        adds.swap(adds_);
        cancels.swap(cancels_);
        frees.swap(frees_);
      }
      // Additions come before cancellations, so a transfer submitted and cancelled within the same
      // pass is already in active_ when its cancellation is looked up.
      for (auto& t : adds) start(std::move(t));
      for (auto& t : cancels) {
        auto it = active_.find(t->easy);
        if (it == active_.end() || it->second != t) continue;  // already finished
        t->cancelled = true;
        finish(t, CURLE_ABORTED_BY_CALLBACK);
      }
      // Dropping the last reference to a transfer can run ~Pool, which locks mu_ through
      // free_share; the lock above is therefore already released. Clearing here and not at the end
      // of the pass keeps pools from lingering through the poll below.
      adds.clear();
      cancels.clear();
      // A pool's connections are closed when its share goes; it can only go
      // once no transfer uses it any more.
      for (CURLSH* s : frees)
        if (curl_share_cleanup(s) != CURLSHE_OK) pending_frees_.push_back(s);
      // curl refuses to clean up a share that an easy handle still uses. Refused ones are tried
      // again once nothing is active; the list is moved out first because the loop may push onto
      // it.
      if (!pending_frees_.empty() && active_.empty()) {
        auto left = std::exchange(pending_frees_, {});
        for (CURLSH* s : left)
          if (curl_share_cleanup(s) != CURLSHE_OK) pending_frees_.push_back(s);
      }

      int running = 0;
      curl_multi_perform(multi_, &running);
      int queued = 0;
      while (CURLMsg* m = curl_multi_info_read(multi_, &queued)) {
        if (m->msg != CURLMSG_DONE) continue;
        auto it = active_.find(m->easy_handle);
        if (it == active_.end()) continue;
        // This copy keeps the transfer alive while finish() erases its entry from active_. The
        // result is read from m before the call, as removing the handle invalidates the message.
        auto t = it->second;
        finish(t, m->data.result);
      }
      // Sleeps until there is socket activity, a wake-up, a timer of curl's own, or the time by
      // which a TCP limit needs checking.
      curl_multi_poll(multi_, nullptr, 0, enforceTcpLimits(), nullptr);
    }
  }

  static size_t on_body(char* p, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    size_t len = size * n;
    // The min keeps the unsigned subtraction from wrapping. With a limit of 10 and 8 bytes held,
    // room is 2: a chunk of 5 adds 2 and stops the transfer, whereas a chunk of 2 fills the body
    // exactly and does not count as truncated.
    std::size_t room = t->opts.body_limit - std::min(t->opts.body_limit, t->resp.body.size());
    if (len > room) {
      t->resp.body.append(p, room);
      t->resp.truncated = true;
      return 0;  // stops the transfer; finish() takes it as a complete reply
    }
    t->resp.body.append(p, len);
    return len;
  }

  // curl calls this once per header line, line ending included, which trim() removes. Any return
  // value other than len would abort the transfer.
  static size_t on_header(char* p, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    size_t len = size * n;
    std::string_view line(p, len);
    if (line.starts_with("HTTP/")) {
      t->resp.headers.clear();  // a new reply (redirect or interim) begins
      return len;
    }
    auto colon = line.find(':');
    // The blank line that ends the headers has no colon and is passed over here.
    if (colon == std::string_view::npos) return len;
    t->resp.headers.emplace(lower(std::string(line.substr(0, colon))), trim(line.substr(colon + 1)));
    return len;
  }

  // Sockets are opened while a transfer runs but closed whenever the pool
  // lets their connection go, long after that transfer perhaps: the close
  // callback gets the engine, and sockets_ says which running transfer (if
  // any) opened each open socket.
  static curl_socket_t on_open_socket(void* ud, curlsocktype, curl_sockaddr* a) {
    // Runs on the transfer thread, as does the close callback, so sockets_ needs no lock. One
    // transfer may open several sockets, for instance when curl tries more than one address.
    auto* t = static_cast<Transfer*>(ud);
    curl_socket_t fd = socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
    if (fd != CURL_SOCKET_BAD) get().sockets_[fd] = t;
    return fd;
  }

  static int on_close_socket(void*, curl_socket_t fd) {
    get().sockets_.erase(fd);
    return close(fd);
  }

  // curl calls this when a connection is ready and the request is about to be sent, also for a
  // reused connection, which opens no socket. Without it enforceTcpLimits() would take such a
  // transfer for one that is still connecting.
  static int on_prereq(void* ud, char*, char*, int, int) {
    static_cast<Transfer*>(ud)->connected.store(true);
    return CURL_PREREQFUNC_OK;
  }

  // Configures an easy handle and hands it to the multi handle. curl gets raw pointers to the
  // Transfer; the entry in active_ keeps it alive until finish(). A transfer that cannot start is
  // completed here with its error, so the sender does not wait forever.
  void start(std::shared_ptr<Transfer> t) {
    CURL* e = curl_easy_init();
    if (!e) {
      t->err = Error("http: cannot create a transfer");
      t->op->complete({});
      return;
    }
    t->easy = e;
    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
    curl_easy_setopt(e, CURLOPT_URL, t->req.url.c_str());
    // Keeps curl from using signals for timeouts, which do not work in a program with several
    // threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_SHARE, t->pool->share);
    // Offers HTTP/2 over TLS only; plain http stays at HTTP/1.1.
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    // libcurl does not read SSL_CERT_FILE itself; the test CA reaches every
    // client this way.
    if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca)
      curl_easy_setopt(e, CURLOPT_CAINFO, ca);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, millis(t->topts.connect_timeout));
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, millis(t->opts.timeout));
    // curl wants whole seconds here, and at least one: 1500 ms gives 1, and 300 ms would give 0
    // and is raised to 1.
    long ka = std::max(1L, millis(t->topts.keepalive) / 1000);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, ka);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, ka);
    if (t->topts.proxy) {
      // An explicit proxy replaces the environment's. In the other branch curl reads the proxy
      // variables itself and only the exceptions are set.
      curl_easy_setopt(e, CURLOPT_PROXY, t->topts.proxy->c_str());
    } else {
      // The environment's proxy, but never for loopback destinations.
      curl_easy_setopt(e, CURLOPT_NOPROXY, noProxyList().c_str());
    }
    if (t->opts.follow_redirects) {
      curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
      curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(t->opts.max_redirects));
    }
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    if (!t->opts.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, t->opts.user_agent.c_str());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Engine::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Engine::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Engine::on_open_socket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, t.get());
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Engine::on_close_socket);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, nullptr);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Engine::on_prereq);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, t.get());

    const auto& m = t->req.method;
    if (m == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (m == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (m == "POST") {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
    }
    if (t->req.body) {
      // Setting POSTFIELDS turns the request into a POST, so the method name of a GET with a body
      // has to be put back.
      if (m == "GET") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "GET");
      // The explicit size lets the body contain zero bytes; without it curl would measure the data
      // as a C string.
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->req.body->size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->req.body->data());
    } else if (m == "POST") {
      // Without a size and data of its own, a POST would have curl ask its read callback for a
      // body.
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
    }
    for (const auto& [k, v] : t->req.headers)
      t->headers = curl_slist_append(t->headers, (k + ": " + v).c_str());
    // A server that ignores "Expect: 100-continue" would cost every larger
    // body a one-second stall.
    t->headers = curl_slist_append(t->headers, "Expect:");
    // curl does not copy the list, so it stays in the Transfer until cleanup().
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);

    if (t->jar) {
      curl_easy_setopt(e, CURLOPT_COOKIEFILE, "");  // cookie engine on, no file
      // The snapshot is kept as well as loaded: each transfer has its own cookie engine, and
      // transfers running side by side meet only in the jar.
      t->sent_cookies = t->jar->lines();
      for (const auto& line : t->sent_cookies) curl_easy_setopt(e, CURLOPT_COOKIELIST, line.c_str());
    }

    if (curl_multi_add_handle(multi_, e) != CURLM_OK) {
      t->err = Error("http: cannot start a transfer");
      cleanup(*t);
      t->op->complete({});
      return;
    }
    // The TCP limit counts from here and not from submit(), so time spent in the queue is not
    // charged to it.
    t->started = Clock::now();
    active_[e] = std::move(t);
  }

  // libcurl has one limit for the whole connect phase (lookup, TCP, TLS);
  // the TCP part has its own. A transfer still without a connection when its
  // TCP limit passes is ended. Answers how long the loop may sleep.
  int enforceTcpLimits() {
    auto now = Clock::now();
    // One second is the longest sleep. With a TCP limit of 5 s, a transfer started 4.7 s ago
    // shortens it to 300 ms; one started 3 s ago leaves it unchanged.
    Duration next = 1s;
    // Collected first and ended afterwards, because finish() erases from active_ and would upset
    // the loop over it.
    std::vector<std::shared_ptr<Transfer>> late;
    for (auto& [e, t] : active_) {
      if (t->connected.load()) continue;
      // libcurl counts its connect time only once TLS is up too; a socket
      // with a peer name has finished the TCP handshake.
      bool tcp_up = false;
      for (auto [fd, owner] : sockets_) {
        if (owner != t.get()) continue;
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        tcp_up = tcp_up || getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0;
      }
      if (tcp_up) continue;
      auto deadline = t->started + t->topts.tcp_connect_timeout;
      if (now >= deadline)
        late.push_back(t);
      else
        next = std::min<Duration>(next, deadline - now);
    }
    for (auto& t : late) {
      t->tcp_timed_out = true;
      finish(t, CURLE_OPERATION_TIMEDOUT);
    }
    // Rounding can turn a remainder below a millisecond into 0, which would make the loop spin;
    // hence at least 1.
    return static_cast<int>(std::max(1L, millis(next)));
  }

  // The easy handle goes before the header list it points to. The pointers are cleared, so a
  // second call does nothing and a late cancel finds no entry in active_.
  void cleanup(Transfer& t) {
    if (t.easy) curl_easy_cleanup(t.easy);
    t.easy = nullptr;
    if (t.headers) curl_slist_free_all(t.headers);
    t.headers = nullptr;
  }

  // The single end of every started transfer, whether completed, failed, cancelled or late. It
  // reads what is needed from the easy handle, settles the error, frees the handle and only then
  // wakes the sender.
  void finish(std::shared_ptr<Transfer> t, CURLcode code) {
    // Pooled connections outlive the transfer that opened them. Their entries must forget it, or a
    // later Transfer at the same address would seem to own a connected socket and escape its TCP
    // limit.
    for (auto& [fd, owner] : sockets_)
      if (owner == t.get()) owner = nullptr;
    CURL* e = t->easy;
    active_.erase(e);
    curl_multi_remove_handle(multi_, e);
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    t->resp.status = static_cast<int>(status);
    long ver = 0;
    curl_easy_getinfo(e, CURLINFO_HTTP_VERSION, &ver);
    t->resp.http_version = ver == CURL_HTTP_VERSION_2_0 ? "2"
                           : ver == CURL_HTTP_VERSION_3 ? "3"
                           : ver == CURL_HTTP_VERSION_1_0 ? "1.0"
                                                          : "1.1";
    char* eff = nullptr;
    if (curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff) t->resp.effective_url = eff;
    // A cancelled transfer leaves the jar as it was; a failed one still hands over the cookies it
    // received.
    if (t->jar && !t->cancelled) {
      curl_slist* list = nullptr;
      if (curl_easy_getinfo(e, CURLINFO_COOKIELIST, &list) == CURLE_OK) {
        std::vector<std::string> now;
        for (auto* p = list; p; p = p->next) now.emplace_back(p->data);
        curl_slist_free_all(list);
        t->jar->merge(t->sent_cookies, now);
      }
    }
    // Cancellation and the TCP limit are tested before the code, because the engine itself chose
    // the code passed in for them.
    if (t->cancelled) {
      t->err = Error::of(ErrKind::cancelled);
    } else if (t->tcp_timed_out) {
      t->err = Error(format("http: connection timed out after %d milliseconds", millis(t->topts.tcp_connect_timeout)),
                     ErrKind::timeout);
    } else if (code == CURLE_WRITE_ERROR && t->resp.truncated) {
      // The body limit was reached: the reply is what was read so far.
    } else if (code != CURLE_OK) {
      // The error buffer has the more specific text but may be empty, in which case curl's general
      // text for the code is used.
      std::string text = t->errbuf[0] ? std::string(t->errbuf) : std::string(curl_easy_strerror(code));
      text = "http: " + text;
      t->err = code == CURLE_OPERATION_TIMEDOUT ? Error(text, ErrKind::timeout) : Error(text);
    }
    cleanup(*t);
    // Everything must be stored by now: once complete() is called, the coroutine may resume and
    // move the reply out. The operation is taken out first so that this reference to the transfer
    // can be dropped beforehand.
    auto op = std::move(t->op);
    t.reset();
    op->complete({});
  }

  // Guards the three queues filled by other threads: adds_, cancels_ and frees_. The active and
  // socket maps and pending_frees_ belong to the transfer thread alone.
  std::mutex mu_;
  std::vector<std::shared_ptr<Transfer>> adds_, cancels_;
  std::vector<CURLSH*> frees_;
  std::vector<CURLSH*> pending_frees_;
  CURLM* multi_ = nullptr;
  std::map<CURL*, std::shared_ptr<Transfer>> active_;
  std::map<curl_socket_t, const Transfer*> sockets_;  // open sockets -> the running transfer that opened them
};

// Suspends until the transfer thread has finished t.
template <class Token>
auto async_transfer(std::shared_ptr<Transfer> t, Token&& token) {
  return asio::async_initiate<Token, void(boost::system::error_code)>(
      [t](auto handler) mutable {
        using H = std::decay_t<decltype(handler)>;
        // The slot is fetched before the handler is moved into the operation. Both slot and
        // operation are in place before submit(), after which the transfer thread may complete at
        // any time.
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected())
          slot.assign([t](asio::cancellation_type) { Engine::get().cancel(t); });
        t->op = std::make_shared<detail::WaitOpImpl<H>>(std::move(handler));
        Engine::get().submit(t);
      },
      token);
}

// Returns an empty result on purpose: the reply or error is in the Transfer, where send() picks it
// up.
Task<Result<void>> perform(std::shared_ptr<Transfer> t) {
  co_await async_transfer(t, use_nothrow);
  co_return Result<void>{};
}

}  // namespace

// May run on whichever thread drops the last reference. Cleaning up the share closes its pooled
// connections, and their close callback edits sockets_, so the work is left to the transfer
// thread.
HttpTransport::Pool::~Pool() {
  if (share) Engine::get().free_share(share);
}

HttpTransport::HttpTransport(TransportOptions opts) : opts_(std::move(opts)) {
  Engine::get();  // curl_global_init before any other curl call
  pool_ = std::make_shared<Pool>();
  // No lock callbacks are set, because the easy handles that use the share all run on the transfer
  // thread.
  pool_->share = curl_share_init();
  curl_share_setopt(pool_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(pool_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(pool_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

HttpTransport::~HttpTransport() = default;

std::vector<std::string> CookieJar::lines() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [k, v] : cookies_) out.push_back(v);
  return out;
}

namespace {
// Domain, path and name of a Netscape cookie line (fields 0, 2 and 5).
std::string cookieKey(const std::string& line) {
  // Collects at most six fields, so the value, the seventh, stays out of the key and a changed
  // value replaces the old cookie. A line with fewer fields serves as its own key.
  std::vector<std::string_view> f;
  std::string_view s = line;
  for (std::size_t i = 0; i < 6; ++i) {
    auto tab = s.find('\t');
    f.push_back(s.substr(0, tab));
    if (tab == std::string_view::npos) break;
    s.remove_prefix(tab + 1);
  }
  if (f.size() < 6) return line;
  return std::string(f[0]) + "\t" + std::string(f[2]) + "\t" + std::string(f[5]);
}
}  // namespace

// Applies one transfer's changes without undoing those of others. If a and b were sent, the
// transfer ends with a new a and c, and the jar has meanwhile gained d, then b is erased, a is
// replaced, c is added and d stays.
void CookieJar::merge(const std::vector<std::string>& sent, const std::vector<std::string>& now) {
  std::lock_guard lock(mu_);
  std::map<std::string, std::string> seen;
  for (const auto& l : now) seen[cookieKey(l)] = l;
  for (const auto& l : sent) {
    auto k = cookieKey(l);
    if (!seen.contains(k)) cookies_.erase(k);
  }
  for (auto& [k, l] : seen) cookies_[k] = l;
}

std::size_t CookieJar::size() const {
  std::lock_guard lock(mu_);
  return cookies_.size();
}

// The name must be given in lower case, as on_header stores it. A missing header and an empty one
// look the same to the caller.
std::string ClientResponse::header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

// Turns away bad requests before they reach the transfer thread. The method must consist of HTTP
// token characters, so "GET /" fails at the space.
Result<void> checkRequest(const ClientRequest& req) {
  if (req.method.empty()) return fail(format("net/http: invalid method %q", req.method));
  for (char c : req.method) {
    bool tchar = std::isalnum(static_cast<unsigned char>(c)) || std::strchr("!#$%&'*+-.^_`|~", c);
    // strchr also matches the terminating zero of its string, so a zero byte in the method needs a
    // test of its own.
    if (!tchar || c == '\0') return fail(format("net/http: invalid method %q", req.method));
  }
  CURLU* u = curl_url();
  // Without flags curl guesses no scheme, so a URL lacking one is an error here.
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, req.url.c_str(), 0);
  std::string scheme;
  if (rc == CURLUE_OK) {
    char* s = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &s, 0) == CURLUE_OK) {
      scheme = lower(s);
      curl_free(s);
    }
  }
  // Released before the checks below, so that neither error return leaks the handle.
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) return fail(format("parse %q: %s", req.url, curl_url_strerror(rc)));
  if (scheme != "http" && scheme != "https")
    return fail(format("unsupported protocol scheme %q", scheme));
  return {};
}

HttpClient::HttpClient(std::shared_ptr<HttpTransport> transport, ClientOptions opts,
                       std::shared_ptr<CookieJar> jar)
    : transport_(std::move(transport)), opts_(opts), jar_(std::move(jar)) {}

// Failures are returned in out.response. A request refused by checkRequest never becomes a
// transfer, and connected keeps its initial value.
Task<SendResult> HttpClient::send(Context ctx, ClientRequest req) const {
  SendResult out;
  if (auto r = checkRequest(req); !r) {
    out.response = fail(r.error());
    co_return out;
  }
  auto t = std::make_shared<Transfer>();
  t->req = std::move(req);
  t->opts = opts_;
  t->topts = transport_->options();
  t->pool = transport_->pool();
  t->jar = jar_;
  auto r = co_await with_context(ctx, perform(t));
  // Set for failures too, so a caller can tell a connection that never came up from an exchange
  // that broke off later.
  out.connected = t->connected.load();
  if (!r) {
    out.response = fail(r.error());
  } else if (t->err) {
    // An abort by the transfer thread because the context ended reads as the
    // context's own error.
    if (t->cancelled && ctx.err())
      out.response = fail(*ctx.err());
    else
      out.response = fail(*t->err);
  } else {
    out.response = std::move(t->resp);
  }
  co_return out;
}

}  // namespace zv
