// The exchanger against a scripted broker and bridge on loopback.
#include "core/exchanger/exchanger.h"
#include "lib/mux/frame.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <map>
#include <mutex>

#include "core/control/http_server.h"
#include "core/settings/settings.h"
#include "lib/obfs/link.h"
#include "runtime/tasks.h"
#include "runtime/tcp.h"
#include "exchanger/relay_fakes.h"
#include "testing/testing.h"

namespace zv {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testing::ScriptedBridge;
using testing::ScriptedBroker;
using testing::unixNow;

// Each test runs under a global time scale that is put back afterwards, so the short timings don't
// leak into other suites. Tests judge the exchanger by its results, by the request counts of a
// scripted broker and by the log lines caught here.
class ExchangerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // settings() is process-wide, so the old value is kept whole and only time_scale is changed in
    // the copy. This has to happen before a test builds an exchanger, or its waits could run at
    // full length.
    saved_ = settings();
    Settings s = saved_;
    s.time_scale = 0.02;  // 3 s → 60 ms, 10 s → 200 ms
    set_settings(s);
    logs_ = testing::LogCapture();
  }
  void TearDown() override { set_settings(saved_); }

  // Leaves DirectNode at its default, which isDirect() treats as relay mode. The UID of 77 is what
  // the token, status and log checks below compare against.
  Config relayConfig(const std::string& broker) {
    Config c;
    c.BrokerURL = broker;
    c.UID = 77;
    c.Secret = "s3cret";
    return c;
  }

  LogFn log() { return logs_.fn(); }
  // Searches what was logged since SetUp; nothing clears it between the steps of a test. A match
  // can therefore come from an earlier step, so wait on a line that only the step in question can
  // produce.
  bool logged(const std::string& part) { return logs_.has(part); }

  Settings saved_;
  testing::LogCapture logs_;
};

// Pins the renewal margin from both sides: a token for UID 77 with 61 s left costs no broker call,
// while one with 60 s left costs one. A token for UID 78 is replaced even with an hour left,
// because it belongs to another user.
TEST_F(ExchangerTest, TokenRenewedOnlyNearExpiryOrForAnotherUID) {
  struct Case {
    const char* name;
    std::uint64_t tokenUID;
    std::int64_t expiresIn;
    int wantCalls;
  } cases[] = {
      {"61 s left is reused", 77, 61, 0},
      {"60 s left is renewed", 77, 60, 1},
      {"expired is renewed", 77, -5, 1},
      {"another uid is renewed", 78, 3600, 1},
      {"never authenticated", 0, 0, 1},
  };
  for (const auto& tc : cases) {
    testing::run<void>([&]() -> Task<void> {
      // A fresh broker and exchanger for each case let the request counts start at zero, so
      // wantCalls can be compared directly.
      ScriptedBroker broker;
      broker.start(co_await asio::this_coro::executor);
      exchanger x(log(), relayConfig(broker.url));
      Context bg = Context::background();
      protocol::Token t;
      t.UID = tc.tokenUID;
      // The never-authenticated case has UID 0 and keeps Exp at 0 as well, instead of getting an
      // expiry computed from the clock.
      t.Exp = tc.tokenUID ? unixNow() + tc.expiresIn : 0;
      x.setTokenForTest(t);
      auto r = co_await x.authenticate(bg);
      EXPECT_TRUE(r) << tc.name;
      EXPECT_EQ(broker.count("v1.authenticate"), tc.wantCalls) << tc.name;
      EXPECT_EQ(x.tokenForTest().UID, 77u) << tc.name;
      broker.srv->close();
    });
  }
}

TEST_F(ExchangerTest, StreamBeforeAnySessionFailsAtOnce) {
  testing::run<void>([&]() -> Task<void> {
    // No token is set here either, yet the expected error is about the missing session. streamFor
    // must therefore look for a session before it tries to renew the token, or the caller would
    // see a broker error.
    exchanger x(log(), relayConfig("http://127.0.0.1:1"));
    std::string dest = "127.0.0.1:80";
    auto r = co_await x.streamFor(dest);
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kErrNotConnected);
  });
}

