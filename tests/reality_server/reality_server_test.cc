// The sandbox's REALITY relay against our own client pieces (sealed hello,
// TLS 1.3 client handshake, VLESS header, vision) over real loopback
// sockets. The client here is a blocking one; the relay, its fallback site
// and the destinations run on an io_context of their own.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/write.hpp>
#include <future>
#include <thread>

#include "lib/reality/certificate.h"
#include "lib/reality/relay.h"
#include "lib/tls13/client_handshake.h"
#include "lib/tls13/client_hello.h"
#include "lib/tls13/signature.h"
#include "lib/tls13/traffic.h"
#include "lib/vless/header.h"
#include "lib/vless/vision_padder.h"
#include "sandbox/pki.h"
#include "sandbox/reality.h"
#include "sandbox/sandbox.h"
#include "sandbox/tls_front.h"

namespace zv::sandbox {
namespace {

using reality::ByteView;
using reality::Bytes;
using reality::u8;

// This name and kShortId are the second entries of the relay's lists in SetUp, so a default hello
// also shows that the relay looks beyond the first entry.
constexpr std::string_view kServerName = "reality.sandbox.test";
constexpr reality::ShortId kShortId = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Bytes that depend on their position, so lost or swapped pieces show up in a comparison. The
// values run 3, 10, 17 and wrap after 255: index 36 gives 255 and index 37 gives 6.
Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<u8>(i * 7 + 3);
  return b;
}

// A loopback server that echoes every connection until its end; with
// first_reply set, the first chunk is answered with it instead of an echo.
class Echo {
 public:
  Echo(Executor ex, Bytes first_reply) : first_(std::move(first_reply)) {
    // Port 0 lets the system pick a free port; port() and address() report the one chosen.
    auto ln = TcpListener::listen(ex, "127.0.0.1:0");
    EXPECT_TRUE(ln);
    ln_ = std::move(*ln);
    asio::co_spawn(ex, accept_loop(), asio::detached);
  }
  ~Echo() { ln_->close(); }
  std::uint16_t port() const { return ln_->port(); }
  std::string address() const { return ln_->address(); }

 private:
  Task<void> accept_loop() {
    for (;;) {
      auto c = co_await ln_->accept();
      // The destructor closes the listener, which is what ends this loop. The object may be gone
      // by the time the coroutine resumes, so nothing here may touch a member after a failed
      // accept.
      if (!c) co_return;
      auto sock = std::make_shared<tcp::socket>(std::move((*c)->socket()));
      // serve() is static and takes the socket pointer and the reply by value. Both live in its
      // coroutine frame, so a connection can outlast the Echo that accepted it.
      asio::co_spawn(sock->get_executor(), serve(sock, first_), asio::detached);
    }
  }
  static Task<void> serve(std::shared_ptr<tcp::socket> sock, Bytes first) {
    std::array<u8, 32 * 1024> buf{};
    // With no first reply there is nothing special to send, so echoing starts with the first
    // chunk. Otherwise the first chunk is dropped and the fixed reply goes out in its place, once
    // per connection.
    bool answered = first.empty();
    for (;;) {
      auto [ec, n] = co_await sock->async_read_some(asio::buffer(buf), use_nothrow);
      if (ec || n == 0) break;
      auto reply = answered ? asio::buffer(buf.data(), n) : asio::buffer(first);
      answered = true;
      auto [wec, wn] = co_await asio::async_write(*sock, reply, use_nothrow);
      (void)wn;
      if (wec) break;
    }
    boost::system::error_code e;
    // Ends only the sending side, so the peer still gets the echoed bytes and then sees the end of
    // the stream.
    sock->shutdown(tcp::socket::shutdown_send, e);
  }
  Bytes first_;
  std::unique_ptr<TcpListener> ln_;
};

// What a test may vary in the hello. With key set to the relay's public key, the other defaults
// give a hello that the relay accepts.
struct HelloParams {
  reality::PublicKey key{};
  reality::ShortId short_id = kShortId;
  std::string server_name = std::string(kServerName);
  // Unix seconds; 0 means the current time, read when the hello is built.
  std::int64_t time = 0;
  reality::Version version = reality::kDefaultVersion;
  // An X25519MLKEM768 share first, whose X25519 half carries the seal,
  // alone or followed by an X25519 share of another key (as browsers send).
  enum class Shares { x25519, hybrid_only, hybrid_first } shares = Shares::x25519;
};

// Our client over a blocking socket.
class Client {
 public:
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Connects and runs the handshake with the REALITY check on the
  // server's certificate.
  Result<void> handshake(std::uint16_t port, const HelloParams& p) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{.tv_sec = 10, .tv_usec = 0};
    // A silent peer makes recv fail after 10 seconds instead of hanging the test.
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return fail("test: connect failed");

