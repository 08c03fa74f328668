// The client's REALITY dial and its VLESS vision connection against a relay
// scripted in the test on a loopback socket: a TLS 1.3 server built from
// the engine's pieces that presents the relay's proof certificate, then
// the VLESS and vision framing written out by hand, with raw bytes beside
// the TLS records where the relay leaves TLS.
#include "lib/reality/dial.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "lib/reality/certificate.h"
#include "lib/reality/relay.h"
#include "lib/tls13/record.h"
#include "lib/vless/vision.h"
#include "reality/known_answer.h"
#include "runtime/tcp.h"
#include "testing/testing.h"
#include "tls13/scripted_server.h"
#include "vless/tls_records.h"

namespace zv::reality {
namespace {

using testdata::ka;
using testdata::ka_array;
using tls13::u8;
using Buf = tls13::Bytes;
using vless::VisionCommand;

constexpr std::string_view kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr std::string_view kServerName = "www.example.com";
// All eight bytes are used, so the relay can compare the whole field in the session id without
// thinking of padding.
constexpr ShortId kShortId = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};

Buf buf_of(std::string_view s) { return Buf(s.begin(), s.end()); }
std::string str_of(const Buf& b) { return std::string(b.begin(), b.end()); }

// i * 131 alone would repeat every 256 bytes; adding i >> 8 shifts each such block by one, so a
// lost or doubled block shows up. With seed 3, b[0] is 3, b[1] is 134 and b[256] is 4. Different
// seeds keep two patterns in one stream apart.
Buf pattern(std::size_t n, unsigned seed) {
  Buf b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<u8>((i * 131 + (i >> 8) + seed) & 0xff);
  return b;
}

vless::UserId user_id() {
  auto id = vless::parse_user_id(kUuid);
  EXPECT_TRUE(id.has_value());
  return *id;
}

// The relay's side of one TCP connection: blocking socket calls, the TLS
// session once the handshake is through, and the client's stream taken
// apart as the relay reads it.
class RelayConn {
 public:
  // The descriptor is borrowed: the thread in Relay that accepted it also closes it.
  explicit RelayConn(int fd) : fd_(fd) {}

  // Reads whatever the socket has and keeps the surplus in pending_. Every read has to pass
  // through here, because one recv can bring several records, or a record with raw bytes behind
  // it.
  Buf recv_exact(std::size_t n) {
    while (pending_.size() < n) {
      u8 b[16384];
      const ssize_t k = ::recv(fd_, b, sizeof b, 0);
      // Covers a closed connection, an error and the receive timeout set by Relay, so a script
      // that waits in vain ends with this exception.
      if (k <= 0) throw std::runtime_error("relay: client left");
      pending_.insert(pending_.end(), b, b + k);
    }
    Buf out(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
    return out;
  }
  // Returns the record with its 5-byte header: type, two version bytes and the body length, high
  // byte first. A header ending in 01 10 announces 0x110 = 272 more bytes.
  Buf read_record() {
    Buf r = recv_exact(5);
    const Buf body = recv_exact(static_cast<std::size_t>(r[3]) << 8 | r[4]);
    r.insert(r.end(), body.begin(), body.end());
    return r;
  }
  void send(const Buf& data) {
    for (std::size_t sent = 0; sent < data.size();) {
      // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
      // closed connection into an error instead of a signal that would end the test program.
      const ssize_t k = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (k <= 0) throw std::runtime_error("relay: send failed");
      sent += static_cast<std::size_t>(k);
    }
  }
  // Ends the relay's direction only; the client sees the end of the stream while its own bytes can
  // still be read.
  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }

