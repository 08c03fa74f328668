/*
 * Runs listeners and connections over loopback and checks data flow, half-close, deadlines and
 * closing, then the helpers that split and join addresses. Most connection cases get both ends
 * from make_pair(), so one coroutine plays client and server. The kind of error tells why a wait
 * ended: eof when the peer stopped sending, timeout for a deadline, closed for a local close and
 * cancelled for a context.
 */
#include "runtime/tcp.h"

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace zv {
namespace {

using testing::run;

struct Pair {
  std::unique_ptr<TcpListener> ln;
  std::unique_ptr<TcpConn> client, server;
};

// Port 0 lets the system choose a free port, which address() then reports for the dial. The dial
// can complete before accept() is called, because the system queues the connection for the
// listener. The listener moves into the Pair and lives as long as the connections.
Task<Pair> make_pair() {
  auto ex = co_await asio::this_coro::executor;
  Pair p;
  p.ln = TcpListener::listen(ex, "127.0.0.1:0").value();
  auto c = co_await dial_tcp(Context::background(), p.ln->address());
  if (!c) ADD_FAILURE() << c.error().message();
  p.client = std::move(*c);
  p.server = std::move(*(co_await p.ln->accept()));
  co_return p;
}

TEST(Tcp, BytesFlowAndHalfCloseGivesEof) {
  run<void>([]() -> Task<void> {
    auto p = co_await make_pair();
    std::string a = "hello ", b = "world";
    // Two buffers in one write must arrive in order as a single stream of 6 + 5 = 11 bytes.
    ConstBytes bufs[] = {as_bytes(a), as_bytes(b)};
    EXPECT_TRUE(co_await p.client->write(bufs));
    EXPECT_TRUE(co_await p.client->close_write());
    std::string got(11, '\0');
    EXPECT_TRUE(co_await read_full(*p.server, std::as_writable_bytes(std::span(got))));
    EXPECT_EQ(got, "hello world");
    std::byte one[1];
    auto r = co_await p.server->read_some(one);
    // The plain ASSERT macros contain a return statement, which a coroutine may not have, hence
    // the CO_ form.
    CO_ASSERT_FALSE(r);
    EXPECT_TRUE(is_eof(r.error()));
    // The other direction still works after our half-close.
    EXPECT_TRUE(co_await p.server->write(as_bytes("back")));
    std::string back(4, '\0');
    EXPECT_TRUE(co_await read_full(*p.client, std::as_writable_bytes(std::span(back))));
    EXPECT_EQ(back, "back");
  });
}

TEST(Tcp, ReadDeadlineTimesOutAndCanBeLifted) {
  run<void>([]() -> Task<void> {
    auto p = co_await make_pair();
    // A deadline is a point in time, not an allowance for each read, so it stays expired for later
    // reads until it is moved.
    p.server->set_read_deadline(Clock::now() + 20ms);
    std::byte buf[4];
    auto t0 = Clock::now();
    auto r = co_await p.server->read_some(buf);
    CO_ASSERT_FALSE(r);
    EXPECT_TRUE(is_timeout(r.error())) << r.error().message();
    // The bound is below 20 ms because t0 is taken a little after the deadline was set.
    EXPECT_GE(Clock::now() - t0, 15ms);
    // An expired deadline fails at once; lifting it lets reads proceed.
    EXPECT_FALSE(co_await p.server->read_some(buf));
    p.server->set_read_deadline(TimePoint::max());
    EXPECT_TRUE(co_await p.client->write(as_bytes("x")));
    EXPECT_TRUE(co_await p.server->read_some(buf));
  });
}

TEST(Tcp, DeadlineSetWhileReadPendingInterruptsIt) {
  run<void>([]() -> Task<void> {
    auto p = co_await make_pair();
    auto ex = co_await asio::this_coro::executor;
    auto* server = p.server.get();
    asio::co_spawn(ex, [server]() -> Task<void> {
      co_await sleep_for(10ms);
      // The read is already suspended by now, so the new deadline has to reach a pending operation
      // and not just later ones.
      server->set_read_deadline(Clock::now());
    }, asio::detached);
    std::byte buf[4];
    auto r = co_await p.server->read_some(buf);
    CO_ASSERT_FALSE(r);
    EXPECT_TRUE(is_timeout(r.error()));
  });
}

TEST(Tcp, CloseFromAnotherThreadEndsPendingRead) {
  run<void>([]() -> Task<void> {
    auto p = co_await make_pair();
    auto* server = p.server.get();
    std::thread t([server] {
      std::this_thread::sleep_for(10ms);
      server->close();
    });
    std::byte buf[4];
    auto r = co_await p.server->read_some(buf);
    // Joined after the read: joining first would close the connection before the read had begun.
    t.join();
    CO_ASSERT_FALSE(r);
    EXPECT_TRUE(is_closed(r.error())) << r.error().message();
    // The peer sees the end of the stream.
    auto pr = co_await p.client->read_some(buf);
    CO_ASSERT_FALSE(pr);
    EXPECT_TRUE(is_eof(pr.error()));
  });
}

TEST(Tcp, ListenerCloseEndsAccept) {
  run<void>([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto ln = TcpListener::listen(ex, "127.0.0.1:0").value();
    auto* raw = ln.get();
    asio::co_spawn(ex, [raw]() -> Task<void> {
      co_await sleep_for(10ms);
      raw->close();
    }, asio::detached);
    auto r = co_await ln->accept();
    CO_ASSERT_FALSE(r);
    EXPECT_TRUE(is_closed(r.error()));
  });
}

TEST(Tcp, DialRefusedAndCancelled) {
  run<void>([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    std::string addr;
    {
      auto ln = TcpListener::listen(ex, "127.0.0.1:0").value();
      // The listener is destroyed at the closing brace, which leaves an address where nothing
      // listens.
      addr = ln->address();
    }
    auto r = co_await dial_tcp(Context::background(), addr);
    CO_ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("dial tcp " + addr), std::string::npos);
    Context done = Context::background().child();
    done.cancel();
    // The address would refuse as well, so the cancelled error shows that the context decides.
    auto c = co_await dial_tcp(done, addr);
    CO_ASSERT_FALSE(c);
    EXPECT_TRUE(is_cancelled(c.error()));
  });
}

TEST(HostPort, SplitAndJoin) {
  // An IPv6 host needs brackets before a port, so ::1:80 is refused. [::1] fails for want of a
  // port, while an empty host is allowed.
  struct Case {
    std::string in;
    bool ok;
    std::string host, port;
  } cases[] = {
      {"127.0.0.1:9976", true, "127.0.0.1", "9976"},
      {"[::1]:80", true, "::1", "80"},
      {":8080", true, "", "8080"},
      {"localhost", false, "", ""},
      {"::1:80", false, "", ""},
      {"[::1]", false, "", ""},
  };
  for (const auto& c : cases) {
    auto r = split_host_port(c.in);
    EXPECT_EQ(r.has_value(), c.ok) << c.in;
    if (r && c.ok) {
      EXPECT_EQ(r->host, c.host);
      EXPECT_EQ(r->port, c.port);
    }
  }
  EXPECT_EQ(join_host_port("::1", "9910"), "[::1]:9910");
  EXPECT_EQ(join_host_port("127.0.0.1", "1"), "127.0.0.1:1");
}

TEST(HostPort, DefaultPort) {
  // A bare IPv6 address is taken whole: ::1 becomes [::1]:53 and is not split at its last colon. A
  // port already given is kept.
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"1.1.1.1", "1.1.1.1:53"},
      {"dns.example", "dns.example:53"},
      {"9.9.9.9:5353", "9.9.9.9:5353"},
      {"2606:4700:4700::1111", "[2606:4700:4700::1111]:53"},
      {"::1", "[::1]:53"},
      {"[2001:db8::1]", "[2001:db8::1]:53"},
      {"[2001:db8::1]:5353", "[2001:db8::1]:5353"},
      {"::ffff:1.2.3.4", "[::ffff:1.2.3.4]:53"},
  };
  for (const auto& c : cases) EXPECT_EQ(with_default_port(c.in, "53"), c.want) << c.in;
}

}  // namespace
}  // namespace zv