TEST_F(ExchangerTest, EmptyBridgeListFailsAndTheLoopRetries) {
  testing::run<void>([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    ScriptedBroker broker;
    broker.start(ex);
    exchanger x(log(), relayConfig(broker.url));
    Context bg = Context::background();
    // Calling establish directly shows the error itself; the loop below swallows it, logs it and
    // tries again.
    auto r = co_await x.establish(bg);
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kErrNoBridges);

    TaskGroup tasks(ex);
    Event ready;
    // Event copies share one state: the loop gets a copy of ready and sets it, and the test waits
    // on its own.
    tasks.spawn([&x, ready](Context ctx) -> Task<void> { co_await x.connectLoop(ctx, ready); });
    // ready means that the first attempt is over, not that it succeeded. With no bridges it still
    // fires, and connected() stays false.
    co_await ready.wait();
    // Taken after the first attempt, so the calls already made by establish and the loop don't
    // count as retries. 200 ms at 60 ms a wait leaves room for about three; asking for two
    // tolerates a slow machine.
    int before = broker.count("v1.get_routes");
    co_await sleep_for(200ms);  // about three 60 ms retry waits
    EXPECT_GE(broker.count("v1.get_routes"), before + 2);
    EXPECT_TRUE(logged("route: no bridges available from broker"));
    EXPECT_FALSE(x.connected());
    tasks.stop();
    // The loop's coroutine refers to x, so it has to be finished before x goes out of scope; stop
    // only asks it to end.
    co_await tasks.async_join();
    broker.srv->close();
  });
}

// The relay path end to end: session, exit handshake, refusal, silence and
// a broken session that the loop replaces.
TEST_F(ExchangerTest, RelayStreamsThroughTheExitHandshake) {
  testing::run<void>([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    ScriptedBroker broker;
    broker.start(ex);
    ScriptedBridge bridge;
    bridge.start(ex);
    broker.bridges = {{"bridge-a", bridge.ln->address(), ""}};
    exchanger x(log(), relayConfig(broker.url));

    TaskGroup tasks(ex);
    Event ready;
    tasks.spawn([&x, ready](Context ctx) -> Task<void> { co_await x.connectLoop(ctx, ready); });
    co_await ready.wait();
    CO_ASSERT_TRUE(x.connected());
    EXPECT_TRUE(logged("authenticated as uid=77"));
    EXPECT_TRUE(logged("broker granted exit \"exit-1.test\" with 1 bridge(s)"));

    auto st = co_await x.status();
    EXPECT_EQ(st["connected"], true);
    EXPECT_EQ(st["bridge"], "bridge-a");
    EXPECT_EQ(st["exit"], "exit-1.test");
    EXPECT_EQ(st["uid"], 77u);
    EXPECT_EQ(st["broker_ok"], true);

    // Accepted: the exit sees the destination line, bytes echo back.
    {
      // A bracketed IPv6 destination must reach the exit exactly as written, brackets and port
      // included.
      std::string dest = "[::1]:8080";
      auto s = co_await x.streamFor(dest);
      CO_ASSERT_TRUE(s);
      EXPECT_EQ(s->exit.Hostname, "exit-1.test");
      std::string msg = "hello through the exit";
      CO_ASSERT_TRUE(co_await s->stream->write(as_bytes(msg)));
      std::string got(msg.size(), '\0');
      CO_ASSERT_TRUE(co_await read_full(*s->stream, std::as_writable_bytes(std::span(got))));
      EXPECT_EQ(got, msg);
      // The bridge's records are shared with its own tasks, hence the lock. Nothing is awaited
      // until the block ends, so the lock is never held across a suspension.
      std::lock_guard lock(bridge.mu);
      EXPECT_EQ(bridge.destinations.back(), "[::1]:8080");
      protocol::ExitRoute route;
      // The target the bridge receives is an encoded ExitRoute. Parsing it back shows that the
      // stream carried both the granted exit name and the held token.
      EXPECT_TRUE(route.ParseTarget(bridge.targets.back()));
      EXPECT_EQ(route.Host, "exit-1.test");
      EXPECT_EQ(route.Token.UID, 77u);
    }
    // Refused.
    bridge.answer = ScriptedBridge::Answer::refuse;
    {
      std::string dest = "127.0.0.1:9";
      auto s = co_await x.streamFor(dest);
      CO_ASSERT_FALSE(s);
      // The refusal is reported for this stream alone. The session stays in use, and the next
      // stream gets as far as its own handshake on it.
      EXPECT_EQ(s.error().message(), kErrExitRefused);
    }
    // Silent: the handshake deadline (10 s scaled) ends it.
    bridge.answer = ScriptedBridge::Answer::silent;
    {
      std::string dest = "127.0.0.1:9";
      auto s = co_await x.streamFor(dest);
      CO_ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), "exit handshake: mux: i/o timeout");
    }
    // Has to be restored before the session is broken, because the last stream of this test needs
    // an accepting bridge.
    bridge.answer = ScriptedBridge::Answer::accept;

    // The bridge drops the session: the loop notices and dials again.
    int auths = broker.count("v1.authenticate");
    // Counts from before the break: a higher route count proves a new attempt, while the
    // authenticate count must not move.
    int routes = broker.count("v1.get_routes");
    bridge.breakSessions();
    // Polls for at most 200 × 10 ms = 2 s and leaves early. The three waits go in order: break
    // logged, new routes fetched, connected again. Looking at connected() first could still find
    // the old session.
    for (int i = 0; i < 200 && !logged("bridge session broke; reconnecting"); ++i) co_await sleep_for(10ms);
    EXPECT_TRUE(logged("bridge session broke; reconnecting"));
    for (int i = 0; i < 200 && broker.count("v1.get_routes") == routes; ++i) co_await sleep_for(10ms);
    for (int i = 0; i < 200 && !x.connected(); ++i) co_await sleep_for(10ms);
    EXPECT_TRUE(x.connected());
    EXPECT_EQ(broker.count("v1.authenticate"), auths) << "the held token is still good";
    std::string dest = "127.0.0.1:1234";
    auto again = co_await x.streamFor(dest);
    EXPECT_TRUE(again);

    tasks.stop();
    co_await tasks.async_join();
    // Comes after the join: with the loop gone nothing dials again, so connected() must stay
    // false.
    x.dropSession();
    EXPECT_FALSE(x.connected());
    bridge.stop();
    co_await bridge.tasks->async_join();
    broker.srv->close();
  });
}

