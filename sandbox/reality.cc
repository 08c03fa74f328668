/*
 * Plays a REALITY server on loopback that relays VLESS requests with vision flow to loopback
 * destinations. serve_one reads the first TLS record and checks it: a client that passes gets a
 * Session, which finishes TLS 1.3 itself, reads the request and relays both ways, while other
 * peers are passed on to the fallback site with the bytes they sent. Session::setup must succeed
 * before run, as it creates the TLS state run works with. Each connection has its own strand,
 * because its two directions share that state.
 */
#include "sandbox/reality.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include "lib/reality/hello_check.h"
#include "lib/reality/relay.h"
#include "lib/tls13/handshake.h"
#include "lib/tls13/key_share.h"
#include "lib/vless/header.h"
#include "lib/vless/vision_padder.h"
#include "runtime/format.h"
#include "sandbox/socket_set.h"
#include "sandbox/tls13_server.h"

namespace zv::sandbox {

using reality::ByteView;
using reality::Bytes;
using reality::u8;

// Held by shared_ptr in the relay and in each coroutine, so options, listener and counters stay
// valid for connections still winding down after the relay object is gone.
struct RealityRelay::State {
  Options opts;
  reality::RelayPolicy policy;
  std::array<u8, 32> ed25519_seed{};
  std::unique_ptr<TcpListener> ln;
  SocketSet sockets;
  std::atomic<std::uint64_t> accepted{0}, fallbacks{0}, relayed{0}, refused{0};
  // Handshakes answered, by the key share group the server took.
  std::atomic<std::uint64_t> x25519{0}, x25519mlkem768{0};

  void log(const std::string& line) const {
    if (opts.log) opts.log(line);
  }
};

namespace {

constexpr std::size_t kRecordHeader = 5;
// The largest encrypted record TLS 1.3 allows: 16384 bytes of content plus 256 for the overhead,
// 16640 in all.
constexpr std::size_t kMaxRecord = 16384 + 256;
constexpr std::size_t kReadBuffer = 16 * 1024;


std::string hex(ByteView b) { return hex_encode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size())); }

// Whether the hello record is one of our clients'.
Result<reality::AcceptedHello> check_hello(const RealityRelay::State& s, ByteView record) {
  if (record.size() < kRecordHeader) return fail("reality: short hello");
  // opts.now replaces the system clock when set, which lets a caller steer the time the skew check
  // compares against.
  const std::int64_t now = s.opts.now ? s.opts.now()
                                      : std::chrono::duration_cast<std::chrono::seconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count();
  // The check takes the bare handshake message, so the record header is cut off first.
  return reality::check_client_hello(record.subspan(kRecordHeader), s.opts.private_key, s.policy, now);
}

// Reads until buf holds the first record whole (or the peer stops). False
// when what came is not a TLS handshake record.
Task<bool> read_first_record(tcp::socket& sock, Bytes& buf) {
  std::array<u8, 4096> chunk{};
  for (;;) {
    if (buf.size() >= kRecordHeader) {
      // 0x16 is the handshake record type and 0x03 the major version. The header 16 03 01 02 00
      // announces 512 bytes, so the record is whole once buf holds 517. Whatever was read stays in
      // buf even when the result is false, because the fallback site has to be sent the same
      // bytes.
      if (buf[0] != 0x16 || buf[1] != 0x03) co_return false;
      const std::size_t len = tls13::get_u16(&buf[3]);
      if (len > kMaxRecord) co_return false;
      if (buf.size() >= kRecordHeader + len) co_return true;
    }
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(chunk), use_nothrow);
    if (ec || n == 0) co_return false;
    buf.insert(buf.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
  }
}

Task<void> copy(tcp::socket& from, tcp::socket& to) {
  std::array<u8, kReadBuffer> buf{};
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), use_nothrow);
    if (ec || n == 0) break;
    auto [wec, wn] = co_await asio::async_write(to, asio::buffer(buf.data(), n), use_nothrow);
    (void)wn;
    if (wec) break;
  }
  // Passes the end of one direction on as a half-close, so the opposite direction can still
  // finish.
  boost::system::error_code e;
  to.shutdown(tcp::socket::shutdown_send, e);
}

Result<tcp::endpoint> endpoint_of(std::string_view addr) {
  auto hp = split_host_port(addr);
  if (!hp) return std::unexpected(hp.error());
  boost::system::error_code ec;
  // Only literal addresses are accepted; a host name fails here and is not looked up.
  auto ip = asio::ip::make_address(hp->host, ec);
  if (ec) return fail(format("reality: %q is not an IP address", hp->host));
  return tcp::endpoint(ip, static_cast<unsigned short>(std::stoi(hp->port)));
}