    auto share = tls13::X25519Key::generate();
    if (!share) return std::unexpected(share.error());
    tls13::ClientHelloParts parts;
    RAND_bytes(parts.random.data(), static_cast<int>(parts.random.size()));
    // Reserves the 32 bytes that the seal overwrites; sealing refuses a hello with a session id of
    // another length.
    parts.session_id = Bytes(32, 0);
    parts.cipher_suites = {0x1301, 0x1302, 0x1303};
    std::vector<std::uint16_t> groups = {tls13::kGroupX25519};
    const std::uint16_t schemes[] = {tls13::scheme::ed25519, tls13::scheme::ecdsa_secp256r1_sha256,
                                     tls13::scheme::rsa_pss_rsae_sha256};
    const std::uint16_t versions[] = {tls13::kTls13};
    // The X25519 key offered here has to be the one passed to seal_client_hello() below, since the
    // relay works out the same auth key from this public half.
    std::vector<tls13::ext_body::KeyShareEntry> shares = {
        {tls13::kGroupX25519, Bytes(share->public_key().begin(), share->public_key().end())}};
    std::optional<mlkem::KeyPair> kem;
    std::optional<tls13::X25519Key> second;
    if (p.shares != HelloParams::Shares::x25519) {
      // The key pair is computed from these two seeds alone, so they must be random for each
      // connection.
      mlkem::Seed d{}, z{};
      RAND_bytes(d.data(), static_cast<int>(d.size()));
      RAND_bytes(z.data(), static_cast<int>(z.size()));
      kem = mlkem::generate_key(d, z);
      Bytes hybrid(kem->encapsulation_key.begin(), kem->encapsulation_key.end());
      // The hybrid share is the ML-KEM encapsulation key followed by the X25519 public key, in
      // that order.
      hybrid.insert(hybrid.end(), share->public_key().begin(), share->public_key().end());
      shares = {{tls13::kGroupX25519MLKEM768, std::move(hybrid)}};
      // Plain X25519 stays among the supported groups even when only the hybrid share is sent, so
      // the hello names a group for which it carries no share.
      groups = {tls13::kGroupX25519MLKEM768, tls13::kGroupX25519};
      if (p.shares == HelloParams::Shares::hybrid_first) {
        auto b = tls13::X25519Key::generate();
        if (!b) return std::unexpected(b.error());
        second.emplace(std::move(*b));
        // A key of its own, so a handshake that completes with this share shows that the seal and
        // the TLS key exchange may use different X25519 keys.
        shares.push_back({tls13::kGroupX25519, Bytes(second->public_key().begin(), second->public_key().end())});
      }
    }
    parts.extensions = {
        {tls13::ext::server_name, tls13::ext_body::server_name(p.server_name)},
        {tls13::ext::supported_groups, tls13::ext_body::supported_groups(groups)},
        {tls13::ext::signature_algorithms, tls13::ext_body::signature_algorithms(schemes)},
        {tls13::ext::supported_versions, tls13::ext_body::supported_versions(versions)},
        {tls13::ext::key_share, tls13::ext_body::key_share(shares)},
    };
    const auto t = static_cast<std::uint32_t>(p.time != 0 ? p.time : unix_now());
    // Sealing comes last because the seal covers the finished hello: changing a byte afterwards
    // would make it fail to open at the relay.
    auto sealed = reality::seal_client_hello(tls13::encode_client_hello(parts), *share, p.key,
                                             reality::session_id_plain(p.version, t, p.short_id));
    if (!sealed) return std::unexpected(sealed.error());
    // Built after sealing, because the private keys are moved away here and the seal still needed
    // share. The entries follow the order of the shares in the hello.
    std::vector<tls13::KeyShare> keys;
    if (kem)
      keys.push_back(tls13::KeyShare::x25519_mlkem768(std::move(*kem), std::move(*share)));
    else
      keys.push_back(tls13::KeyShare::x25519(std::move(*share)));
    if (second) keys.push_back(tls13::KeyShare::x25519(std::move(*second)));
    // The handshake gets the sealed hello, not the encoded one, because its transcript has to hash
    // the bytes that are really sent. The certificate check uses the auth key from the seal, so a
    // server that could not derive that key fails it.
    tls13::ClientHandshake hs(sealed->hello, std::move(keys), reality::certificate_check(sealed->auth_key));
    auto rec = tls13::encode_plain_record(tls13::ContentType::handshake, sealed->hello);
    if (!rec) return std::unexpected(rec.error());
    if (auto s = send_all(*rec); !s) return s;
    while (!hs.done()) {
      auto r = next_record();
      if (!r) return std::unexpected(r.error());
      auto out = hs.on_record(*r);
      if (!out) return std::unexpected(out.error());
      // Many records call for no answer; send_all() then gets an empty buffer and succeeds at
      // once.
      if (auto s = send_all(*out); !s) return s;
    }
    // hs is local to this function, so whatever later calls need is taken out here. Bytes that
    // arrived behind the last handshake record stay in buf_ for read().
    group_ = hs.group();
    const auto& ks = *hs.schedule();
    app_.emplace(hs.suite(), ks.client_application_secret(), ks.server_application_secret(), hs.take_reader(),
                 hs.take_writer());
    return {};
  }