  // The handshake as a REALITY relay: the proof certificate when the
  // session id opens with our key (made for proof_key when one is given),
  // the scripted server's own certificate otherwise. Returns false when
  // the client left instead of finishing.
  bool handshake(std::optional<AuthKey> proof_key = std::nullopt) {
    const Buf rec = read_record();
    // Drops the record header, leaving the bare handshake message.
    const Buf hello(rec.begin() + 5, rec.end());
    // When this fails, the block below is skipped and the server keeps its own certificate. That
    // is how the case with another relay key gets an answer without a proof.
    auto opened = open_client_hello(hello, ka("server_private_x25519"));
    if (opened) {
      // Our version, a zero byte, the time now and our short id.
      const auto& p = opened->plain;
      if (p[0] != kDefaultVersion[0] || p[1] != kDefaultVersion[1] || p[2] != kDefaultVersion[2] || p[3] != 0)
        throw std::runtime_error("relay: another version in the session id");
      // Each byte is widened to 32 bits before the shift; as a plain int, a first byte of 0x80 or
      // more would be shifted into the sign bit.
      const auto sent = static_cast<std::int64_t>(std::uint32_t{p[4]} << 24 | std::uint32_t{p[5]} << 16 |
                                                  std::uint32_t{p[6]} << 8 | p[7]);
      const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
      // The client wrote the time before this runs, so it may lie up to 30 seconds back; one
      // second ahead is tolerated.
      if (sent < now - 30 || sent > now + 1) throw std::runtime_error("relay: the session id's time is off");
      if (!std::equal(kShortId.begin(), kShortId.end(), p.begin() + 8))
        throw std::runtime_error("relay: another short id");
      auto cert = proof_certificate(proof_key.value_or(opened->auth_key), ka("ed25519_seed"), kServerName);
      if (!cert) throw std::runtime_error("relay: no proof certificate");
      // Has to come before answer(), which produces the flight that carries the certificate.
      server_.use_certificate(std::move(*cert), ka("ed25519_seed"));
    }
    const auto answer = server_.answer(hello);
    Buf out = answer.server_hello;
    out.insert(out.end(), answer.flight.begin(), answer.flight.end());
    send(out);
    Buf fin;
    // A client that refuses the certificate closes the connection, and read_record then throws.
    // Here that is an outcome to report, not a fault in the script, so it becomes false.
    try {
      do fin = read_record();
      while (fin[0] == 20);  // the compatibility ChangeCipherSpec
    } catch (const std::runtime_error&) {
      return false;
    }
    // The Finished message has to be checked while the handshake is still the current stage; the
    // application keys are set up after it.
    server_.check_client_finished(fin);
    const auto suite = tls13::CipherSuite::aes128_gcm_sha256;
    // The directions mirror the client's: what the client seals with its secret is opened here,
    // and the relay seals with the server's secret.
    auto open = tls13::RecordCipher::create(
        suite, tls13::traffic_keys(suite, server_.schedule->client_application_secret()),
        tls13::RecordCipher::Dir::open);
    auto seal = tls13::RecordCipher::create(
        suite, tls13::traffic_keys(suite, server_.schedule->server_application_secret()),
        tls13::RecordCipher::Dir::seal);
    if (!open || !seal) throw std::runtime_error("relay: no application keys");
    open_.emplace(std::move(*open));
    seal_.emplace(std::move(*seal));
    return true;
  }

  // The client's next record, opened.
  std::pair<tls13::ContentType, Buf> read_opened() {
    Buf rec = read_record();
    auto o = open_->open(rec);
    if (!o) throw std::runtime_error("relay: " + o.error().message());
    // The content is copied because rec, the buffer it was opened from, ends with this function.
    return {o->type, Buf(o->content.begin(), o->content.end())};
  }
  // The plaintext of the client's next application-data record.
  Buf read_app() {
    auto [type, content] = read_opened();
    if (type != tls13::ContentType::application_data) throw std::runtime_error("relay: not application data");
    return content;
  }
  // One record with plaintext, then raw bytes, in one send.
  void send_app(const Buf& plaintext, const Buf& raw_after = {}) {
    // The raw bytes are appended after sealing, outside the record, so the client can receive them
    // in the same read as the TLS record and must not lose or decrypt them.
    auto rec = seal_->seal(tls13::ContentType::application_data, plaintext);
    if (!rec) throw std::runtime_error("relay: " + rec.error().message());
    rec->insert(rec->end(), raw_after.begin(), raw_after.end());
    send(*rec);
  }

