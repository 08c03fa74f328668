/*
 * Checks what a JSON-RPC client sends over HTTP and how it turns answers, timeouts and bad
 * endpoints into results, using a one-shot server on loopback. A test opens a listener on a free
 * port, builds a client for that address, then awaits the call and the server coroutine together
 * with &&, which ends only when both have. Both report failure as a Result, not an exception, so a
 * failing side does not cancel the other and the test can inspect each. The listener has to exist
 * before the client, since its port is part of the URL. One run of the server takes one
 * connection, so a second call needs a second run.
 */
#include "lib/jrpc/client.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "runtime/tcp.h"
#include "testing/testing.h"

namespace zv::jrpc {
namespace {

using namespace asio::experimental::awaitable_operators;
using zv::testing::run;

// Named so no Context temporary appears inside a co_await expression.
const Context kBg = Context::background();

// What the loopback server saw.
struct Seen {
  // Ends before the blank line, so the last header has no CRLF after it.
  std::string head;  // request line and headers
  std::string body;
};

// How it answers: a status and body, or no answer at all until the client
// goes away.
struct Answer {
  int status = 200;
  std::string body;
  // When set, the other members are ignored and nothing is written.
  bool silent = false;
  std::string content_type = "application/json";
};

// One HTTP/1.1 exchange, just enough of the protocol for the client.
Task<Result<Seen>> serve_one(TcpListener* ln, Answer a) {
  auto accepted = co_await ln->accept();
  if (!accepted) co_return fail(accepted.error());
  auto& conn = **accepted;
  // One absolute deadline for all reads on this connection, the silent wait included, so a stalled
  // client ends the test with an error instead of hanging it.
  conn.set_read_deadline(Clock::now() + std::chrono::seconds(10));
  std::string in, buf(4096, '\0');
  std::size_t head_end;
  // TCP may deliver the head in pieces. The search covers everything gathered so far, so a blank
  // line split between two reads is still found.
  while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
    auto n = co_await conn.read_some(std::as_writable_bytes(std::span(buf)));
    if (!n) co_return fail(n.error());
    in.append(buf.data(), *n);
  }
  Seen seen{in.substr(0, head_end), ""};
  std::size_t len = 0;
  // The name and the space after it are 16 characters, and stoul stops at the CR behind the
  // digits. The match is case-sensitive; without the header len stays 0 and no more body is
  // awaited.
  if (auto p = seen.head.find("Content-Length: "); p != std::string::npos) len = std::stoul(seen.head.substr(p + 16));
  // The read that completed the head may already have brought part or all of the body; dropping it
  // would leave the loop below waiting for bytes that were already consumed.
  seen.body = in.substr(head_end + 4);
  while (seen.body.size() < len) {
    auto n = co_await conn.read_some(std::as_writable_bytes(std::span(buf)));
    if (!n) co_return fail(n.error());
    seen.body.append(buf.data(), *n);
  }
  if (a.silent) {
    // Hold the request until the client closes the connection.
    auto n = co_await conn.read_some(std::as_writable_bytes(std::span(buf)));
    // Here a successful read is the failure: the request is complete, so the next event has to be
    // the read ending with an error, as it does when the client closes.
    if (n) co_return fail("client sent more instead of closing");
    co_return seen;
  }
  // The length is taken from the body itself, so empty and megabyte bodies are framed correctly
  // too. The reason phrase is just X.
  std::string reply = "HTTP/1.1 " + std::to_string(a.status) + " X\r\nContent-Type: " + a.content_type +
                      "\r\nContent-Length: " + std::to_string(a.body.size()) + "\r\nConnection: close\r\n\r\n" + a.body;
  if (auto r = co_await conn.write(as_bytes(reply)); !r) co_return fail(r.error());
  co_return seen;
}

std::string url(const TcpListener& ln) { return "http://" + ln.address() + "/rpc"; }

// Fixed values, so a test can encode the request again and compare it with the bytes the server
// received.
protocol::Token token() {
  protocol::Token t;
  t.UID = 7;
  t.Exp = 1700000000;
  t.Sig[0] = 1;
  return t;
}

TEST(JsonRpc, SuccessSendsThePlainRequestAndDecodesTheResult) {
  run<void>([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto ln = TcpListener::listen(ex, "127.0.0.1:0").value();
    Client client(url(*ln));
    protocol::GetRoutesRequest req{token()};
    protocol::RouteResponse route;
    // The answer holds nulls for addrs and sig, an unlisted member "extra", and id 99 although the
    // request carried 1. The call must succeed all the same.
    Answer a{200,
             R"({"result":{"exit":{"hostname":"exit-1","addrs":null,"cost_per_gb":1,"sig":null},)"
             R"("bridges":[{"name":"b1","addr":"127.0.0.1:9000","extra":1}]},"error":null,"id":99})"};
    auto [r, seen] = co_await (client.CallContext(kBg, "v1.get_routes", req, &route) &&
                               serve_one(ln.get(), a));
    // CO_ASSERT is needed because gtest's ASSERT macros use a plain return, which a coroutine may
    // not contain. It also guards the seen-> accesses below, which need a request to have arrived.
    CO_ASSERT_TRUE(seen);
    EXPECT_TRUE(r) << r.error().message();
    EXPECT_EQ(route.Exit.Hostname, "exit-1");
    CO_ASSERT_TRUE(route.Bridges.size() == 1u);
    EXPECT_EQ(route.Bridges[0].Addr, "127.0.0.1:9000");
    EXPECT_TRUE(seen->head.starts_with("POST /rpc HTTP/1.1\r\n")) << seen->head;
    EXPECT_NE(seen->head.find("Content-Type: application/json"), std::string::npos) << seen->head;
    // Compared byte for byte: no spaces, members in the order method, params, id, and the first id
    // of a new client is 1.
    EXPECT_EQ(seen->body, R"({"method":"v1.get_routes","params":)" + protocol::encode(req).value() + R"(,"id":1})");
  });
}

TEST(JsonRpc, AnswersAndTheirOutcome) {
  struct Case {
    std::string name;
    Answer answer;
    // Whether the call is given somewhere to put the result. This changes the outcome: {"id":1}
    // succeeds without a target in the first row and fails with one in the last.
    bool with_target;
    std::optional<std::string> error;  // nullopt: success
  };
  // The texts show two kinds of failure. An error sent by the broker comes through word for word,
  // even when empty, while an HTTP error gets the method and status in front of the body.
  const std::vector<Case> cases = {
      {"no result target, any 200 without error", {200, R"({"id":1})"}, false, std::nullopt},
      {"null error", {200, R"({"result":{"uid":5,"secret":"s"},"error":null,"id":1})"}, true, std::nullopt},
      {"text after the value is not read", {200, R"({"result":{"uid":5,"secret":"s"}} trailing)"}, true, std::nullopt},
      {"broker error text", {200, R"({"result":null,"error":"bad token: expired","id":1})"}, true,
       "bad token: expired"},
      {"empty error text still fails", {200, R"({"error":"","id":1})"}, false, ""},
      {"http error", {502, "down"}, true, "jrpc: v1.register_user: http 502: down"},
      {"http error with empty body", {404, ""}, false, "jrpc: v1.register_user: http 404: "},
      {"missing result", {200, R"({"id":1})"}, true, "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run<void>([&c]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto ln = TcpListener::listen(ex, "127.0.0.1:0").value();
      Client client(url(*ln));
      protocol::RegisterResponse reg;
      // Declared outside the branches because each structured binding ends with its own block,
      // while the checks below serve both.
      Result<void> r;
      if (c.with_target) {
        auto [cr, seen] = co_await (client.CallContext(kBg, "v1.register_user", nullptr, &reg) &&
                                    serve_one(ln.get(), c.answer));
        CO_ASSERT_TRUE(seen);
        // Null params go out as an empty object, not as null.
        EXPECT_EQ(seen->body, R"({"method":"v1.register_user","params":{},"id":1})");
        r = cr;
      } else {
        auto [cr, seen] = co_await (client.CallContext(kBg, "v1.register_user") &&
                                    serve_one(ln.get(), c.answer));
        CO_ASSERT_TRUE(seen);
        r = cr;
      }
      if (!c.error) {
        EXPECT_TRUE(r) << r.error().message();
        if (c.with_target) {
          EXPECT_EQ(reg.UID, 5u);
          EXPECT_EQ(reg.Secret, "s");
        }
        co_return;
      }
      CO_ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), *c.error);
    });
  }
}