  // The first write carries the request header.
  void request(const vless::UserId& id, std::string_view host, std::uint16_t port, bool allow_direct) {
    // The ASSERT macros need a function returning void, and a failure leaves only this function:
    // the calling test carries on.
    auto addr = vless::parse_address(host);
    ASSERT_TRUE(addr);
    auto header = vless::encode_request(
        {.id = id, .flow = std::string(vless::kFlowVision), .command = vless::Command::tcp, .address = *addr, .port = port});
    ASSERT_TRUE(header);
    // Nothing is sent yet. The header waits for the first write(), which puts it in front of the
    // first padded block in the same sealed data. Until then the relay has no request to act on.
    pending_header_ = std::move(*header);
    // allow_direct lets the padder finish with a switch to the raw connection, which write() then
    // follows. With false the upload stays inside TLS.
    padder_.emplace(id, allow_direct, [] {
      std::uint32_t v = 0;
      RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
      return v;
    });
    unpadder_.emplace(id);
  }

  Result<void> write(ByteView inner) {
    // After the switch, inner bytes go to the socket with no outer TLS around them.
    if (raw_up_) return send_all(inner);
    Bytes plain = std::move(pending_header_);
    // A moved-from vector has no guaranteed content; clearing it makes sure the header goes out
    // only once.
    pending_header_.clear();
    if (padder_->padding()) {
      // The sniffer has seen the download as well, so the padder can tell from the server's reply
      // whether TLS 1.3 runs inside.
      auto o = padder_->write(inner, sniffer_);
      if (!o) return std::unexpected(o.error());
      plain.insert(plain.end(), o->data.begin(), o->data.end());
      // Takes effect from the next write. The block that announces the switch still has to travel
      // inside TLS, or the relay could not read the announcement.
      raw_up_ = o->switch_to_direct;
    } else {
      plain.insert(plain.end(), inner.begin(), inner.end());
    }
    auto sealed = app_->seal(plain);
    if (!sealed) return std::unexpected(sealed.error());
    return send_all(*sealed);
  }

