// The HTTP proxy end to end over loopback TCP, with the route direct.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "proxy/rig.h"

namespace zv {
namespace {

using proxytest::readAll;
using proxytest::readN;
using proxytest::Rig;
using testing::run;

// 59 bytes in all, body included; the byte counts expected below are built on its size.
constexpr std::string_view kOriginReply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";

// An origin server that records the first `want` bytes it receives, answers
// and closes.
struct Origin {
  // Shared with the connection handler, which fills it later, so it stays valid when the Origin is
  // moved or returned by value.
  std::shared_ptr<std::string> got = std::make_shared<std::string>();
  proxytest::Server srv;

  static Origin start(TaskGroup& tasks, std::size_t want) {
    Origin o;
    auto got = o.got;
    o.srv = proxytest::startServer(tasks, "127.0.0.1:0", [got, want](std::shared_ptr<Conn> c) -> Task<void> {
      *got = co_await readN(*c, want);
      co_await c->write(as_bytes(kOriginReply));
      c->close();
    });
    return o;
  }
};

// Sends proxy requests with a full URL and compares what reaches the origin byte for byte:
// path-only target, version 1.1, the client's connection headers gone and a single "Connection:
// close" as the last header.
TEST(HttpProxy, AbsoluteFormRequestsAreRewritten) {
  run<void>([]() -> Task<void> {
    auto rig = co_await Rig::start();
    struct Case {
      std::string name;
      std::string pathAndHead;  // after "http://<origin>"
      std::string method;
      std::string want;  // what the origin receives
    } cases[] = {
        {"http/1.0 becomes 1.1", "/a?b HTTP/1.0\r\nHost: h\r\nX-Keep: 1\r\n\r\n", "GET",
         "GET /a?b HTTP/1.1\r\nHost: h\r\nX-Keep: 1\r\nConnection: close\r\n\r\n"},
        {"no path", " HTTP/1.1\r\nHost: h\r\n\r\n", "GET", "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"},
        {"post with body in the first read", "/up HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", "POST",
         "POST /up HTTP/1.1\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello"},
        {"a browser's keep-alive is not passed on",
         "/ HTTP/1.1\r\nHost: h\r\nProxy-Connection: keep-alive\r\nConnection: keep-alive\r\n\r\n", "GET",
         "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"},
    };
    // Expected totals over all cases, since the rig's counters are not reset between them.
    std::int64_t up = 0, down = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // The origin only answers once it has the whole rewritten request, so
      // the body must have been forwarded without waiting for more.
      auto origin = Origin::start(*rig->tasks, c.want.size());
      auto cl = co_await rig->dial(rig->httpAddr());
      // pathAndHead follows the address directly, so the "no path" case begins with a space and
      // yields a URL that ends at the port.
      co_await cl->write(as_bytes(c.method + " http://" + origin.srv.addr() + c.pathAndHead));
      EXPECT_EQ(co_await readAll(*cl), kOriginReply);
      // Can be read without waiting: the origin stores the request before it sends the reply that
      // has just been received.
      EXPECT_EQ(*origin.got, c.want);
      cl->close();
      // Upload is counted as the rewritten request, not as what the client sent. The first case
      // adds 60 bytes, and the four replies together make 4 * 59 = 236 down.
      up += static_cast<std::int64_t>(c.want.size());
      down += static_cast<std::int64_t>(kOriginReply.size());
    }
    // The counters are compared only after the connections have settled. The CO_ form is needed
    // because gtest's ASSERT macros use a plain return, which a coroutine does not allow.
    CO_ASSERT_TRUE(co_await rig->settled());
    EXPECT_EQ(rig->st->up.load(), up);
    EXPECT_EQ(rig->st->down.load(), down);
    EXPECT_EQ(rig->st->nconns.load(), static_cast<std::int64_t>(std::size(cases)));
    co_await rig->stop();
  });
}

// After the 200 reply the tunnel has to carry bytes unchanged both ways, whether the target is an
// IPv4 address, a bracketed IPv6 address or a name.
TEST(HttpProxy, ConnectTunnels) {
  run<void>([]() -> Task<void> {
    auto rig = co_await Rig::start();
    auto echo4 = proxytest::startServer(*rig->tasks, "127.0.0.1:0", proxytest::echo);
    auto echo6 = proxytest::startServer(*rig->tasks, "[::1]:0", proxytest::echo);
    struct Case {
      std::string name;
      std::string head;
      std::string early;  // tunnel bytes sent with the head
    } cases[] = {
        {"ipv4", "CONNECT " + echo4.addr() + " HTTP/1.1\r\nHost: x\r\n\r\n", ""},
        {"ipv6", "CONNECT " + echo6.addr() + " HTTP/1.1\r\n\r\n", ""},
        {"name", "CONNECT localhost:" + std::to_string(echo4.port()) + " HTTP/1.1\r\n\r\n", ""},
        {"early bytes", "CONNECT " + echo4.addr() + " HTTP/1.0\r\n\r\n", "early-data"},
    };
    std::int64_t up = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto cl = co_await rig->dial(rig->httpAddr());
      // Head and early bytes go out in one write, so the proxy may read them together and must
      // pass on what follows the blank line.
      co_await cl->write(as_bytes(c.head + c.early));
      // Reads exactly the length of the reply, leaving any echoed bytes for the next read.
      EXPECT_EQ(co_await readN(*cl, kHTTP200Tunnel.size()), kHTTP200Tunnel);
      EXPECT_EQ(co_await readN(*cl, c.early.size()), c.early);
      co_await cl->write(as_bytes("more"));
      EXPECT_EQ(co_await readN(*cl, 4), "more");
      cl->close();
      // The 4 is the length of "more". Over the table this gives 4 * 4 + 10 = 26 bytes.
      up += static_cast<std::int64_t>(c.early.size() + 4);
    }
    CO_ASSERT_TRUE(co_await rig->settled());
    EXPECT_EQ(rig->st->up.load(), up);
    // The echo returns every byte, so both directions match; the proxy's own 200 reply is not part
    // of the count.
    EXPECT_EQ(rig->st->down.load(), up);
    EXPECT_EQ(rig->st->nconns.load(), 4);
    co_await rig->stop();
  });
}