// A session outlives the token it was set up with: streams renew a token near
// its end, one broker call shared by the streams that arrive meanwhile, and
// never one that is still good for longer than the margin.
TEST_F(ExchangerTest, StreamsRenewAnExpiringTokenOnceBetweenThem) {
  struct Case {
    const char* name;
    std::int64_t expiresIn;  // of the held token when the streams start
    std::string authError;   // the broker's answer to authenticate
    int wantAuths;
    bool wantOK;
    bool wantRenewed;  // the exit sees the new token
  } cases[] = {
      {"90 s left: used as it is", 90, "", 0, true, false},
      {"60 s left: renewed once for all", 60, "", 1, true, true},
      {"expired: renewed once for all", -5, "", 1, true, true},
      {"renewal fails, token still good: used", 30, "database down", 1, true, false},
      {"renewal fails, token expired: streams fail", -5, "database down", 1, false, false},
  };
  constexpr int kStreams = 6;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    testing::run<void>([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      ScriptedBroker broker;
      broker.start(ex);
      ScriptedBridge bridge;
      bridge.start(ex);
      broker.bridges = {{"bridge-a", bridge.ln->address(), ""}};
      exchanger x(log(), relayConfig(broker.url));
      TaskGroup tasks(ex);
      Event ready;
      tasks.spawn([&x, ready](Context ctx) -> Task<void> { co_await x.connectLoop(ctx, ready); });
      co_await ready.wait();
      CO_ASSERT_TRUE(x.connected());

      // Changes only the expiry of the real token, after the session is up. Doing it earlier would
      // let the loop's own authenticate replace it.
      protocol::Token held = x.tokenForTest();
      held.Exp = unixNow() + tc.expiresIn;
      x.setTokenForTest(held);
      broker.authDelay = 100ms;  // the streams all arrive during the call
      // The error and the delay are set only now, since the loop's first login had to succeed.
      // That login is already in the count, so the checks below use the difference from
      // authsBefore.
      broker.authError = tc.authError;
      const int authsBefore = broker.count("v1.authenticate");

      int left = kStreams, ok = 0;
      std::vector<std::string> errors;
      std::vector<std::unique_ptr<mux::Stream>> streams;
      Event all;
      // The closure needs a name that lives until all is set: a coroutine lambda keeps its
      // captures in the closure object, not in its own frame. The last stream to finish, whether
      // it succeeded or failed, sets the event.
      auto one = [&]() -> Task<void> {
        std::string dest = "127.0.0.1:80";
        auto r = co_await x.streamFor(dest);
        if (r) {
          ++ok;
          streams.push_back(std::move(r->stream));
        } else {
          errors.push_back(r.error().message());
        }
        if (--left == 0) all.set();
      };
      for (int i = 0; i < kStreams; ++i) asio::co_spawn(ex, one(), asio::detached);
      co_await all.wait();
      // With 60 s left, the first of six streams starts a call that takes 100 ms and the other
      // five join it, giving a difference of 1 rather than 6. A failed call is shared in the same
      // way.
      EXPECT_EQ(broker.count("v1.authenticate") - authsBefore, tc.wantAuths);
      EXPECT_EQ(ok, tc.wantOK ? kStreams : 0);
      for (const auto& e : errors) EXPECT_EQ(e, "authenticate: database down");
      {
        std::lock_guard lock(bridge.mu);
        // Only streams that got a usable token reach the bridge. When renewal fails on an expired
        // token, ok is 0 and no target may have arrived.
        EXPECT_EQ(bridge.targets.size(), std::size_t(ok));
        for (const auto& t : bridge.targets) {
          protocol::ExitRoute route;
          CO_ASSERT_TRUE(route.ParseTarget(t));
          // A renewed token must have more than 3000 s left, far beyond the 60 s or less of the
          // held one. Otherwise the exit must see the held expiry exactly, also when a renewal was
          // tried and failed.
          if (tc.wantRenewed)
            EXPECT_GT(route.Token.Exp, unixNow() + 3000);
          else
            EXPECT_EQ(route.Token.Exp, held.Exp);
        }
      }
      // A renewed token serves the streams after it without another call.
      if (tc.wantRenewed) {
        std::string dest = "127.0.0.1:81";
        auto r = co_await x.streamFor(dest);
        EXPECT_TRUE(r);
        EXPECT_EQ(broker.count("v1.authenticate") - authsBefore, 1);
      }

      streams.clear();
      tasks.stop();
      co_await tasks.async_join();
      x.dropSession();
      bridge.stop();
      co_await bridge.tasks->async_join();
      broker.srv->close();
    });
  }
}

