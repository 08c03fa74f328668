// The sandbox driven through the client's own libraries: broker calls over
// JSON-RPC, the obfuscated link to the bridge, a multiplexed session and the
// exit handshake, downloads from the target, and the rule mirror as the
// China updater sees it.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <filesystem>
#include <optional>
#include <nlohmann/json.hpp>

#include "lib/china/china.h"
#include "lib/jrpc/client.h"
#include "lib/mux/session.h"
#include "lib/obfs/link.h"
#include "lib/protocol/records.h"
#include "sandbox/sandbox.h"
#include "testing/testing.h"

namespace zv::sandbox {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using zv::testing::run;
using zv::testing::TempDir;

// The download pattern, computed byte by byte from its definition (not with
// the server's block code).
std::uint64_t ref_mix(std::uint64_t x) {
  // Unsigned arithmetic wraps modulo 2^64, and each step can be undone, so different inputs give
  // different results.
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}
std::string ref_pattern(std::uint64_t seed, std::uint64_t n) {
  std::string out(n, '\0');
  for (std::uint64_t i = 0; i < n; ++i) {
    // Byte i lies in the 8-byte word j; k is the word's place in a block of 8192 words (64 KiB)
    // and c is the block's number. For i = 65544, j is 8193, so k = 1 and c = 1.
    const std::uint64_t j = i / 8, k = j % 8192, c = j / 8192;
    // The mixed part depends on seed and k alone and repeats in each block. The xor with a
    // multiple of c sets the blocks apart and changes nothing in block 0.
    const std::uint64_t w = ref_mix(seed + (k + 1) * 0x9E3779B97F4A7C15ull) ^ (c * 0xD6E8FEB86659FD93ull);
    // Takes the lowest byte first by shifting, so the result does not depend on the byte order of
    // the machine.
    out[i] = static_cast<char>((w >> (8 * (i % 8))) & 0xff);
  }
  return out;
}
std::string sha256_hex(std::string_view s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return hex_encode(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
}

// Gives a fresh copy each time, so a test can change it, as the expired token test does, without
// affecting others. The log callback drops its lines.
Sandbox::Options options() {
  Sandbox::Options o;
  o.china_data_dir = ZV_CHINA_DATA_DIR;
  o.log = [](const std::string&) {};
  return o;
}

std::string host_port(const std::string& url) { return url.substr(url.find("://") + 3); }

// One HTTP/1.1 exchange over any connection; the reply is read to its end.
struct HttpReply {
  int status = 0;
  std::string head, body;
};
// No length is parsed: the reply ends where the peer ends the stream, so the request has to ask
// for Connection: close. An empty request makes this a pure reader for when another task does the
// sending. An error other than eof drops what was read so far.
Task<Result<HttpReply>> http_over(Conn& c, std::string request) {
  if (auto w = co_await c.write(as_bytes(request)); !w) co_return fail(w.error());
  std::string raw;
  std::vector<std::byte> buf(64 * 1024);
  for (;;) {
    auto n = co_await c.read_some(buf);
    if (!n) {
      if (is_eof(n.error())) break;
      co_return fail(n.error());
    }
    raw.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  auto split = raw.find("\r\n\r\n");
  // "HTTP/1.1 " takes nine characters, so the status digits sit at positions 9 to 11 and a reply
  // needs at least 12 bytes to hold them.
  if (raw.size() < 12 || split == std::string::npos) co_return fail("no HTTP reply: " + raw.substr(0, 200));
  HttpReply r;
  r.status = std::stoi(raw.substr(9, 3));
  r.head = raw.substr(0, split);
  r.body = raw.substr(split + 4);
  co_return r;
}
std::string get_request(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: target\r\nConnection: close\r\n\r\n";
}
Task<Result<HttpReply>> http_direct(std::string addr, std::string request) {
  // Limits the dial alone; http_over takes no context, so the exchange itself has no time limit
  // here.
  const Context ctx = Context::background().with_timeout(5s);
  auto c = co_await dial_tcp(ctx, addr);
  if (!c) co_return fail(c.error());
  co_return co_await http_over(**c, std::move(request));
}

// A client's relay state: credentials, token, route and the session to the
// bridge, set up the way the exchanger does it.
struct Client {
  std::string broker;
  protocol::RegisterResponse account;
  protocol::Token token;
  protocol::RouteResponse route;
  std::optional<Error> route_err;  // get_routes failed
  // Stays null when the route named no bridge or the link failed, so tests check it before they
  // open streams.
  std::unique_ptr<mux::Session> sess;
};

// g++ 12 may destroy a temporary inside a co_await expression twice: the
// callers below name every argument that is not a plain value.
template <class P, class R>
Task<Result<void>> call(std::string broker, std::string method, P params, R* result) {
  // The arguments are taken by value and so live in this coroutine's frame across the await.
  // result is a plain pointer, and what it points to must outlive the call.
  jrpc::Client c(broker, 5s);
  const Context ctx = Context::background();
  co_return co_await c.CallContext(ctx, method, params, result);
}

// Each step feeds the next: the registered UID and Secret give a token, the token gives a route,
// and the route's first bridge gives the link under the session. A failed registration,
// authentication or link is recorded as a test failure. A refused route is only stored in
// route_err, because one test expects it.
Task<Client> connect(const Sandbox& sb) {
  Client cl;
  cl.broker = sb.endpoints()["broker"];
  auto r = co_await call(cl.broker, "v1.register_user", nullptr, &cl.account);
  EXPECT_TRUE(r) << r.error().message();
  protocol::AuthResponse auth;
  const protocol::AuthRequest auth_req{cl.account.UID, cl.account.Secret};
  r = co_await call(cl.broker, "v1.authenticate", auth_req, &auth);
  EXPECT_TRUE(r) << r.error().message();
  cl.token = auth.Token;
  const protocol::GetRoutesRequest routes_req{cl.token};
  r = co_await call(cl.broker, "v1.get_routes", routes_req, &cl.route);
  if (!r) cl.route_err = r.error();
  // Without a bridge there is nothing to dial. Callers still get the account, the token and
  // route_err, with sess left null.
  if (cl.route.Bridges.empty()) co_return cl;
  const Context ctx = Context::background();
  auto link = co_await obfs::DialWithLocalContext(ctx, cl.route.Bridges[0].Addr, std::nullopt, 10s);
  EXPECT_TRUE(link) << link.error().message();
  // The session takes over the link, so closing the session is what ends the connection.
  if (link) cl.sess = mux::Session::create(std::move(*link));
  co_return cl;
}

// Opens an exit stream for route and sends the destination line; gives the
// stream and the status byte (nothing when the stream ended first).
struct Opened {
  std::unique_ptr<mux::Stream> stream;
  std::optional<std::uint8_t> status;
  std::optional<Error> err;
};
// The refusals come at two places. The route and token travel in the stream's target, which the
// bridge checks, and the destination line is read by the exit, which answers with one byte. A
// stream dropped by the bridge therefore gives err and no status, whereas a destination the exit
// turns down gives a status.
Task<Opened> open_exit(mux::Session& sess, protocol::ExitRoute route, std::string line) {
  Opened o;
  auto st = co_await sess.open_timeout(route.EncodeTarget(), 10s);
  if (!st) {
    o.err = st.error();
    co_return o;
  }
  o.stream = std::move(*st);
  if (auto w = co_await o.stream->write(as_bytes(line)); !w) {
    o.err = w.error();
    co_return o;
  }
  // Keeps a silent peer from hanging the test. The limit is lifted again below, since it would
  // otherwise cut off a long download on the same stream.
  o.stream->set_read_deadline(Clock::now() + 10s);
  std::byte b[1];
  if (auto r = co_await read_full(*o.stream, b); r) o.status = static_cast<std::uint8_t>(b[0]);
  else o.err = r.error();
  o.stream->set_read_deadline(TimePoint::max());
  co_return o;
}

protocol::ExitRoute exit_route(const Client& cl) { return {cl.route.Exit.Hostname, cl.token}; }

class SandboxTest : public ::testing::Test {
 protected:
  // Runs body with a sandbox started on the test's loop.
  void with_sandbox(std::function<Task<void>(Sandbox&)> body, Sandbox::Options opts = options()) {
    run<void>([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto sb = Sandbox::start(ex, ex, opts);
      CO_ASSERT_TRUE(sb.has_value());
      // Awaited here, so the body and whatever it captured live until it ends. The sandbox is
      // closed afterwards on the same loop.
      co_await body(**sb);
      (*sb)->close();
    }, 60s);
  }
};

TEST_F(SandboxTest, BrokerGrantsTokenRouteAndNodes) {
  with_sandbox([](Sandbox& sb) -> Task<void> {
    const auto ep = sb.endpoints();
    Client cl = co_await connect(sb);
    CO_ASSERT_TRUE(cl.account.UID != 0 && !cl.account.Secret.empty());
    CO_ASSERT_FALSE(cl.route_err.has_value());

    EXPECT_EQ(cl.token.UID, cl.account.UID);
    // Taken after the token was issued, so an expiry of one hour lies at or below now + 3600; the
    // 5 s are slack.
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_GT(cl.token.Exp, now + 60);  // usable well past the client's renewal margin
    EXPECT_LE(cl.token.Exp, now + 3600 + 5);

    EXPECT_EQ(cl.route.Exit.Hostname, ep["exit_host"]);
    CO_ASSERT_TRUE(cl.route.Bridges.size() == 1u);
    EXPECT_EQ(cl.route.Bridges[0].Addr, ep["bridge"]);
    EXPECT_FALSE(cl.route.Bridges[0].Name.empty());

    protocol::GetNodesResponse nodes;
    const protocol::GetNodesRequest nodes_req{cl.token};
    auto r = co_await call(cl.broker, "v1.get_nodes", nodes_req, &nodes);
    CO_ASSERT_TRUE(r.has_value());
    CO_ASSERT_TRUE(nodes.Nodes.size() >= 2u);
    // A set drops repeats, so equal sizes below mean that no two nodes share an ID.
    std::set<std::string> ids;
    for (const auto& n : nodes.Nodes) {
      EXPECT_FALSE(n.Name.empty());
      if (n.Protocol == "vmess") {
        // The sandbox's v2ray nodes: direct nodes a client can dial.
        EXPECT_FALSE(n.Address.empty()) << n.ID;
        EXPECT_GT(n.Port, 0) << n.ID;
        EXPECT_FALSE(n.UUID.empty()) << n.ID;
      } else {
        // A relay-network line must not look like a direct node to the client.
        EXPECT_TRUE(n.Address.empty()) << n.ID;
      }
      ids.insert(n.ID);
    }
    EXPECT_EQ(ids.size(), nodes.Nodes.size());
    // connect() registered once, and the later calls reuse that account.
    EXPECT_EQ(sb.broker().registrations(), 1u);
  });
}

// Whether the client would take a broker error as a reason to authenticate
// again.
bool client_renews_on(const std::string& text) {
  // One phrase anywhere in the text is enough, with upper and lower case as written here. A broker
  // message that is reworded without these phrases would fail the tests that use this check.
  return text.find("bad token") != std::string::npos || text.find("invalid token") != std::string::npos ||
         text.find("expired") != std::string::npos;
}

TEST_F(SandboxTest, BrokerRefusesBadCredentialsAndTokens) {
  with_sandbox([](Sandbox& sb) -> Task<void> {
    Client cl = co_await connect(sb);
    CO_ASSERT_TRUE(cl.token.UID != 0);

    struct AuthCase {
      const char* name;
      protocol::AuthRequest req;
    };
    // All three rows expect the same text, so the reply does not tell an unknown uid from a wrong
    // secret.
    const AuthCase auth_cases[] = {
        {"wrong secret", {cl.account.UID, cl.account.Secret + "x"}},
        {"empty secret", {cl.account.UID, ""}},
        {"unknown uid", {cl.account.UID + 77, cl.account.Secret}},
    };
    for (const auto& c : auth_cases) {
      protocol::AuthResponse out;
      auto r = co_await call(cl.broker, "v1.authenticate", c.req, &out);
      EXPECT_FALSE(r.has_value()) << c.name;
      if (!r) {
        EXPECT_EQ(r.error().message(), kErrBadSecret) << c.name;
      }
    }

    struct TokenCase {
      const char* name;
      std::function<void(protocol::Token&)> spoil;
      std::string_view want;
    };
    // Each row changes one thing and leaves the rest as issued. Changing Exp or UID while keeping
    // the old signature must fail, which shows that the signature covers both fields.
    const TokenCase token_cases[] = {
        {"longer expiry", [](protocol::Token& t) { t.Exp += 3600; }, kErrInvalidToken},
        {"other uid", [](protocol::Token& t) { t.UID += 1; }, kErrInvalidToken},
        {"flipped signature bit", [](protocol::Token& t) { t.Sig[10] ^= 1; }, kErrInvalidToken},
        {"no signature", [](protocol::Token& t) { t.Sig = {}; }, kErrInvalidToken},
    };
    for (const auto& c : token_cases) {
      // A fresh copy for each row, so that the changes do not add up.
      protocol::Token t = cl.token;
      c.spoil(t);
      protocol::RouteResponse route;
      const protocol::GetRoutesRequest routes_req{t};
      auto r = co_await call(cl.broker, "v1.get_routes", routes_req, &route);
      EXPECT_FALSE(r.has_value()) << c.name;
      if (!r) {
        EXPECT_EQ(r.error().message(), c.want) << c.name;
      }
      protocol::GetNodesResponse nodes;
      const protocol::GetNodesRequest nodes_req{t};
      r = co_await call(cl.broker, "v1.get_nodes", nodes_req, &nodes);
      EXPECT_FALSE(r.has_value()) << c.name;
      if (!r) {
        // Routes are checked for the exact text, nodes only for wording that makes the client
        // authenticate again.
        EXPECT_TRUE(client_renews_on(r.error().message())) << c.name << ": " << r.error().message();
      }
    }
  });
}

TEST_F(SandboxTest, ExpiredTokenIsRefusedInWordsTheClientRenewsOn) {
  auto opts = options();
  // A negative lifetime makes tokens expired at the moment they are issued, so the test need not
  // wait.
  opts.broker.token_ttl = std::chrono::seconds(-1);
  with_sandbox([](Sandbox& sb) -> Task<void> {
    Client cl = co_await connect(sb);
    // The token is refused at once, for routes as for nodes.
    CO_ASSERT_TRUE(cl.route_err.has_value());
    EXPECT_EQ(cl.route_err->message(), kErrExpiredToken);
    protocol::GetNodesResponse nodes;
    const protocol::GetNodesRequest nodes_req{cl.token};
    auto r = co_await call(cl.broker, "v1.get_nodes", nodes_req, &nodes);
    CO_ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), kErrExpiredToken);
    EXPECT_TRUE(client_renews_on(r.error().message()));

    // After the broker issues live tokens again, a new authentication works.
    sb.broker().set_token_ttl(std::chrono::hours(1));
    protocol::AuthResponse auth;
    const protocol::AuthRequest auth_req{cl.account.UID, cl.account.Secret};
    r = co_await call(cl.broker, "v1.authenticate", auth_req, &auth);
    CO_ASSERT_TRUE(r.has_value());
    // Uses the new token; cl.token still holds the expired one.
    const protocol::GetNodesRequest fresh_req{auth.Token};
    r = co_await call(cl.broker, "v1.get_nodes", fresh_req, &nodes);
    EXPECT_TRUE(r.has_value());
  }, opts);
}

TEST_F(SandboxTest, ExitDownloadIsByteExact) {
  with_sandbox([](Sandbox& sb) -> Task<void> {
    Client cl = co_await connect(sb);
    CO_ASSERT_TRUE(cl.sess != nullptr);
    const std::string target = host_port(sb.endpoints()["target"]);
    // Not a whole number of pattern blocks or mux frames.
    const std::uint64_t n = 3 * 1024 * 1024 + 12345;

    // The exit reads up to the line feed. After its status byte the same stream carries the
    // traffic to and from the target, so the HTTP request follows on it.
    const std::string line = target + "\n";
    auto o = co_await open_exit(*cl.sess, exit_route(cl), line);
    CO_ASSERT_TRUE(o.status.has_value());
    EXPECT_EQ(*o.status, kExitAccepted);
    const std::string get_bytes = get_request("/bytes/" + std::to_string(n) + "?seed=7");
    auto reply = co_await http_over(*o.stream, get_bytes);
    CO_ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200);
    EXPECT_NE(reply->head.find("Content-Length: " + std::to_string(n)), std::string::npos) << reply->head;
    CO_ASSERT_TRUE(reply->body.size() == n);
    const std::string want = ref_pattern(7, n);
    // Compared as a bool so that a mismatch prints the offset of the first wrong byte rather than
    // megabytes of data.
    EXPECT_TRUE(reply->body == want) << "first difference at "
                                     << std::mismatch(want.begin(), want.end(), reply->body.begin()).first -
                                            want.begin();

    // The target's checksum endpoint agrees with the bytes, and another seed
    // gives other bytes.
    const std::string get_sum = get_request("/sha256/" + std::to_string(n) + "?seed=7");
    // Fetched straight from the target, past bridge and exit. Agreement with want shows that the
    // target serves the expected pattern, so a difference in the download would come from the way
    // through the relay.
    auto sum = co_await http_direct(target, get_sum);
    CO_ASSERT_TRUE(sum.has_value());
    EXPECT_EQ(sum->body, sha256_hex(want) + "\n");
    const std::string get_other = get_request("/sha256/" + std::to_string(n) + "?seed=8");
    auto other = co_await http_direct(target, get_other);
    CO_ASSERT_TRUE(other.has_value());
    EXPECT_NE(other->body, sum->body);

    // The exit counted the connection under the destination as asked.
    o.stream.reset();
    // The byte counts may appear only after the stream has ended, so they are polled for up to 100
    // x 10 ms = 1 s.
    for (int i = 0; i < 100 && sb.exit().stats()["destinations"][target]["bytes_down"] == 0; ++i)
      co_await sleep_for(10ms);
    auto st = sb.exit().stats()["destinations"][target];
    EXPECT_EQ(st["connections"], 1);
    // The exit also relays the response headers, so its count lies above the n bytes of the body.
    EXPECT_GT(st["bytes_down"].get<std::uint64_t>(), n);
    EXPECT_GT(st["bytes_up"].get<std::uint64_t>(), 0u);
  });
}