  // The next bytes of the inner stream; empty at its end.
  Result<Bytes> read() {
    for (;;) {
      if (raw_down_) {
        if (!buf_.empty()) return std::exchange(buf_, Bytes());
        Bytes chunk(16 * 1024);
        const ssize_t n = ::recv(fd_, chunk.data(), chunk.size(), 0);
        // A close, an error and the receive timeout all come back as an empty result, which
        // callers take as the end.
        if (n <= 0) return Bytes();
        chunk.resize(static_cast<std::size_t>(n));
        return chunk;
      }
      auto r = next_record();
      // A socket that ends without a TLS closing alert counts as a normal end of stream. Other
      // record errors are passed on.
      if (!r) return r.error().has_message("test: closed") ? Result<Bytes>(Bytes()) : std::unexpected(r.error());
      auto in = app_->on_record(*r);
      if (!in) return std::unexpected(in.error());
      if (in->closed) return Bytes();
      Bytes data(in->data.begin(), in->data.end());
      if (!response_) {
        // The response header may be split over several records, so bytes are collected until
        // decode_response() yields a header. An empty optional means more are needed.
        response_buf_.insert(response_buf_.end(), data.begin(), data.end());
        auto resp = vless::decode_response(response_buf_);
        if (!resp) return std::unexpected(resp.error());
        if (!*resp) continue;
        response_ = true;
        // Whatever follows the header already belongs to the padded stream.
        data.assign(response_buf_.begin() + static_cast<std::ptrdiff_t>((*resp)->size), response_buf_.end());
      }
      Bytes out;
      if (!unpadder_->ended()) {
        // Appends the unpadded content to out and reports in used how much of data it consumed.
        // When the padding ends partway through, the rest of data is plain content.
        auto step = unpadder_->feed(data, out);
        if (!step) return std::unexpected(step.error());
        // Shows the server's inner bytes to the sniffer that write() hands to the padder; the
        // upload's choice to go direct rests on it.
        if (!out.empty()) sniffer_.observe(out);
        if (unpadder_->ended()) {
          // Order matters here: first the rest of the current TLS record, then what followed that
          // record on the socket.
          out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(step->used), data.end());
          if (unpadder_->end_command() == vless::VisionCommand::padding_direct) {
            direct_seen_ = true;
            raw_down_ = true;
            // These bytes were received together with the last outer record but are already raw.
            // Left to next_record(), they would be parsed as outer TLS, and inner TLS records
            // would even look valid until decryption.
            out.insert(out.end(), buf_.begin(), buf_.end());
            buf_.clear();
          }
        }
      } else {
        out = std::move(data);
      }
      // A block may hold nothing but padding. Looping on keeps that apart from the end of the
      // stream, which is what an empty result means.
      if (!out.empty()) return out;
    }
  }

  // Reads until n bytes of the inner stream came (or it ended).
  Bytes read_n(std::size_t n) {
    Bytes got;
    while (got.size() < n) {
      auto r = read();
      EXPECT_TRUE(r) << r.error().message();
      if (!r || r->empty()) break;
      // Whole chunks are appended, so the result can be longer than n. Tests that compare it with
      // the expected bytes therefore also catch surplus data.
      got.insert(got.end(), r->begin(), r->end());
    }
    return got;
  }

  bool direct_seen() const { return direct_seen_; }
  std::uint16_t group() const { return group_; }
  bool raw_up() const { return raw_up_; }
  // Half-closes the TCP connection without a TLS closing alert; reading goes on.
  void shutdown_send() { ::shutdown(fd_, SHUT_WR); }

 private:
  Result<void> send_all(ByteView b) {
    std::size_t at = 0;
    while (at < b.size()) {
      // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
      // closed connection into an error instead of a SIGPIPE that would kill the test program.
      const ssize_t n = ::send(fd_, b.data() + at, b.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return fail("test: send failed");
      at += static_cast<std::size_t>(n);
    }
    return {};
  }

  // One whole record from the socket.
  Result<Bytes> next_record() {
    for (;;) {
      // An empty optional means that buf_ holds less than a whole record, so more is read and
      // decoding is tried again.
      auto rec = tls13::decode_record(buf_);
      if (!rec) return std::unexpected(rec.error());
      if (*rec) {
        const std::size_t n = (*rec)->wire_size;
        // The record is returned with its header, as the handshake and the traffic reader expect
        // it.
        Bytes out(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(n));
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(n));
        return out;
      }
      u8 chunk[16 * 1024];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return fail("test: closed");
      buf_.insert(buf_.end(), chunk, chunk + n);
    }
  }

  int fd_ = -1;
  std::uint16_t group_ = 0;
  // Bytes received but not yet used. next_record() cuts records off the front, and read() passes
  // on the remainder when the download turns raw.
  Bytes buf_;
  std::optional<tls13::ApplicationTraffic> app_;
  Bytes pending_header_;
  std::optional<vless::VisionPadder> padder_;
  std::optional<vless::VisionUnpadder> unpadder_;
  vless::TlsSniffer sniffer_;
  Bytes response_buf_;
  bool response_ = false;
  // The two directions switch to raw bytes independently of each other.
  bool raw_up_ = false, raw_down_ = false, direct_seen_ = false;
};