  // The VLESS request at the start of the client's first record; the
  // bytes after it stay in up_. Returns "host:port".
  std::string take_request(const Buf& first) {
    std::size_t at = 0;
    // Checks that n more bytes exist from the current position; it must run before each group of
    // reads, as the indexing below has no bounds check.
    auto need = [&](std::size_t n) {
      if (first.size() < at + n) throw std::runtime_error("relay: the request header is cut");
    };
    // One version byte, 16 bytes of user id and the length of the addons: 1 + 16 + 1 = 18.
    need(18);
    if (first[0] != 0) throw std::runtime_error("relay: request version");
    if (!std::equal(first.begin() + 1, first.begin() + 17, user_id().begin()))
      throw std::runtime_error("relay: another user id");
    at = 17;
    const std::size_t addons = first[at];
    // The length byte, the addons, then four bytes: the command, two port bytes and the address
    // type. A port of 01 bb reads as 443.
    need(1 + addons + 4);
    flow_addons_ = Buf(first.begin() + static_cast<std::ptrdiff_t>(at + 1),
                       first.begin() + static_cast<std::ptrdiff_t>(at + 1 + addons));
    at += 1 + addons;
    if (first[at] != 1) throw std::runtime_error("relay: not a TCP request");
    const unsigned port = static_cast<unsigned>(first[at + 1]) << 8 | first[at + 2];
    const u8 type = first[at + 3];
    at += 4;
    std::string host;
    if (type != 2) throw std::runtime_error("relay: the test target is a name");
    need(1);
    // The name follows its own length byte, so "example.com" takes 1 + 11 bytes and the first
    // vision block starts right after them.
    const std::size_t len = first[at];
    need(1 + len);
    host.assign(first.begin() + static_cast<std::ptrdiff_t>(at + 1),
                first.begin() + static_cast<std::ptrdiff_t>(at + 1 + len));
    at += 1 + len;
    up_.assign(first.begin() + static_cast<std::ptrdiff_t>(at), first.end());
    return host + ":" + std::to_string(port);
  }

  // Content from the client's padded stream as far as up_ holds it.
  Buf unpad_held() {
    // The unpadder keeps its state between calls, so a block may be split over several records.
    // Bytes it did not use stay in up_; once padding has ended they are plain content.
    Buf content;
    auto step = unpadder_.feed(up_, content);
    if (!step) throw std::runtime_error("relay: " + step.error().message());
    up_.erase(up_.begin(), up_.begin() + static_cast<std::ptrdiff_t>(step->used));
    return content;
  }
  // n bytes of the client's stream: unpadded from records while it pads,
  // then inside TLS (command 1) or raw from the socket (command 2).
  Buf read_stream(std::size_t n) {
    Buf out;
    for (;;) {
      // The order in this loop matters: unpad what is held first, then take what lies behind the
      // last block as it is, and only then read more. Asking ended() again below catches a padding
      // that ended in this very pass.
      if (!unpadder_.ended()) {
        Buf c = unpad_held();
        out.insert(out.end(), c.begin(), c.end());
      }
      if (unpadder_.ended() && !up_.empty()) {
        out.insert(out.end(), up_.begin(), up_.end());
        up_.clear();
      }
      // Tested before any further read, which would otherwise block when the wanted bytes are
      // already there.
      if (out.size() >= n) break;
      // After command 2 the client writes outside TLS, so the rest is taken from the socket as it
      // is. After command 1 the loop goes on with TLS records, now without unpadding.
      if (unpadder_.end_command() == VisionCommand::padding_direct) {
        Buf raw = recv_exact(n - out.size());
        out.insert(out.end(), raw.begin(), raw.end());
        break;
      }
      const Buf more = read_app();
      up_.insert(up_.end(), more.begin(), more.end());
    }
    // Going past n is a fault as well, so the expected lengths have to end where a write of the
    // client ends.
    if (out.size() != n) throw std::runtime_error("relay: the client sent more than expected");
    return out;
  }
  // Bytes of the client's stream held after the request, not yet unpadded.
  std::size_t held() const { return up_.size(); }
  const vless::VisionUnpadder& unpadder() const { return unpadder_; }
  const Buf& flow_addons() const { return flow_addons_; }