TEST_F(SandboxTest, ExitRelaysUploadsWithHalfClose) {
  with_sandbox([](Sandbox& sb) -> Task<void> {
    Client cl = co_await connect(sb);
    CO_ASSERT_TRUE(cl.sess != nullptr);
    const std::string target = host_port(sb.endpoints()["target"]);
    std::string body = ref_pattern(3, 700 * 1024);

    struct Case {
      const char* path;
      std::string want;
    };
    const Case cases[] = {{"/sha256", sha256_hex(body) + "\n"}, {"/echo", body}};
    for (const auto& c : cases) {
      const std::string line = target + "\n";
      auto o = co_await open_exit(*cl.sess, exit_route(cl), line);
      CO_ASSERT_TRUE(o.status == kExitAccepted);
      std::string req = std::string("POST ") + c.path + " HTTP/1.1\r\nHost: target\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
      // Sending and reading at once, as an echo of this size needs.
      auto sent = std::make_shared<bool>(false);
      // Captures nothing on purpose: a coroutine lambda keeps captures in the lambda object, which
      // can go away first, while parameters taken by value are kept in the coroutine. s is a
      // reference, so the stream has to outlive the task.
      auto send = [](Conn& s, std::string data, std::shared_ptr<bool> sent) -> Task<void> {
        auto w = co_await s.write(as_bytes(data));
        EXPECT_TRUE(w.has_value());
        // Our end of the stream ends; the reply must still arrive in full.
        auto cw = co_await s.close_write();
        EXPECT_TRUE(cw.has_value());
        *sent = true;
      };
      auto ex = co_await asio::this_coro::executor;
      const std::string upload = req + body;
      asio::co_spawn(ex, send(*o.stream, upload, sent), asio::detached);
      const std::string nothing;
      // With an empty request this only reads, while the spawned task writes to the same stream.
      auto reply = co_await http_over(*o.stream, nothing);
      CO_ASSERT_TRUE(reply.has_value());
      EXPECT_EQ(reply->status, 200) << c.path;
      EXPECT_TRUE(reply->body == c.want) << c.path << ": " << reply->body.size() << " bytes";
      // The stream outlives the sending task.
      for (int i = 0; i < 500 && !*sent; ++i) co_await sleep_for(10ms);
      EXPECT_TRUE(*sent);
    }
  });
}

