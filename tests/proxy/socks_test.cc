// The SOCKS5 proxy end to end over loopback TCP, with the route direct.
#include <gtest/gtest.h>

#include "proxy/rig.h"

namespace zv {
namespace {

using proxytest::bytes;
using proxytest::readAll;
using proxytest::readN;
using proxytest::Rig;
using testing::run;

// Success reply: version 5, code 0, a reserved byte, address type 1, then a zero IPv4 address and
// port. The ten bytes matter to the read lengths below.
const std::string kOK = bytes(5, 0, 0, 1, 0, 0, 0, 0, 0, 0);
// Has the layout of kOK with the code in the second byte, so reply(0) would equal kOK.
std::string reply(int code) { return bytes(5, code, 0, 1, 0, 0, 0, 0, 0, 0); }

// High byte first, as SOCKS5 requires: port 1080 becomes the bytes 4 and 56.
std::string portBytes(std::uint16_t p) { return bytes(p >> 8, p & 0xff); }

std::string connectIPv4(std::uint16_t port) { return bytes(5, 1, 0, 1, 127, 0, 0, 1) + portBytes(port); }
std::string connectIPv6(std::uint16_t port) {
  // Address type 4 is followed by the sixteen bytes of ::1, which carry no length of their own.
  return bytes(5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1) + portBytes(port);
}
// The length travels in one byte, so a name can have at most 255 characters; localhost sends 9.
std::string connectDomain(const std::string& name, std::uint16_t port) {
  return bytes(5, 1, 0, 3, static_cast<int>(name.size())) + name + portBytes(port);
}

// The counters must match the payload exactly: 100000 + 7 + 196613 + 1 + 33 = 296654 bytes each
// way. Greetings, requests and replies are not part of that sum.
TEST(Socks, ConnectEchoAndExactCounts) {
  run<void>([]() -> Task<void> {
    auto rig = co_await Rig::start();
    // The echo servers run in the rig's own task group, so stopping the rig ends them as well.
    auto echo4 = proxytest::startServer(*rig->tasks, "127.0.0.1:0", proxytest::echo);
    auto echo6 = proxytest::startServer(*rig->tasks, "[::1]:0", proxytest::echo);
    struct Case {
      std::string name;
      std::string greeting;
      std::string request;
      std::size_t payload;
    } cases[] = {
        {"ipv4", bytes(5, 1, 0), connectIPv4(echo4.port()), 100000},
        {"ipv6", bytes(5, 1, 0), connectIPv6(echo6.port()), 7},
        {"domain", bytes(5, 1, 0), connectDomain("localhost", echo4.port()), 65536 * 3 + 5},
        // Only username/password offered: no authentication is still chosen.
        {"user/pass offer only", bytes(5, 1, 2), connectIPv4(echo4.port()), 1},
        {"many methods", bytes(5, 3, 0, 1, 2), connectIPv4(echo4.port()), 33},
    };
    std::int64_t wantBytes = 0;
    int n = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto cl = co_await rig->dial(rig->socksAddr());
      // Greeting, request and the first data leave together: the proxy must
      // take only what each step needs.
      std::string data(c.payload, '\0');
      // The row number shifts the pattern, so bytes that are lost, reordered or taken from another
      // row show up in the comparison.
      for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + n);
      // One write carries both handshake messages, so the request may already be waiting behind
      // the greeting when the proxy reads it.
      co_await cl->write(as_bytes(c.greeting + c.request));
      EXPECT_EQ(co_await readN(*cl, 2), bytes(5, 0));
      EXPECT_EQ(co_await readN(*cl, 10), kOK);
      // The coroutine holds references to the client and the data, so both must stay alive until
      // the joint wait below is over.
      auto writer = [](TcpConn& conn, const std::string& d) -> Task<void> { co_await conn.write(as_bytes(d)); };
      auto w = writer(*cl, data);
      using namespace asio::experimental::awaitable_operators;
      // Writing and reading have to overlap. If the client sent all 196613 bytes before reading,
      // the echoed data could fill the buffers on the way back and stall both sides. The writer
      // yields nothing, so the result is just the string read.
      auto both = co_await (std::move(w) && readN(*cl, data.size()));
      EXPECT_TRUE(both == data);
      cl->close();
      wantBytes += static_cast<std::int64_t>(data.size());
      ++n;
    }
    // Relays finish some time after the client closes, so the totals are read only once none is
    // active.
    CO_ASSERT_TRUE(co_await rig->settled());
    EXPECT_EQ(rig->st->up.load(), wantBytes);
    EXPECT_EQ(rig->st->down.load(), wantBytes);
    EXPECT_EQ(rig->st->nconns.load(), n);
    EXPECT_EQ(rig->st->active.load(), 0);
    co_await rig->stop();
  });
}