 private:
  int fd_;
  // Bytes received but not yet handed out; after the switch to raw they may already include raw
  // content.
  Buf pending_;
  tls13::testing::ScriptedServer server_;
  std::optional<tls13::RecordCipher> open_, seal_;
  // Decrypted client bytes behind the request that have not been unpadded or handed out.
  Buf up_;
  Buf flow_addons_;
  // One unpadder for the whole connection. It needs the user id because the client's first block
  // opens with it.
  vless::VisionUnpadder unpadder_{user_id()};
};

// One connection on a loopback port, served by script on its own thread.
class Relay {
 public:
  explicit Relay(std::function<void(RelayConn&)> script) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port is left at 0, so the system picks a free one and getsockname reads it back.
    // Listening starts before the thread does, so a client can connect even if accept has not run
    // yet.
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 1) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("relay listen failed");
    port_ = ntohs(a.sin_port);
    // The scripts capture locals of the test by reference; this works because the thread is joined
    // in the destructor at the latest, so those locals must be declared before the Relay.
    thread_ = std::thread([this, script = std::move(script)] {
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return set_error("accept failed");
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // Ten seconds for each receive, so a client that stays silent fails the script instead of
      // hanging it.
      timeval limit{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      // An exception that left the thread would end the whole program, so its text is kept for
      // join() to return.
      try {
        RelayConn c(fd);
        script(c);
      } catch (const std::exception& e) {
        set_error(e.what());
      }
      ::close(fd);
    });
  }
  // Shutting the listening socket down wakes an accept that is still waiting, as on Linux when no
  // client ever came. The thread is joined before the descriptor is closed, so it never works on a
  // closed one.
  ~Relay() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    join();
    ::close(listen_fd_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Gives the script's failure, or an empty string when it ran through. A second call skips the
  // join, so the test and the destructor can both use it.
  std::string join() {
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mu_);
    return error_;
  }

 private:
  void set_error(std::string e) {
    std::lock_guard lock(mu_);
    error_ = std::move(e);
  }
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  // Started in the constructor's body, when mu_ and error_ below already exist.
  std::thread thread_;
  std::mutex mu_;
  std::string error_;
};

// No port is set, as connect() dials the relay itself and hands dial() an open connection.
ClientConfig client_config(std::string fingerprint) {
  ClientConfig c;
  c.address = "127.0.0.1";
  c.server_name = std::string(kServerName);
  c.uuid = std::string(kUuid);
  c.public_key = ka_array<32>("server_public_x25519");
  c.short_id = kShortId;
  c.fingerprint = std::move(fingerprint);
  return c;
}

Task<Result<std::unique_ptr<vless::VisionConn>>> connect(const Relay& relay, const ClientConfig& config) {
  // One limit of ten seconds covers both the TCP connection and the REALITY handshake.
  const Context ctx = Context::background().with_timeout(std::chrono::seconds(10));
  auto tcp = co_await dial_tcp(ctx, relay.address());
  if (!tcp) co_return fail(tcp.error());
  co_return co_await dial(ctx, ConnPtr(std::move(*tcp)), config, "example.com:443");
}

Task<Result<Buf>> read_n(Conn& c, std::size_t n) {
  Buf b(n);
  auto r = co_await read_full(c, std::as_writable_bytes(std::span(b)));
  if (!r) co_return fail(r.error());
  co_return b;
}