// The bridge stops reading while streams upload more than the path holds: the
// stalled carrier write ends the session within the silence limit, although
// the bridge's pings keep coming, and the connect loop dials a new one.
TEST_F(ExchangerTest, StalledUploadEndsTheSessionAndTheLoopReconnects) {
  testing::run<void>([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    ScriptedBroker broker;
    broker.start(ex);
    ScriptedBridge bridge;
    bridge.smallBuffers = true;
    bridge.sessionOpts.ping_interval = 50ms;  // the bridge is never silent
    bridge.start(ex);
    broker.bridges = {{"bridge-a", bridge.ln->address(), ""}};
    exchanger x(log(), relayConfig(broker.url));
    // Silence is judged after 400 ms while the bridge pings every 50 ms, so the limit can only be
    // met by the stalled write. The options must be set before the loop dials its first session.
    mux::Options opts;
    opts.ping_interval = 100ms;
    opts.silence_limit = 400ms;
    x.setMuxOptionsForTest(opts);

    TaskGroup tasks(ex);
    Event ready;
    tasks.spawn([&x, ready](Context ctx) -> Task<void> { co_await x.connectLoop(ctx, ready); });
    co_await ready.wait();
    CO_ASSERT_TRUE(x.connected());
    // Taken now because sessDied() follows the current session; after a redial it would give the
    // new session's event.
    Event died = x.sessDied();

    // Each stream may send 1 MiB before the bridge returns credit; eight of
    // them are more than the client's send buffer (4 MiB at most) holds.
    constexpr int kStreams = 8;
    // Shared ownership lets each upload keep its stream alive, even after this list is cleared
    // during a write.
    std::vector<std::shared_ptr<mux::Stream>> streams;
    for (int i = 0; i < kStreams; ++i) {
      std::string dest = "127.0.0.1:" + std::to_string(9000 + i);
      auto r = co_await x.streamFor(dest);
      CO_ASSERT_TRUE(r);
      streams.push_back(std::move(r->stream));
    }
    // Only after all streams are open, since their handshakes need a bridge that still reads.
    bridge.freezeSessions();
    int writing = kStreams;
    Event uploadsEnded;
    auto upload = [&writing, &uploadsEnded](std::shared_ptr<mux::Stream> st) -> Task<void> {
      // Exactly the initial credit, so a write never has to wait for the bridge to grant more.
      // Eight streams offer 8 MiB, and the stall comes from the full carrier, not from flow
      // control.
      std::string big(std::size_t(mux::kInitialCredit), 'u');
      (void)co_await st->write(as_bytes(big));
      if (--writing == 0) uploadsEnded.set();
    };
    for (auto& st : streams) asio::co_spawn(ex, upload(st), asio::detached);
    auto t0 = Clock::now();
    asio::steady_timer limit(ex, 3s);
    // Whichever finishes first cancels the other, so a session that never ends fails the test
    // after 3 s instead of hanging it.
    co_await (died.wait() || limit.async_wait(use_nothrow));
    EXPECT_TRUE(died.is_set()) << "the session must end";
    EXPECT_LT(Clock::now() - t0, 2s);
    // Both checks are needed to tell the causes apart: the session must end for the stalled write,
    // not for a quiet peer.
    EXPECT_TRUE(logged("mux: write stalled for "));
    EXPECT_FALSE(logged("peer silent"));

    // connected() alone could still describe the old session, so the current one must also be
    // alive and the break already logged.
    for (int i = 0; i < 300 && !(x.connected() && !x.sessDied().is_set() && logged("bridge session broke")); ++i)
      co_await sleep_for(10ms);
    EXPECT_TRUE(logged("bridge session broke; reconnecting"));
    EXPECT_TRUE(x.connected());
    std::string dest = "127.0.0.1:1234";
    auto again = co_await x.streamFor(dest);
    EXPECT_TRUE(again) << (again ? "" : again.error().message());

    streams.clear();
    tasks.stop();
    co_await tasks.async_join();
    x.dropSession();
    // The uploads write to writing and uploadsEnded in this frame, so they must all have returned
    // before it goes away.
    co_await uploadsEnded.wait();
    bridge.stop();
    co_await bridge.tasks->async_join();
    broker.srv->close();
  });
}