// The connection as the fallback site sees it: the hello first, then
// whatever either side sends.
Task<void> hand_to_fallback(std::shared_ptr<RealityRelay::State> s, tcp::socket& sock, Bytes seen) {
  // Counted before the connect, so a fallback site that cannot be reached is included.
  s->fallbacks++;
  auto ep = endpoint_of(s->opts.fallback);
  if (!ep) co_return;
  tcp::socket site(sock.get_executor());
  auto [cec] = co_await site.async_connect(*ep, use_nothrow);
  // Tracked as well, so that closing the relay also reaches the connection to the site.
  if (cec || !s->sockets.track(&site)) co_return;
  auto [wec, wn] = co_await asio::async_write(site, asio::buffer(seen), use_nothrow);
  (void)wn;
  if (!wec) {
    using namespace asio::experimental::awaitable_operators;
    // Waits for both directions. Each copy returns normally on errors too, so the site is
    // untracked and closed only after both are done with it.
    co_await (copy(sock, site) && copy(site, sock));
  }
  s->sockets.untrack(&site);
  boost::system::error_code e;
  site.close(e);
}

// A loopback destination of the request, or an error for any other.
Result<tcp::endpoint> destination(const vless::Request& r) {
  asio::ip::address ip;
  if (r.address.type == vless::AddressType::ipv4) {
    asio::ip::address_v4::bytes_type b{};
    std::copy_n(r.address.value.begin(), 4, b.begin());
    ip = asio::ip::address_v4(b);
  } else if (r.address.type == vless::AddressType::ipv6) {
    asio::ip::address_v6::bytes_type b{};
    std::copy_n(r.address.value.begin(), 16, b.begin());
    ip = asio::ip::address_v6(b);
  } else {
    const std::string name(r.address.value.begin(), r.address.value.end());
    if (name != "localhost") return fail(format("reality: destination %q is not loopback", name));
    ip = asio::ip::address_v4::loopback();
  }
  if (!ip.is_loopback()) return fail(format("reality: destination %s is not loopback", ip.to_string()));
  return tcp::endpoint(ip, r.port);
}

// One client that passed the REALITY check: TLS 1.3 with the proof
// certificate (our own server handshake: a relay signs with Ed25519 whatever
// the hello lists), then VLESS with vision.
class Session {
 public:
  Session(std::shared_ptr<RealityRelay::State> s, tcp::socket& sock) : s_(std::move(s)), sock_(sock) {}

  // Answers the hello; the flight goes out first thing in run.
  Result<void> setup(const reality::AuthKey& auth, const std::string& server_name, ByteView hello_record) {
    // The certificate is built from the key agreed with this client, which is how the client can
    // tell the relay from the real site. The same seed goes to the TLS server, which signs the
    // handshake with it.
    auto cert_der = reality::proof_certificate(auth, s_->ed25519_seed, server_name);
    if (!cert_der) return std::unexpected(cert_der.error());
    auto accepted = Tls13Server::accept(hello_record, std::move(*cert_der), s_->ed25519_seed,
                                        Tls13Server::Options{.groups = s_->opts.groups});
    if (!accepted) return fail(accepted.error());
    tls_ = std::move(accepted->first);
    // Only stored here; run sends it. The group counter below therefore counts hellos answered,
    // whether or not the client completes the handshake.
    flight_ = std::move(accepted->second);
    (tls_->group() == tls13::kGroupX25519MLKEM768 ? s_->x25519mlkem768 : s_->x25519)++;
    return {};
  }