Task<Result<void>> write_buf(Conn& c, const Buf& b) { co_return co_await c.write(std::as_bytes(std::span(b))); }

// The relay's padded answer: the response header before the first block.
Buf response_blocks(const std::vector<std::pair<VisionCommand, Buf>>& blocks, bool first) {
  Buf out;
  // The VLESS response header: version 0 and no addons. It is sent once, in front of the first
  // block.
  if (first) out = {0, 0};
  const vless::UserId id = user_id();
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    // The user id goes into the very first block only. The changing last argument varies the
    // padding from block to block.
    auto r = vless::encode_vision_block(out, first && i == 0 ? &id : nullptr, blocks[i].first, blocks[i].second,
                                        37 + i);
    EXPECT_TRUE(r.has_value());
  }
  return out;
}

// Both sides end their padding without leaving TLS. The rows with an empty first write check that
// the request then goes out with an empty block and that the data follows in a later one.
TEST(RealityDial, PaddedEchoEndingInsideTls) {
  struct Case {
    const char* fingerprint;
    bool empty_first_write;
  };
  const Case cases[] = {{"chrome", false}, {"safari", false}, {"firefox", true}, {"edge", true}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::string(tc.fingerprint) + (tc.empty_first_write ? " empty first write" : ""));
    Relay relay([&](RelayConn& c) {
      if (!c.handshake()) throw std::runtime_error("client left during the handshake");
      // The request and the first block travel in one record.
      const Buf first = c.read_app();
      if (c.take_request(first) != "example.com:443") throw std::runtime_error("another target");
      // A search and not an exact match, because the addons hold encoding bytes around the flow
      // name.
      if (str_of(c.flow_addons()).find("xtls-rprx-vision") == std::string::npos)
        throw std::runtime_error("no vision flow in the request");
      // take_request left the rest of the record in up_; fewer bytes than a first block header
      // mean that no block came with the request.
      if (c.held() < vless::kVisionFirstHeaderLen) throw std::runtime_error("the request travelled alone");
      const Buf held = c.unpad_held();
      if (held != (tc.empty_first_write ? Buf{} : buf_of("ping-1"))) throw std::runtime_error("first block");
      if (tc.empty_first_write && c.read_stream(6) != buf_of("ping-1")) throw std::runtime_error("ping-1");
      // Two blocks share one record, and the second ends the padding. The record after it is
      // therefore plain content that must pass through unchanged.
      c.send_app(response_blocks({{VisionCommand::padding_continue, buf_of("pong-1")},
                                  {VisionCommand::padding_end, buf_of("pong-2")}},
                                 true));
      c.send_app(buf_of("after-padding"));
      if (c.read_stream(4) != buf_of("tail")) throw std::runtime_error("tail");
      c.shutdown_write();
    });
    zv::testing::run<void>([&]() -> Task<void> {
      auto conn = co_await connect(relay, client_config(tc.fingerprint));
      if (!conn) ADD_FAILURE() << conn.error().message();
      CO_ASSERT_TRUE(conn.has_value());
      if (tc.empty_first_write) CO_ASSERT_TRUE((co_await (*conn)->write(ConstBytes{})).has_value());
      CO_ASSERT_TRUE((co_await write_buf(**conn, buf_of("ping-1"))).has_value());
      // 6 + 6 + 13 bytes: two padded blocks and the unpadded record, read as one stream with no
      // trace of the borders.
      auto got = co_await read_n(**conn, 25);
      CO_ASSERT_TRUE(got.has_value());
      EXPECT_EQ(str_of(*got), "pong-1pong-2after-padding");
      EXPECT_FALSE((*conn)->reading_raw());
      CO_ASSERT_TRUE((co_await write_buf(**conn, buf_of("tail"))).has_value());
      EXPECT_FALSE((*conn)->writing_raw());
    });
    // Checked after the client's side is done, since the script may still be reading "tail" until
    // then.
    EXPECT_EQ(relay.join(), "");
  }
}