// Runs the servers on io_ in thread_ while the test body blocks in Client on the main thread. A
// good hello takes the path from client to relay to echo_; a hello that fails the check is passed
// to site_, a TLS front with site_backend_ behind it.
class RealityRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pki_ = Pki::make();
    // Keeps run() from returning while there is nothing to do yet.
    guard_.emplace(asio::make_work_guard(io_));
    thread_ = std::thread([this] { io_.run(); });
    auto ex = io_.get_executor();
    echo_ = std::make_unique<Echo>(ex, Bytes());
    site_backend_ = std::make_unique<Echo>(ex, Bytes());
    auto front_ln = TcpListener::listen(ex, "127.0.0.1:0");
    ASSERT_TRUE(front_ln);
    auto front = TlsFront::start(ex, pki_, std::move(*front_ln), site_backend_->address(),
                                 [](const std::string&) { return false; });
    ASSERT_TRUE(front);
    site_ = std::move(*front);
    auto id = vless::parse_user_id("6f1c2a4e-8b3d-4c5e-9a7f-0123456789ab");
    ASSERT_TRUE(id);
    user_ = *id;
    auto ln = TcpListener::listen(ex, "127.0.0.1:0");
    ASSERT_TRUE(ln);
    RealityRelay::Options o;
    o.server_names = {"other.sandbox.test", std::string(kServerName)};
    o.short_ids = {reality::ShortId{}, kShortId};
    o.min_version = {1, 8, 0};
    o.max_version = {30, 0, 0};
    o.max_time_skew = std::chrono::seconds(120);
    o.users = {user_};
    o.fallback = site_->address();
    o.setup_timeout = setup_timeout_;
    auto relay = RealityRelay::start(ex, std::move(*ln), std::move(o));
    ASSERT_TRUE(relay) << relay.error().message();
    relay_ = std::move(*relay);
    port_ = static_cast<std::uint16_t>(std::stoi(relay_->address().substr(relay_->address().rfind(':') + 1)));
  }
  void TearDown() override {
    // Posted because coroutines on the io_ thread use these objects.
    asio::post(io_, [this] {
      if (relay_) relay_->close();
      if (site_) site_->close();
      echo_.reset();
      site_backend_.reset();
      inner_tls_.reset();
    });
    guard_.reset();
    io_.stop();
    // The thread must be joined before the members go: destroying a joinable std::thread ends the
    // program, and run() still uses io_.
    thread_.join();
  }

  HelloParams good() const { return {.key = relay_->public_key()}; }
  std::uint64_t stat(const char* name) const { return relay_->stats()[name].get<std::uint64_t>(); }

  // Declared first and so destroyed last, after the members below that hold sockets and listeners
  // on it.
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::thread thread_;
  Pki pki_;
  std::unique_ptr<Echo> echo_, site_backend_, inner_tls_;
  std::unique_ptr<TlsFront> site_;
  std::unique_ptr<RealityRelay> relay_;
  vless::UserId user_{};
  std::uint16_t port_ = 0;
  std::chrono::milliseconds setup_timeout_{std::chrono::seconds(10)};
};

class RealityRelayStallTest : public RealityRelayTest {
 protected:
  // Set in the constructor because SetUp() copies the value into the relay's options; a change
  // made in a test body would come too late.
  RealityRelayStallTest() { setup_timeout_ = std::chrono::milliseconds(1000); }
};

TEST_F(RealityRelayTest, PublicKeyTextIsUnpaddedBase64Url) {
  auto parsed = reality::parse_public_key(relay_->public_key_text());
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(*parsed, relay_->public_key());
  const auto j = relay_->json();
  EXPECT_EQ(j["public_key"], relay_->public_key_text());
  // The relay reports the first entries of its short id and server name lists, not the ones a
  // default hello uses.
  EXPECT_EQ(j["short_id"], "0000000000000000");
  EXPECT_EQ(j["server_name"], "other.sandbox.test");
  EXPECT_EQ(j["uuid"], "6f1c2a4e-8b3d-4c5e-9a7f-0123456789ab");
  EXPECT_EQ(j["addr"], relay_->address());
}

TEST_F(RealityRelayTest, EchoesThroughTheRelay) {
  Client c;
  auto hs = c.handshake(port_, good());
  ASSERT_TRUE(hs) << hs.error().message();
  c.request(user_, "127.0.0.1", echo_->port(), false);
  // Short writes while padding, one bigger than a vision block, and enough
  // writes that padding ends.
  const std::size_t sizes[] = {1, 5, 100, 9000, 70000, 3, 4000, 1, 2, 200000, 17};
  for (std::size_t n : sizes) {
    const Bytes data = pattern(n);
    ASSERT_TRUE(c.write(data));
    EXPECT_EQ(c.read_n(n), data) << n << " bytes";
  }
  // The test pattern is not TLS, so the relay has no reason to leave the outer connection.
  EXPECT_FALSE(c.direct_seen());
  // The client's end reaches the destination, whose end comes back.
  c.shutdown_send();
  auto end = c.read();
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->empty());
  EXPECT_EQ(stat("relayed"), 1u);
  EXPECT_EQ(stat("fallbacks"), 0u);
}

TEST_F(RealityRelayTest, NameDestinationLocalhost) {
  Client c;
  ASSERT_TRUE(c.handshake(port_, good()));
  c.request(user_, "localhost", echo_->port(), false);
  ASSERT_TRUE(c.write(bytes_of("hello")));
  EXPECT_EQ(c.read_n(5), bytes_of("hello"));
}

