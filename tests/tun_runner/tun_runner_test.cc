#include "core/tun/tun_runner.h"

#include <gtest/gtest.h>

#include <deque>

#include "packets.h"
#include "runtime/log.h"
#include "runtime/tcp.h"
#include "testing/testing.h"

namespace zv {
namespace {

namespace pk = netstack::testpk;

// A device made of two packet queues: the test puts packets in (as the
// programs of the system would) and reads what the runner writes out.
class FakeDevice final : public platform::TunDevice {
 public:
  struct State {
    explicit State(Executor ex) : wake(ex) {}
    std::deque<pk::Packet> in;
    std::vector<pk::Parsed> out;
    asio::steady_timer wake;
    bool closed = false;
  };
  explicit FakeDevice(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::string name() const override { return "utun7"; }
  unsigned mtu() const override { return 1400; }
  Task<Result<std::size_t>> read_packet(Bytes buf) override {
    auto s = s_;
    while (s->in.empty() && !s->closed) {
      s->wake.expires_at(TimePoint::max());
      co_await s->wake.async_wait(use_nothrow);
    }
    if (s->closed) co_return fail(Error::of(ErrKind::closed));
    auto p = std::move(s->in.front());
    s->in.pop_front();
    std::memcpy(buf.data(), p.data(), p.size());
    co_return p.size();
  }
  Task<Result<void>> write_packet(ConstBytes p) override {
    if (s_->closed) co_return fail(Error::of(ErrKind::closed));
    s_->out.push_back(pk::parse(p.data(), p.size()));
    co_return Result<void>{};
  }
  void close() override {
    s_->closed = true;
    s_->wake.cancel();
  }

 private:
  std::shared_ptr<State> s_;
};

class FakeSystem final : public platform::TunSystem {
 public:
  std::vector<std::string> calls;
  std::shared_ptr<FakeDevice::State> dev;
  bool failCreate = false, failConfigure = false, failActivate = false;