// A broker behind a proxy may answer errors with whole pages; the error
// text, logged on every retry, keeps only the first 512 bytes of them.
TEST(JsonRpc, HttpErrorBodyIsCutAt512Bytes) {
  const std::string e2 = "\xC3\xA9";          // "é", two bytes
  const std::string e4 = "\xF0\x9F\x98\x80";  // an emoji, four bytes
  struct Case {
    std::string name;
    std::string body;
    std::string want;  // the body as it appears in the error
  };
  // The limit counts bytes but never splits a valid character. With 511 bytes before it, a
  // two-byte character would end at 513, so it is dropped and 511 remain; with 510 it ends at
  // exactly 512 and stays. A four-byte one after 510 would end at 514 and goes entirely. The last
  // row is only continuation bytes, with no character start to step back to, so all 512 are kept.
  const std::vector<Case> cases = {
      {"short body whole", "bad gateway", "bad gateway"},
      {"512 bytes whole", std::string(512, 'a'), std::string(512, 'a')},
      {"513 bytes cut", std::string(513, 'b'), std::string(512, 'b')},
      {"a megabyte cut", std::string(1 << 20, 'c'), std::string(512, 'c')},
      {"two-byte character across the cut", std::string(511, 'd') + e2 + "tail", std::string(511, 'd')},
      {"two-byte character ending at the cut", std::string(510, 'd') + e2 + "tail", std::string(510, 'd') + e2},
      {"four-byte character across the cut", std::string(510, 'e') + e4 + "tail", std::string(510, 'e')},
      {"not UTF-8: plain cut", std::string(600, '\x80'), std::string(512, '\x80')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run<void>([&c]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto ln = TcpListener::listen(ex, "127.0.0.1:0").value();
      Client client(url(*ln));
      Answer answer{502, c.body, false, "text/html"};
      auto [r, seen] = co_await (client.CallContext(kBg, "v1.get_routes") && serve_one(ln.get(), answer));
      // Holds only if the server's whole write succeeded, the megabyte body included.
      CO_ASSERT_TRUE(seen);
      CO_ASSERT_FALSE(r);
      // Compared by size first: a failure must not print a megabyte.
      const std::string want = "jrpc: v1.get_routes: http 502: " + c.want;
      const std::string& got = r.error().message();
      EXPECT_EQ(got.size(), want.size());
      EXPECT_TRUE(got == want);
    });
  }
}