  // limit: cancelled once the request header is in.
  Task<void> run(asio::steady_timer& limit) {
    {
      // The client cannot send its Finished or any request before it has this flight.
      auto [ec, n] = co_await asio::async_write(sock_, asio::buffer(flight_), use_nothrow);
      (void)n;
      if (ec) co_return;
    }

    // The request header, then the body that came with it.
    Bytes buf;
    std::optional<vless::DecodedRequest> req;
    // The header may be spread over several records, so buf grows until decode_request returns a
    // value. An error from it counts as refused; a client that leaves before the header is
    // complete does not.
    while (!req) {
      auto more = co_await read_plain();
      if (!more || more->empty()) co_return;
      buf.insert(buf.end(), more->begin(), more->end());
      auto d = vless::decode_request(buf);
      if (!d) {
        s_->refused++;
        s_->log("reality: " + d.error().message());
        co_return;
      }
      req = std::move(*d);
    }
    // The time limit covers only the setup; the relayed traffic after it may last as long as it
    // likes.
    limit.cancel();
    const auto& r = req->request;
    // The user must be listed, and only TCP with vision flow is served, since upload and download
    // below speak nothing else. A refused client gets no VLESS response, just a closed connection.
    if (std::find(s_->opts.users.begin(), s_->opts.users.end(), r.id) == s_->opts.users.end() ||
        r.flow != vless::kFlowVision || r.command != vless::Command::tcp) {
      s_->refused++;
      s_->log("reality: request refused (user, flow or command)");
      co_return;
    }
    auto dest = destination(r);
    if (!dest) {
      s_->refused++;
      s_->log(dest.error().message());
      co_return;
    }
    tcp::socket target(sock_.get_executor());
    auto [cec] = co_await target.async_connect(*dest, use_nothrow);
    // A destination that cannot be reached counts as neither relayed nor refused.
    if (cec || !s_->sockets.track(&target)) co_return;
    s_->relayed++;
    // Both the unpadder and the padder in download are tied to the user id, so it has to be set
    // before the two directions start.
    id_ = r.id;
    unpadder_.emplace(r.id);
    // What follows the header already belongs to the stream: with 120 bytes in buf and a header of
    // 50, the last 70 go to upload first. It may be empty.
    Bytes body(buf.begin() + static_cast<std::ptrdiff_t>(req->size), buf.end());
    using namespace asio::experimental::awaitable_operators;
    co_await (upload(target, std::move(body)) && download(target));
    s_->sockets.untrack(&target);
    boost::system::error_code e;
    target.close(e);
  }

 private:
  // More bytes from the socket into the TLS input; false at the end.
  Task<bool> fill() {
    std::array<u8, kReadBuffer> chunk{};
    auto [ec, n] = co_await sock_.async_read_some(asio::buffer(chunk), use_nothrow);
    if (ec || n == 0) co_return false;
    tls_->feed(ByteView(chunk.data(), n));
    co_return true;
  }

  // The plaintext of the client's next record: empty at the end. The
  // client's Finished is checked on the way.
  Task<Result<Bytes>> read_plain() {
    for (;;) {
      // Records already in the TLS input are used up before the socket is read again, so several
      // that arrived together come out one per call. An empty optional means the next record is
      // not complete yet.
      auto r = tls_->next();
      if (!r) {
        s_->log("reality: " + r.error().message());
        co_return fail(r.error());
      }
      if (*r) co_return std::move(**r);
      if (!co_await fill()) co_return Bytes();
    }
  }

  // Client to destination: vision blocks until the client ends padding;
  // after a 1 the rest stays inside TLS, after a 2 the client's bytes come
  // raw on the socket (the rest of the record and anything the TLS input
  // holds unopened included).
  Task<void> upload(tcp::socket& target, Bytes first) {
    Bytes chunk = std::move(first);
    bool raw = false;
    for (;;) {
      Bytes out;
      if (unpadder_ && !unpadder_->ended()) {
        auto step = unpadder_->feed(chunk, out);
        if (!step) {
          s_->log("reality: " + step.error().message());
          break;
        }
        // Shows the client's unpadded bytes to the sniffer, which download hands to its padder.
        // The two directions share this state, so they have to stay on one strand.
        if (!out.empty()) sniffer_.observe(out);
        if (unpadder_->ended()) {
          // step->used says how much of chunk the unpadder took. If it took 60 of 100 bytes, the
          // other 40 are already plain stream data and follow directly.
          out.insert(out.end(), chunk.begin() + static_cast<std::ptrdiff_t>(step->used), chunk.end());
          // On a direct end the order is what keeps the stream intact: the rest of this record,
          // then the input TLS has not opened, then the socket. That is the order in which the
          // client sent them.
          if (unpadder_->end_command() == vless::VisionCommand::padding_direct) {
            raw = true;
            // The rest of this record is in chunk already; then the
            // unopened input.
            const Bytes tail = tls_->take_input();
            out.insert(out.end(), tail.begin(), tail.end());
          }
        }
      } else {
        // Once padding has ended without a switch to raw, the decrypted records pass through
        // unchanged.
        out = std::move(chunk);
      }
      if (!out.empty()) {
        auto [ec, n] = co_await asio::async_write(target, asio::buffer(out), use_nothrow);
        (void)n;
        if (ec) break;
      }
      if (raw) {
        // From here the socket is read without TLS. copy half-closes the target itself, so the
        // shutdown at the end of this method is skipped.
        co_await copy(sock_, target);
        co_return;
      }
      auto next = co_await read_plain();
      // An error and a normal end both leave the loop. The half-close below tells the destination
      // that no more will come, while download can go on with its answer.
      if (!next || next->empty()) break;
      chunk = std::move(*next);
    }
    boost::system::error_code e;
    target.shutdown(tcp::socket::shutdown_send, e);
  }

