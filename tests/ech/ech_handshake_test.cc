// Encrypted Client Hello end to end over loopback sockets: our client
// (ech_handshake) against the sandbox's TLS 1.3 server holding the
// configuration's key. The server records the first record it read, so the
// tests can look at the outer hello as it crossed the wire.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>

#include "lib/tls13/ech.h"
#include "lib/tls13/ech_client.h"
#include "lib/tls13/record.h"
#include "runtime/tcp.h"
#include "sandbox/pki.h"
#include "sandbox/tls13_server.h"
#include "testing/testing.h"

namespace zv::sandbox {
namespace {

using namespace std::chrono_literals;
using tls13::ech::ServerKey;
using Suites = std::vector<std::pair<std::uint16_t, std::uint16_t>>;

// The name being dialled: it belongs inside the encrypted hello, so the tests search the wire
// bytes for it. kPublicName goes into the configuration and stands in the clear in the outer
// hello.
constexpr std::string_view kRealName = "hidden-origin.sandbox.test";
constexpr std::string_view kPublicName = "cover.sandbox.localhost";

// The certificate in DER, as Tls13Server::Identity takes its chain. pem must hold a valid
// certificate. With out null, i2d_X509 allocates the buffer itself, so OPENSSL_free must release
// it after the copy.
Bytes der_of_pem(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  unsigned char* out = nullptr;
  const int n = i2d_X509(x, &out);
  Bytes der(out, out + n);
  OPENSSL_free(out);
  X509_free(x);
  return der;
}

// Searches the raw bytes: a server name sent unencrypted appears in a hello as plain ASCII.
bool contains(ByteView hay, std::string_view needle) {
  const auto* n = reinterpret_cast<const tls13::u8*>(needle.data());
  return std::search(hay.begin(), hay.end(), n, n + needle.size()) != hay.end();
}

// Each Key makes its own HPKE pair, so an offer sealed to one Key's configuration cannot be opened
// with another's server_key; the tests also give them different ids.
struct Key {
  tls13::hpke::KeyPair kp = *tls13::hpke::generate_key_pair();
  Bytes config;
  explicit Key(tls13::u8 id) {
    config = tls13::ech::encode_config(id, kp.public_key, Suites{{1, 1}, {1, 3}}, 32, kPublicName);
  }
  Bytes list() const { return tls13::ech::encode_config_list(std::span<const Bytes>(&config, 1)); }
  ServerKey server_key() const {
    // The configuration goes through the list encoding and the parser, so the server holds it in
    // parsed form; [0] is there because list() holds exactly one.
    return {(*tls13::ech::parse_config_list(list()))[0], Bytes(kp.private_key.begin(), kp.private_key.end())};
  }
};

// What the server saw of one connection.
struct Seen {
  // All bytes read up to the point where a whole record was there; empty if the client ended
  // before that.
  Bytes first_record;
  Bytes after_retry;  // what the client sent after a HelloRetryRequest
  bool retried = false;
  bool offered = false, accepted = false;
  std::string server_name;
  std::optional<std::string> alpn;
  std::string error;
};

// Answers one connection: the handshake, then an echo until the client's end.
Task<void> serve(std::unique_ptr<TcpListener> ln, Tls13Server::Identity id, Tls13Server::Options opts,
                 std::shared_ptr<Seen> seen) {
  // The coroutine owns the listener and shares seen, so it can run detached. An early return
  // leaves the remaining fields of seen at their defaults.
  auto c = co_await ln->accept();
  if (!c) co_return;
  Bytes in;
  std::array<std::byte, 16 * 1024> buf{};
  // TCP may split the hello, so bytes are gathered until decode_record yields a record.
  for (;;) {
    auto rec = tls13::decode_record(in);
    if (rec && *rec) break;
    auto n = co_await (*c)->read_some(buf);
    if (!n || *n == 0) co_return;
    const auto* p = reinterpret_cast<const tls13::u8*>(buf.data());
    in.insert(in.end(), p, p + *n);
  }
  seen->first_record = in;
  // accept reads the hello from the gathered bytes and returns the server with the bytes to send
  // back, either its flight or a request for a second hello.
  auto acc = Tls13Server::accept(in, id, std::move(opts));
  if (!acc) {
    // Kept for the test's failure message, as the client sees only a closed connection.
    seen->error = acc.error().message();
    (*c)->close();
    co_return;
  }
  auto& srv = *acc->first;
  seen->offered = srv.ech_offered();
  seen->accepted = srv.ech_accepted();
  seen->server_name = srv.server_name();
  seen->alpn = srv.alpn();
  // A view without a copy: the Bytes must live until the write has finished.
  auto as = [](const Bytes& b) { return ConstBytes(reinterpret_cast<const std::byte*>(b.data()), b.size()); };
  if (!co_await (*c)->write(as(acc->second))) co_return;
  // Read before the loop, which runs until this state is over and would leave it false.
  seen->retried = srv.awaiting_second_hello();
  while (srv.awaiting_second_hello()) {
    auto n = co_await (*c)->read_some(buf);
    if (!n || *n == 0) co_return;
    const ByteView got(reinterpret_cast<const tls13::u8*>(buf.data()), *n);
    seen->after_retry.insert(seen->after_retry.end(), got.begin(), got.end());
    srv.feed(got);
    // Three outcomes: an error, no flight yet because the hello is still incomplete, or the flight
    // to send. The second case goes round the loop for more bytes.
    auto flight = srv.second_hello();
    if (!flight) {
      seen->error = flight.error().message();
      (*c)->close();
      co_return;
    }
    if (*flight && !co_await (*c)->write(as(**flight))) co_return;
  }
  // Read again, since the second hello can change what the first one showed.
  seen->accepted = srv.ech_accepted();
  seen->server_name = srv.server_name();
  seen->alpn = srv.alpn();
  for (;;) {
    // An error or empty data ends the echo. Data is sealed and sent back, and next() is asked
    // again before the socket is read, as one read may bring several records. No value means more
    // bytes are needed.
    auto data = srv.next();
    if (!data) break;
    if (*data && (*data)->empty()) break;
    if (*data) {
      auto sealed = srv.seal(**data);
      if (!sealed || !co_await (*c)->write(as(*sealed))) break;
      continue;
    }
    auto n = co_await (*c)->read_some(buf);
    if (!n || *n == 0) break;
    srv.feed(ByteView(reinterpret_cast<const tls13::u8*>(buf.data()), *n));
  }
  (*c)->close();
}

struct Outcome {
  std::string error;  // empty: the echo came back
  std::string echoed;
};

// Runs both ends in one event loop and returns what the client saw, while serve fills seen. Setup
// and I/O errors carry a prefix; the handshake's own message is passed on unchanged, so tests can
// compare it word for word.
Outcome dial(const Pki& pki, Bytes config_list, Tls13Server::Options opts, std::shared_ptr<Seen> seen) {
  return zv::testing::run<Outcome>(
      [&]() -> Task<Outcome> {
        auto ex = co_await asio::this_coro::executor;
        auto ln = TcpListener::listen(ex, "127.0.0.1:0");
        if (!ln) co_return Outcome{"listen: " + ln.error().message(), ""};
        const std::string addr = (*ln)->address();
        Tls13Server::Identity id{.chain = {der_of_pem(pki.cert_pem)}, .key_pem = pki.key_pem};
        // Detached: serve takes its arguments by value and may still be running when the client
        // returns.
        asio::co_spawn(ex, serve(std::move(*ln), id, std::move(opts), seen), asio::detached);

        Context ctx = Context::background();
        auto tcp = co_await dial_tcp(ctx, addr);
        if (!tcp) co_return Outcome{"dial: " + tcp.error().message(), ""};
        tls13::EchDialOptions o{.server_name = std::string(kRealName),
                                .config_list = std::move(config_list),
                                .alpn = std::vector<std::string>{"h2"},
                                .roots = *tls13::TrustStore::from_pem(pki.ca_pem)};
        auto tls = co_await tls13::ech_handshake(ctx, std::move(*tcp), o);
        if (!tls) co_return Outcome{tls.error().message(), ""};
        if (!co_await (*tls)->write(as_bytes("through the hidden name"))) co_return Outcome{"write", ""};
        std::array<std::byte, 256> buf{};
        auto n = co_await (*tls)->read_some(buf);
        if (!n) co_return Outcome{"read: " + n.error().message(), ""};
        (*tls)->close();
        co_return Outcome{"", std::string(as_string(ConstBytes(buf.data(), *n)))};
      },
      20s);
}

TEST(EchHandshake, AcceptedTheRealNameNeverCrossesTheWire) {
  const Pki pki = Pki::make();
  Key key(3);
  auto seen = std::make_shared<Seen>();
  auto out = dial(pki, key.list(), {.groups = {0x11ec, 0x001d}, .ech_keys = {key.server_key()}, .alpn = {"h2"}}, seen);
  ASSERT_EQ(out.error, "") << seen->error;
  EXPECT_EQ(out.echoed, "through the hidden name");
  EXPECT_TRUE(seen->accepted);
  EXPECT_EQ(seen->server_name, kRealName);
  EXPECT_EQ(seen->alpn, "h2");
  EXPECT_FALSE(contains(seen->first_record, kRealName));
  EXPECT_FALSE(contains(seen->first_record, "hidden-origin"));
  // The same search finds the public name, which shows that an unencrypted name would have been
  // found.
  EXPECT_TRUE(contains(seen->first_record, kPublicName));
}

// A server that cannot open the offer answers the outer hello for the
// public name. The client checks that answer, then fails naming both names;
// the real name stays hidden all the same.
TEST(EchHandshake, RejectedTheClientFailsNamingBothNames) {
  const Pki pki = Pki::make();
  // The client offers with the id 3 key while the server holds at most the id 4 key.
  Key stale(3), current(4);
  struct Case {
    const char* name;
    Tls13Server::Options opts;
    bool retry;
  } cases[] = {
      {"stale configuration, fresh ones sent back",
       {.groups = {0x001d}, .ech_keys = {current.server_key()}, .ech_retry_configs = current.list()},
       true},
      {"server without ECH", {.groups = {0x001d}}, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto seen = std::make_shared<Seen>();
    auto out = dial(pki, stale.list(), c.opts, seen);
    EXPECT_TRUE(seen->offered);
    EXPECT_FALSE(seen->accepted);
    EXPECT_EQ(seen->server_name, kPublicName);
    EXPECT_EQ(out.echoed, "");
    EXPECT_NE(out.error.find("ECH rejected"), std::string::npos) << out.error;
    EXPECT_NE(out.error.find(std::string(kPublicName)), std::string::npos) << out.error;
    EXPECT_NE(out.error.find(std::string(kRealName)), std::string::npos) << out.error;
    // The message mentions new configurations exactly when the server sent some back.
    EXPECT_EQ(out.error.find("new ECH configurations") != std::string::npos, c.retry) << out.error;
    EXPECT_FALSE(contains(seen->first_record, "hidden-origin"));
  }
}

// A server that takes P-256 shares only asks again (a HelloRetryRequest).
// Accepted, the second offer is sealed with the same context and the
// server confirms it twice; rejected, the outer hellos go on and the client
// fails as above. Neither hello carries the real name.
TEST(EchHandshake, AHelloRetryRequestKeepsTheOffer) {
  const Pki pki = Pki::make();
  Key key(3), stale(4);
  const Bytes cookie = {'s', 't', 'a', 't', 'e'};
  struct Case {
    const char* name;
    Bytes list;
    Tls13Server::Options opts;
    bool accepted;
  } cases[] = {
      {"accepted",
       key.list(),
       {.groups = {0x0017}, .ech_keys = {key.server_key()}, .alpn = {"h2"}, .hello_retry = true, .retry_cookie = cookie},
       true},
      {"accepted, no cookie", key.list(), {.groups = {0x0017}, .ech_keys = {key.server_key()}, .hello_retry = true},
       true},
      {"stale configuration",
       stale.list(),
       {.groups = {0x0017},
        .ech_keys = {key.server_key()},
        .ech_retry_configs = key.list(),
        .hello_retry = true,
        .retry_cookie = cookie},
       false},
      {"server without ECH", key.list(), {.groups = {0x0017}, .hello_retry = true}, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto seen = std::make_shared<Seen>();
    auto out = dial(pki, c.list, c.opts, seen);
    // Shows that the retry path was taken; without it the checks below would prove nothing about a
    // second hello.
    EXPECT_TRUE(seen->retried);
    EXPECT_EQ(seen->accepted, c.accepted);
    EXPECT_FALSE(seen->after_retry.empty());
    EXPECT_FALSE(contains(seen->first_record, "hidden-origin"));
    EXPECT_FALSE(contains(seen->after_retry, "hidden-origin"));
    if (c.accepted) {
      EXPECT_EQ(out.error, "") << seen->error;
      EXPECT_EQ(out.echoed, "through the hidden name");
      EXPECT_EQ(seen->server_name, kRealName);
    } else {
      // Rejection is no error on the server: it answers the outer hello and the client gives up.
      EXPECT_EQ(seen->error, "");
      EXPECT_EQ(seen->server_name, kPublicName);
      EXPECT_NE(out.error.find("ECH rejected"), std::string::npos) << out.error;
      EXPECT_NE(out.error.find(std::string(kRealName)), std::string::npos) << out.error;
    }
  }
}

TEST(EchHandshake, ListsTheClientCannotUse) {
  const Pki pki = Pki::make();
  Key key(3);
  // Well formed, but its only suite pairs 1 with 0x9999, which the client does not support.
  const Bytes unknown_suite = tls13::ech::encode_config_list(std::vector<Bytes>{
      tls13::ech::encode_config(5, key.kp.public_key, Suites{{1, 0x9999}}, 0, kPublicName)});
  // In the malformed list the length prefix says 3 but only 2 bytes follow.
  struct Case {
    const char* name;
    Bytes list;
    std::string error;
  } cases[] = {
      {"malformed", Bytes{0, 3, 1, 2}, "tls: invalid ECH configuration list"},
      {"no suite it speaks", unknown_suite, "tls: no ECH configuration with a supported key and suite"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto seen = std::make_shared<Seen>();
    auto out = dial(pki, c.list, {.groups = {0x001d}, .ech_keys = {key.server_key()}}, seen);
    EXPECT_EQ(out.error, c.error);
    // Nothing was sent: the server saw no hello at all.
    EXPECT_TRUE(seen->first_record.empty());
  }
}

}  // namespace
}  // namespace zv::sandbox
