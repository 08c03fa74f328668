// Copying and counting: the buffer copy, the direct relay in both of its copy
// modes, and the relay over a multiplexed stream with half-closes.
#include <gtest/gtest.h>

#include "core/proxy/relay.h"
#include "lib/mux/session.h"
#include "proxy/rig.h"

namespace zv {
namespace {

using proxytest::readAll;
using proxytest::readN;
using testing::run;

// A connected pair of loopback TCP connections.
Task<std::pair<std::unique_ptr<TcpConn>, std::unique_ptr<TcpConn>>> tcpPair() {
  auto ex = co_await asio::this_coro::executor;
  auto ln = TcpListener::listen(ex, "127.0.0.1:0").value();
  auto accept = ln->accept();
  auto a = co_await dial_tcp(Context::background(), ln->address());
  auto b = co_await std::move(accept);
  if (!a || !b) throw std::runtime_error("tcp pair");
  co_return std::pair{std::move(*a), std::move(*b)};
}

std::string pattern(std::size_t n, int seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 31 + seed);
  return s;
}

TEST(Relay, IoCopyCountCountsAndEnds) {
  run<void>([]() -> Task<void> {
    auto [srcW, src] = co_await tcpPair();
    auto [dst, dstR] = co_await tcpPair();
    std::atomic<std::int64_t> counter{5};
    std::string data = pattern(200000, 1);
    co_await srcW->write(as_bytes(data));
    co_await srcW->close_write();
    auto r = co_await ioCopyCount(*dst, *src, counter);
    EXPECT_TRUE(r.has_value());  // the end of the source is success
    EXPECT_EQ(counter.load(), 5 + 200000);
    co_await dst->close_write();
    EXPECT_EQ(co_await readAll(*dstR), data);

    // A failed write ends the copy with an error; the read that was being
    // written has been counted.
    auto [srcW2, src2] = co_await tcpPair();
    auto [dst2, dstR2] = co_await tcpPair();
    dst2->close();
    co_await srcW2->write(as_bytes("abc"));
    std::atomic<std::int64_t> c2{0};
    auto r2 = co_await ioCopyCount(*dst2, *src2, c2);
    EXPECT_FALSE(r2.has_value());
    EXPECT_EQ(c2.load(), 3);
  });
}

// A connection that is not a TcpConn to the relay, as a VMess or other
// tunnel connection is: the relay copies it through the Conn interface.
class Tunnel final : public Conn {
 public:
  explicit Tunnel(std::unique_ptr<TcpConn> c) : c_(std::move(c)) {}
  Executor get_executor() override { return c_->get_executor(); }
  Task<Result<std::size_t>> read_some(Bytes buf) override { return c_->read_some(buf); }
  using Conn::write;
  Task<Result<void>> write(std::span<const ConstBytes> bufs) override { return c_->write(bufs); }
  Task<Result<void>> close_write() override { return c_->close_write(); }
  void close() override { c_->close(); }
  void set_read_deadline(TimePoint t) override { c_->set_read_deadline(t); }
  void set_write_deadline(TimePoint t) override { c_->set_write_deadline(t); }
  std::string local_address() const override { return c_->local_address(); }
  std::string remote_address() const override { return c_->remote_address(); }