TEST(JsonRpc, UndecodableAnswersAreBadResponses) {
  // All are sent with status 200, so the body alone causes the failure. The id must be a
  // non-negative number here, though its value need not match the request's.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not JSON", "<html>"},
      {"empty body", ""},
      {"a list", "[1,2]"},
      {"error of another type", R"({"error":5})"},
      {"negative id", R"({"id":-1})"},
      {"id as text", R"({"id":"1"})"},
  };
  for (const auto& [name, body] : cases) {
    SCOPED_TRACE(name);
    run<void>([&body]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto ln = TcpListener::listen(ex, "127.0.0.1:0").value();
      Client client(url(*ln));
      Answer answer{200, body};
      auto [r, seen] = co_await (client.CallContext(kBg, "v1.get_nodes") &&
                                 serve_one(ln.get(), answer));
      CO_ASSERT_FALSE(r);
      // Only the prefix is compared; what follows depends on the particular decoding problem.
      EXPECT_TRUE(r.error().message().starts_with("jrpc: v1.get_nodes: bad response: ")) << r.error().message();
    });
  }
}

// A broker answer of 1 MiB nesting half a million levels would overflow the
// stack when its result is copied into the target.
TEST(JsonRpc, DeeplyNestedAnswersAreBadResponses) {
  // This is 524272 levels at two bytes each, 1048544 bytes. The wrapper of the first case adds 11,
  // which still keeps the body under 1 MiB (1048576).
  const std::size_t levels = (1 << 19) - 16;
  const std::string deep = std::string(levels, '[') + std::string(levels, ']');
  // The unclosed case stops being valid JSON at its second byte, yet must give the same depth
  // message, so the depth has to be noticed before the syntax error.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"nested result", R"({"result":)" + deep + "}"},
      {"nested answer", deep},
      {"unclosed", std::string(1 << 20, '{')},
  };
  for (const auto& [name, body] : cases) {
    SCOPED_TRACE(name);
    run<void>([&body]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto ln = TcpListener::listen(ex, "127.0.0.1:0").value();
      Client client(url(*ln));
      // A plain JSON target accepts a value of any shape, so no type mismatch can reject the
      // nested result first.
      nlohmann::ordered_json raw;
      Answer answer{200, body};
      auto [r, seen] = co_await (client.CallContext(kBg, "v1.get_nodes", nullptr, &raw) &&
                                 serve_one(ln.get(), answer));
      CO_ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "jrpc: v1.get_nodes: bad response: json: nesting deeper than 128 levels");
    });
  }
}

