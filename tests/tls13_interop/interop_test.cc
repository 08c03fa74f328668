// The engine as an ordinary TLS 1.3 client of two independent servers,
// OpenSSL's s_server and GnuTLS's gnutls-serv, each forced to one cipher
// suite, on loopback ports.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "lib/tls13/conn.h"
#include "lib/tls13/handshake.h"
#include "lib/tls13/key_share.h"
#include "lib/tls13/plain_hello.h"
#include "lib/tls13/verify.h"
#include "runtime/event.h"
#include "runtime/tcp.h"
#include "testing/testing.h"
#include "tls13/test_pki.h"

namespace zv::tls13 {
namespace {

using testing::TempDir;

std::string find_program(const std::string& name) {
  for (const char* dir : {"/usr/bin/", "/usr/local/bin/", "/bin/"}) {
    const std::string p = dir + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// A loopback port free at the moment.
std::uint16_t free_port() {
  asio::io_context ioc;
  auto l = TcpListener::listen(ioc.get_executor(), "127.0.0.1:0");
  if (!l) throw std::runtime_error(l.error().message());
  return (*l)->port();
}

// True when something listens on port (IPv4 or IPv6), read from /proc so
// that no probe connection reaches a server that serves one at a time.
bool listening(std::uint16_t port) {
  char want[8];
  std::snprintf(want, sizeof want, ":%04X", port);
  for (const char* f : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(f);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream ss(line);
      std::string slot, local, remote, state;
      ss >> slot >> local >> remote >> state;
      if (state == "0A" && local.ends_with(want)) return true;
    }
  }
  return false;
}

// A server program we start and stop by its pid. Its standard input is a
// pipe we write to; its output goes to a log file.
class Program {
 public:
  Program(std::vector<std::string> argv, const std::filesystem::path& log) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::dup2(fds[0], 0);
      const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::close(fds[0]);
      ::close(fds[1]);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(fds[0]);
    stdin_ = fds[1];
  }
  ~Program() {
    ::close(stdin_);
    ::kill(pid_, SIGTERM);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  void input(std::string_view s) {
    if (::write(stdin_, s.data(), s.size()) != static_cast<ssize_t>(s.size()))
      throw std::runtime_error("write to server input failed");
  }
  bool running() {
    int st = 0;
    return ::waitpid(pid_, &st, WNOHANG) == 0;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
};

enum class Kind { openssl, gnutls };

struct Suite {
  const char* openssl_name;
  const char* gnutls_cipher;
  CipherSuite id;
};
const Suite kSuites[] = {
    {"TLS_AES_128_GCM_SHA256", "AES-128-GCM", CipherSuite::aes128_gcm_sha256},
    {"TLS_AES_256_GCM_SHA384", "AES-256-GCM", CipherSuite::aes256_gcm_sha384},
    {"TLS_CHACHA20_POLY1305_SHA256", "CHACHA20-POLY1305", CipherSuite::chacha20_poly1305_sha256},
};

// A running server with its own throwaway CA and a certificate for
// localhost and 127.0.0.1.
class ServerUnderTest {
 public:
  // Empty when the program is not installed.
  // only_p256: the server takes key shares of secp256r1 only, so a hello
  // with an X25519 share is asked again (a HelloRetryRequest).
  static std::unique_ptr<ServerUnderTest> start(Kind kind, const Suite& suite, bool stdin_commands = false,
                                                bool only_p256 = false) {
    const std::string prog = find_program(kind == Kind::openssl ? "openssl" : "gnutls-serv");
    if (prog.empty()) return nullptr;
    std::unique_ptr<ServerUnderTest> s(new ServerUnderTest);
    s->pki_ = testpki::server_pki();
    testing::write_file(s->dir_ / "cert.pem", s->pki_.server.cert_pem());
    testing::write_file(s->dir_ / "key.pem", s->pki_.server.key_pem());
    testing::write_file(s->dir_ / "ca.pem", s->pki_.ca.cert_pem());
    s->port_ = free_port();
    const std::string port = std::to_string(s->port_);
    std::vector<std::string> argv;
    if (kind == Kind::openssl) {
      argv = {prog,
              "s_server",
              "-accept",
              "127.0.0.1:" + port,
              "-cert",
              (s->dir_ / "cert.pem").string(),
              "-key",
              (s->dir_ / "key.pem").string(),
              "-tls1_3",
              "-ciphersuites",
              suite.openssl_name};
      if (only_p256) argv.insert(argv.end(), {"-groups", "P-256"});
      if (stdin_commands) {
        // Commands on standard input ("K": a KeyUpdate asking for ours),
        // received data on standard output, protocol messages in a file.
        argv.insert(argv.end(), {"-msg", "-msgfile", (s->dir_ / "msg.log").string()});
      } else {
        argv.push_back("-rev");  // each line sent back reversed
      }
    } else {
      // The generic gnutls-serv listens on every address; the tests dial
      // 127.0.0.1 only. -a: no CertificateRequest (the client has none).
      argv = {prog,
              "--echo",
              "-a",
              "-q",
              "-p",
              port,
              "--x509certfile",
              (s->dir_ / "cert.pem").string(),
              "--x509keyfile",
              (s->dir_ / "key.pem").string(),
              "--priority",
              std::string("NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+") + suite.gnutls_cipher +
                  (only_p256 ? ":-GROUP-ALL:+GROUP-SECP256R1" : "")};
    }
    s->program_ = std::make_unique<Program>(argv, s->dir_ / "out.log");
    for (int i = 0; i < 200 && !listening(s->port_); ++i) {
      if (!s->program_->running()) throw std::runtime_error("server exited: " + s->log());
      std::this_thread::sleep_for(25ms);
    }
    if (!listening(s->port_)) throw std::runtime_error("server did not listen: " + s->log());
    return s;
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  const testpki::ServerPki& pki() const { return pki_; }
  std::filesystem::path ca_file() const { return dir_ / "ca.pem"; }
  std::string log() const { return testing::read_file(dir_ / "out.log"); }
  std::string msg_log() const { return testing::read_file(dir_ / "msg.log"); }
  Program& program() { return *program_; }

  // Waits until the output log holds text.
  bool wait_log(std::string_view text, Duration limit = 5s) const {
    for (auto until = Clock::now() + limit; Clock::now() < until; std::this_thread::sleep_for(20ms))
      if (log().find(text) != std::string::npos) return true;
    return false;
  }

 private:
  ServerUnderTest() = default;
  TempDir dir_;
  testpki::ServerPki pki_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Program> program_;
};

Task<Result<std::unique_ptr<TlsClientConn>>> connect(std::string addr, std::string ca_file,
                                                     std::string host) {
  auto tcp = co_await dial_tcp(Context::background().with_timeout(5s), addr);
  if (!tcp) co_return fail(tcp.error());
  (*tcp)->set_deadline(Clock::now() + 20s);
  auto roots = TrustStore::from_file(ca_file);
  if (!roots) co_return fail(roots.error());
  auto hello = plain_client_hello(host);
  if (!hello) co_return fail(hello.error());
  co_return co_await TlsClientConn::handshake(ConnPtr(std::move(*tcp)), std::move(hello->message),
                                              std::move(hello->key), chain_check(*roots, host));
}

// A plain hello whose only share is X25519 but which lists secp256r1 too.
Task<Result<std::unique_ptr<TlsClientConn>>> connect_listing_p256(std::string addr, std::string ca_file,
                                                                  std::string host, bool allow_retry) {
  auto tcp = co_await dial_tcp(Context::background().with_timeout(5s), addr);
  if (!tcp) co_return fail(tcp.error());
  (*tcp)->set_deadline(Clock::now() + 20s);
  auto roots = TrustStore::from_file(ca_file);
  if (!roots) co_return fail(roots.error());
  auto hello = plain_client_hello(host);
  if (!hello) co_return fail(hello.error());
  const std::uint16_t groups[] = {kGroupX25519, 0x0017};
  for (auto& e : hello->parts.extensions)
    if (e.type == ext::supported_groups) e.data = ext_body::supported_groups(groups);
  std::vector<KeyShare> shares;
  shares.push_back(KeyShare::x25519(std::move(hello->key)));
  Bytes message = encode_client_hello(hello->parts);
  const Context ctx = Context::background();
  if (allow_retry)
    co_return co_await TlsClientConn::handshake_allowing_retry(ctx, ConnPtr(std::move(*tcp)), std::move(message),
                                                               std::move(shares), chain_check(*roots, host));
  co_return co_await TlsClientConn::handshake(ctx, ConnPtr(std::move(*tcp)), std::move(message), std::move(shares),
                                              chain_check(*roots, host));
}

Task<Result<std::string>> read_n(Conn& c, std::size_t n) {
  std::string s(n, '\0');
  auto r = co_await read_full(c, std::as_writable_bytes(std::span(s)));
  if (!r) co_return fail(r.error());
  co_return s;
}

// Writes data while reading n bytes back, so neither side's buffers need
// to hold the whole exchange.
Task<Result<std::string>> exchange(Conn& c, std::string data, std::size_t n) {
  auto wrote = std::make_shared<std::optional<Result<void>>>();
  Event done;
  asio::co_spawn(
      c.get_executor(),
      [&c, data, wrote, done]() mutable -> Task<void> {
        *wrote = co_await c.write(as_bytes(data));
        done.set();
      },
      asio::detached);
  auto got = co_await read_n(c, n);
  co_await done.wait();
  if (!**wrote) co_return fail(Error::wrap("write", (*wrote)->error()));
  co_return got;
}

// Text lines of the given length, without spaces (s_server -rev trims
// trailing white space) or carriage returns (gnutls-serv rewrites CRLF).
std::string lines(std::size_t count, std::size_t len) {
  std::string s;
  for (std::size_t i = 0; i < count; ++i) {
    for (std::size_t j = 0; j < len; ++j) s.push_back(static_cast<char>('a' + (i * 7 + j * 3 + j / 26) % 26));
    s.push_back('\n');
  }
  return s;
}

// What the server sends back for data: the same bytes, or each line reversed.
std::string answer_for(Kind kind, const std::string& data) {
  if (kind == Kind::gnutls) return data;
  std::string out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = data.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string line = data.substr(start, nl - start);
    std::reverse(line.begin(), line.end());
    out += line + '\n';
  }
  return out;
}

struct Param {
  Kind kind;
  Suite suite;
};

void PrintTo(const Suite& s, std::ostream* os) { *os << s.openssl_name; }
void PrintTo(const Param& p, std::ostream* os) {
  *os << (p.kind == Kind::openssl ? "openssl s_server " : "gnutls-serv ") << p.suite.openssl_name;
}

std::string param_name(const ::testing::TestParamInfo<Param>& info) {
  std::string s = info.param.kind == Kind::openssl ? "OpenSSL_" : "GnuTLS_";
  for (char c : std::string(info.param.suite.gnutls_cipher))
    if (std::isalnum(static_cast<unsigned char>(c))) s.push_back(c);
  return s;
}

class Interop : public ::testing::TestWithParam<Param> {};

TEST_P(Interop, EchoSmallAndLarge) {
  const Param p = GetParam();
  auto server = ServerUnderTest::start(p.kind, p.suite);
  if (!server) GTEST_SKIP() << "server program not installed";
  const std::string small = "hello, tls\n";
  const std::string large = lines(80, 1000);  // 80,080 bytes: many records each way
  ASSERT_GT(large.size(), 64u * 1024);
  testing::run<void>([&]() -> Task<void> {
    auto c = co_await connect(server->address(), server->ca_file().string(), "localhost");
    CO_ASSERT_TRUE(c.has_value());
    EXPECT_EQ((*c)->suite(), p.suite.id);
    auto a = co_await exchange(**c, small, small.size());
    CO_ASSERT_TRUE(a.has_value());
    EXPECT_EQ(*a, answer_for(p.kind, small));
    auto b = co_await exchange(**c, large, large.size());
    CO_ASSERT_TRUE(b.has_value());
    EXPECT_TRUE(*b == answer_for(p.kind, large));
    EXPECT_TRUE((co_await (*c)->close_write()).has_value());
    // The server ends its side too, with or without close_notify.
    char buf[16];
    auto end = co_await (*c)->read_some(std::as_writable_bytes(std::span(buf)));
    CO_ASSERT_FALSE(end.has_value());
    EXPECT_TRUE(is_eof(end.error())) << end.error().message();
  });
}

TEST_P(Interop, WrongHostAndWrongCaFail) {
  const Param p = GetParam();
  auto server = ServerUnderTest::start(p.kind, p.suite);
  if (!server) GTEST_SKIP() << "server program not installed";
  TempDir dir;
  const auto other = testpki::server_pki(testpki::KeyType::ec_p256, "unrelated CA");
  testing::write_file(dir / "other.pem", other.ca.cert_pem());
  struct Case {
    std::string ca_file, host, error;
  };
  const Case cases[] = {
      {server->ca_file().string(), "wrong.example.test",
       "tls: failed to verify certificate: hostname mismatch"},
      {(dir / "other.pem").string(), "localhost",
       "tls: failed to verify certificate: unable to get local issuer certificate"},
      {server->ca_file().string(), "127.0.0.1", ""},  // the IP literal is in the certificate
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    testing::run<void>([&]() -> Task<void> {
      auto conn = co_await connect(server->address(), c.ca_file, c.host);
      if (c.error.empty()) {
        EXPECT_TRUE(conn.has_value()) << conn.error().message();
      } else {
        CO_ASSERT_FALSE(conn.has_value());
        EXPECT_EQ(conn.error().message(), c.error);
      }
    });
  }
}

// A server that wants another group asks again; the second hello carries a
// P-256 share and the handshake completes. Without retries allowed (the
// REALITY path) the same server is refused, which shows it did ask.
TEST_P(Interop, AnswersAHelloRetryRequestForAnotherGroup) {
  const Param p = GetParam();
  auto server = ServerUnderTest::start(p.kind, p.suite, false, true);
  if (!server) GTEST_SKIP() << "server program not installed";
  testing::run<void>([&]() -> Task<void> {
    auto refused = co_await connect_listing_p256(server->address(), server->ca_file().string(), "localhost", false);
    CO_ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "tls: server sent a HelloRetryRequest, which this client refuses");
    auto c = co_await connect_listing_p256(server->address(), server->ca_file().string(), "localhost", true);
    if (!c) ADD_FAILURE() << c.error().message() << "\n" << server->log();
    CO_ASSERT_TRUE(c.has_value());
    EXPECT_EQ((*c)->suite(), p.suite.id);
    const std::string line = "after a retry\n";
    auto a = co_await exchange(**c, line, line.size());
    CO_ASSERT_TRUE(a.has_value());
    EXPECT_EQ(*a, answer_for(p.kind, line));
  });
}

std::vector<Param> all_params() {
  std::vector<Param> out;
  for (Kind k : {Kind::openssl, Kind::gnutls})
    for (const Suite& s : kSuites) out.push_back({k, s});
  return out;
}
INSTANTIATE_TEST_SUITE_P(Servers, Interop, ::testing::ValuesIn(all_params()), param_name);

std::size_t count(const std::string& hay, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = hay.find(needle, at)) != std::string::npos; at += needle.size()) ++n;
  return n;
}

class OpenSslKeyUpdate : public ::testing::TestWithParam<Suite> {};

TEST_P(OpenSslKeyUpdate, BothWays) {
  auto server = ServerUnderTest::start(Kind::openssl, GetParam(), true);
  if (!server) GTEST_SKIP() << "openssl not installed";
  constexpr std::string_view kReceivedUpdate = "<<< TLS 1.3, Handshake [length 0005], KeyUpdate";
  testing::run<void>([&]() -> Task<void> {
    auto c = co_await connect(server->address(), server->ca_file().string(), "localhost");
    CO_ASSERT_TRUE(c.has_value());
    // The server's KeyUpdate asking for ours, then data under its new key.
    server->program().input("K\n");
    // s_server reads its input in whole chunks and drops what follows a
    // command in the same chunk.
    co_await sleep_for(300ms);
    server->program().input("from-server\n");
    auto a = co_await read_n(**c, 12);
    CO_ASSERT_TRUE(a.has_value());
    EXPECT_EQ(*a, "from-server\n");
    auto w = co_await (*c)->write(as_bytes("pong\n"));
    CO_ASSERT_TRUE(w.has_value());
    EXPECT_TRUE(server->wait_log("pong"));
    EXPECT_EQ(count(server->msg_log(), kReceivedUpdate), 1u) << server->msg_log();

    // Ours, asking for the server's.
    EXPECT_TRUE((co_await (*c)->update_keys(true)).has_value());
    EXPECT_TRUE((co_await (*c)->write(as_bytes("again\n"))).has_value());
    EXPECT_TRUE(server->wait_log("again"));
    server->program().input("after\n");
    auto b = co_await read_n(**c, 6);
    CO_ASSERT_TRUE(b.has_value());
    EXPECT_EQ(*b, "after\n");
    EXPECT_EQ(count(server->msg_log(), kReceivedUpdate), 2u) << server->msg_log();
  });
}

INSTANTIATE_TEST_SUITE_P(Suites, OpenSslKeyUpdate, ::testing::ValuesIn(kSuites),
                         [](const ::testing::TestParamInfo<Suite>& info) {
                           std::string s;
                           for (char c : std::string(info.param.gnutls_cipher))
                             if (std::isalnum(static_cast<unsigned char>(c))) s.push_back(c);
                           return s;
                         });

}  // namespace
}  // namespace zv::tls13
