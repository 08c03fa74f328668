// Our client against the real v2ray server: both header schemes, every
// security, plain TCP and TLS, IPv4, IPv6 and name targets, a large transfer
// both ways and half-close.
#include <openssl/evp.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "lib/vmess/client.h"
#include "runtime/format.h"
#include "testing/testing.h"
#include "v2ray_harness.h"

namespace zv::vmess {
namespace {

using namespace asio::experimental::awaitable_operators;
namespace h = harness;

// Given to the server configuration and to every client, so both sides derive the same keys.
constexpr char kUuid[] = "b831381d-6324-4d53-ad4f-8cda48b30811";

struct Sha256 {
  Sha256() : ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free) { EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr); }
  void add(ConstBytes b) { EVP_DigestUpdate(ctx.get(), b.data(), b.size()); }
  // Finishes the digest, so it may be called once, after the last add.
  std::string hex() {
    unsigned char d[32];
    EVP_DigestFinal_ex(ctx.get(), d, nullptr);
    return hex_encode(std::string_view(reinterpret_cast<char*>(d), 32));
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx;
};

// Each byte depends only on its position in the whole stream, so sender, receiver and pattern_hash
// can cut the data differently and still agree.
void fill_pattern(std::vector<std::byte>& buf, std::uint64_t offset) {
  for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = std::byte{h::pattern_byte(offset + i)};
}

// Writes total pattern bytes (after the mode prefix) in pieces of `piece`.
Task<Result<std::string>> send_pattern(zv::Conn& c, std::uint64_t total, std::size_t piece) {
  Sha256 sha;
  std::vector<std::byte> buf(piece);
  for (std::uint64_t sent = 0; sent < total;) {
    // The last piece shrinks to what is left: 300000 bytes in pieces of 7777 are 38 full ones and
    // one of 4474.
    buf.resize(std::min<std::uint64_t>(piece, total - sent));
    fill_pattern(buf, sent);
    // Bytes enter the hash only after their write succeeded; a failed write ends the transfer with
    // its error.
    if (auto r = co_await c.write(ConstBytes(buf)); !r) co_return fail(r.error());
    sha.add(buf);
    sent += buf.size();
  }
  co_return sha.hex();
}

// Reads exactly total bytes and hashes them.
Task<Result<std::string>> recv_hash(zv::Conn& c, std::uint64_t total) {
  Sha256 sha;
  std::vector<std::byte> buf(1 << 16);
  for (std::uint64_t got = 0; got < total;) {
    // The read is capped at what is still owed, so bytes after total stay in the connection for
    // the next reader. A stream that ends early comes back as an error, not as a short hash.
    auto n = co_await c.read_some(std::span(buf).first(std::min<std::uint64_t>(buf.size(), total - got)));
    if (!n) co_return fail(n.error());
    sha.add(ConstBytes(buf.data(), *n));
    got += *n;
  }
  co_return sha.hex();
}

std::string pattern_hash(std::uint64_t total) {
  Sha256 sha;
  std::vector<std::byte> buf(1 << 16);
  // The step uses the size after the resize, so the last, shorter block brings off exactly to
  // total. For 300000 that is four blocks of 65536 and one of 37856.
  for (std::uint64_t off = 0; off < total; off += buf.size()) {
    buf.resize(std::min<std::uint64_t>(buf.size(), total - off));
    fill_pattern(buf, off);
    sha.add(buf);
  }
  return sha.hex();
}

class V2rayInterop : public ::testing::Test {
 protected:
  // Static, so the tests of a suite share one server process and one target instead of starting
  // them for each case.
  static inline std::string binary_;
  static inline std::unique_ptr<zv::testing::TempDir> dir_;
  static inline std::unique_ptr<h::V2ray> server_;
  static inline std::unique_ptr<h::Target> target_;
  static inline h::Pki pki_, other_pki_;
  static inline std::uint16_t aead_port_, legacy_port_, aead_tls_port_, legacy_tls_port_;