TEST_F(SandboxTest, ExitRefusesWhatItCannotOrMayNotDial) {
  with_sandbox([](Sandbox& sb) -> Task<void> {
    Client cl = co_await connect(sb);
    CO_ASSERT_TRUE(cl.sess != nullptr);
    // A port that was just free.
    std::string closed;
    {
      auto ln = TcpListener::listen(co_await asio::this_coro::executor, "127.0.0.1:0");
      closed = (*ln)->address();
    }
    const std::string target = host_port(sb.endpoints()["target"]);
    // The last colon starts the port. It is reused below with other spellings of the same host.
    const std::string port = target.substr(target.rfind(':') + 1);
    struct Case {
      std::string line;
      std::uint8_t want;
    };
    // The accepted rows show that localhost is taken as a name and that a carriage return before
    // the line feed does no harm. 99999 is above 65535, the highest TCP port.
    const Case cases[] = {
        {closed + "\n", kExitRefused},
        {"10.20.30.40:80\n", kExitRefused},  // not loopback: never dialled
        {"example.com:80\n", kExitRefused},  // names other than localhost are not resolved
        {"127.0.0.1\n", kExitRefused},       // no port
        {"127.0.0.1:99999\n", kExitRefused},
        {":80\n", kExitRefused},
        {"[::1\n", kExitRefused},
        {"localhost:" + port + "\n", kExitAccepted},
        {"127.0.0.1:" + port + "\r\n", kExitAccepted},
    };
    for (const auto& c : cases) {
      auto o = co_await open_exit(*cl.sess, exit_route(cl), c.line);
      EXPECT_EQ(o.status, std::optional<std::uint8_t>(c.want)) << c.line;
      if (c.want == kExitRefused && o.stream) {
        // Nothing follows a refusal: the stream ends.
        std::byte b[1];
        auto r = co_await o.stream->read_some(b);
        EXPECT_FALSE(r.has_value()) << c.line;
      }
    }
    // The key is the destination without its line feed, and the first row asked for it once.
    EXPECT_EQ(sb.exit().stats()["destinations"][closed]["refused"], 1);

    // A line without its line feed that goes on and on is cut off.
    const std::string endless(kMaxDestinationLine + 10, 'a');
    auto o = co_await open_exit(*cl.sess, exit_route(cl), endless);
    EXPECT_EQ(o.status, std::nullopt);
  });
}