// A server's first flight of an inner TLS 1.3 connection as vision sees it:
// a ServerHello with TLS_AES_128_GCM_SHA256 and supported_versions 1.3.
Bytes inner_server_hello() {
  Bytes body = {0x03, 0x03};
  body.resize(body.size() + 32, 0x11);
  body.push_back(32);
  body.resize(body.size() + 32, 0x22);
  // Cipher suite (2 bytes), compression (1), extensions length (2) and a 6-byte supported_versions
  // extension make 11 bytes.
  const u8 tail[] = {0x13, 0x01, 0x00, 0x00, 0x06, 0x00, 0x2b, 0x00, 0x02, 0x03, 0x04};
  body.insert(body.end(), std::begin(tail), std::end(tail));
  // The body is 2 + 32 + 1 + 32 + 11 = 78 bytes and the message with its header 82, so one length
  // byte is enough here and in the record header below.
  Bytes msg = {0x02, 0, 0, static_cast<u8>(body.size())};
  msg.insert(msg.end(), body.begin(), body.end());
  Bytes rec = {0x16, 0x03, 0x03, 0, static_cast<u8>(msg.size())};
  rec.insert(rec.end(), msg.begin(), msg.end());
  return rec;
}

Bytes app_record(std::size_t n, u8 fill) {
  // The record length is big-endian: 300 is written as 0x01 0x2c. The content is filler, as
  // nothing here decrypts the inner records.
  Bytes r = {0x17, 0x03, 0x03, static_cast<u8>(n >> 8), static_cast<u8>(n)};
  r.resize(5 + n, fill);
  return r;
}