  // Destination to client: the response header, then vision blocks; once
  // the padder switches, the destination's bytes go raw to the socket.
  Task<void> download(tcp::socket& target) {
    // The lambda gives the padder its random numbers.
    vless::VisionPadder padder(id_, true, [] {
      std::uint32_t v = 0;
      RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
      return v;
    });
    // Held back until the destination sends its first bytes, so that the header and the first data
    // leave in one write.
    Bytes pending = {vless::kVersion, 0};  // the response header
    bool direct = false;
    std::array<u8, kReadBuffer> buf{};
    for (;;) {
      auto [ec, n] = co_await target.async_read_some(asio::buffer(buf), use_nothrow);
      if (ec || n == 0) break;
      const ByteView data(buf.data(), n);
      // Past the switch, bytes go to the client as they came, with neither padding nor encryption
      // by the relay.
      if (direct) {
        auto [wec, wn] = co_await asio::async_write(sock_, asio::buffer(data.data(), data.size()), use_nothrow);
        (void)wn;
        if (wec) co_return;
        continue;
      }
      // Carries the response header the first time round and is empty on later rounds.
      Bytes plain = std::move(pending);
      pending.clear();
      if (padder.padding()) {
        auto o = padder.write(data, sniffer_);
        if (!o) {
          s_->log("reality: " + o.error().message());
          co_return;
        }
        plain.insert(plain.end(), o->data.begin(), o->data.end());
        // Takes effect from the next read: the block that announces the switch still goes out
        // under TLS, just below.
        direct = o->switch_to_direct;
      } else {
        plain.insert(plain.end(), data.begin(), data.end());
      }
      if (!co_await write_tls(plain)) co_return;
    }
    // Reached when the destination closes without sending anything; the client still gets its
    // response header.
    if (!pending.empty() && !direct) {
      if (!co_await write_tls(pending)) co_return;
    }
    // After the switch the client reads the socket raw and would take a TLS alert for data, so
    // none is sent.
    if (!direct) {
      const Bytes bye = tls_->close_notify();
      auto [wec, wn] = co_await asio::async_write(sock_, asio::buffer(bye), use_nothrow);
      (void)wn;
      if (wec) co_return;
    }
    boost::system::error_code e;
    sock_.shutdown(tcp::socket::shutdown_send, e);
  }

  // False means that either the sealing or the socket write failed; download then stops without
  // telling which.
  Task<bool> write_tls(ByteView plain) {
    auto records = tls_->seal(plain);
    if (!records) co_return false;
    auto [ec, n] = co_await asio::async_write(sock_, asio::buffer(*records), use_nothrow);
    (void)n;
    co_return !ec;
  }

  std::shared_ptr<RealityRelay::State> s_;
  // Owned by serve_one, whose frame outlives the Session.
  tcp::socket& sock_;
  std::unique_ptr<Tls13Server> tls_;
  Bytes flight_;
  vless::UserId id_{};
  // Empty until the request has been accepted.
  std::optional<vless::VisionUnpadder> unpadder_;
  vless::TlsSniffer sniffer_;
};

Task<void> serve_one(std::shared_ptr<RealityRelay::State> s, tcp::socket sock) {
  if (!s->sockets.track(&sock)) co_return;
  s->accepted++;
  // One limit spans the hello, the handshake and the request header.
  asio::steady_timer limit(co_await asio::this_coro::executor, s->opts.setup_timeout);
  bool timed_out = false;
  limit.async_wait([&sock, &timed_out](boost::system::error_code ec) {
    if (ec) return;
    timed_out = true;
    boost::system::error_code e;
    // Shutting down ends the pending read or write, while the socket stays open for serve_one to
    // untrack and close. On a cancel the handler returns before it touches either reference.
    sock.shutdown(tcp::socket::shutdown_both, e);
  });
  Bytes first;
  if (co_await read_first_record(sock, first)) {
    auto auth = check_hello(*s, first);
    if (auth) {
      Session session(s, sock);
      auto ok = session.setup(auth->auth_key, auth->server_name, first);
      // Past the check there is no way back to the fallback: if setup fails, the error is logged
      // and the connection closed.
      if (ok) {
        co_await session.run(limit);
      } else {
        s->log("reality: " + ok.error().message());
      }
    } else {
      s->log(auth.error().message() + "; handing to the fallback site");
      // Traffic with the fallback site has no time limit, so the timer must not cut it off.
      limit.cancel();
      co_await hand_to_fallback(s, sock, std::move(first));
    }
  } else if (!first.empty() && !timed_out) {
    limit.cancel();
    co_await hand_to_fallback(s, sock, std::move(first));
  }
  s->sockets.untrack(&sock);
  boost::system::error_code e;
  sock.close(e);
}