// Input that is not version 5 is dropped without a word, and so is input that breaks off. After
// the greeting, refusals carry a code: 7 for the command, 8 for the address type, 5 for a failed
// dial or a tunnel without a session.
TEST(Socks, RefusalsAndBadInput) {
  run<void>([]() -> Task<void> {
    auto rig = co_await Rig::start();
    std::string refused;
    {
      auto ln = TcpListener::listen(rig->tasks->executor(), "127.0.0.1:0");
      refused = (*ln)->address();
    }
    auto refusedPort = static_cast<std::uint16_t>(std::stoi(refused.substr(refused.rfind(':') + 1)));
    struct Case {
      std::string name;
      std::string send;
      std::string want;  // everything the proxy sends before it closes
      bool halfClose;    // end our side after sending (truncated input)
    } cases[] = {
        {"version 4 closes silently", bytes(4, 1, 0, 80, 127, 0, 0, 1, 0), "", false},
        {"garbage closes silently", "GET / HTTP/1.1\r\n\r\n", "", false},
        {"udp associate", bytes(5, 1, 0) + bytes(5, 3, 0, 1, 127, 0, 0, 1, 0, 53), bytes(5, 0) + reply(7), false},
        {"bind", bytes(5, 1, 0) + bytes(5, 2, 0, 1, 127, 0, 0, 1, 0, 80), bytes(5, 0) + reply(7), false},
        {"request version 4", bytes(5, 1, 0) + bytes(4, 1, 0, 1), bytes(5, 0) + reply(7), false},
        {"address type 5", bytes(5, 1, 0) + bytes(5, 1, 0, 5, 1, 2, 3, 4), bytes(5, 0) + reply(8), false},
        {"refused dial", bytes(5, 1, 0) + connectIPv4(refusedPort), bytes(5, 0) + reply(5), false},
        {"tunnel without session", bytes(5, 1, 0, 5, 1, 0, 1, 192, 0, 2, 10, 0, 80), bytes(5, 0) + reply(5),
         false},
        {"truncated greeting", bytes(5), "", true},
        {"truncated methods", bytes(5, 3, 0), "", true},
        {"truncated request", bytes(5, 1, 0, 5, 1), bytes(5, 0), true},
        {"truncated domain", bytes(5, 1, 0, 5, 1, 0, 3, 9) + "local", bytes(5, 0), true},
        {"truncated port", bytes(5, 1, 0) + connectIPv4(1).substr(0, 9), bytes(5, 0), true},
        {"empty", "", "", true},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto cl = co_await rig->dial(rig->socksAddr());
      if (!c.send.empty()) co_await cl->write(as_bytes(c.send));
      // Ending our side tells the proxy that no more bytes will come; without it, a truncated
      // message looks like one still on its way.
      if (c.halfClose) co_await cl->close_write();
      bool ended = false;
      // The text alone is not enough, since readAll also returns when its five seconds run out.
      // The flag is true only if the proxy ended the stream.
      EXPECT_EQ(co_await readAll(*cl, SIZE_MAX, &ended), c.want);
      EXPECT_TRUE(ended);
      cl->close();
    }
    CO_ASSERT_TRUE(co_await rig->settled());
    // Connections that never got as far as a relay are not counted, although the proxy accepted
    // each of them.
    EXPECT_EQ(rig->st->nconns.load(), 0);
    EXPECT_EQ(rig->st->up.load(), 0);
    co_await rig->stop();
  });
}