  // Runs once for each suite built on this fixture, the plain tests and the matrix alike, and
  // TearDownTestSuite clears the state in between.
  static void SetUpTestSuite() {
    binary_ = h::find_v2ray();
    // Without the program the pointers stay null; SetUp then skips each test before its body can
    // use them.
    if (binary_.empty()) return;
    dir_ = std::make_unique<zv::testing::TempDir>();
    pki_ = h::Pki::make();
    // A second authority that did not issue the server's certificate. TlsVerification trusts it to
    // provoke an unknown CA.
    other_pki_ = h::Pki::make("zv other CA");
    h::write_text(*dir_ / "ca.pem", pki_.ca_pem);
    h::write_text(*dir_ / "cert.pem", pki_.cert_pem);
    h::write_text(*dir_ / "key.pem", pki_.key_pem);
    aead_port_ = h::free_port();
    legacy_port_ = h::free_port();
    aead_tls_port_ = h::free_port();
    legacy_tls_port_ = h::free_port();
    // Each inbound is a port, an alter ID and a TLS flag. Alter ID 0 means the AEAD header and 4
    // the legacy one; client() picks its port by the same two choices.
    auto cfg = h::server_config(kUuid,
                                {{aead_port_, 0, false},
                                 {legacy_port_, 4, false},
                                 {aead_tls_port_, 0, true},
                                 {legacy_tls_port_, 4, true}},
                                *dir_ / "cert.pem", *dir_ / "key.pem");
    server_ = std::make_unique<h::V2ray>(binary_, dir_->path(), "server", cfg,
                                         std::vector{aead_port_, legacy_port_, aead_tls_port_, legacy_tls_port_});
    target_ = std::make_unique<h::Target>();
    // The client's trust store for the TLS inbounds.
    ::setenv("SSL_CERT_FILE", (*dir_ / "ca.pem").c_str(), 1);
  }
  // The server goes before the directory, because its certificate and key files live there.
  static void TearDownTestSuite() {
    target_.reset();
    server_.reset();
    dir_.reset();
  }
  void SetUp() override {
    if (binary_.empty()) GTEST_SKIP() << "v2ray is not installed (apt-get install v2ray); VMess interop tests skipped";
  }
  void TearDown() override {
    // server_ is null when the suite was skipped, hence the check.
    if (HasFailure() && server_) std::cerr << "v2ray log:\n" << server_->log() << "\n";
  }

  static Client client(bool legacy, bool tls, std::string security) {
    Client c;
    std::uint16_t port = legacy ? (tls ? legacy_tls_port_ : legacy_port_) : (tls ? aead_tls_port_ : aead_port_);
    c.server = "127.0.0.1:" + std::to_string(port);
    c.uuid = kUuid;
    // For the client any non-zero value stands for the legacy header; it need not equal the 4 set
    // on the server.
    c.alter_id = legacy ? 1 : 0;
    c.security = std::move(security);
    // An empty configuration still turns TLS on. Trust then comes from SSL_CERT_FILE, and the name
    // checked is the address in c.server.
    if (tls) c.tls = TlsConfig{};
    return c;
  }
};

enum class Dest { v4, v6, name };

struct Case {
  bool legacy;
  std::string security;
  bool tls;
  Dest dest;
};

std::string case_name(const ::testing::TestParamInfo<Case>& i) {
  std::string s = i.param.legacy ? "legacy_" : "aead_";
  // GoogleTest allows only letters, digits and underscores in parameter names, so dashes are
  // replaced: "legacy_aes_128_gcm_tls_ipv6".
  for (char c : i.param.security) s += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  s += i.param.tls ? "_tls_" : "_tcp_";
  s += i.param.dest == Dest::v4 ? "ipv4" : i.param.dest == Dest::v6 ? "ipv6" : "localhost";
  return s;
}

std::vector<Case> all_cases() {
  // 2 headers, 4 securities, 2 transports and 3 kinds of target give 48 cases.
  std::vector<Case> out;
  for (bool legacy : {false, true})
    for (const char* sec : {"aes-128-gcm", "chacha20-poly1305", "none", "zero"})
      for (bool tls : {false, true})
        for (Dest d : {Dest::v4, Dest::v6, Dest::name}) out.push_back({legacy, sec, tls, d});
  return out;
}

class V2rayMatrix : public V2rayInterop, public ::testing::WithParamInterface<Case> {};

// An echo of 300 kB, written in uneven pieces, comes back intact.
TEST_P(V2rayMatrix, EchoesThroughServer) {
  const Case& k = GetParam();
  if (k.dest == Dest::v6 && !target_->has_v6()) GTEST_SKIP() << "no IPv6 loopback";
  std::string dest = k.dest == Dest::v4   ? "127.0.0.1:" + std::to_string(target_->port4())
                     : k.dest == Dest::v6 ? "[::1]:" + std::to_string(target_->port6())
                                          : "localhost:" + std::to_string(target_->port4());
  Client c = client(k.legacy, k.tls, k.security);
  zv::testing::run<void>([&]() -> Task<void> {
    // Bounded, so a stuck dial fails here with the server's log rather
    // than being cut off by the test runner.
    auto conn = co_await c.Dial(Context::background().with_timeout(std::chrono::seconds(20)), dest);
    // Records the dial error first, since the assertion after it ends the coroutine without
    // showing the message.
    if (!conn) ADD_FAILURE() << conn.error().message();
    CO_ASSERT_TRUE(conn.has_value());
    auto& cn = **conn;
    cn.set_deadline(Clock::now() + std::chrono::seconds(20));
    // The first byte selects the target's echo mode and is not echoed itself, so the reader starts
    // at pattern position 0.
    CO_ASSERT_TRUE(co_await cn.write(as_bytes("E")));
    constexpr std::uint64_t kTotal = 300000;
    // Both directions run at once. Sending everything before reading could fill the buffers along
    // the way and stall both ends. A returned error is an ordinary value and does not cancel the
    // other side; the deadline bounds that wait.
    auto both = co_await (send_pattern(cn, kTotal, 7777) && recv_hash(cn, kTotal));
    auto& sent = std::get<0>(both);
    auto& got = std::get<1>(both);
    CO_ASSERT_TRUE(sent.has_value());
    if (!got) ADD_FAILURE() << got.error().message();
    CO_ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*sent, *got);
    cn.close();
  });
}