// The broker answers with the listed errors in turn, then succeeds. A token error leads to one
// authenticate and one more try; a second such error is final, and an unrelated one such as
// "database down" is returned without a retry.
TEST_F(ExchangerTest, FetchNodesRetriesOnceAfterATokenError) {
  struct Case {
    std::vector<std::string> errors;
    bool wantOK;
    int wantNodeCalls;
    int wantAuths;
  } cases[] = {
      {{}, true, 1, 0},
      {{"token expired at 12:00"}, true, 2, 1},
      {{"bad token"}, true, 2, 1},
      {{"invalid token"}, true, 2, 1},
      {{"expired", "expired"}, false, 2, 1},
      {{"database down"}, false, 1, 0},
  };
  for (const auto& tc : cases) {
    testing::run<void>([&]() -> Task<void> {
      ScriptedBroker broker;
      broker.start(co_await asio::this_coro::executor);
      broker.nodeErrors = tc.errors;
      exchanger x(log(), relayConfig(broker.url));
      protocol::Token t;
      t.UID = 77;
      t.Exp = unixNow() + 3600;
      x.setTokenForTest(t);
      if (!tc.errors.empty() && tc.wantAuths) {
        // The broker says the token is bad although it looks fine here: only
        // a token near its end is replaced, so make this one end soon.
        t.Exp = unixNow() + 30;
        x.setTokenForTest(t);
      }
      auto r = co_await x.fetchNodes();
      EXPECT_EQ(bool(r), tc.wantOK);
      if (r) {
        EXPECT_EQ(r->size(), 2u);
      }
      EXPECT_EQ(broker.count("v1.get_nodes"), tc.wantNodeCalls);
      EXPECT_EQ(broker.count("v1.authenticate"), tc.wantAuths);
      broker.srv->close();
    });
  }
}

// An address, or either flag set to a real boolean true, selects direct mode. The text "true" does
// not count, so the type of the value matters as well as its content.
TEST_F(ExchangerTest, DirectModeRule) {
  struct Case {
    const char* name;
    std::string address;
    protocol::ExtraMap extra;
    bool want;
  } cases[] = {
      {"address", "192.0.2.5", {}, true},
      {"ingress only", "", {{"ingress_only", true}}, true},
      {"endpoint on connect", "", {{"endpoint_on_connect", true}}, true},
      {"ingress only false", "", {{"ingress_only", false}}, false},
      {"ingress only as text", "", {{"ingress_only", "true"}}, false},
      {"nothing", "", {}, false},
  };
  for (const auto& tc : cases) {
    Config c;
    c.DirectNode.Address = tc.address;
    c.DirectNode.Extra = tc.extra;
    exchanger x(log(), c);
    EXPECT_EQ(x.isDirect(), tc.want) << tc.name;
    // The rule follows configuration updates both ways.
    x.updateConfig(Config{});
    // Clearing the direct node must take effect on a live exchanger, so the mode can't be fixed at
    // construction.
    EXPECT_FALSE(x.isDirect()) << tc.name;
    x.updateConfig(c);
    EXPECT_EQ(x.isDirect(), tc.want) << tc.name;
  }
}