TEST_F(SandboxTest, BridgeClosesStreamsWithoutValidToken) {
  with_sandbox([](Sandbox& sb) -> Task<void> {
    Client cl = co_await connect(sb);
    CO_ASSERT_TRUE(cl.sess != nullptr);
    const std::string line = host_port(sb.endpoints()["target"]) + "\n";

    struct Case {
      const char* name;
      std::function<void(protocol::ExitRoute&)> spoil;
    };
    const Case cases[] = {
        {"tampered expiry", [](protocol::ExitRoute& r) { r.Token.Exp += 60; }},
        {"forged signature", [](protocol::ExitRoute& r) { r.Token.Sig[0] ^= 0x80; }},
        {"unknown exit", [](protocol::ExitRoute& r) { r.Host = "exit-9.elsewhere"; }},
    };
    for (const auto& c : cases) {
      // Starts again from the good route for each row, so just one thing is wrong at a time.
      protocol::ExitRoute route = exit_route(cl);
      c.spoil(route);
      auto o = co_await open_exit(*cl.sess, route, line);
      // No status means that the stream ended before the exit answered. kExitRefused here would
      // mean that the bridge had let it through.
      EXPECT_EQ(o.status, std::nullopt) << c.name;
      EXPECT_TRUE(o.err.has_value()) << c.name;
    }
    // A target that is not an exit target at all.
    auto st = co_await cl.sess->open_timeout("example.com:80", 5s);
    // Opening succeeds even for a refused target, and the refusal shows at the first read. A
    // timeout is ruled out below because it would mean that the stream was left open.
    CO_ASSERT_TRUE(st.has_value());
    std::byte b[1];
    (*st)->set_read_deadline(Clock::now() + 5s);
    auto r = co_await (*st)->read_some(b);
    EXPECT_FALSE(r.has_value());
    EXPECT_FALSE(is_timeout(r.error())) << r.error().message();

    // The session survives refused streams: a good one still works.
    auto good = co_await open_exit(*cl.sess, exit_route(cl), line);
    EXPECT_EQ(good.status, std::optional<std::uint8_t>(kExitAccepted));
    // The three spoiled routes and example.com:80 make 4. The exit accepted only the good stream,
    // so none of the refused ones reached it.
    EXPECT_EQ(sb.bridge().stats()["refused_streams"], 4);
    EXPECT_EQ(sb.exit().accepted(), 1u);
  });
}

