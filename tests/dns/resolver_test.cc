// The resolver against a scripted SOCKS5 server that answers DNS over TCP
// itself, so the test sees every exchange that reaches the "upstream".
#include "core/dns/resolver.h"

#include <gtest/gtest.h>

#include <atomic>

#include "core/dns/message.h"
#include "proxy/rig.h"
#include "runtime/tcp.h"
#include "testing/testing.h"

namespace zv {
namespace {

using namespace std::chrono_literals;
using proxytest::bytes;

// A query for name (type A) with the given ID.
std::string query(std::uint16_t id, const std::string& name) {
  // The DNS header is 12 bytes: the ID high byte first, the recursion-desired flag, and a question
  // count of 1.
  std::string q = bytes(id >> 8, id & 0xff, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0);
  std::size_t start = 0;
  // Writes each label behind its length: "host.test" gives 4 "host" 4 "test". A trailing dot would
  // add an empty label, whose zero byte ends the name early.
  while (start <= name.size()) {
    auto dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q += static_cast<char>(dot - start);
    q += name.substr(start, dot - start);
    start = dot + 1;
  }
  return q + bytes(0, 0, 1, 0, 1);
}

// The script a connection follows and the record of what it saw. The defaults describe a
// successful exchange. Handlers hold a plain pointer to it, so it must outlive them.
struct Upstream {
  std::string methodReply = bytes(5, 0);
  int connectCode = 0;
  int rcode = 0;
  std::size_t shortLength = 0;  // non-zero: announce this length and stop
  // Raised once a connection gets as far as its DNS query, so a failed SOCKS step leaves it
  // unchanged.
  std::atomic<int> exchanges{0};
  std::string lastTarget;  // the CONNECT request's address and port bytes
};

Task<void> serveOne(std::shared_ptr<Conn> c, Upstream* u) {
  auto greet = co_await proxytest::readN(*c, 3);
  if (greet.size() != 3) co_return;
  co_await c->write(as_bytes(u->methodReply));
  if (u->methodReply != bytes(5, 0)) co_return;
  auto head = co_await proxytest::readN(*c, 5);
  if (head.size() != 5) co_return;
  // One address byte is already in head[4]: IPv4 has 3 left, IPv6 15, and a domain name's first
  // byte is its length. Two port bytes follow. The cast keeps lengths above 127 positive.
  std::size_t rest = head[3] == 1 ? 3 + 2 : head[3] == 4 ? 15 + 2 : static_cast<unsigned char>(head[4]) + 2;
  auto tail = co_await proxytest::readN(*c, rest);
  u->lastTarget = head.substr(3) + tail;
  co_await c->write(as_bytes(bytes(5, u->connectCode, 0, 1, 0, 0, 0, 0, 0, 0)));
  if (u->connectCode) co_return;
  auto len = co_await proxytest::readN(*c, 2);
  if (len.size() != 2) co_return;
  auto q = co_await proxytest::readN(*c, dns::frameLength(len));
  ++u->exchanges;
  if (u->shortLength) {
    // A length of 11 sends 00 0b and 11 filler bytes, one short of a DNS header. The length must
    // fit in one byte.
    co_await c->write(as_bytes(bytes(0, u->shortLength) + std::string(u->shortLength, 'x')));
    co_return;
  }
  // Echoing the query keeps its ID and question; only the response bit and the low four bits, the
  // response code, change. There are no answer records.
  std::string resp = q;
  resp[2] = static_cast<char>(resp[2] | 0x80);
  resp[3] = static_cast<char>((resp[3] & 0xf0) | u->rcode);
  co_await c->write(as_bytes(dns::frameTCP(resp)));
}

class Resolver : public ::testing::Test {
 protected:
  // Each call starts a new server, but up_ keeps its script and counters from one call to the
  // next.
  template <class F>
  void withUpstream(F body) {
    testing::run<void>(
        [&]() -> Task<void> {
          auto ex = co_await asio::this_coro::executor;
          TaskGroup tasks(ex);
          auto srv = proxytest::startServer(tasks, "127.0.0.1:0",
                                            [u = &up_](std::shared_ptr<Conn> c) { return serveOne(c, u); });
          co_await body(srv.addr());
          srv.ln->close();
          tasks.stop();
          co_await tasks.async_join();
        },
        120s);
  }
  Upstream up_;
};

// Eleven bytes is one less than a DNS header, so the resolver must refuse the query itself.
TEST_F(Resolver, ShortQueryFailsWithoutTraffic) {
  withUpstream([&](std::string socks) -> Task<void> {
    dnsResolver r(socks, "10.0.0.53");
    auto got = co_await r.Resolve(std::string(11, '\0'));
    EXPECT_FALSE(got);
    if (!got) {
      EXPECT_EQ(got.error().message(), "dns: short query");
    }
    EXPECT_EQ(up_.exchanges.load(), 0);
  });
}

TEST_F(Resolver, SameQuestionWithANewIDIsAnsweredFromTheCache) {
  withUpstream([&](std::string socks) -> Task<void> {
    dnsResolver r(socks, "10.0.0.53:5353");
    auto a = co_await r.Resolve(query(0x1111, "host.test"));
    auto b = co_await r.Resolve(query(0x2222, "host.test"));
    EXPECT_TRUE(a && b);
    // gtest's ASSERT macros use a plain return, which a coroutine cannot contain, hence the check
    // and co_return.
    if (!a || !b) co_return;
    EXPECT_EQ(up_.exchanges.load(), 1);
    EXPECT_EQ(a->substr(0, 2), bytes(0x11, 0x11));
    EXPECT_EQ(b->substr(0, 2), bytes(0x22, 0x22));
    EXPECT_EQ(a->substr(2), b->substr(2));
    // The upstream was asked through SOCKS5 for 10.0.0.53 port 5353.
    EXPECT_EQ(up_.lastTarget, bytes(1, 10, 0, 0, 53, 0x14, 0xe9));
    // A minute later the entry is gone.
    TimePoint later = Clock::now() + 61s;
    // Moves only this resolver's clock, so the entry ages 61 seconds without a wait.
    r.now = [later] { return later; };
    co_await r.Resolve(query(0x3333, "host.test"));
    EXPECT_EQ(up_.exchanges.load(), 2);
  });
}

TEST_F(Resolver, OnlyNoErrorAndNameErrorAreCached) {
  struct Case {
    int rcode;
    int exchangesForTwo;
  } cases[] = {{0, 1}, {3, 1}, {2, 2}, {5, 2}};
  for (auto c : cases) {
    SCOPED_TRACE(c.rcode);
    up_.rcode = c.rcode;
    // The counter outlives a case; the cache does not, as each case makes its own resolver.
    up_.exchanges = 0;
    withUpstream([&](std::string socks) -> Task<void> {
      dnsResolver r(socks, "10.0.0.53");
      for (std::uint16_t id : {1, 2}) {
        auto got = co_await r.Resolve(query(id, "code.test"));
        EXPECT_TRUE(got);
        if (got) {
          EXPECT_EQ(dns::responseCode(*got), c.rcode);
        }
      }
      EXPECT_EQ(up_.exchanges.load(), c.exchangesForTwo);
    });
  }
}

TEST_F(Resolver, FailuresAreReturnedAndNotCached) {
  struct Case {
    std::string name;
    std::string methodReply;
    int connectCode;
    std::size_t shortLength;
    std::string err;
  } cases[] = {
      {"no acceptable method", bytes(5, 0xff), 0, 0, "socks: bad method reply 05ff"},
      {"connect refused", bytes(5, 0), 5, 0, "socks: connect refused (5)"},
      {"short response", bytes(5, 0), 0, 11, "dns: short response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    up_.methodReply = c.methodReply;
    up_.connectCode = c.connectCode;
    up_.shortLength = c.shortLength;
    withUpstream([&](std::string socks) -> Task<void> {
      dnsResolver r(socks, "10.0.0.53");
      auto got = co_await r.Resolve(query(7, "fail.test"));
      EXPECT_FALSE(got);
      if (!got) {
        EXPECT_EQ(got.error().message(), c.err);
      }
      EXPECT_EQ(r.cacheSize(), 0u);
    });
  }
}

TEST_F(Resolver, NothingListeningIsAnError) {
  std::string closed;
  {
    asio::io_context ioc;
    // Port 0 picks a free port; the listener is a temporary, gone at the end of this statement, so
    // the address has nobody behind it.
    closed = (*TcpListener::listen(ioc.get_executor(), "127.0.0.1:0"))->address();
  }
  testing::run<void>([&]() -> Task<void> {
    dnsResolver r(closed, "10.0.0.53");
    auto got = co_await r.Resolve(query(7, "x.test"));
    EXPECT_FALSE(got);
  });
}

TEST_F(Resolver, AFullCacheIsPrunedInOnePassBeforeStoring) {
  withUpstream([&](std::string socks) -> Task<void> {
    dnsResolver r(socks, "10.0.0.53");
    TimePoint t0 = Clock::now();
    TimePoint t = t0;
    // The clock reads t by reference: assigning t later moves the resolver's time.
    r.now = [&t] { return t; };
    int n = 0;
    // n keeps rising across calls, so every query made here asks a new name and none is a cache
    // hit.
    auto fill = [&](std::size_t count) -> Task<void> {
      for (std::size_t i = 0; i < count; ++i)
        co_await r.Resolve(query(1, "n" + std::to_string(n++) + ".test"));
    };
    // Half the entries expire before the cache is full.
    co_await fill(dnsResolver::kCacheEntries / 2);
    t = t0 + 61s;
    co_await fill(dnsResolver::kCacheEntries / 2);
    // Expired entries still count here: nothing was removed while there was room.
    EXPECT_EQ(r.cacheSize(), dnsResolver::kCacheEntries);
    co_await fill(1);
    // Every expired entry went, and at most one live one met while full.
    std::size_t live = dnsResolver::kCacheEntries / 2 + 1;
    // The live half plus the new answer make live; one fewer if a live entry was dropped to make
    // room.
    EXPECT_GE(r.cacheSize(), live - 1);
    EXPECT_LE(r.cacheSize(), live);
    // Full of live entries: room is made for the new one.
    co_await fill(dnsResolver::kCacheEntries - r.cacheSize());
    EXPECT_EQ(r.cacheSize(), dnsResolver::kCacheEntries);
    int before = up_.exchanges.load();
    co_await fill(1);
    EXPECT_EQ(r.cacheSize(), dnsResolver::kCacheEntries);
    // The newest answer is among the kept ones.
    co_await r.Resolve(query(2, "n" + std::to_string(n - 1) + ".test"));
    // Only the fill's own query went upstream; asking the newest name again, with ID 2, was a
    // cache hit.
    EXPECT_EQ(up_.exchanges.load(), before + 1);
  });
}

}  // namespace
}  // namespace zv