Task<void> accept_loop(std::shared_ptr<RealityRelay::State> s) {
  for (;;) {
    auto c = co_await s->ln->accept();
    // Accepting fails once the listener is closed, and that ends this loop.
    if (!c) co_return;
    tcp::socket sock = std::move((*c)->socket());
    // A strand per connection: both directions share the TLS state.
    auto strand = asio::make_strand(sock.get_executor());
    asio::co_spawn(strand, serve_one(s, std::move(sock)), asio::detached);
  }
}

}  // namespace

std::string base64url(std::span<const u8> bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (u8 b : bytes) {
    // acc gathers bits and gives out six at a time; old bits shifted off the top have already been
    // written. The single byte 0xff gives 63 ("_") and leaves two bits, which are filled with
    // zeros to 48 ("w"), so the result is "_w". No "=" padding is added, and a 32-byte key takes
    // 43 characters.
    acc = acc << 8 | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kDigits[(acc >> bits) & 63]);
    }
  }
  if (bits > 0) out.push_back(kDigits[(acc << (6 - bits)) & 63]);
  return out;
}

Result<std::unique_ptr<RealityRelay>> RealityRelay::start(Executor ex, std::unique_ptr<TcpListener> ln,
                                                          Options opts) {
  static constexpr std::array<u8, 32> kZero{};
  if (opts.private_key == kZero && RAND_bytes(opts.private_key.data(), static_cast<int>(opts.private_key.size())) != 1)
    return fail("reality relay: no random key");
  auto key = tls13::X25519Key::from_private(opts.private_key);
  if (!key) return fail_wrap("reality relay", key.error());
  auto s = std::make_shared<State>();
  if (RAND_bytes(s->ed25519_seed.data(), static_cast<int>(s->ed25519_seed.size())) != 1)
    return fail("reality relay: no random seed");
  std::unique_ptr<RealityRelay> r(new RealityRelay());
  std::copy(key->public_key().begin(), key->public_key().end(), r->public_key_.begin());
  // Read while ln still holds the listener; the next line moves it away.
  r->addr_ = ln->address();
  s->ln = std::move(ln);
  // The policy copies its fields out of opts, so this has to come before opts is moved into the
  // State.
  s->policy = {.server_names = opts.server_names,
               .short_ids = opts.short_ids,
               .min_version = opts.min_version,
               .max_version = opts.max_version,
               .max_time_skew = opts.max_time_skew};
  s->opts = std::move(opts);
  r->s_ = s;
  // Started last, when the State is complete, since a connection may be served as soon as the loop
  // runs.
  asio::co_spawn(ex, accept_loop(s), asio::detached);
  return r;
}

RealityRelay::~RealityRelay() { close(); }

void RealityRelay::close() {
  if (!s_) return;
  // The listener goes first, so that no new connections come in while the open ones are being
  // closed.
  s_->ln->close();
  s_->sockets.close();
}

std::string RealityRelay::public_key_text() const { return base64url(public_key_); }

nlohmann::ordered_json RealityRelay::json() const {
  nlohmann::ordered_json j;
  j["addr"] = addr_;
  j["public_key"] = public_key_text();
  // The relay may accept several short ids, names and users, but the first of each is enough to
  // set up one client. A list that is empty gives an empty string, or no uuid at all.
  j["short_id"] = s_->opts.short_ids.empty() ? std::string() : hex(s_->opts.short_ids.front());
  j["server_name"] = s_->opts.server_names.empty() ? std::string() : s_->opts.server_names.front();
  if (!s_->opts.users.empty()) {
    const std::string h = hex(s_->opts.users.front());
    // The 16-byte id has 32 hex digits, cut here into groups of 8, 4, 4, 4 and 12.
    j["uuid"] = h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
                h.substr(20);
  }
  return j;
}

nlohmann::ordered_json RealityRelay::stats() const {
  // The counters need not add up to accepted: a connection that fails during setup or times out
  // lands in none of the others.
  return {{"accepted", s_->accepted.load()},
          {"fallbacks", s_->fallbacks.load()},
          {"relayed", s_->relayed.load()},
          {"refused", s_->refused.load()},
          {"groups", {{"x25519", s_->x25519.load()}, {"x25519mlkem768", s_->x25519mlkem768.load()}}}};
}

}  // namespace zv::sandbox