TEST_F(SandboxTest, BridgeStreamForExpiredTokenIsClosed) {
  with_sandbox([](Sandbox& sb) -> Task<void> {
    Client cl = co_await connect(sb);
    CO_ASSERT_TRUE(cl.sess != nullptr);
    // Tokens issued from now on are already expired; the one held is live.
    sb.broker().set_token_ttl(std::chrono::seconds(-5));
    protocol::AuthResponse auth;
    const protocol::AuthRequest auth_req{cl.account.UID, cl.account.Secret};
    auto r = co_await call(cl.broker, "v1.authenticate", auth_req, &auth);
    CO_ASSERT_TRUE(r.has_value());
    const std::string line = host_port(sb.endpoints()["target"]) + "\n";
    // Same exit and a token properly issued by the broker, so expiry is the one reason left to
    // refuse it. The live token then passes on the same session.
    const protocol::ExitRoute stale_route{cl.route.Exit.Hostname, auth.Token};
    auto stale = co_await open_exit(*cl.sess, stale_route, line);
    EXPECT_EQ(stale.status, std::nullopt);
    auto live = co_await open_exit(*cl.sess, exit_route(cl), line);
    EXPECT_EQ(live.status, std::optional<std::uint8_t>(kExitAccepted));
  });
}

TEST_F(SandboxTest, ManyConcurrentDownloadsThroughOneSession) {
  with_sandbox([](Sandbox& sb) -> Task<void> {
    Client cl = co_await connect(sb);
    CO_ASSERT_TRUE(cl.sess != nullptr);
    const std::string line = host_port(sb.endpoints()["target"]) + "\n";
    constexpr int kStreams = 200;
    // 204803 bytes, an odd size that does not end on an 8-byte word of the pattern. All 200
    // streams together carry about 39 MiB.
    constexpr std::uint64_t kSize = 200 * 1024 + 3;
    const std::string want = sha256_hex(ref_pattern(11, kSize));
    struct Tally {
      int ok = 0, finished = 0;
    };
    // Shared with the tasks, so one that outlasts the waiting loop still has a valid place to
    // count.
    auto tally = std::make_shared<Tally>();
    // Takes its strings, route and tally by value, as the tasks start after the spawning loop has
    // moved on. sess is a reference to the session in cl.
    auto one = [](mux::Session& sess, protocol::ExitRoute route, std::string line, std::string want,
                  std::shared_ptr<Tally> tally) -> Task<void> {
      auto o = co_await open_exit(sess, route, line);
      if (o.status == kExitAccepted) {
        const std::string get_bytes = get_request("/bytes/" + std::to_string(kSize) + "?seed=11");
        auto reply = co_await http_over(*o.stream, get_bytes);
        if (reply && reply->status == 200 && sha256_hex(reply->body) == want) ++tally->ok;
      }
      // Counted for failures too, so the wait below can end early and ok tells how many downloads
      // were right.
      ++tally->finished;
    };
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < kStreams; ++i)
      asio::co_spawn(ex, one(*cl.sess, exit_route(cl), line, want, tally), asio::detached);
    // Waits at most 4000 x 10 ms = 40 s.
    for (int i = 0; i < 4000 && tally->finished < kStreams; ++i) co_await sleep_for(10ms);
    EXPECT_EQ(tally->finished, kStreams);
    EXPECT_EQ(tally->ok, kStreams);
  });
}