INSTANTIATE_TEST_SUITE_P(All, V2rayMatrix, ::testing::ValuesIn(all_cases()), case_name);

// 100 MB each way at once (20 MB with ChaCha20, to stay quick), AEAD header
// over TCP: the checksums of what went and what came back are equal.
TEST_F(V2rayInterop, LargeTransferBothWays) {
  struct Row {
    const char* sec;
    std::uint64_t total;
  };
  for (auto [sec, kTotal] : {Row{"aes-128-gcm", 100ull << 20}, Row{"chacha20-poly1305", 20ull << 20}}) {
    SCOPED_TRACE(sec);
    Client c = client(false, false, sec);
    std::string dest = "127.0.0.1:" + std::to_string(target_->port4());
    zv::testing::run<void>(
        [&]() -> Task<void> {
          auto conn = co_await c.Dial(Context::background(), dest);
          CO_ASSERT_TRUE(conn.has_value());
          auto& cn = **conn;
          CO_ASSERT_TRUE(co_await cn.write(as_bytes("E")));
          auto both = co_await (send_pattern(cn, kTotal, 1 << 16) && recv_hash(cn, kTotal));
          CO_ASSERT_TRUE(std::get<0>(both).has_value());
          CO_ASSERT_TRUE(std::get<1>(both).has_value());
          EXPECT_EQ(*std::get<0>(both), *std::get<1>(both));
          // Ties the result to the expected pattern as well, computed without the connection, and
          // not just to what the sender says it wrote.
          EXPECT_EQ(*std::get<1>(both), pattern_hash(kTotal));
          cn.close();
        },
        std::chrono::seconds(60));
  }
}