// Reads one request head (up to its blank line) byte by byte, so nothing of
// what follows is taken.
Task<std::string> readHead(Conn& c) {
  std::string head;
  std::array<std::byte, 1> b;
  // The size cap ends the loop if no blank line ever comes. In that case, or after a failed read,
  // the caller gets an incomplete head.
  while (!head.ends_with("\r\n\r\n") && head.size() < 65536) {
    auto n = co_await c.read_some(Bytes(b));
    if (!n) break;
    head.push_back(static_cast<char>(b[0]));
  }
  co_return head;
}

constexpr std::string_view kSwitching =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";

// A WebSocket-like server: switches protocols only when the request's
// Connection header names the upgrade (as real servers require), then
// echoes; otherwise refuses and closes.
Task<void> upgradeServer(std::shared_ptr<Conn> c) {
  std::string head = co_await readHead(*c);
  std::string low = head;
  // Header names and values are matched without regard to case. The unsigned char parameter
  // matters, because tolower is undefined for negative values.
  std::transform(low.begin(), low.end(), low.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  // Matches whole header lines, from line break to line break. "Connection: keep-alive, Upgrade"
  // would therefore be refused, as would an upgrade named only in Proxy-Connection.
  if (low.find("\r\nconnection: upgrade\r\n") == std::string::npos ||
      low.find("\r\nupgrade: websocket\r\n") == std::string::npos) {
    co_await c->write(as_bytes(std::string_view("HTTP/1.1 426 Upgrade Required\r\nConnection: close\r\n\r\n")));
    c->close();
    co_return;
  }
  if (!co_await c->write(as_bytes(kSwitching))) co_return;
  co_await proxytest::echo(std::move(c));
}

// The second case passes only if the proxy reduces the client's connection headers to a lone
// "Connection: Upgrade", since the server answers 426 to anything else.
TEST(HttpProxy, WebSocketUpgradeThroughAbsoluteForm) {
  run<void>([]() -> Task<void> {
    auto rig = co_await Rig::start();
    auto ws = proxytest::startServer(*rig->tasks, "127.0.0.1:0", upgradeServer);
    struct Case {
      std::string name;
      std::string headers;
    } cases[] = {
        {"connection: upgrade", "Connection: Upgrade\r\nUpgrade: websocket\r\n"},
        {"keep-alive beside the upgrade",
         "Proxy-Connection: keep-alive\r\nConnection: keep-alive, Upgrade\r\nUpgrade: websocket\r\n"},
    };
    // Two small unmasked text frames; the echo does not read them.
    const std::vector<std::string> frames = {"\x81\x05" "hello", "\x81\x03" "bye"};
    // The frame literals above are each written in two pieces because a hex escape takes all hex
    // digits that follow: joined, the b of "bye" would become part of the escape before it.
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto cl = co_await rig->dial(rig->httpAddr());
      co_await cl->write(as_bytes("GET ws://" + ws.addr() + "/chat HTTP/1.1\r\nHost: " + ws.addr() + "\r\n" +
                                  c.headers + "Sec-WebSocket-Version: 13\r\n" +
                                  "Sec-WebSocket-Key: a2V5a2V5a2V5a2V5a2V5a2U=\r\n\r\n"));
      // The server's 101 reply must arrive unaltered, with no reply of the proxy's own in front of
      // it.
      EXPECT_EQ(co_await readN(*cl, kSwitching.size()), kSwitching);
      // After the switch the connection carries the new protocol both ways.
      for (const auto& msg : frames) {
        co_await cl->write(as_bytes(msg));
        EXPECT_EQ(co_await readN(*cl, msg.size()), msg);
      }
      cl->close();
    }
    CO_ASSERT_TRUE(co_await rig->settled());
    co_await rig->stop();
  });
}