TEST(RealityDial, DirectAfterTheInnerServerHello) {
  // Which side leaves TLS first: our writer (the relay's command 2 then
  // finds the TLS session unused), or the relay (our writer still sends
  // its last padded record through TLS afterwards).
  for (const bool writer_first : {true, false}) {
    SCOPED_TRACE(writer_first ? "writer first" : "reader first");
    const Buf client_hello = vless::testdata::client_hello();
    const Buf server_hello = vless::testdata::server_hello(0x1301, true);
    const Buf up_app = vless::testdata::app_data(100, 0x41);
    const Buf down_app = vless::testdata::app_data(50, 0x66);
    // After the command 2 block: more plaintext of the same record (longer
    // than one of our reads, so TLS holds part of it decrypted), raw bytes
    // sent with the record, then raw bytes on their own.
    const Buf in_record = pattern(9000, 3);
    const Buf raw1 = buf_of("RAW-DOWN-1"), raw2 = pattern(20000, 9);
    // What the client should read after the inner server hello, in order: the block's content, the
    // rest of its record, the raw bytes sent with the record and the raw bytes sent alone.
    Buf down = down_app;
    for (const Buf* b : {&in_record, &raw1, &raw2}) down.insert(down.end(), b->begin(), b->end());

    Relay relay([&](RelayConn& c) {
      if (!c.handshake()) throw std::runtime_error("client left during the handshake");
      if (c.take_request(c.read_app()) != "example.com:443") throw std::runtime_error("another target");
      if (c.read_stream(client_hello.size()) != client_hello) throw std::runtime_error("inner client hello");
      c.send_app(response_blocks({{VisionCommand::padding_continue, server_hello}}, true));
      // The client's side of the switch: its last padded record still arrives through TLS, that
      // record must end with command 2, and the next six bytes come straight from the socket.
      auto upstream = [&] {
        if (c.read_stream(up_app.size()) != up_app) throw std::runtime_error("inner application data");
        if (c.unpadder().end_command() != VisionCommand::padding_direct)
          throw std::runtime_error("the client did not end with command 2");
        if (c.read_stream(6) != buf_of("raw-up")) throw std::runtime_error("raw upstream");
      };
      // In this order the client turns to raw writing while its reader still expects TLS; below,
      // the relay has left TLS before it reads anything more.
      if (writer_first) upstream();
      // Passing false leaves out the response header and the user id, which went with the first
      // answer.
      Buf plain = response_blocks({{VisionCommand::padding_direct, down_app}}, false);
      plain.insert(plain.end(), in_record.begin(), in_record.end());
      // The record and the first raw bytes go in one send, so the client's TLS layer may have read
      // past its last record and must give those bytes back.
      c.send_app(plain, raw1);
      c.send(raw2);
      if (!writer_first) upstream();
      c.shutdown_write();
    });
    zv::testing::run<void>([&]() -> Task<void> {
      auto conn = co_await connect(relay, client_config("chrome"));
      if (!conn) ADD_FAILURE() << conn.error().message();
      CO_ASSERT_TRUE(conn.has_value());
      vless::VisionConn& v = **conn;
      CO_ASSERT_TRUE((co_await write_buf(v, client_hello)).has_value());
      auto sh = co_await read_n(v, server_hello.size());
      CO_ASSERT_TRUE(sh.has_value());
      EXPECT_EQ(*sh, server_hello);
      auto up = [&]() -> Task<void> {
        CO_ASSERT_TRUE((co_await write_buf(v, up_app)).has_value());
        // The switch follows the write that carried command 2, so "raw-up" is the first data sent
        // outside TLS.
        EXPECT_TRUE(v.writing_raw());
        CO_ASSERT_TRUE((co_await write_buf(v, buf_of("raw-up"))).has_value());
      };
      if (writer_first) co_await up();
      auto got = co_await read_n(v, down.size());
      CO_ASSERT_TRUE(got.has_value());
      // A plain comparison, so that a failure does not print tens of thousands of bytes.
      EXPECT_TRUE(*got == down);
      EXPECT_TRUE(v.reading_raw());
      if (!writer_first) co_await up();
      u8 b[8];
      auto end = co_await v.read_some(std::as_writable_bytes(std::span(b)));
      CO_ASSERT_FALSE(end.has_value());
      // The relay only shuts its socket down, without a close_notify; on a connection that reads
      // raw this has to count as a normal end.
      EXPECT_TRUE(is_eof(end.error())) << end.error().message();
    });
    EXPECT_EQ(relay.join(), "");
  }
}