TEST(Socks, CloseActiveConnsEndsProxiedConnections) {
  run<void>([]() -> Task<void> {
    auto rig = co_await Rig::start();
    auto echo = proxytest::startServer(*rig->tasks, "127.0.0.1:0", proxytest::echo);
    std::vector<std::unique_ptr<TcpConn>> clients;
    for (int i = 0; i < 3; ++i) {
      auto cl = co_await rig->dial(rig->socksAddr());
      co_await cl->write(as_bytes(bytes(5, 1, 0) + connectIPv4(echo.port()) + "hi"));
      // Fourteen bytes: 2 for the greeting reply, 10 for the connect reply and 2 for the echoed
      // data. Seeing the echo proves that the relay runs before it is cut.
      EXPECT_EQ(co_await readN(*cl, 14), bytes(5, 0) + kOK + "hi");
      clients.push_back(std::move(cl));
    }
    // An HTTP tunnel too.
    auto ht = co_await rig->dial(rig->httpAddr());
    co_await ht->write(as_bytes("CONNECT " + echo.addr() + " HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(co_await readN(*ht, 39), std::string(kHTTP200Tunnel));
    clients.push_back(std::move(ht));
    // The client can see its reply before the counter has moved, so this polls until the three
    // SOCKS5 relays and the HTTP tunnel are all counted.
    CO_ASSERT_TRUE(co_await proxytest::eventually([&] { return rig->st->active.load() == 4; }));
    EXPECT_EQ(rig->exch->activeConnCount(), 4u);

    rig->exch->closeActiveConns();
    for (auto& cl : clients) {
      bool ended = false;
      // No further bytes may arrive, and the stream has to end by itself instead of running into
      // the time limit.
      EXPECT_EQ(co_await readAll(*cl, SIZE_MAX, &ended), "");
      EXPECT_TRUE(ended);
    }
    CO_ASSERT_TRUE(co_await rig->settled());
    // Three clients sent two bytes each. The HTTP tunnel carried no data, and its CONNECT request
    // does not count.
    EXPECT_EQ(rig->st->up.load(), 3 * 2);
    EXPECT_EQ(rig->st->down.load(), 3 * 2);
    co_await rig->stop();
  });
}

// Covers a connection with a running relay and one that has sent nothing, so the proxy is stopped
// at two different stages.
TEST(Socks, StoppingTheOwnerEndsEverything) {
  run<void>([]() -> Task<void> {
    auto rig = co_await Rig::start();
    auto echo = proxytest::startServer(*rig->tasks, "127.0.0.1:0", proxytest::echo);
    auto busy = co_await rig->dial(rig->socksAddr());
    co_await busy->write(as_bytes(bytes(5, 1, 0) + connectIPv4(echo.port())));
    EXPECT_EQ(co_await readN(*busy, 12), bytes(5, 0) + kOK);
    auto idle = co_await rig->dial(rig->socksAddr());  // still in its greeting
    co_await rig->stop();
    // The rig's stop waits for all tasks, so the counts must be zero right away, with no polling.
    EXPECT_EQ(rig->tasks->running(), 0u);
    EXPECT_EQ(rig->st->active.load(), 0);
    EXPECT_EQ(rig->exch->activeConnCount(), 0u);
    TcpConn* both[] = {busy.get(), idle.get()};
    for (auto* cl : both) {
      bool ended = false;
      // What was read does not matter here; only that both clients see their stream end.
      co_await readAll(*cl, SIZE_MAX, &ended);
      EXPECT_TRUE(ended);
    }
  });
}

}  // namespace
}  // namespace zv