// Two loopback TCP connections: `near` is the test's end, `far` the end
// handed to relay().
struct TcpPair {
  std::unique_ptr<TcpConn> near, far;
};
// The listener goes away when this returns; the accepted connection is a socket of its own and
// stays open.
Task<TcpPair> tcp_pair() {
  auto ex = co_await asio::this_coro::executor;
  auto ln = TcpListener::listen(ex, "127.0.0.1:0").value();
  const Context ctx = Context::background();
  auto c = co_await dial_tcp(ctx, ln->address());
  auto s = co_await ln->accept();
  co_return TcpPair{std::move(c.value()), std::move(s.value())};
}

// The end of the stream is the expected way out. Another error fails the test, but what was read
// is still returned for the caller to compare.
Task<std::string> read_to_eof(Conn& c) {
  std::string out;
  std::byte buf[4096];
  for (;;) {
    auto n = co_await c.read_some(buf);
    if (!n) {
      EXPECT_TRUE(is_eof(n.error())) << n.error().message();
      co_return out;
    }
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

TEST(Relay, PassesEachHalfCloseOnWhileTheOtherDirectionFlows) {
  run<void>([]() -> Task<void> {
    TcpPair left = co_await tcp_pair(), right = co_await tcp_pair();
    // Empty until relay() returns, so it serves as both the result and the sign that the relay has
    // ended.
    auto counts = std::make_shared<std::optional<RelayCounts>>();
    auto relay_task = [](Conn& a, Conn& b, std::shared_ptr<std::optional<RelayCounts>> out) -> Task<void> {
      *out = co_await relay(a, b, 1024);
    };
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, relay_task(*left.far, *right.far, counts), asio::detached);

    // Left ends its sending side: right reads everything, then the end.
    const std::string up = ref_pattern(5, 10000);
    CO_ASSERT_TRUE((co_await left.near->write(as_bytes(up))).has_value());
    CO_ASSERT_TRUE((co_await left.near->close_write()).has_value());
    // Right reaches the end of the stream before it has sent anything, so the half-close was
    // passed on by itself. A relay that closed both directions here would break the reply below.
    EXPECT_TRUE(co_await read_to_eof(*right.near) == up);

    // The other direction still carries bytes, and its end arrives too.
    const std::string down = "still flowing after the half-close";
    CO_ASSERT_TRUE((co_await right.near->write(as_bytes(down))).has_value());
    CO_ASSERT_TRUE((co_await right.near->close_write()).has_value());
    EXPECT_EQ(co_await read_to_eof(*left.near), down);

    // The relay finishes shortly after both ends have arrived; it gets up to 200 x 5 ms = 1 s.
    for (int i = 0; i < 200 && !counts->has_value(); ++i) co_await sleep_for(5ms);
    CO_ASSERT_TRUE(counts->has_value());
    // a is left.far, so a_to_b counts the 10000 bytes sent from the left and b_to_a the 34 bytes
    // of the answer.
    EXPECT_EQ((*counts)->a_to_b, up.size());
    EXPECT_EQ((*counts)->b_to_a, down.size());
  });
}

TEST(Relay, AFailureOnOneSideEndsBothDirections) {
  run<void>([]() -> Task<void> {
    TcpPair left = co_await tcp_pair(), right = co_await tcp_pair();
    auto done = std::make_shared<bool>(false);
    auto relay_task = [](Conn& a, Conn& b, std::shared_ptr<bool> done) -> Task<void> {
      co_await relay(a, b, 1024);
      *done = true;
    };
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, relay_task(*left.far, *right.far, done), asio::detached);
    // The right end goes away abortively (reset); the left keeps sending, so
    // the relay's writes to the right fail. That must end the relay in both
    // directions, and the left must see its connection end, not hang.
    right.near->socket().set_option(asio::socket_base::linger(true, 0));
    // With linger on and a time of 0, close() discards unsent data and sends a reset instead of an
    // orderly end.
    right.near->close();
    const std::string chunk(64 * 1024, 'x');
    // Two ways out are fine: the relay reports that it is done, or a write fails because the relay
    // has closed the left connection. In the second case the next loop gives the relay another
    // second to finish.
    for (int i = 0; i < 200 && !*done; ++i) {
      if (!co_await left.near->write(as_bytes(chunk))) break;
      co_await sleep_for(5ms);
    }
    for (int i = 0; i < 200 && !*done; ++i) co_await sleep_for(5ms);
    EXPECT_TRUE(*done);
    left.near->set_read_deadline(Clock::now() + 5s);
    std::byte b[16];
    // The left may see an orderly end or a reset, depending on timing, so only a timeout is ruled
    // out.
    auto r = co_await left.near->read_some(b);
    CO_ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(is_timeout(r.error())) << r.error().message();
  });
}