  Result<std::unique_ptr<platform::TunDevice>> createDevice(Executor ex) override {
    calls.push_back("create");
    if (failCreate) return fail("operation not permitted");
    dev = std::make_shared<FakeDevice::State>(ex);
    return std::make_unique<FakeDevice>(dev);
  }
  Task<Result<void>> configureAdapter(std::string name) override {
    calls.push_back("configure " + name);
    if (failConfigure) co_return fail("ip addr add: no such device");
    co_return Result<void>{};
  }
  Task<Result<void>> activateRoutes(std::string name, std::vector<std::string> bypass) override {
    std::string c = "activate " + name;
    for (auto& b : bypass) c += " " + b;
    calls.push_back(c);
    if (failActivate) co_return fail("route add: file exists");
    co_return Result<void>{};
  }
  Task<void> deactivateRoutes(std::string name, std::vector<std::string>) override {
    calls.push_back("deactivate " + name);
    co_return;
  }
};

using Calls = std::vector<std::string>;

TEST(TunRunner, StartOrderAndRouteStates) {
  auto sys = std::make_shared<FakeSystem>();
  testing::run<bool>([&]() -> Task<bool> {
    std::vector<std::string> bypass{"198.51.100.7"};
    auto r = co_await startTun2Socks(sys, "127.0.0.1:1", nullptr, std::move(bypass));
    EXPECT_TRUE(r.has_value());
    if (!r) co_return false;
    auto& t = **r;
    EXPECT_EQ(t.name(), "utun7");
    EXPECT_TRUE(t.active());
    EXPECT_EQ(sys->calls, (Calls{"create", "configure utun7", "activate utun7 198.51.100.7"}));
    // Activate when active, Deactivate when inactive: nothing runs.
    EXPECT_TRUE(co_await t.Activate());
    EXPECT_TRUE(co_await t.Deactivate());
    EXPECT_FALSE(t.active());
    EXPECT_TRUE(co_await t.Deactivate());
    EXPECT_TRUE(co_await t.Activate());
    EXPECT_EQ(sys->calls, (Calls{"create", "configure utun7", "activate utun7 198.51.100.7", "deactivate utun7",
                                 "activate utun7 198.51.100.7"}));
    co_await t.Stop();
    co_await t.Stop();
    EXPECT_EQ(sys->calls.back(), "deactivate utun7");
    EXPECT_EQ(sys->calls.size(), 6u) << "a second Stop does nothing";
    EXPECT_TRUE(sys->dev->closed);
    co_return true;
  });
}

TEST(TunRunner, StartFailuresStopWhatWasStarted) {
  struct Case {
    std::string name;
    bool create, configure, activate;
    std::string message;
    Calls calls;
  };
  const Case cases[] = {
      {"create", true, false, false, "create utun device (root required): operation not permitted", {"create"}},
      {"configure", false, true, false, "configure adapter: ip addr add: no such device",
       {"create", "configure utun7"}},
      {"activate", false, false, true, "configure adapter routes: route add: file exists",
       {"create", "configure utun7", "activate utun7"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sys = std::make_shared<FakeSystem>();
    sys->failCreate = c.create;
    sys->failConfigure = c.configure;
    sys->failActivate = c.activate;
    auto msg = testing::run<std::string>([&]() -> Task<std::string> {
      auto r = co_await startTun2Socks(sys, "127.0.0.1:1", nullptr, {});
      co_return r ? std::string("started") : r.error().message();
    });
    EXPECT_EQ(msg, c.message);
    EXPECT_EQ(sys->calls, c.calls);
    if (sys->dev) {
      EXPECT_TRUE(sys->dev->closed) << "the device is closed again";
    }
  }
}

// A SOCKS5 listener that records the CONNECT target, then either refuses
// it or answers every byte it reads with the bytes upper-cased, and ends
// its side when the client ends its own.
struct FakeSocks {
  std::unique_ptr<TcpListener> l;
  std::string target;
  std::string got;
  bool refuse = false;
  bool sawEof = false;

  Task<void> serve() {
    auto c = co_await l->accept();
    if (!c) co_return;
    auto& conn = **c;
    std::string hello(3, '\0');
    if (!co_await read_full(conn, Bytes(reinterpret_cast<std::byte*>(hello.data()), 3))) co_return;
    (void)co_await conn.write(as_bytes(std::string_view("\x05\x00", 2)));
    std::string req(10, '\0');
    if (!co_await read_full(conn, Bytes(reinterpret_cast<std::byte*>(req.data()), 10))) co_return;
    if (req[3] == 1) {
      target = std::to_string(std::uint8_t(req[4])) + "." + std::to_string(std::uint8_t(req[5])) + "." +
               std::to_string(std::uint8_t(req[6])) + "." + std::to_string(std::uint8_t(req[7])) + ":" +
               std::to_string(std::uint8_t(req[8]) << 8 | std::uint8_t(req[9]));
    }
    if (refuse) {
      (void)co_await conn.write(as_bytes(std::string_view("\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10)));
      co_return;
    }
    (void)co_await conn.write(as_bytes(std::string_view("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10)));
    std::byte buf[4096];
    for (;;) {
      auto n = co_await conn.read_some(buf);
      if (!n) {
        sawEof = is_eof(n.error());
        break;
      }
      std::string s(reinterpret_cast<const char*>(buf), *n);
      got += s;
      for (auto& ch : s) ch = char(std::toupper(static_cast<unsigned char>(ch)));
      (void)co_await conn.write(as_bytes(s));
    }
    (void)co_await conn.close_write();
  }
};

// The program's end of one connection through the fake device.
struct Program {
  FakeSystem& sys;
  std::string src = "10.111.222.1", dst = "192.0.2.10";
  std::uint16_t sport = 41000, dport = 80;
  std::uint32_t seq = 7000, ack = 0;
  std::size_t seen = 0;
  std::string received;
  bool fin = false, rst = false;

  void put(std::uint8_t flags, std::string payload = {}) {
    sys.dev->in.push_back(pk::tcp({src, dst, sport, dport, seq, ack, flags, 65535, {}, payload}));
    sys.dev->wake.cancel();
    seq += std::uint32_t(payload.size()) + ((flags & (pk::SYN | pk::FIN)) ? 1 : 0);
  }
  // Takes in what the runner wrote since last time; acknowledges it.
  void collect() {
    for (; seen < sys.dev->out.size(); ++seen) {
      auto& p = sys.dev->out[seen];
      if (p.proto != 6 || p.dport != sport) continue;
      if ((p.flags & pk::SYN) && (p.flags & pk::ACK)) ack = p.seq + 1;
      if (p.flags & pk::RST) rst = true;
      if (!p.payload.empty() && p.seq == ack) {
        received += p.payload;
        ack += std::uint32_t(p.payload.size());
      }
      if ((p.flags & pk::FIN) && !fin) {
        fin = true;
        ack += 1;
      }
    }
  }
};

Task<void> pause(Duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(use_nothrow);
}

// Waits up to 5 s for cond, polling the device output.
Task<bool> until(Program& p, std::function<bool()> cond) {
  for (int i = 0; i < 500; ++i) {
    p.collect();
    if (cond()) co_return true;
    co_await pause(10ms);
  }
  co_return false;
}

TEST(TunRunner, TcpIsRelayedThroughSocksWithHalfClose) {
  auto sys = std::make_shared<FakeSystem>();
  testing::run<bool>([&]() -> Task<bool> {
    auto ex = co_await asio::this_coro::executor;
    FakeSocks socks;
    socks.l = TcpListener::listen(ex, "127.0.0.1:0").value();
    asio::co_spawn(ex, socks.serve(), asio::detached);
    auto r = co_await startTun2Socks(sys, socks.l->address(), nullptr, {});
    EXPECT_TRUE(r.has_value());
    if (!r) co_return false;

    Program p{*sys};
    p.put(pk::SYN);
    EXPECT_TRUE(co_await until(p, [&] { return p.ack != 0; })) << "no SYN-ACK";
    p.put(pk::ACK);
    p.put(pk::ACK | pk::PSH, "hello tunnel");
    p.put(pk::ACK | pk::FIN);
    EXPECT_TRUE(co_await until(p, [&] { return p.fin; })) << "no FIN back";
    EXPECT_EQ(socks.target, "192.0.2.10:80");
    EXPECT_EQ(socks.got, "hello tunnel");
    EXPECT_TRUE(socks.sawEof) << "the program's FIN half-closes the SOCKS connection";
    EXPECT_EQ(p.received, "HELLO TUNNEL") << "the reply flows after the program's FIN";
    EXPECT_FALSE(p.rst);
    p.put(pk::ACK);
    co_await (*r)->Stop();
    socks.l->close();
    co_return true;
  });
}

TEST(TunRunner, RefusedConnectIsLoggedWithTheDestination) {
  auto sys = std::make_shared<FakeSystem>();
  testing::LogCapture log;
  auto old = set_log_sink([f = log.fn()](std::string_view line) { f(std::string(line)); });
  testing::run<bool>([&]() -> Task<bool> {
    auto ex = co_await asio::this_coro::executor;
    FakeSocks socks;
    socks.refuse = true;
    socks.l = TcpListener::listen(ex, "127.0.0.1:0").value();
    asio::co_spawn(ex, socks.serve(), asio::detached);
    auto r = co_await startTun2Socks(sys, socks.l->address(), nullptr, {});
    if (!r) co_return false;
    Program p{*sys, "10.111.222.1", "203.0.113.9", 41001, 8443};
    p.put(pk::SYN);
    EXPECT_TRUE(co_await until(p, [&] { return p.ack != 0; }));
    p.put(pk::ACK);
    // Accepted towards the program, then closed.
    EXPECT_TRUE(co_await until(p, [&] { return p.fin || p.rst; }));
    EXPECT_TRUE(co_await until(p, [&] { return log.has("tun: tcp relay 203.0.113.9:8443: socks: connect refused (5)"); }));
    co_await (*r)->Stop();
    socks.l->close();
    co_return true;
  });
  set_log_sink(old);
}

TEST(TunRunner, Udp53GoesToTheResolverAndOtherUdpIsDropped) {
  auto sys = std::make_shared<FakeSystem>();
  std::vector<std::string> queries;
  tunResolveFn resolve = [&](std::string q) -> Task<Result<std::string>> {
    queries.push_back(q);
    if (q == "fail") co_return fail("dns: upstream unreachable");
    co_return "answer to " + q;
  };
  testing::LogCapture log;
  auto old = set_log_sink([f = log.fn()](std::string_view line) { f(std::string(line)); });
  testing::run<bool>([&]() -> Task<bool> {
    auto r = co_await startTun2Socks(sys, "127.0.0.1:1", resolve, {});
    if (!r) co_return false;
    Program p{*sys};
    auto send = [&](std::string dst, std::uint16_t port, std::string payload) {
      sys->dev->in.push_back(pk::udp("10.111.222.1", 5300, dst, port, payload));
      sys->dev->wake.cancel();
    };
    send("203.0.113.5", 53, "q1");
    send("10.111.222.53", 53, "fail");
    send("203.0.113.5", 443, "quic");
    EXPECT_TRUE(co_await until(p, [&] { return log.has("tun: dns: dns: upstream unreachable"); }));
    co_await pause(50ms);
    EXPECT_EQ(queries, (std::vector<std::string>{"q1", "fail"}));
    EXPECT_EQ(sys->dev->out.size(), 1u) << "one answer, nothing for the failure or port 443";
    if (sys->dev->out.empty()) co_return false;
    const auto& a = sys->dev->out[0];
    EXPECT_EQ(a.src, "203.0.113.5");
    EXPECT_EQ(a.sport, 53);
    EXPECT_EQ(a.dst, "10.111.222.1");
    EXPECT_EQ(a.dport, 5300);
    EXPECT_EQ(a.payload, "answer to q1");
    co_await (*r)->Stop();
    co_return true;
  });
  set_log_sink(old);
}

// The resolver of the DNS flow tests: records each query as it starts and
// holds it until the test opens the gate.
struct HeldResolver {
  explicit HeldResolver(Executor ex) : gate(ex) {}
  std::vector<std::string> started;
  bool hold = true;
  asio::steady_timer gate;

  tunResolveFn fn() {
    return [this](std::string q) -> Task<Result<std::string>> {
      started.push_back(q);
      while (hold) {
        gate.expires_at(TimePoint::max());
        co_await gate.async_wait(use_nothrow);
      }
      co_return "answer to " + q;
    };
  }
  void open() {
    hold = false;
    gate.cancel();
  }
};

// The answers the runner wrote to the program's port, in order.
std::vector<std::string> answersTo(const FakeSystem& sys, std::uint16_t port) {
  std::vector<std::string> out;
  for (const auto& p : sys.dev->out)
    if (p.proto == 17 && p.dport == port) out.push_back(p.payload);
  return out;
}

TEST(TunRunner, DnsFlowAnswersInTurnAndEndsWhenIdle) {
  auto sys = std::make_shared<FakeSystem>();
  testing::run<bool>([&]() -> Task<bool> {
    HeldResolver dns(co_await asio::this_coro::executor);
    auto r = co_await startTun2Socks(sys, "127.0.0.1:1", dns.fn(), {}, 200ms);
    if (!r) co_return false;
    auto& t = **r;
    Program p{*sys};
    auto send = [&](std::uint16_t sport, std::string payload) {
      sys->dev->in.push_back(pk::udp("10.111.222.1", sport, "203.0.113.5", 53, payload));
      sys->dev->wake.cancel();
    };
    using Strings = std::vector<std::string>;

    send(5300, "q1");
    EXPECT_TRUE(co_await until(p, [&] { return dns.started.size() == 1; }));
    EXPECT_EQ(t.dnsFlows(), 1u);
    // The same port's next query waits for the first; another port is a
    // flow of its own.
    send(5300, "q2");
    send(5301, "q3");
    EXPECT_TRUE(co_await until(p, [&] { return dns.started.size() == 2; }));
    EXPECT_EQ(dns.started, (Strings{"q1", "q3"}));
    EXPECT_EQ(t.dnsFlows(), 2u);
    dns.open();
    EXPECT_TRUE(co_await until(p, [&] { return sys->dev->out.size() == 3; }));
    EXPECT_EQ(dns.started, (Strings{"q1", "q3", "q2"}));
    EXPECT_EQ(answersTo(*sys, 5300), (Strings{"answer to q1", "answer to q2"}));
    EXPECT_EQ(answersTo(*sys, 5301), (Strings{"answer to q3"}));

    // Silent past the limit: both flows end.
    EXPECT_TRUE(co_await until(p, [&] { return t.dnsFlows() == 0; })) << "idle flows never ended";
    // A new query from the same port opens a new flow.
    send(5300, "q4");
    EXPECT_TRUE(co_await until(p, [&] { return answersTo(*sys, 5300).size() == 3; }));
    EXPECT_EQ(answersTo(*sys, 5300).back(), "answer to q4");
    co_await t.Stop();
    co_return true;
  });
}

TEST(TunRunner, StopEndsWaitingDnsFlows) {
  auto sys = std::make_shared<FakeSystem>();
  testing::run<bool>([&]() -> Task<bool> {
    HeldResolver dns(co_await asio::this_coro::executor);
    dns.open();
    // The usual limit: only Stop can end the flow within the test.
    auto r = co_await startTun2Socks(sys, "127.0.0.1:1", dns.fn(), {});
    if (!r) co_return false;
    auto& t = **r;
    Program p{*sys};
    sys->dev->in.push_back(pk::udp("10.111.222.1", 5300, "10.111.222.53", 53, "q1"));
    sys->dev->wake.cancel();
    EXPECT_TRUE(co_await until(p, [&] { return answersTo(*sys, 5300).size() == 1; }));
    EXPECT_EQ(t.dnsFlows(), 1u);
    co_await t.Stop();
    EXPECT_TRUE(co_await until(p, [&] { return t.dnsFlows() == 0; }));
    co_return true;
  });
}

TEST(TunRunner, FullDstOf) {
  EXPECT_EQ(fullDstOf(80, "192.0.2.1"), "192.0.2.1:80");
  EXPECT_EQ(fullDstOf(443, "2001:db8::1"), "[2001:db8::1]:443");
}

}  // namespace
}  // namespace zv