 private:
  std::unique_ptr<TcpConn> c_;
};

enum class Upstream { tcp, tunnel };

class DirectRelay : public ::testing::TestWithParam<std::tuple<DirectCopy, Upstream>> {
 protected:
  void SetUp() override {
    saved_ = directCopy();
    setDirectCopy(std::get<0>(GetParam()));
  }
  void TearDown() override { setDirectCopy(saved_); }
  DirectCopy saved_ = DirectCopy::buffer;
};

TEST_P(DirectRelay, BothWaysExactThenBothClosed) {
  const bool tunnel = std::get<1>(GetParam()) == Upstream::tunnel;
  run<void>([tunnel]() -> Task<void> {
    using namespace asio::experimental::awaitable_operators;
    auto [client, proxyClient] = co_await tcpPair();
    auto [proxyTcp, server] = co_await tcpPair();
    std::unique_ptr<Conn> proxyUp;
    if (tunnel)
      proxyUp = std::make_unique<Tunnel>(std::move(proxyTcp));
    else
      proxyUp = std::move(proxyTcp);
    stats st;
    auto relay = [](Conn& u, Conn& c, stats& s) -> Task<void> { co_await relayConnCount(u, c, s); };
    struct Step {
      std::size_t up, down;
    } steps[] = {{1, 0}, {0, 1}, {300000, 70000}, {32768, 32768}, {5, 1000001}, {3000000, 4000000}, {7, 3}};
    auto exchange = [&](std::size_t nu, std::size_t nd, int seed) -> Task<bool> {
      std::string u = pattern(nu, seed), d = pattern(nd, seed + 1);
      auto send = [](Conn& c, const std::string& s) -> Task<void> {
        if (!s.empty()) co_await c.write(as_bytes(s));
      };
      auto s1 = send(*client, u);
      auto s2 = send(*server, d);
      auto [gotU, gotD] = co_await (std::move(s1) && std::move(s2) && readN(*server, nu) && readN(*client, nd));
      co_return gotU == u && gotD == d;
    };
    auto body = [&]() -> Task<void> {
      std::int64_t up = 0, down = 0;
      int seed = 0;
      for (const auto& s : steps) {
        EXPECT_TRUE(co_await exchange(s.up, s.down, seed += 2)) << s.up << "/" << s.down;
        up += static_cast<std::int64_t>(s.up);
        down += static_cast<std::int64_t>(s.down);
        EXPECT_EQ(st.up.load(), up);
        EXPECT_EQ(st.down.load(), down);
        EXPECT_EQ(st.active.load(), 1);
      }
      // The server ending its side reaches the client as the end of the
      // stream; the client's direction stays open (a program may still send
      // after the other side's end), and the client's own end finishes the
      // relay.
      co_await server->close_write();
      bool ended = false;
      EXPECT_EQ(co_await readAll(*client, SIZE_MAX, &ended), "");
      EXPECT_TRUE(ended);
      EXPECT_EQ(st.active.load(), 1);
      co_await client->write(as_bytes("after the end"));
      EXPECT_EQ(co_await readN(*server, 13), "after the end");
      co_await client->close_write();
      ended = false;
      EXPECT_EQ(co_await readAll(*server, SIZE_MAX, &ended), "");
      EXPECT_TRUE(ended);
    };
    auto rl = relay(*proxyUp, *proxyClient, st);
    auto b = body();
    co_await (std::move(rl) && std::move(b));
    EXPECT_EQ(st.active.load(), 0);
  });
}

INSTANTIATE_TEST_SUITE_P(Modes, DirectRelay,
                         ::testing::Combine(::testing::Values(DirectCopy::buffer, DirectCopy::splice),
                                            ::testing::Values(Upstream::tcp, Upstream::tunnel)),
                         [](const auto& info) {
                           std::string name = std::get<0>(info.param) == DirectCopy::buffer ? "buffer" : "splice";
                           return name + (std::get<1>(info.param) == Upstream::tcp ? "_tcp" : "_tunnel");
                         });

// A client that ends its side and then waits for the answer (an upload
// followed by a count, HTTP/1.0 clients, global mode's flows) gets it.
TEST_P(DirectRelay, AReplyAfterTheClientsEndGetsThrough) {
  const bool tunnel = std::get<1>(GetParam()) == Upstream::tunnel;
  run<void>([tunnel]() -> Task<void> {
    using namespace asio::experimental::awaitable_operators;
    auto [client, proxyClient] = co_await tcpPair();
    auto [proxyTcp, server] = co_await tcpPair();
    std::unique_ptr<Conn> proxyUp;
    if (tunnel)
      proxyUp = std::make_unique<Tunnel>(std::move(proxyTcp));
    else
      proxyUp = std::move(proxyTcp);
    stats st;
    auto relay = [](Conn& u, Conn& c, stats& s) -> Task<void> { co_await relayConnCount(u, c, s); };
    const std::string data = pattern(1000000, 5);
    auto serverSide = [&]() -> Task<void> {
      bool ended = false;
      auto got = co_await readAll(*server, SIZE_MAX, &ended);
      EXPECT_TRUE(ended);
      co_await server->write(as_bytes("got " + std::to_string(got.size())));
      co_await server->close_write();
    };
    auto clientSide = [&]() -> Task<void> {
      co_await client->write(as_bytes(data));
      co_await client->close_write();
      bool ended = false;
      EXPECT_EQ(co_await readAll(*client, SIZE_MAX, &ended), "got 1000000");
      EXPECT_TRUE(ended);
    };
    auto rl = relay(*proxyUp, *proxyClient, st);
    co_await (std::move(rl) && serverSide() && clientSide());
    EXPECT_EQ(st.up.load(), 1000000);
    EXPECT_EQ(st.down.load(), 11);
    EXPECT_EQ(st.active.load(), 0);
  });
}

TEST(Relay, StreamRelayPassesHalfCloses) {
  run<void>([]() -> Task<void> {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    TaskGroup tasks(ex);
    // The exit side of the stream: read everything until the fin, answer
    // with its length and end.
    auto [carrierA, carrierB] = co_await tcpPair();
    auto exitHandler = [](std::unique_ptr<mux::Stream> s) -> Task<void> {
      auto got = co_await readAll(*s);
      co_await s->write(as_bytes("got " + std::to_string(got.size())));
      co_await s->close_write();
      co_await readAll(*s);
    };
    auto exitSess = mux::Session::create(std::move(carrierB), exitHandler);
    auto sess = mux::Session::create(std::move(carrierA));
    auto stream = co_await sess->open("exit");
    CO_ASSERT_TRUE(stream.has_value());

    auto [client, proxyClient] = co_await tcpPair();
    stats st;
    auto relay = [](Conn& s, Conn& c, stats& stt) -> Task<void> { co_await relayAndCount(s, c, stt); };
    std::string data = pattern(100000, 9);
    auto body = [&]() -> Task<void> {
      co_await client->write(as_bytes(data));
      // Our end reaches the exit as a fin; its answer still comes back.
      co_await client->close_write();
      bool ended = false;
      EXPECT_EQ(co_await readAll(*client, SIZE_MAX, &ended), "got 100000");
      EXPECT_TRUE(ended);
    };
    auto rl = relay(**stream, *proxyClient, st);
    auto b = body();
    co_await (std::move(rl) && std::move(b));
    EXPECT_EQ(st.up.load(), 100000);
    EXPECT_EQ(st.down.load(), 10);
    EXPECT_EQ(st.active.load(), 0);
    (*stream)->close();
    sess->close();
    exitSess->close();
  });
}

}  // namespace
}  // namespace zv