// Adds care for the state these tests share with the whole process: the installed China lists and
// the SSL_CERT_FILE variable. Both are set back after each test, so neither a downloaded list nor
// a sandbox CA reaches the next one.
class MirrorTest : public SandboxTest {
 protected:
  void SetUp() override {
    china::install(nullptr);
    // Copied, because the pointer from getenv may not survive a later setenv. An empty optional
    // records that the variable was not set, and TearDown then removes it instead of setting it to
    // an empty value.
    if (const char* old = std::getenv("SSL_CERT_FILE")) saved_cert_file_ = old;
  }
  void TearDown() override {
    china::install(nullptr);
    if (saved_cert_file_) ::setenv("SSL_CERT_FILE", saved_cert_file_->c_str(), 1);
    else ::unsetenv("SSL_CERT_FILE");
  }
  TempDir tmp;
  std::optional<std::string> saved_cert_file_;
};

// Gives true only when the server answers 200 with exactly the new state, so a caller that checks
// the result knows the switch has taken effect before it goes on.
Task<bool> set_switch(const Sandbox& sb, std::string name, bool on) {
  const std::string addr = host_port(sb.endpoints()["control"]);
  const std::string body = on ? R"({"on":true})" : R"({"on":false})";
  const std::string req = "POST /sandbox/switches/" + name + " HTTP/1.1\r\nHost: c\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  auto r = co_await http_direct(addr, req);
  co_return r && r->status == 200 && json::parse(r->body, nullptr, false) == json{{name, on}};
}