// With TLS 1.3 inside, the relay ends its padding with a switch to the raw
// connection and the destination's later bytes pass outside the outer TLS;
// the client stays inside TLS (ending with 1) or switches as well.
TEST_F(RealityRelayTest, InnerTls13SwitchesTheDownloadToRawBytes) {
  for (bool client_direct : {false, true}) {
    SCOPED_TRACE(client_direct ? "client switches too" : "client stays inside TLS");
    // Created on the io_ thread, where its accept loop runs; the test waits for the pointer to
    // appear.
    asio::post(io_, [this] { inner_tls_ = std::make_unique<Echo>(io_.get_executor(), inner_server_hello()); });
    while (!inner_tls_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Read once the listener exists.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    Client c;
    ASSERT_TRUE(c.handshake(port_, good()));
    c.request(user_, "127.0.0.1", inner_tls_->port(), client_direct);
    // A record header announcing 5 bytes, then a message of type 1 with one byte of body. The Echo
    // sends its ServerHello in answer to the first chunk, whatever that holds.
    const Bytes client_hello = {0x16, 0x03, 0x01, 0x00, 0x05, 0x01, 0x00, 0x00, 0x01, 0x00};
    ASSERT_TRUE(c.write(client_hello));
    EXPECT_EQ(c.read_n(inner_server_hello().size()), inner_server_hello());
    // The first application data after the ServerHello. Once it has gone round, the relay has
    // switched its download, and the client has switched its upload if allowed.
    const Bytes first = app_record(300, 0xaa);
    ASSERT_TRUE(c.write(first));
    EXPECT_EQ(c.read_n(first.size()), first);
    EXPECT_TRUE(c.direct_seen());
    EXPECT_EQ(c.raw_up(), client_direct);
    // These downloads come as raw bytes in both rounds. The uploads are raw only when
    // client_direct is set.
    for (std::size_t n : {1000u, 16000u, 5u}) {
      const Bytes more = app_record(n, static_cast<u8>(n));
      ASSERT_TRUE(c.write(more));
      EXPECT_EQ(c.read_n(more.size()), more);
    }
    c.shutdown_send();
    auto end = c.read();
    ASSERT_TRUE(end);
    EXPECT_TRUE(end->empty());
    asio::post(io_, [this] { inner_tls_.reset(); });
    while (inner_tls_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Whatever fails the relay's check goes to the ordinary site: the client
// meets a certificate without the proof.
TEST_F(RealityRelayTest, FailedChecksLandOnTheFallbackSite) {
  struct Case {
    const char* name;
    std::function<void(HelloParams&)> change;
  };
  // Each entry changes a single field. The versions sit just outside the range 1.8.0 to 30.0.0
  // from SetUp, and the clocks are 600 seconds off where 120 are allowed.
  const Case cases[] = {
      {"wrong public key", [](HelloParams& p) { p.key[0] ^= 1; }},
      {"unknown short id", [](HelloParams& p) { p.short_id[7] ^= 1; }},
      {"unknown server name", [](HelloParams& p) { p.server_name = "mirror.sandbox.test"; }},
      {"clock behind", [](HelloParams& p) { p.time = unix_now() - 600; }},
      {"clock ahead", [](HelloParams& p) { p.time = unix_now() + 600; }},
      {"version too old", [](HelloParams& p) { p.version = {1, 7, 9}; }},
      {"version too new", [](HelloParams& p) { p.version = {30, 0, 1}; }},
  };
  std::uint64_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HelloParams p = good();
    c.change(p);
    Client client;
    auto r = client.handshake(port_, p);
    ASSERT_FALSE(r);
    // This error comes from the certificate check, so the client did reach a TLS server and was
    // not just cut off.
    EXPECT_TRUE(r.error().has_message(std::string(reality::kNotRealityServer))) << r.error().message();
    EXPECT_EQ(stat("fallbacks"), ++n);
  }
  EXPECT_EQ(stat("relayed"), 0u);
}

// TLS here has no ML-KEM: a hello whose only share is the hybrid one
// cannot be answered without a retry, so the relay does not take it.
TEST_F(RealityRelayTest, AHybridShareAloneGoesToTheSite) {
  HelloParams p = good();
  p.shares = HelloParams::Shares::hybrid_only;
  Client c;
  // Only failure is required; which error the client meets when the site answers this hello is
  // left open.
  EXPECT_FALSE(c.handshake(port_, p));
  EXPECT_EQ(stat("fallbacks"), 1u);
  EXPECT_EQ(stat("relayed"), 0u);
}

// The seal opens with the hybrid share's X25519 half; TLS then goes on
// with the plain X25519 share.
TEST_F(RealityRelayTest, AHybridShareBesideX25519IsServed) {
  HelloParams p = good();
  p.shares = HelloParams::Shares::hybrid_first;
  Client c;
  auto hs = c.handshake(port_, p);
  ASSERT_TRUE(hs) << hs.error().message();
  // Shows that the key exchange used the second key, as the first one was offered only inside the
  // hybrid share.
  EXPECT_EQ(c.group(), tls13::kGroupX25519);
  c.request(user_, "127.0.0.1", echo_->port(), false);
  ASSERT_TRUE(c.write(bytes_of("ping")));
  EXPECT_EQ(c.read_n(4), bytes_of("ping"));
  EXPECT_EQ(stat("fallbacks"), 0u);
}

TEST_F(RealityRelayTest, ClocksWithinTheSkewAreAccepted) {
  // Within the 120 seconds allowed on either side, with 20 to spare for the time the test takes.
  for (std::int64_t off : {-100, 100}) {
    HelloParams p = good();
    p.time = unix_now() + off;
    Client c;
    auto r = c.handshake(port_, p);
    ASSERT_TRUE(r) << off << ": " << r.error().message();
  }
  EXPECT_EQ(stat("fallbacks"), 0u);
}

TEST_F(RealityRelayTest, RefusesUnknownUsersAndDestinationsOffLoopback) {
  struct Case {
    const char* name;
    bool other_user;
    const char* host;
  };
  const Case cases[] = {
      {"unknown user", true, "127.0.0.1"},
      {"documentation address", false, "192.0.2.1"},
      {"public name", false, "example.com"},
  };
  std::uint64_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client;
    // The handshake succeeds in every case: user id and destination travel inside the tunnel, so
    // the relay can judge them only afterwards. It counts a refusal then, not a fallback.
    ASSERT_TRUE(client.handshake(port_, good()));
    vless::UserId id = user_;
    if (c.other_user) id[15] ^= 1;
    client.request(id, c.host, echo_->port(), false);
    ASSERT_TRUE(client.write(bytes_of("hello")));
    auto r = client.read();
    // An error and a plain end are both accepted; what matters is that no data comes back.
    EXPECT_TRUE(!r || r->empty());
    EXPECT_EQ(stat("refused"), ++n);
  }
}

// A connection that stays short of a hello, or of a request after the
// handshake, is closed; one that got its request stays open.
TEST_F(RealityRelayStallTest, ClosesConnectionsThatStallBeforeTheRequest) {
  {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port_);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    timeval tv{.tv_sec = 10, .tv_usec = 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Three of the five bytes of a record header, too few for the relay to know the record's
    // length.
    const u8 part[] = {0x16, 0x03, 0x01};
    ASSERT_EQ(::send(fd, part, sizeof part, MSG_NOSIGNAL), 3);
    char b;
    // Zero means that the relay closed the connection. A receive timeout would return -1 and fail
    // the test, and at 10 seconds it is well beyond the relay's limit of 1.
    EXPECT_EQ(::recv(fd, &b, 1, 0), 0);
    ::close(fd);
  }
  {
    Client c;
    ASSERT_TRUE(c.handshake(port_, good()));
    // No request() was made, so the unpadder is not set up; the read ends before it would be
    // needed, when the relay closes at its setup timeout.
    auto r = c.read();
    EXPECT_TRUE(!r || r->empty());
  }
  {
    Client c;
    ASSERT_TRUE(c.handshake(port_, good()));
    c.request(user_, "127.0.0.1", echo_->port(), false);
    ASSERT_TRUE(c.write(bytes_of("a")));
    EXPECT_EQ(c.read_n(1), bytes_of("a"));
    // Longer than the 1000 ms setup timeout, so the second echo shows that the limit no longer
    // applies once the request is in.
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    ASSERT_TRUE(c.write(bytes_of("b")));
    EXPECT_EQ(c.read_n(1), bytes_of("b"));
  }
  // Connections that stall are closed by the relay itself, not handed to the site.
  EXPECT_EQ(stat("fallbacks"), 0u);
}

// A connection that does not start with a TLS record is the site's too.
TEST_F(RealityRelayTest, PlainBytesGoToTheSiteUnchanged) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port_);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  timeval tv{.tv_sec = 10, .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string req = "GET / HTTP/1.1\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  char buf[64];
  // The TLS site answers a non-TLS request with an alert or by closing.
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  // 0x15 is the TLS alert record type and 'H' the start of a plain HTTP reply. Testing n first
  // keeps buf from being read when nothing arrived.
  EXPECT_TRUE(n <= 0 || buf[0] == 0x15 || buf[0] == 'H');
  ::close(fd);
  EXPECT_EQ(stat("fallbacks"), 1u);
}

// The relay as the sandbox wires it: what its endpoint line says is enough
// to reach the download target, and a hello that fails lands on the
// mirror's HTTPS site.
TEST(SandboxReality, EndpointLineReachesTheTargetAndFallsBackToTheMirror) {
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread t([&] { io.run(); });
  // Carries the sandbox, or its error, from the io thread to this one.
  std::promise<Result<std::unique_ptr<Sandbox>>> started;
  asio::post(io, [&] {
    Sandbox::Options o;
    o.china_data_dir = ZV_CHINA_DATA_DIR;
    o.v2ray.clear();
    o.log = [](const std::string&) {};
    started.set_value(Sandbox::start(io.get_executor(), io.get_executor(), std::move(o)));
  });
  auto sb = started.get_future().get();
  ASSERT_TRUE(sb) << sb.error().message();
  const auto ep = (*sb)->endpoints();
  // Refers into ep, which therefore has to stay alive as long as r is used.
  const auto& r = ep["reality"];
  auto key = reality::parse_public_key(r["public_key"].get<std::string>());
  auto sid = reality::parse_short_id(r["short_id"].get<std::string>());
  auto user = vless::parse_user_id(r["uuid"].get<std::string>());
  ASSERT_TRUE(key && sid && user);
  EXPECT_EQ(r["server_name"], "reality.sandbox.test");
  const std::string addr = r["addr"];
  const auto port = static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
  const std::string target = ep["target"];
  const auto target_port = static_cast<std::uint16_t>(std::stoi(target.substr(target.rfind(':') + 1)));

  {
    Client c;
    // The time is left at 0 and so taken from the clock; the rest comes from the endpoint line
    // alone.
    auto hs = c.handshake(port, {.key = *key, .short_id = *sid, .server_name = r["server_name"]});
    ASSERT_TRUE(hs) << hs.error().message();
    c.request(*user, "127.0.0.1", target_port, false);
    // "Connection: close" makes the target end the stream after its answer, which is what ends the
    // loop below.
    ASSERT_TRUE(c.write(bytes_of("GET /bytes/5 HTTP/1.1\r\nHost: target\r\nConnection: close\r\n\r\n")));
    Bytes got;
    for (;;) {
      auto more = c.read();
      ASSERT_TRUE(more) << more.error().message();
      if (more->empty()) break;
      got.insert(got.end(), more->begin(), more->end());
    }
    const std::string text(got.begin(), got.end());
    EXPECT_TRUE(text.starts_with("HTTP/1.1 200")) << text.substr(0, 100);
  }
  {
    reality::ShortId other = *sid;
    // Inverts the first byte, which gives a short id that the relay does not know.
    other[0] ^= 0xff;
    Client c;
    auto hs = c.handshake(port, {.key = *key, .short_id = other, .server_name = r["server_name"]});
    ASSERT_FALSE(hs);
    EXPECT_TRUE(hs.error().has_message(std::string(reality::kNotRealityServer))) << hs.error().message();
  }
  // One hello of each kind was sent, so the exact counts show that neither was handled twice or
  // the wrong way.
  EXPECT_EQ((*sb)->reality().stats()["fallbacks"], 1);
  EXPECT_EQ((*sb)->reality().stats()["relayed"], 1);

  std::promise<void> closed;
  asio::post(io, [&] {
    (*sb)->close();
    sb->reset();
    closed.set_value();
  });
  // Waits until the sandbox is closed and destroyed on its own thread; stopping io earlier could
  // leave the posted handler unrun.
  closed.get_future().get();
  guard.reset();
  io.stop();
  t.join();
}

}  // namespace
}  // namespace zv::sandbox