// After our end-of-stream chunk the server still delivers the answer, and
// its own end-of-stream chunk reads as end of stream.
TEST_F(V2rayInterop, HalfCloseThenServerAnswersAndEnds) {
  struct Variant {
    bool legacy, tls;
    const char* sec;
  };
  for (auto v : {Variant{false, false, "aes-128-gcm"}, Variant{true, true, "chacha20-poly1305"},
                 Variant{false, true, "none"}}) {
    SCOPED_TRACE(std::string(v.sec) + (v.legacy ? " legacy" : " aead") + (v.tls ? " tls" : " tcp"));
    Client c = client(v.legacy, v.tls, v.sec);
    std::string dest = "127.0.0.1:" + std::to_string(target_->port4());
    zv::testing::run<void>([&]() -> Task<void> {
      auto conn = co_await c.Dial(Context::background(), dest);
      CO_ASSERT_TRUE(conn.has_value());
      auto& cn = **conn;
      cn.set_deadline(Clock::now() + std::chrono::seconds(20));
      constexpr std::uint64_t kUp = 3'000'001, kDown = 5'000'003;
      // The 'D' request is 17 bytes: the mode, then the upload and download sizes as 64-bit
      // numbers.
      std::array<std::byte, 17> hdr{std::byte{'D'}};
      for (int i = 0; i < 8; ++i) {
        // High byte first: i = 0 shifts by 56 and i = 7 by 0, so 3000001 ends in 2d c6 c1.
        hdr[1 + i] = std::byte(static_cast<std::uint8_t>(kUp >> (8 * (7 - i))));
        hdr[9 + i] = std::byte(static_cast<std::uint8_t>(kDown >> (8 * (7 - i))));
      }
      CO_ASSERT_TRUE(co_await cn.write(hdr));
      auto sent = co_await send_pattern(cn, kUp, 50000);
      CO_ASSERT_TRUE(sent.has_value());
      // Ends only our direction. The answer is still to come, so a full close here would lose it.
      CO_ASSERT_TRUE(co_await cn.close_write());
      // Writing after the half-close is refused.
      EXPECT_FALSE(co_await cn.write(as_bytes("x")));
      // The answer starts with the raw SHA-256 of what the target received, so it is turned into
      // hex before the comparison with our own.
      std::array<std::byte, 32> digest{};
      CO_ASSERT_TRUE(co_await read_full(cn, digest));
      EXPECT_EQ(hex_encode(as_string(digest)), *sent);
      auto down = co_await recv_hash(cn, kDown);
      CO_ASSERT_TRUE(down.has_value());
      EXPECT_EQ(*down, pattern_hash(kDown));
      std::array<std::byte, 16> more{};
      // All kDown bytes have been taken, so this read must meet the end; a surplus byte would
      // arrive as data and fail the test. End of stream is reported as an error, not as a count of
      // zero.
      auto end = co_await cn.read_some(more);
      CO_ASSERT_FALSE(end.has_value());
      EXPECT_TRUE(is_eof(end.error())) << end.error().message();
      cn.close();
    });
  }
}

// TLS is verified: an unknown CA or a name the certificate does not carry
// fails the dial; the trust can also come from the configuration.
TEST_F(V2rayInterop, TlsVerification) {
  std::string dest = "127.0.0.1:" + std::to_string(target_->port4());
  struct Row {
    const char* name;
    std::string server_name, root_pem;
    bool ok;
  };
  // An empty server_name falls back to the dialled address and empty root_pem to SSL_CERT_FILE.
  // Each failing row has one thing wrong: the unknown CA comes with a valid name, the wrong name
  // with a trusted CA.
  std::vector<Row> rows = {
      {"trust from SSL_CERT_FILE, IP name", "", "", true},
      {"trust from SSL_CERT_FILE, DNS name", "localhost", "", true},
      {"trust from configured roots", "localhost", pki_.ca_pem, true},
      {"unknown CA", "localhost", other_pki_.ca_pem, false},
      {"name not in certificate", "other.test", "", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Client c = client(false, true, "aes-128-gcm");
    c.tls->server_name = row.server_name;
    c.tls->root_pem = row.root_pem;
    zv::testing::run<void>([&]() -> Task<void> {
      auto conn = co_await c.Dial(Context::background(), dest);
      if (!row.ok) {
        CO_ASSERT_FALSE(conn.has_value());
        // Only the start is compared, with the address that was dialled; the reason after it is
        // left open.
        EXPECT_EQ(conn.error().message().rfind("vmess: verify TLS at " + c.server + ": ", 0), 0u)
            << conn.error().message();
        co_return;
      }
      CO_ASSERT_TRUE(conn.has_value());
      auto& cn = **conn;
      cn.set_deadline(Clock::now() + std::chrono::seconds(10));
      // Mode byte and payload share one write, and only "ping" comes back. The round trip shows
      // that the connection carries data after the TLS check passed.
      CO_ASSERT_TRUE(co_await cn.write(as_bytes("Eping")));
      std::array<std::byte, 4> back{};
      CO_ASSERT_TRUE(co_await read_full(cn, back));
      EXPECT_EQ(as_string(back), "ping");
      cn.close();
    });
  }
}

}  // namespace
}  // namespace zv::vmess