TEST_F(MirrorTest, UpdaterTakesTheListsAndKeepsThemWhenTheMirrorTurnsBad) {
  const std::string dir = (tmp.path() / "conf").string();
  with_sandbox([&](Sandbox& sb) -> Task<void> {
    const auto ep = sb.endpoints();
    const china::Sources src{{ep["mirror_domains"]}, {ep["mirror_ips"]}};
    const Context bg = Context::background();
    // The lists come over HTTPS from a server the sandbox CA signed.
    EXPECT_TRUE(ep["mirror_domains"].get<std::string>().starts_with("https://"));
    ::setenv("SSL_CERT_FILE", ep["ca_file"].get<std::string>().c_str(), 1);

    // A successful update holds true when the lists changed and false when they were already the
    // same; the last update in this test gives false.
    auto first = co_await china::Update(bg, dir, src);
    CO_ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(*first);
    // The state that the failing updates below must leave as it is.
    const china::Info good = china::CurrentInfo();
    EXPECT_EQ(good.Source, "downloaded");
    EXPECT_GE(good.Domains, china::kMinDomains);
    EXPECT_GE(good.IPRanges, china::kMinIPRanges);
    // The cache holds exactly what the mirror serves: the data folder's lists.
    const std::string domains = zv::testing::read_file(fs::path(dir) / china::kDomainsFile);
    const std::string ips = zv::testing::read_file(fs::path(dir) / china::kIPsFile);
    EXPECT_TRUE(domains == zv::testing::read_file(fs::path(ZV_CHINA_DATA_DIR) / "china-domains.txt"));
    EXPECT_TRUE(ips == zv::testing::read_file(fs::path(ZV_CHINA_DATA_DIR) / "china-ips.txt"));

    struct Case {
      const char* name;
      const char* switch_name;
      const char* want;  // in the update's error
    };
    // A truncated list arrives but is refused for its content, while a mirror that is down is
    // reported by its HTTP status.
    const Case cases[] = {
        {"truncated lists", "mirror_truncated", "look wrong"},
        {"mirror down", "mirror_down", "503"},
    };
    for (const auto& c : cases) {
      const std::string switch_name = c.switch_name;
      // On for one update and off again at the end of the round, so the rows do not mix and the
      // last update finds a good mirror.
      CO_ASSERT_TRUE(co_await set_switch(sb, switch_name, true));
      auto bad = co_await china::Update(bg, dir, src);
      CO_ASSERT_FALSE(bad.has_value());
      EXPECT_NE(bad.error().message().find(c.want), std::string::npos) << c.name << ": " << bad.error().message();
      // Nothing changed: the lists in use and the cache files.
      const china::Info now = china::CurrentInfo();
      EXPECT_EQ(now.Domains, good.Domains) << c.name;
      EXPECT_EQ(now.IPRanges, good.IPRanges) << c.name;
      // The time must stay too, or a failed update would make old lists look fresh.
      EXPECT_EQ(now.UpdatedAt, good.UpdatedAt) << c.name;
      EXPECT_TRUE(zv::testing::read_file(fs::path(dir) / china::kDomainsFile) == domains) << c.name;
      EXPECT_TRUE(zv::testing::read_file(fs::path(dir) / china::kIPsFile) == ips) << c.name;
      CO_ASSERT_TRUE(co_await set_switch(sb, switch_name, false));
    }
    // Both lists were fetched cut short once.
    EXPECT_EQ(sb.mirror().stats()["served_truncated"], 2);
    // A good mirror again: the same lists, nothing changed.
    auto again = co_await china::Update(bg, dir, src);
    CO_ASSERT_TRUE(again.has_value());
    // Success with nothing new, unlike the failures above, which gave no value at all.
    EXPECT_FALSE(*again);
  });
}

TEST_F(MirrorTest, MirrorCertificateIsVerified) {
  const std::string dir = (tmp.path() / "conf").string();
  // A CA that did not sign the sandbox's certificates.
  const fs::path other_ca = tmp.path() / "other-ca.pem";
  zv::testing::write_file(other_ca, Pki::make("zv other CA").ca_pem);
  with_sandbox([&](Sandbox& sb) -> Task<void> {
    const auto ep = sb.endpoints();
    const Context bg = Context::background();
    std::string uncovered = ep["mirror_domains"];
    // Only the host name changes, so port and path still lead to the running mirror. A certificate
    // wildcard stands for a single label, and mirror.other has two, so *.localhost does not cover
    // it.
    uncovered.replace(uncovered.find(kMirrorName), kMirrorName.size(), "mirror.other.localhost");
    struct Case {
      const char* name;
      std::string ca_file;
      std::string domains, ips;
      bool ok;
    } cases[] = {
        {"mirror signed by another CA", other_ca.string(), ep["mirror_domains"], ep["mirror_ips"], false},
        // Loopback too (libcurl resolves names under .localhost there), but
        // outside the certificate's *.localhost and *.sandbox.localhost.
        {"a name the certificate does not cover", ep["ca_file"], uncovered, ep["mirror_ips"], false},
        {"trusted", ep["ca_file"], ep["mirror_domains"], ep["mirror_ips"], true},
    };
    // The order matters: the trusted row comes last because it installs downloaded lists. The rows
    // before it expect the source still to be builtin, which shows that a refused certificate
    // installed nothing.
    for (auto& c : cases) {
      ::setenv("SSL_CERT_FILE", c.ca_file.c_str(), 1);
      china::Sources src;
      src.domains = {c.domains};
      src.ips = {c.ips};
      auto r = co_await china::Update(bg, dir, src);
      EXPECT_EQ(r.has_value(), c.ok) << c.name << ": " << (r ? "ok" : r.error().message());
      if (!r) {
        // The error names the domains download even in the first row, where the IP mirror is just
        // as untrusted, so the domains failure is the one reported.
        EXPECT_TRUE(r.error().message().starts_with("china: download domains: ")) << r.error().message();
        // Refused for its certificate, not for want of a server.
        EXPECT_NE(r.error().message().find("certificate"), std::string::npos) << r.error().message();
      }
      EXPECT_EQ(china::CurrentInfo().Source, c.ok ? "downloaded" : "builtin") << c.name;
    }
  });
}

}  // namespace
}  // namespace zv::sandbox