TEST(JsonRpc, ResultOfTheWrongShapeFailsWithTheDecodingError) {
  run<void>([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto ln = TcpListener::listen(ex, "127.0.0.1:0").value();
    Client client(url(*ln));
    protocol::AuthResponse auth;
    protocol::AuthRequest req{7, "s"};
    // The envelope is well formed and only the uid inside the result has the wrong type, so the
    // failure comes from decoding into the target.
    Answer answer{200, R"({"result":{"token":{"uid":"x"}}})"};
    auto [r, seen] = co_await (client.CallContext(kBg, "v1.authenticate", req, &auth) &&
                               serve_one(ln.get(), answer));
    CO_ASSERT_FALSE(r);
    // Unlike a bad envelope, this error carries no "jrpc: " prefix; it must name the offending
    // field instead.
    EXPECT_FALSE(r.error().message().starts_with("jrpc: ")) << r.error().message();
    EXPECT_NE(r.error().message().find("uid"), std::string::npos);
  });
}

TEST(JsonRpc, ResultIntoPlainJsonAndScalarTargets) {
  run<void>([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    // One listener serves both blocks in turn. Each block has its own client, so the second
    // request has id 1 again.
    auto ln = TcpListener::listen(ex, "127.0.0.1:0").value();
    {
      Client client(url(*ln));
      nlohmann::ordered_json raw;
      Answer answer{200, R"({"result":{"z":[1,2],"a":null}})"};
      auto [r, seen] = co_await (client.CallContext(kBg, "v1.info", nullptr, &raw) && serve_one(ln.get(), answer));
      CO_ASSERT_TRUE(r && seen);
      // The member order must survive: z stays before a, where a sorting JSON type would swap
      // them.
      EXPECT_EQ(raw.dump(), R"({"z":[1,2],"a":null})");
    }
    {
      Client client(url(*ln));
      std::string text;
      nlohmann::ordered_json params = {{"q", 1}};
      Answer answer{200, R"({"result":"pong"})"};
      auto [r, seen] = co_await (client.CallContext(kBg, "ping", params, &text) && serve_one(ln.get(), answer));
      CO_ASSERT_TRUE(r && seen);
      EXPECT_EQ(text, "pong");
      EXPECT_EQ(seen->body, R"({"method":"ping","params":{"q":1},"id":1})");
    }
  });
}

TEST(JsonRpc, IdsCountUpPerClient) {
  run<void>([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto ln = TcpListener::listen(ex, "127.0.0.1:0").value();
    Client client(url(*ln));
    Answer answer{200, "{}"};
    // The same client is used for both calls, while each serve_one accepts a fresh connection, as
    // the previous one was closed after its answer.
    for (int want = 1; want <= 2; ++want) {
      auto [r, seen] = co_await (client.CallContext(kBg, "m") && serve_one(ln.get(), answer));
      CO_ASSERT_TRUE(r && seen);
      EXPECT_EQ(seen->body, R"({"method":"m","params":{},"id":)" + std::to_string(want) + "}");
    }
    // The id last sent, not the next one to be used.
    EXPECT_EQ(client.last_id(), 2u);
  });
}

