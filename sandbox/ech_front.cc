/*
 * Terminates TLS 1.3 with Encrypted Client Hello and relays the opened bytes to a plain TCP
 * upstream. Starting it makes two key pairs, encodes a configuration list for each, gives the
 * server the first key alone and spawns the accept loop. A connection is then one coroutine that
 * reads the hello, answers it, dials the upstream and carries client data, plus a second one for
 * the opposite direction. They share a state object with the counters and the latest hello.
 */
#include "sandbox/ech_front.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <mutex>

#include "lib/tls13/hpke.h"
#include "lib/tls13/record.h"
#include "runtime/format.h"
#include "sandbox/tls13_server.h"

namespace zv::sandbox {

using tls13::Bytes;
using tls13::ByteView;

// Owned jointly by the front, the accept loop and the running connections, so it outlives an
// EchFront destroyed while connections are still open.
struct EchFront::State {
  std::unique_ptr<TcpListener> ln;
  Tls13Server::Identity id;
  Tls13Server::Options server;
  Options opts;
  std::atomic<long> accepted{0}, refused{0}, relayed{0};
  mutable std::mutex mu;
  Bytes last_hello;  // mu held
  std::string last_name;
};

namespace {

Result<Bytes> der_of_pem(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  // Reads the first certificate of the PEM text; further ones are ignored, so the chain has a
  // single entry.
  X509* x = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  if (!x) return fail("ech front: bad certificate");
  unsigned char* out = nullptr;
  // Given a null output pointer, i2d_X509 allocates the buffer itself, which is why it is released
  // with OPENSSL_free after the copy.
  const int n = i2d_X509(x, &out);
  X509_free(x);
  if (n <= 0) return fail("ech front: bad certificate");
  Bytes der(out, out + n);
  OPENSSL_free(out);
  return der;
}

ConstBytes as(const Bytes& b) { return {reinterpret_cast<const std::byte*>(b.data()), b.size()}; }

// Server to client: what the service sends, sealed.
Task<void> downstream(std::shared_ptr<Conn> client, std::shared_ptr<Conn> up, std::shared_ptr<Tls13Server> srv) {
  std::array<std::byte, 16 * 1024> buf{};
  for (;;) {
    auto n = co_await up->read_some(buf);
    if (!n || *n == 0) break;
    auto sealed = srv->seal(ByteView(reinterpret_cast<const tls13::u8*>(buf.data()), *n));
    if (!sealed || !co_await client->write(as(*sealed))) {
      // Closing both sides also ends the opposite loop in serve, which may be waiting for client
      // data.
      up->close();
      client->close();
      co_return;
    }
  }
  (void)co_await client->write(as(srv->close_notify()));
  (void)co_await client->close_write();
}

Task<void> serve(std::shared_ptr<EchFront::State> s, std::unique_ptr<TcpConn> c) {
  std::shared_ptr<Conn> client = std::move(c);
  Bytes in;
  std::array<std::byte, 16 * 1024> buf{};
  // The hello, whole: the engine takes one record.
  for (;;) {
    auto rec = tls13::decode_record(in);
    // A decoding error ends the loop just as a whole record does; accept then gets the bytes and
    // reports the failure. An empty result means more input is needed.
    if (!rec) break;
    if (*rec) break;
    auto n = co_await client->read_some(buf);
    if (!n || *n == 0) co_return;
    const auto* p = reinterpret_cast<const tls13::u8*>(buf.data());
    in.insert(in.end(), p, p + *n);
  }
  auto acc = Tls13Server::accept(in, s->id, s->server);
  if (!acc) {
    if (s->opts.log) s->opts.log(format("ech front: %s", acc.error().message()));
    client->close();
    co_return;
  }
  std::shared_ptr<Tls13Server> srv = std::move(acc->first);
  (srv->ech_accepted() ? s->accepted : s->refused).fetch_add(1);
  {
    // Stored before the answer is written, so a client that has seen the answer can already find
    // its hello in the stats.
    std::lock_guard lock(s->mu);
    s->last_hello = in;
    s->last_name = srv->server_name();
  }
  // The handshake answer goes out before the upstream is dialled, so a dead upstream still leaves
  // the connection counted as accepted or refused, but not as relayed.
  if (!co_await client->write(as(acc->second))) co_return;
  auto up = co_await dial_tcp(Context::background(), s->opts.upstream);
  if (!up) {
    client->close();
    co_return;
  }
  std::shared_ptr<Conn> upstream = std::move(*up);
  s->relayed.fetch_add(1);
  // Spawned on this coroutine's own executor, the connection's strand, so seal there and next or
  // feed here do not run at the same time.
  asio::co_spawn(co_await asio::this_coro::executor, downstream(client, upstream, srv), asio::detached);
  // Client to server: opened records to the service until the client's end.
  for (;;) {
    // Opened data is drained before the socket is read again. An error leaves the loop, empty data
    // is the client's end, and no value means more bytes must be fed.
    auto data = srv->next();
    if (!data) break;
    if (*data && (*data)->empty()) {
      (void)co_await upstream->close_write();
      co_return;
    }
    if (*data) {
      if (!co_await upstream->write(as(**data))) break;
      continue;
    }
    auto n = co_await client->read_some(buf);
    // A client that stops without a TLS close is treated like an orderly end: the upstream is
    // half-closed, and downstream can still deliver the rest of its reply.
    if (!n || *n == 0) {
      (void)co_await upstream->close_write();
      co_return;
    }
    srv->feed(ByteView(reinterpret_cast<const tls13::u8*>(buf.data()), *n));
  }
  // Reached when a record fails to open or the upstream write fails; closing both also ends
  // downstream.
  upstream->close();
  client->close();
}

Task<void> accept_loop(std::shared_ptr<EchFront::State> s, Executor ex) {
  for (;;) {
    auto c = co_await s->ln->accept();
    // A failed accept ends the loop, which is how close() stops it.
    if (!c) co_return;
    // Both directions of a connection share its TLS state: one strand.
    asio::co_spawn(asio::make_strand(ex), serve(s, std::move(*c)), asio::detached);
  }
}

}  // namespace

Result<std::unique_ptr<EchFront>> EchFront::start(Executor ex, const Pki& pki, std::unique_ptr<TcpListener> ln,
                                                  Options opts) {
  auto der = der_of_pem(pki.cert_pem);
  if (!der) return fail(der.error());
  const std::pair<std::uint16_t, std::uint16_t> suites[] = {{tls13::hpke::kKdfHkdfSha256, 1},
                                                             {tls13::hpke::kKdfHkdfSha256, 3}};
  auto current = tls13::hpke::generate_key_pair();
  // This private key is dropped when start returns, so offers sealed to the stale list cannot be
  // opened.
  auto stale = tls13::hpke::generate_key_pair();
  if (!current || !stale) return fail("ech front: key generation failed");
  const Bytes config = tls13::ech::encode_config(1, current->public_key, suites, 64, opts.public_name);
  const Bytes stale_config = tls13::ech::encode_config(2, stale->public_key, suites, 64, opts.public_name);

  std::unique_ptr<EchFront> f(new EchFront());
  f->list_ = tls13::ech::encode_config_list(std::span<const Bytes>(&config, 1));
  f->stale_list_ = tls13::ech::encode_config_list(std::span<const Bytes>(&stale_config, 1));
  // The server options take a parsed configuration, so the freshly encoded list is read back; its
  // first entry is paired with the current private key.
  auto parsed = tls13::ech::parse_config_list(f->list_);
  if (!parsed) return fail(parsed.error());
  f->s_ = std::make_shared<State>();
  f->s_->ln = std::move(ln);
  f->s_->id = {.chain = {std::move(*der)}, .key_pem = pki.key_pem};
  f->s_->server = {.groups = {0x11ec, 0x001d},
                   .ech_keys = {{(*parsed)[0], Bytes(current->private_key.begin(), current->private_key.end())}},
                   .ech_retry_configs = f->list_,
                   .alpn = opts.alpn};
  // Moved last: the public name and the protocol list were still read from opts above.
  f->s_->opts = std::move(opts);
  f->addr_ = f->s_->ln->address();
  asio::co_spawn(ex, accept_loop(f->s_, ex), asio::detached);
  return f;
}

EchFront::~EchFront() { close(); }

void EchFront::close() {
  // The state is still null if start gave up before creating it. Closing stops new connections;
  // running ones go on until they end by themselves.
  if (s_ && s_->ln) s_->ln->close();
}

int EchFront::port() const {
  auto hp = split_host_port(addr_);
  return hp ? std::stoi(hp->port) : 0;
}

nlohmann::ordered_json EchFront::stats() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hello, name;
  {
    // One lock covers both copies, so the hello and the name belong to the same connection. The
    // counters are read afterwards and may already include a later one.
    std::lock_guard lock(s_->mu);
    hello.reserve(2 * s_->last_hello.size());
    for (auto b : s_->last_hello) {
      // High half first: byte 0x1f gives index 1 and then 15, so "1f".
      hello.push_back(kHex[b >> 4]);
      hello.push_back(kHex[b & 15]);
    }
    name = s_->last_name;
  }
  return {{"accepted", s_->accepted.load()},
          {"refused", s_->refused.load()},
          {"relayed", s_->relayed.load()},
          {"server_name", name},
          {"outer_hello", hello}};
}

}  // namespace zv::sandbox
