/*
 * Plays two small web services on loopback, one listener with TLS and one without, and both answer
 * the same paths. Each listener has an accept loop that starts a coroutine per connection; that
 * coroutine reads one request head, sends one answer and closes. The State is shared between the
 * Probe and these coroutines, so the TLS context, listeners and counters last until the last of
 * them has finished.
 */
#include "sandbox/probe.h"

#include "sandbox/socket_set.h"

#include <boost/asio/ssl.hpp>

#include <openssl/ssl.h>

#include "runtime/format.h"

namespace zv::sandbox {

namespace ssl = asio::ssl;

struct Probe::State {
  Probe* owner = nullptr;
  std::unique_ptr<ssl::context> tls;
  std::unique_ptr<TcpListener> https_ln, http_ln;
  SocketSet sockets;
  std::atomic<std::uint64_t> ip_answers{0}, answers_204{0}, tls_failures{0};

};

namespace {

// The answer to one request head.
std::string respond(Probe::State& s, std::string_view head, const std::string& peer_ip) {
  // "GET /generate_204?x=1 HTTP/1.1" gives the target "/generate_204?x=1" and the path
  // "/generate_204". A head without two spaces is taken as a request for "/". The method is not
  // looked at.
  auto sp1 = head.find(' ');
  auto sp2 = sp1 == std::string_view::npos ? sp1 : head.find(' ', sp1 + 1);
  std::string target = sp2 == std::string_view::npos ? "/" : std::string(head.substr(sp1 + 1, sp2 - sp1 - 1));
  std::string path = target.substr(0, target.find('?'));
  auto reply = [](int code, std::string_view reason, std::string_view type, const std::string& body) {
    std::string r = format("HTTP/1.1 %d %s\r\nConnection: close\r\nContent-Length: %d\r\n", code, reason,
                           body.size());
    if (!type.empty()) r += format("Content-Type: %s\r\n", type);
    return r + "\r\n" + body;
  };
  if (path == "/generate_204") {
    if (s.owner->down_204()) return reply(503, "Service Unavailable", "text/plain", "down\n");
    // Counts only the 204s handed out; a 503 from the switch returns before this.
    s.answers_204++;
    return reply(204, "No Content", "", "");
  }
  if (path == "/") {
    if (s.owner->ip_down()) return reply(503, "Service Unavailable", "text/plain", "down\n");
    s.ip_answers++;
    nlohmann::ordered_json o{{"ip", peer_ip}, {"country", "ZZ"}, {"org", "zv sandbox"}};
    return reply(200, "OK", "application/json", o.dump() + "\n");
  }
  return reply(404, "Not Found", "text/plain", "not found\n");
}

// One template serves both the bare socket and the TLS stream. It handles a single request, in
// line with the "Connection: close" that respond sends.
template <class Stream>
Task<void> exchange(Probe::State& s, Stream& stream, const std::string& peer_ip) {
  std::string head;
  std::array<char, 2048> buf{};
  while (head.find("\r\n\r\n") == std::string::npos) {
    // Checked before each read of up to 2048 bytes, so a head stops growing at 18432 bytes at the
    // latest.
    if (head.size() > 16384) co_return;
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buf), use_nothrow);
    if (ec) co_return;
    head.append(buf.data(), n);
  }
  std::string out = respond(s, head, peer_ip);
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(out), use_nothrow);
  (void)n;
  (void)ec;
}

Task<void> serveOne(std::shared_ptr<Probe::State> s, tcp::socket sock, bool tls) {
  if (!s->sockets.track(&sock)) co_return;
  boost::system::error_code ec;
  // Asked for before any traffic, as a closed socket has no remote endpoint. This address becomes
  // the "ip" of the answer.
  auto ep = sock.remote_endpoint(ec);
  std::string peer = ec ? std::string("127.0.0.1") : ep.address().to_string();
  // A connection that stalls is dropped after a while.
  asio::steady_timer guard(sock.get_executor(), std::chrono::seconds(30));
  // Closing the socket makes the pending read or write fail, which wakes the coroutine and lets it
  // finish. After a cancel the handler gets an error and leaves sock alone.
  guard.async_wait([&sock](boost::system::error_code e) {
    if (!e) {
      boost::system::error_code ignored;
      sock.close(ignored);
    }
  });
  if (tls) {
    // The stream only refers to sock, so the timer and the socket set keep working on the same
    // object.
    ssl::stream<tcp::socket&> st(sock, *s->tls);
    auto [hec] = co_await st.async_handshake(ssl::stream_base::server, use_nothrow);
    if (hec) {
      s->tls_failures++;
    } else {
      co_await exchange(*s, st, peer);
      auto [sec] = co_await st.async_shutdown(use_nothrow);
      (void)sec;
    }
  } else {
    co_await exchange(*s, sock, peer);
    sock.shutdown(tcp::socket::shutdown_send, ec);
  }
  guard.cancel();
  // The set holds a pointer to sock, so it has to forget it before this coroutine's frame goes
  // away.
  s->sockets.untrack(&sock);
  sock.close(ec);
}

Task<void> acceptLoop(std::shared_ptr<Probe::State> s, TcpListener* ln, bool tls) {
  for (;;) {
    auto c = co_await ln->accept();
    // A failed accept, as after close, ends the loop. Connections already running go on by
    // themselves.
    if (!c) co_return;
    tcp::socket sock = std::move((*c)->socket());
    auto ex = sock.get_executor();
    asio::co_spawn(ex, serveOne(s, std::move(sock), tls), asio::detached);
  }
}

}  // namespace

Result<std::unique_ptr<Probe>> Probe::start(Executor ex, const Pki& pki, std::unique_ptr<TcpListener> https_ln,
                                            std::unique_ptr<TcpListener> http_ln) {
  std::unique_ptr<Probe> p(new Probe());
  auto s = std::make_shared<State>();
  s->owner = p.get();
  s->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
  boost::system::error_code ec;
  s->tls->use_certificate_chain(asio::buffer(pki.cert_pem), ec);
  if (!ec) s->tls->use_private_key(asio::buffer(pki.key_pem), ssl::context::pem, ec);
  if (ec) return fail(Error::wrap("probe: TLS setup", Error::from(ec)));
  SSL_CTX_set_min_proto_version(s->tls->native_handle(), TLS1_2_VERSION);
  // The addresses are copied before the listeners move into the State.
  p->https_addr_ = https_ln->address();
  p->http_addr_ = http_ln->address();
  s->https_ln = std::move(https_ln);
  s->http_ln = std::move(http_ln);
  p->s_ = s;
  asio::co_spawn(ex, acceptLoop(s, s->https_ln.get(), true), asio::detached);
  asio::co_spawn(ex, acceptLoop(s, s->http_ln.get(), false), asio::detached);
  return p;
}

Probe::~Probe() { close(); }

void Probe::close() {
  // s_ is still unset when start fails in the TLS setup, and the destructor comes here even then.
  if (!s_) return;
  s_->https_ln->close();
  s_->http_ln->close();
  s_->sockets.close();
}

nlohmann::ordered_json Probe::endpoints() const {
  return {{"https_ip", "https://" + https_addr_ + "/"},
          {"https_204", "https://" + https_addr_ + "/generate_204"},
          {"http_ip", http_addr_}};
}

nlohmann::ordered_json Probe::stats() const {
  return {{"ip_answers", s_->ip_answers.load()},
          {"answers_204", s_->answers_204.load()},
          {"tls_failures", s_->tls_failures.load()}};
}

}  // namespace zv::sandbox
