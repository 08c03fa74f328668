/*
 * Runs an HTTP/2 server that turns authorised CONNECT requests into TCP tunnels to loopback. The
 * path is acceptLoop to serveConn, which does the TLS handshake and starts the session, then one
 * serveRequest per stream, which checks the request, dials the destination and runs upstream and
 * downstream side by side. These coroutines share one State, kept alive by their shared pointers
 * even after the McpEndpoint is gone. Its mutex guards the grants, the session set and the closed
 * flag, while switches and counters are atomics. close() ends the listener, pending delays and
 * sessions.
 */
#include "sandbox/mcp.h"

#include <openssl/ssl.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "protocol/mcp/h2_session.h"
#include "protocol/mcp/padding.h"
#include "runtime/context.h"
#include "runtime/format.h"

namespace zv::sandbox {

namespace ssl = asio::ssl;
using mcp::h2Session;
using mcp::h2Stream;

// Shared by the endpoint object and the coroutines it spawned. mu covers grants (token to expiry
// in Unix seconds), sessions and closed; the atomics are read and written without it.
struct McpEndpoint::State {
  std::unique_ptr<ssl::context> tls;
  std::unique_ptr<TcpListener> ln;
  std::string addr;
  mutable std::mutex mu;
  std::map<std::string, std::int64_t> grants;
  std::set<std::shared_ptr<h2Session>> sessions;
  bool closed = false;
  Context life = Context::background().child();  // ends with close()
  std::atomic<bool> plain_only{false}, drop{false};
  std::vector<std::string> hosts;  // set at start, read-only after
  bool cleartext = false;          // set at start, read-only after
  std::atomic<std::int64_t> delay_ms{0};
  std::atomic<std::size_t> header_bytes{0};
  std::atomic<std::uint64_t> connections{0}, v1{0}, v2{0}, tunnels{0}, rejected{0};
  // Tunnels open now, and the most open at once.
  std::atomic<std::uint64_t> open_tunnels{0}, peak_tunnels{0};
};

namespace {

int selectH2(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
             void*) {
  // ALPN wire form: a length byte, then the name. It is static because the chosen pointer handed
  // back to the TLS library can point into this array after the function returns.
  static const unsigned char h2[] = {2, 'h', '2'};
  unsigned char* chosen = nullptr;
  // Without a protocol in common the handshake fails with an alert, so a client that offers only
  // other protocols does not reach the HTTP/2 session.
  if (SSL_select_next_proto(&chosen, outlen, h2, sizeof h2, in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

// The server side of TLS as a Conn for the HTTP/2 session.
class ServerTls final : public Conn {
 public:
  ServerTls(tcp::socket sock, ssl::context& ctx) : st_(std::move(sock), ctx) {}
  ssl::stream<tcp::socket>& stream() { return st_; }

  Executor get_executor() override { return st_.get_executor(); }
  Task<Result<std::size_t>> read_some(Bytes buf) override {
    auto [ec, n] = co_await st_.async_read_some(asio::buffer(buf.data(), buf.size()), use_nothrow);
    // A peer that drops TCP without the TLS closing message reads as an ordinary end of stream,
    // like a proper close; other errors keep their own code.
    if (ec)
      co_return fail(ec == asio::error::eof || ec == ssl::error::stream_truncated ? Error::of(ErrKind::eof)
                                                                                  : asio_error(ec));
    co_return n;
  }
  using Conn::write;
  Task<Result<void>> write(std::span<const ConstBytes> bufs) override {
    // Buffers go out one after the other, each written whole; a failure stops the loop with the
    // earlier buffers already sent.
    for (auto b : bufs) {
      auto [ec, n] = co_await asio::async_write(st_, asio::buffer(b.data(), b.size()), use_nothrow);
      (void)n;
      if (ec) co_return fail(asio_error(ec));
    }
    co_return Result<void>{};
  }
  // Reports success without doing anything: half-close happens per HTTP/2 stream here, and the
  // connection under it ends only through close().
  Task<Result<void>> close_write() override { co_return Result<void>{}; }
  // Ends the TCP connection directly, with no TLS closing message. Errors land in ec and are
  // dropped, so calling it on a socket already closed does not throw.
  void close() override {
    boost::system::error_code ec;
    st_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    st_.next_layer().close(ec);
  }
  // Deadlines are ignored: a pending read or write lasts until it completes, fails or the socket
  // is closed.
  void set_read_deadline(TimePoint) override {}
  void set_write_deadline(TimePoint) override {}
  std::string local_address() const override { return "mcp-endpoint"; }
  std::string remote_address() const override { return "mcp-client"; }

 private:
  ssl::stream<tcp::socket> st_;
};

bool loopbackDestination(const std::string& authority) {
  auto hp = split_host_port(authority);
  if (!hp || hp->port.empty()) return false;
  if (hp->host == "localhost") return true;
  boost::system::error_code ec;
  auto a = asio::ip::make_address(hp->host, ec);
  return !ec && a.is_loopback();
}

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// h2 -> TCP: the client's upload; its end half-closes the destination.
Task<void> upstream(std::shared_ptr<h2Stream> st, std::shared_ptr<TcpConn> dst, bool padded) {
  std::vector<std::byte> buf(32u << 10);
  std::optional<mcp::padReader> pr;
  if (padded) pr.emplace();
  for (;;) {
    std::size_t n = 0;
    // With padding, records are decoded from the reader's own space: a result of 0 means it needs
    // more input, so bytes are read from the stream, committed, and decoding is tried again. Only
    // decoded payload lands in buf.
    if (pr) {
      auto got = pr->read(buf);
      if (!got) break;  // out of step: drop the tunnel
      if (*got == 0) {
        auto r = co_await st->read_some(pr->space());
        if (!r) {
          // An end of stream between records is a normal finish and half-closes the destination.
          // In the middle of a record it means truncated data, and the tunnel is reset instead.
          if (!is_eof(r.error()) || pr->mid_record()) break;
          (void)co_await dst->close_write();
          co_return;
        }
        pr->commit(*r);
        continue;
      }
      n = *got;
    } else {
      auto r = co_await st->read_some(buf);
      if (!r) {
        if (!is_eof(r.error())) break;
        (void)co_await dst->close_write();
        co_return;
      }
      n = *r;
    }
    if (!co_await dst->write(ConstBytes(buf.data(), n))) break;
  }
  // A reset or broken tunnel ends both directions.
  st->reset();
  // Closing the destination also makes the pending read in downstream end, so that the other
  // direction does not outlive this one.
  dst->close();
}

// TCP -> h2: the download; the destination's end ends the response body.
Task<void> downstream(std::shared_ptr<h2Stream> st, std::shared_ptr<TcpConn> dst, bool padded) {
  std::vector<std::byte> buf(32u << 10);
  mcp::padWriter pw;
  for (;;) {
    auto r = co_await dst->read_some(buf);
    if (!r) {
      if (is_eof(r.error())) {
        // Only the response body ends here; the client may go on uploading through upstream.
        st->close_write();
        co_return;
      }
      break;
    }
    ConstBytes data(buf.data(), *r);
    bool ok = true;
    while (ok && !data.empty()) {
      // record() takes its payload off the front of data, so a large read may need several turns.
      // Without padding the exchange hands over the whole block and empties data, which ends the
      // loop after one write.
      ConstBytes piece = padded ? pw.record(data) : std::exchange(data, ConstBytes{});
      ok = static_cast<bool>(co_await st->write(piece));
    }
    if (!ok) break;
  }
  st->reset();
  dst->close();
}

Task<void> serveRequest(std::shared_ptr<McpEndpoint::State> s, std::weak_ptr<h2Session> ws,
                        std::shared_ptr<h2Stream> st) {
  // The session is held weakly between steps, and a request whose session is already gone is
  // dropped without an answer.
  auto sess = ws.lock();
  if (!sess) co_return;
  const std::string version = st->header("mcp-version");
  // Counted before any check, so requests that are refused or dropped later still show up in
  // requests().
  if (version == "1") s->v1++;
  if (version == "2") s->v2++;
  if (s->drop.load()) {
    sess->close();
    co_return;
  }
  if (auto ms = s->delay_ms.load(); ms > 0) {
    sess.reset();  // a stalled answer must not keep the connection alive
    // Waits for the delay or for close(), whichever comes first; a cancelled wait leaves without
    // answering.
    if (co_await wait_any(s->life, nullptr, std::chrono::milliseconds(ms)) == WaitOutcome::cancelled)
      co_return;
    sess = ws.lock();
    if (!sess) co_return;
  }
  auto reject = [&](int status) {
    s->rejected++;
    (void)sess->respond(*st, {{":status", std::to_string(status)}}, false);
  };
  if (st->header(":method") != "CONNECT") co_return reject(405);
  if (version != "1" && version != "2") co_return reject(400);
  if (version == "2" && s->plain_only.load()) co_return reject(400);
  const std::string auth = st->header("authorization");
  constexpr std::string_view kBearer = "Bearer ";
  // A header of just "Bearer " is refused too, since the token would be empty. "Bearer abc" goes
  // on to look up "abc".
  if (auth.size() <= kBearer.size() || auth.compare(0, kBearer.size(), kBearer) != 0) co_return reject(401);
  {
    std::lock_guard lock(s->mu);
    auto it = s->grants.find(auth.substr(kBearer.size()));
    // The expiry second itself no longer counts as valid: a grant expiring at 1000 works at 999
    // and is refused at 1000. It is checked only here, so a tunnel already open is not cut when
    // its grant runs out.
    if (it == s->grants.end() || it->second <= unixNow()) {
      s->rejected++;
      (void)sess->respond(*st, {{":status", "403"}}, false);
      co_return;
    }
  }
  std::string dest = st->header(":authority");
  if (auto hp = split_host_port(dest); hp && !hp->port.empty() &&
                                       std::find(s->hosts.begin(), s->hosts.end(), hp->host) != s->hosts.end())
    dest = join_host_port("127.0.0.1", hp->port);
  if (!loopbackDestination(dest)) co_return reject(403);
  Context dial_ctx = Context::background().with_timeout(std::chrono::seconds(5));
  auto dst = co_await dial_tcp(dial_ctx, dest);
  if (!dst) co_return reject(502);
  // Shared because both copy directions use the connection and either may close it.
  std::shared_ptr<TcpConn> conn(std::move(*dst));
  mcp::h2Headers answer = {{":status", "200"}, {"mcp-version", version}};
  if (auto n = s->header_bytes.load(); n > 0) answer.emplace_back("x-filler", std::string(n, 'f'));
  if (!sess->respond(*st, answer, true)) {
    conn->close();
    co_return;
  }
  s->tunnels++;
  // Raises the peak without a lock. With 3 open and a peak of 2 it stores 3; if another tunnel
  // stored 4 meanwhile, the failed exchange reloads peak as 4 and the loop stops.
  for (auto open = ++s->open_tunnels, peak = s->peak_tunnels.load();
       open > peak && !s->peak_tunnels.compare_exchange_weak(peak, open);) {
  }
  // The tunnel lets go of its strong reference, so a long relay does not by itself keep the
  // session object alive.
  sess.reset();
  using namespace asio::experimental::awaitable_operators;
  // Waits for both directions, as one may finish by half-close long before the other. Only then is
  // the tunnel counted as closed.
  co_await (upstream(st, conn, version == "2") && downstream(st, conn, version == "2"));
  --s->open_tunnels;
  conn->close();
}

Task<void> serveConn(std::shared_ptr<McpEndpoint::State> s, std::unique_ptr<TcpConn> c) {
  // The socket is released from its first executor and rebuilt on a strand, so the handlers of one
  // connection, its TLS stream and its requests do not run at the same time.
  auto strand = asio::make_strand(c->get_executor());
  tcp::socket raw = std::move(c->socket());
  auto proto = raw.local_endpoint().protocol();
  auto fd = raw.release();
  tcp::socket sock(strand, proto, fd);
  std::shared_ptr<Conn> conn;
  if (s->cleartext) {
    conn = std::make_shared<TcpConn>(std::move(sock));
  } else {
    auto st = std::make_shared<ServerTls>(std::move(sock), *s->tls);
    auto [ec] = co_await st->stream().async_handshake(ssl::stream_base::server, use_nothrow);
    if (ec) {
      st->close();
      co_return;
    }
    conn = std::move(st);
  }
  s->connections++;
  // The stream handler needs the session, which does not exist until start() returns; the holder
  // is passed in empty and filled afterwards. It is weak so that the session's own callbacks do
  // not keep it alive.
  auto holder = std::make_shared<std::weak_ptr<h2Session>>();
  std::weak_ptr<McpEndpoint::State> weak = s;
  auto sess = h2Session::start(
      h2Session::Role::server, conn, mcp::h2Limits{},
      [s, holder, ex = conn->get_executor()](std::shared_ptr<h2Stream> st) {
        // Posted: the session calls this from inside its read loop.
        asio::post(ex,
                   [s, holder, ex, st] { asio::co_spawn(ex, serveRequest(s, *holder, st), asio::detached); });
      },
      [weak, holder] {
        auto st = weak.lock();
        auto sp = holder->lock();
        if (!st || !sp) return;
        std::lock_guard lock(st->mu);
        st->sessions.erase(sp);
      });
  if (!sess) {
    conn->close();
    co_return;
  }
  *holder = *sess;
  std::lock_guard lock(s->mu);
  // close() may have emptied the set while the handshake was running. Checking the flag under the
  // same lock as the insert means a late session is closed here instead of being left behind.
  if (s->closed) {
    (*sess)->close();
    co_return;
  }
  s->sessions.insert(*sess);
}

Task<void> acceptLoop(std::shared_ptr<McpEndpoint::State> s) {
  for (;;) {
    auto c = co_await s->ln->accept();
    if (!c) co_return;
    // Taken before the call because argument evaluation order is not fixed: the move could
    // otherwise empty c first.
    auto ex = (*c)->get_executor();
    asio::co_spawn(ex, serveConn(s, std::move(*c)), asio::detached);
  }
}

}  // namespace

Result<std::unique_ptr<McpEndpoint>> McpEndpoint::start(Executor ex, const Pki& pki,
                                                        std::unique_ptr<TcpListener> ln, Options opts) {
  std::unique_ptr<McpEndpoint> e(new McpEndpoint());
  auto s = std::make_shared<State>();
  s->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
  boost::system::error_code ec;
  s->tls->use_certificate_chain(asio::buffer(pki.cert_pem), ec);
  if (!ec) s->tls->use_private_key(asio::buffer(pki.key_pem), ssl::context::pem, ec);
  // The certificate and key are loaded for a cleartext endpoint as well, so a bad pair fails the
  // start in both modes.
  if (ec) return fail(Error::wrap("mcp endpoint: setup", Error::from(ec)));
  SSL_CTX_set_min_proto_version(s->tls->native_handle(), TLS1_3_VERSION);
  SSL_CTX_set_alpn_select_cb(s->tls->native_handle(), selectH2, nullptr);
  s->plain_only = opts.plain_only;
  s->cleartext = opts.cleartext;
  s->hosts = std::move(opts.hosts);
  // Read before the listener is moved into the state on the next step.
  s->addr = ln->address();
  s->ln = std::move(ln);
  e->s_ = s;
  asio::co_spawn(ex, acceptLoop(s), asio::detached);
  return e;
}

McpEndpoint::~McpEndpoint() { close(); }

void McpEndpoint::close() {
  // There is no state yet when start() fails during setup and the half-built endpoint is
  // destroyed.
  if (!s_) return;
  s_->ln->close();
  s_->life.cancel();
  std::set<std::shared_ptr<h2Session>> sessions;
  {
    std::lock_guard lock(s_->mu);
    s_->closed = true;
    // Sessions are swapped out under the lock and closed after it is released, because their
    // closing callback takes the same mutex. A second call finds an empty set.
    sessions = std::exchange(s_->sessions, {});
  }
  for (auto& sess : sessions) sess->close();
}

std::string McpEndpoint::url() const { return "https://" + s_->addr; }
std::string McpEndpoint::address() const { return s_->addr; }

// Adding a token again replaces its expiry.
void McpEndpoint::add_grant(const std::string& token, std::int64_t expiry) {
  std::lock_guard lock(s_->mu);
  s_->grants[token] = expiry;
}

// Affects later requests only; tunnels opened with the token carry on.
void McpEndpoint::remove_grant(const std::string& token) {
  std::lock_guard lock(s_->mu);
  s_->grants.erase(token);
}

void McpEndpoint::set_plain_only(bool on) { s_->plain_only = on; }
void McpEndpoint::set_answer_delay(Duration d) {
  // Rounds down to whole milliseconds, so anything shorter than 1 ms becomes 0, which means no
  // delay.
  s_->delay_ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}
void McpEndpoint::set_drop_requests(bool on) { s_->drop = on; }
void McpEndpoint::set_answer_header_bytes(std::size_t n) { s_->header_bytes = n; }

std::uint64_t McpEndpoint::connections() const { return s_->connections.load(); }
std::uint64_t McpEndpoint::requests(std::string_view version) const {
  // Versions other than "1" and "2" are not counted and give 0.
  return version == "2" ? s_->v2.load() : version == "1" ? s_->v1.load() : 0;
}
std::uint64_t McpEndpoint::tunnels() const { return s_->tunnels.load(); }
std::uint64_t McpEndpoint::rejected() const { return s_->rejected.load(); }

nlohmann::ordered_json McpEndpoint::stats() const {
  // The counters are read one by one, so under load the figures may come from slightly different
  // moments.
  return {{"connections", connections()},
          {"requests_v2", requests("2")},
          {"requests_v1", requests("1")},
          {"tunnels", tunnels()},
          {"open_tunnels", s_->open_tunnels.load()},
          {"peak_tunnels", s_->peak_tunnels.load()},
          {"rejected", rejected()}};
}

nlohmann::ordered_json McpEndpoint::json() const {
  return {{"url", url()}, {"plain_only", s_->plain_only.load()}};
}

}  // namespace zv::sandbox