TEST_F(ExchangerTest, DirectModeStatusAndNodes) {
  testing::run<void>([&]() -> Task<void> {
    ScriptedBroker broker;
    broker.start(co_await asio::this_coro::executor);
    // The broker is up and configured on purpose: the zero counts below then show that direct mode
    // doesn't ask it, rather than that it couldn't be reached.
    Config c = relayConfig(broker.url);
    c.DirectNode.ID = "api-7";
    c.DirectNode.Name = "Tokyo 1";
    c.DirectNode.Address = "192.0.2.7";
    c.DirectNode.Port = 443;
    exchanger x(log(), c);
    Context bg = Context::background();
    // Checked before any other call, so the line has to come from the constructor.
    EXPECT_TRUE(logged("direct node mode: Tokyo 1 (192.0.2.7:443)"));
    CO_ASSERT_TRUE(co_await x.establish(bg));
    auto st = co_await x.status();
    EXPECT_EQ(st["connected"], true);
    EXPECT_EQ(st["bridge"], "Tokyo 1");
    EXPECT_EQ(st["exit"], "192.0.2.7");
    // False although the broker is running: no info request is made in direct mode, so there is no
    // probe result to report.
    EXPECT_EQ(st["broker_ok"], false);
    EXPECT_EQ(broker.count("info"), 0);
    auto nodes = co_await x.fetchNodes();
    CO_ASSERT_TRUE(nodes);
    CO_ASSERT_TRUE(nodes->size() == 1u);
    EXPECT_EQ((*nodes)[0].ID, "api-7");
    EXPECT_EQ(broker.count("v1.get_nodes"), 0);
    EXPECT_FALSE(x.brokerClient().has_value());
    broker.srv->close();
  });
}

TEST_F(ExchangerTest, BrokerProbeFailsOnADeadBroker) {
  testing::run<void>([&]() -> Task<void> {
    // Binding port 0 and closing the listener again yields a loopback address that was just free,
    // so the probe finds nobody listening.
    auto ln = TcpListener::listen(co_await asio::this_coro::executor, "127.0.0.1:0");
    std::string url = "http://" + (*ln)->address();
    (*ln)->close();
    exchanger x(log(), relayConfig(url));
    auto st = co_await x.status();
    EXPECT_EQ(st["broker_ok"], false);
    EXPECT_EQ(st["connected"], false);
    EXPECT_EQ(st["bridge"], "");
    EXPECT_EQ(st["broker_url"], url);
  });
}

TEST_F(ExchangerTest, CloseActiveConnsClosesTrackedOnly) {
  testing::run<void>([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto ln = std::move(*TcpListener::listen(ex, "127.0.0.1:0"));
    Context bg = Context::background();
    // Dialling and accepting one pair at a time makes sure that each peer belongs to its client;
    // two dials in a row could be accepted in either order.
    auto a = std::move(*co_await dial_tcp(bg, ln->address()));
    auto aPeer = std::move(*co_await ln->accept());
    auto b = std::move(*co_await dial_tcp(bg, ln->address()));
    auto bPeer = std::move(*co_await ln->accept());
    exchanger x(log(), Config{});
    // Tracking takes a raw pointer and the test keeps ownership. The returned function removes the
    // entry, so a finished relay is no longer closed by a later disconnect.
    auto untrackA = x.trackConn(a.get());
    auto untrackB = x.trackConn(b.get());
    untrackB();  // b's relay ended before the disconnect
    EXPECT_EQ(x.activeConnCount(), 1u);
    x.closeActiveConns();
    EXPECT_EQ(x.activeConnCount(), 0u);
    std::byte buf[1];
    auto ra = co_await aPeer->read_some(buf);
    // A close may reach the peer as end of stream or as an error, and either one counts.
    EXPECT_TRUE(!ra || *ra == 0) << "a was closed";
    std::string ping = "x";
    EXPECT_TRUE(co_await bPeer->write(as_bytes(ping)));
    auto rb = co_await b->read_some(buf);
    EXPECT_TRUE(rb && *rb == 1) << "b still works";
    untrackA();  // after the close: harmless
  });
}

}  // namespace
}  // namespace zv