// With nothing written, close_write itself has to send the request and an empty first block, or
// the relay would never learn the target.
TEST(RealityDial, CloseWriteBeforeAnyDataStillNamesTheTarget) {
  Relay relay([&](RelayConn& c) {
    if (!c.handshake()) throw std::runtime_error("client left during the handshake");
    if (c.take_request(c.read_app()) != "example.com:443") throw std::runtime_error("another target");
    if (c.held() < vless::kVisionFirstHeaderLen) throw std::runtime_error("the request travelled alone");
    if (!c.unpad_held().empty()) throw std::runtime_error("content in the first block");
    auto [type, alert] = c.read_opened();
    // Level 1 and description 0 are the close_notify alert. It must be the record right after the
    // request.
    if (type != tls13::ContentType::alert || alert != Buf{1, 0}) throw std::runtime_error("no close_notify");
    c.send_app(response_blocks({{VisionCommand::padding_end, buf_of("bye")}}, true));
    c.shutdown_write();
  });
  zv::testing::run<void>([&]() -> Task<void> {
    auto conn = co_await connect(relay, client_config("firefox"));
    if (!conn) ADD_FAILURE() << conn.error().message();
    CO_ASSERT_TRUE(conn.has_value());
    // Closes the client's direction only; the answer read below arrives afterwards.
    CO_ASSERT_TRUE((co_await (*conn)->close_write()).has_value());
    auto got = co_await read_n(**conn, 3);
    CO_ASSERT_TRUE(got.has_value());
    EXPECT_EQ(str_of(*got), "bye");
  });
  EXPECT_EQ(relay.join(), "");
}

TEST(RealityDial, RefusesARelayWithoutTheProof) {
  // A relay for another key cannot open our session id and answers as the
  // real site would; one that proves itself for another auth key is no
  // better.
  struct Case {
    const char* name;
    bool other_public_key;
    bool other_auth_key;
  };
  const Case cases[] = {{"other relay key", true, false}, {"proof for another auth key", false, true}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Relay relay([&](RelayConn& c) {
      AuthKey other{};
      other[0] = 1;
      // handshake() returning false is the wanted result. The explicit optional gives both
      // branches of the conditional a common type.
      if (c.handshake(tc.other_auth_key ? std::optional<AuthKey>(other) : std::nullopt))
        throw std::runtime_error("the client finished the handshake");
    });
    ClientConfig config = client_config("chrome");
    // One flipped bit gives the client another shared secret, so the relay's private key no longer
    // opens the session id.
    if (tc.other_public_key) config.public_key[5] ^= 0x40;
    zv::testing::run<void>([&]() -> Task<void> {
      auto conn = co_await connect(relay, config);
      CO_ASSERT_FALSE(conn.has_value());
      EXPECT_TRUE(conn.error().has_message("reality: server is not a REALITY server for this key"))
          << conn.error().message();
    });
    // An empty string shows that the relay, too, saw the client leave before it finished the
    // handshake.
    EXPECT_EQ(relay.join(), "");
  }
}

}  // namespace
}  // namespace zv::reality
