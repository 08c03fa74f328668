#include "sandbox/tls_front.h"

#include "sandbox/socket_set.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>

#include <openssl/ssl.h>

#include <mutex>
#include <set>

#include "runtime/format.h"

namespace zv::sandbox {

namespace ssl = asio::ssl;

struct TlsFront::State {
  std::unique_ptr<ssl::context> tls;
  std::unique_ptr<TcpListener> ln;
  std::string upstream;
  DownFn down;
  SocketSet sockets;
  std::atomic<std::uint64_t> accepted{0}, refused{0}, handshake_failures{0};

};

namespace {

// Where the SNI callback puts the server name of a connection. Not the
// SSL "app data": Asio's stream keeps its own pointer there.
int nameIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// The server name from the ClientHello.
int sniCallback(SSL* ssl, int*, void*) {
  const char* sn = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  auto* out = static_cast<std::string*>(SSL_get_ex_data(ssl, nameIndex()));
  if (out && sn) *out = sn;
  return SSL_TLSEXT_ERR_OK;
}

// Copies until either end closes, or, when `cut` says so before a chunk
// is passed on, drops the connection (a host going away mid-session).
template <class From, class To>
Task<void> pump(From& from, To& to, std::function<void()> done, std::function<bool()> cut) {
  std::array<char, 32 * 1024> buf{};
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), use_nothrow);
    if (ec || n == 0) break;
    if (cut && cut()) break;
    auto [wec, wn] = co_await asio::async_write(to, asio::buffer(buf.data(), n), use_nothrow);
    (void)wn;
    if (wec) break;
  }
  done();
}

Task<void> serveOne(std::shared_ptr<TlsFront::State> s, tcp::socket sock) {
  if (!s->sockets.track(&sock)) co_return;
  boost::system::error_code ec;
  ssl::stream<tcp::socket&> st(sock, *s->tls);
  std::string server_name;
  SSL_set_ex_data(st.native_handle(), nameIndex(), &server_name);
  // The name is known once the handshake ran; the switch is checked right
  // after it, before any byte of the request is read, and a refused
  // connection is closed without an answer.
  auto [hec] = co_await st.async_handshake(ssl::stream_base::server, use_nothrow);
  if (hec) {
    s->handshake_failures++;
  } else if (s->down && s->down(server_name)) {
    s->refused++;
  } else {
    auto ex = sock.get_executor();
    tcp::socket up(ex);
    auto hp = split_host_port(s->upstream);
    tcp::endpoint ep;
    if (hp) ep = tcp::endpoint(asio::ip::make_address(hp->host, ec), static_cast<unsigned short>(std::stoi(hp->port)));
    auto [cec] = co_await up.async_connect(ep, use_nothrow);
    if (!cec && s->sockets.track(&up)) {
      s->accepted++;
      using namespace asio::experimental::awaitable_operators;
      auto stopUp = [&up] {
        boost::system::error_code e;
        up.shutdown(tcp::socket::shutdown_send, e);
      };
      auto stopDown = [&sock] {
        boost::system::error_code e;
        sock.shutdown(tcp::socket::shutdown_both, e);
      };
      auto cut = [s, &server_name] { return s->down && s->down(server_name); };
      // A request on a kept-alive connection to a host that went down is
      // dropped with the whole connection.
      auto cutBoth = [cut, stopUp, stopDown] {
        if (!cut()) return false;
        stopUp();
        stopDown();
        return true;
      };
      co_await (pump(st, up, stopUp, cutBoth) && pump(up, st, stopDown, nullptr));
      s->sockets.untrack(&up);
    }
    up.close(ec);
  }
  s->sockets.untrack(&sock);
  sock.close(ec);
}

Task<void> acceptLoop(std::shared_ptr<TlsFront::State> s) {
  for (;;) {
    auto c = co_await s->ln->accept();
    if (!c) co_return;
    tcp::socket sock = std::move((*c)->socket());
    auto ex = sock.get_executor();
    asio::co_spawn(ex, serveOne(s, std::move(sock)), asio::detached);
  }
}

}  // namespace

Result<std::unique_ptr<TlsFront>> TlsFront::start(Executor ex, const Pki& pki, std::unique_ptr<TcpListener> ln,
                                                  std::string upstream, DownFn down) {
  std::unique_ptr<TlsFront> f(new TlsFront());
  auto s = std::make_shared<State>();
  s->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
  boost::system::error_code ec;
  s->tls->use_certificate_chain(asio::buffer(pki.cert_pem), ec);
  if (!ec) s->tls->use_private_key(asio::buffer(pki.key_pem), ssl::context::pem, ec);
  if (ec) return fail(Error::wrap("tls front: setup", Error::from(ec)));
  SSL_CTX_set_min_proto_version(s->tls->native_handle(), TLS1_2_VERSION);
  SSL_CTX_set_tlsext_servername_callback(s->tls->native_handle(), sniCallback);
  f->addr_ = ln->address();
  s->ln = std::move(ln);
  s->upstream = std::move(upstream);
  s->down = std::move(down);
  f->s_ = s;
  asio::co_spawn(ex, acceptLoop(s), asio::detached);
  return f;
}

TlsFront::~TlsFront() { close(); }

void TlsFront::close() {
  if (!s_) return;
  s_->ln->close();
  s_->sockets.close();
}

int TlsFront::port() const {
  auto hp = split_host_port(addr_);
  return hp ? std::stoi(hp->port) : 0;
}

nlohmann::ordered_json TlsFront::stats() const {
  return {{"accepted", s_->accepted.load()},
          {"refused", s_->refused.load()},
          {"handshake_failures", s_->handshake_failures.load()}};
}

}  // namespace zv::sandbox