// Takes the context by value because it runs detached: its copy lives in the coroutine frame,
// whatever the caller's scope does. The copy must share its state with the caller's for the cancel
// to reach the call.
Task<void> cancel_after(Context ctx, Duration d) {
  co_await sleep_for(d);
  ctx.cancel();
}

TEST(JsonRpc, TimeoutAndCancellationCloseTheRequest) {
  run<void>([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    Answer silent{.silent = true};
    {
      auto ln = TcpListener::listen(ex, "127.0.0.1:0").value();
      Client client(url(*ln), std::chrono::milliseconds(100));
      auto t0 = Clock::now();
      auto [r, seen] = co_await (client.CallContext(kBg, "v1.get_routes") &&
                                 serve_one(ln.get(), silent));
      CO_ASSERT_FALSE(r);
      EXPECT_TRUE(is_timeout(r.error())) << r.error().message();
      EXPECT_TRUE(r.error().message().starts_with("jrpc: v1.get_routes: ")) << r.error().message();
      // The && also waits for the server, whose read would otherwise last until its 10 second
      // deadline. Finishing in under 5 therefore shows that the client closed the connection when
      // its 100 ms ran out.
      EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
      EXPECT_TRUE(seen) << "the server did not see the client close";
    }
    {
      auto ln = TcpListener::listen(ex, "127.0.0.1:0").value();
      Client client(url(*ln));
      // A child, so that cancelling it leaves kBg usable for the other tests.
      Context ctx = kBg.child();
      // Spawned before the call, because the co_await below does not return until the call is
      // over. After 50 ms the silent server is still holding the request.
      asio::co_spawn(ex, cancel_after(ctx, std::chrono::milliseconds(50)), asio::detached);
      auto [r, seen] = co_await (client.CallContext(ctx, "v1.get_routes") &&
                                 serve_one(ln.get(), silent));
      CO_ASSERT_FALSE(r);
      EXPECT_TRUE(is_cancelled(r.error())) << r.error().message();
      EXPECT_EQ(r.error().message(), "jrpc: v1.get_routes: context canceled");
      EXPECT_TRUE(seen);
    }
    {
      // Already cancelled: nothing is sent.
      Context ctx = kBg.child();
      ctx.cancel();
      Client client("http://127.0.0.1:1/");
      auto r = co_await client.CallContext(ctx, "m");
      CO_ASSERT_FALSE(r);
      // A cancellation and not a dial error, although the endpoint is a port where no listener was
      // opened.
      EXPECT_TRUE(is_cancelled(r.error()));
    }
  });
}

TEST(JsonRpc, TransportAndEndpointFailures) {
  run<void>([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto ln = TcpListener::listen(ex, "127.0.0.1:0").value();
    // Read before the reset, which destroys the listener. The port was in use a moment ago and now
    // has nobody listening, so the dial fails.
    std::string closed_addr = ln->address();
    ln.reset();
    {
      Client client("http://" + closed_addr);
      auto r = co_await client.CallContext(kBg, "v1.get_nodes");
      CO_ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().message().starts_with("jrpc: v1.get_nodes: dial tcp " + closed_addr))
          << r.error().message();
    }
    // A bad endpoint shows up at the call, as the constructor returns nothing to check. These
    // messages start with the URL problem itself, without the "jrpc: " and method prefix that a
    // failed dial has.
    struct Case {
      std::string endpoint;
      std::string want_prefix;
    } cases[] = {
        {"127.0.0.1:2078", "parse \"127.0.0.1:2078\""},
        {"http://", "parse \"http://\""},
        {"http://user:pw@127.0.0.1:1/", "parse "},
        {"ftp://127.0.0.1:1/", "unsupported protocol scheme \"ftp\""},
    };
    for (const auto& c : cases) {
      Client client(c.endpoint);
      auto r = co_await client.CallContext(kBg, "m");
      CO_ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().message().starts_with(c.want_prefix)) << c.endpoint << ": " << r.error().message();
    }
  });
}

}  // namespace
}  // namespace zv::jrpc