// Each failure has a fixed outcome: 400 for a request without a usable target, 502 when the target
// can't be reached, and a close without any reply when the head is too large or incomplete.
TEST(HttpProxy, FailureReplies) {
  run<void>([]() -> Task<void> {
    auto rig = co_await Rig::start();
    std::string refused;
    {
      // Port 0 lets the system pick a free port. The listener is gone at the end of this block, so
      // a later dial to the noted address finds nobody listening.
      auto ln = TcpListener::listen(rig->tasks->executor(), "127.0.0.1:0");
      refused = (*ln)->address();
    }
    // Never reaches its blank line, so only the size limit can end the reading of this head.
    std::string huge = "GET http://127.0.0.1/ HTTP/1.1\r\nX: " + std::string(140000, 'a');
    // A LAN host named in an origin-form target: reached, it would echo the
    // request and keep the connection open.
    auto lanHost = proxytest::startServer(*rig->tasks, "127.0.0.1:0", proxytest::echo);
    struct Case {
      std::string name;
      std::string send;
      // Set for the cut-off head alone: ending the client's side tells the proxy that no more is
      // coming, where it would otherwise keep waiting for the rest.
      bool halfClose;
      std::string want;
    } cases[] = {
        {"origin form: no authority", "GET /index.html HTTP/1.1\r\nHost: h\r\n\r\n", false, std::string(kHTTP400)},
        {"garbage line", "\x01\x02\x03\r\n\r\n", false, std::string(kHTTP400)},
        {"origin form naming a host", "GET //" + lanHost.addr() + "/ HTTP/1.1\r\nHost: rebound.test\r\n\r\n", false,
         std::string(kHTTP400)},
        {"refused dial (connect)", "CONNECT " + refused + " HTTP/1.1\r\n\r\n", false, std::string(kHTTP502)},
        {"refused dial (get)", "GET http://" + refused + "/ HTTP/1.1\r\n\r\n", false, std::string(kHTTP502)},
        // "[::1]" is taken to carry a port, so no ":443" is added and the
        // dial fails.
        {"connect [::1] without port", "CONNECT [::1] HTTP/1.1\r\n\r\n", false, std::string(kHTTP502)},
        {"tunnel without session", "CONNECT 192.0.2.10:443 HTTP/1.1\r\n\r\n", false, std::string(kHTTP502)},
        {"head too large", huge, false, ""},
        {"head cut short", "GET http://127.0.0.1/ HTTP/1.1\r\n", true, ""},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto cl = co_await rig->dial(rig->httpAddr());
      co_await cl->write(as_bytes(c.send));
      if (c.halfClose) co_await cl->close_write();
      // Needed beside the text comparison: where no reply is expected, an empty result alone would
      // not show that the proxy had ended the connection.
      bool ended = false;
      EXPECT_EQ(co_await readAll(*cl, SIZE_MAX, &ended), c.want);
      EXPECT_TRUE(ended);
      cl->close();
    }
    CO_ASSERT_TRUE(co_await rig->settled());
    // A request that fails before a relay starts must leave no trace in the connection or upload
    // counts.
    EXPECT_EQ(rig->st->nconns.load(), 0);
    EXPECT_EQ(rig->st->up.load(), 0);
    co_await rig->stop();
  });
}

}  // namespace
}  // namespace zv
