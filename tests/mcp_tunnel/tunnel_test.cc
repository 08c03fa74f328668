// The MCP/1 tunnel client against the sandbox's MCP/1 endpoint, all on
// loopback: version negotiation, padded and plain byte streams, the
// sharing of one HTTP/2 connection, half-close and the failure texts.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>

#include "loopback.h"
#include "protocol/mcp/tcp_client.h"
#include "runtime/event.h"
#include "sandbox/mcp.h"
#include "sandbox/pki.h"
#include "testing/testing.h"

namespace zv::mcp {
namespace {

using namespace asio::experimental::awaitable_operators;
using testing::Service;

// One certificate authority, made on first use and kept for the whole process. The endpoint gets
// its identity from it and the client gets ca_pem as its root, so the two agree without any files
// on disk.
const sandbox::Pki& pki() {
  static const sandbox::Pki p = sandbox::Pki::make("mcp tunnel test CA");
  return p;
}

// Whole seconds since the epoch, the unit add_grant is given here: +3600 is an hour ahead, -5 is
// already past.
std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Env::make registers this grant with the endpoint and the client presents it, unless a test
// overwrites Env::grant.
constexpr const char* kGrant = "grant-7f3a";

// An endpoint, a client of it and a destination, torn down at the end so
// the test's io_context runs dry.
struct Env {
  std::unique_ptr<sandbox::McpEndpoint> ep;
  std::unique_ptr<TCPClient> client;
  std::shared_ptr<testing::Destination> dest;
  // Shared with the client's grant provider, so writing through this pointer after make() changes
  // what the next dial presents. A plain member would not do, because the Env is moved out to the
  // caller.
  std::shared_ptr<std::string> grant = std::make_shared<std::string>(kGrant);

  // Builds the endpoint first, since the client needs its URL. A client that cannot be built is
  // recorded as a failure but leaves client null, which is why callers check env.client before
  // they dial.
  static Task<Env> make(Service kind, std::uint64_t source_bytes = 0, const TLSOptions* base = nullptr) {
    Env e;
    TLSOptions tls;
    // Copied before root_pem is set below: a caller's ECH list or server name is kept, while the
    // root is the test CA in either case.
    if (base) tls = *base;
    auto ex = co_await asio::this_coro::executor;
    auto ln = TcpListener::listen(ex, "127.0.0.1:0");
    EXPECT_TRUE(ln);
    auto ep = sandbox::McpEndpoint::start(ex, pki(), std::move(*ln));
    EXPECT_TRUE(ep) << (ep ? "" : ep.error().message());
    e.ep = std::move(*ep);
    e.ep->add_grant(kGrant, unixNow() + 3600);
    e.dest = testing::startDestination(ex, kind, source_bytes);
    tls.root_pem = pki().ca_pem;
    auto g = e.grant;
    // The provider holds its own reference to the string and reads it on each call, not once at
    // construction. That is what lets a test swap the grant on a client that already exists.
    auto c = NewMemberTCPClient(e.ep->url(), &tls,
                                [g](const Context&) -> Task<Result<std::string>> { co_return *g; }, {});
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    if (c) e.client = std::move(*c);
    co_return e;
  }

  // Called by hand as the last step of a test, since there is no destructor to do it. The client
  // goes before the endpoint it is connected to. Afterwards client is null, so counters must be
  // read before this call.
  void close() {
    client.reset();
    if (ep) ep->close();
    if (dest) dest->ln->close();
  }
};

// Writes data and reads it back concurrently through one echo tunnel.
Task<Result<std::vector<std::byte>>> echoThrough(Conn& c, const std::vector<std::byte>& data) {
  // Writing has to overlap with reading. The echo comes back while data is still going out, and
  // with nobody reading it a payload larger than the windows would leave both sides waiting for
  // each other.
  auto writer = [&]() -> Task<Result<void>> {
    // Uneven pieces, so writes straddle padding records.
    std::size_t off = 0, step = 7001;
    // The piece size runs 7001, 21004, 63013, 49038 and so on. The remainder is 0 to 70000 and one
    // is added, so a step is never zero and the loop always moves on. The std::min cuts the last
    // piece to what is left.
    while (off < data.size()) {
      std::size_t n = std::min(step, data.size() - off);
      if (auto r = co_await c.write(ConstBytes(data.data() + off, n)); !r) co_return r;
      off += n;
      step = step * 3 % 70001 + 1;
    }
    // Half-closes after the last byte, so the echoing side sees the end of the stream and the
    // reader can finish.
    co_return co_await c.close_write();
  };
  // Waits for both halves. A failed write comes back as a value, not an exception, so it does not
  // cancel the reader; the reader has to end by itself.
  auto [w, got] = co_await (writer() && testing::readAll(c, data.size()));
  // The write error is reported first, because a short read is usually just its consequence.
  if (!w) co_return fail(w.error());
  co_return got;
}

// Runs the sizes one after another through a single client, so later dials find the version
// already settled and a connection already open. The counters at the end prove that both were
// reused.
TEST(McpTunnel, PaddedEchoIsByteExactAcrossRecordBoundariesAndWindows) {
  // Lengths just below, on and just above 16384 and 65536, where an off-by-one in splitting or
  // reassembly would show. The last three, 262147, 1048583 and 6291459 bytes, need the
  // flow-control windows to be refilled along the way; HTTP/2's default window is 65535.
  const std::vector<std::size_t> sizes = {1,          16383,          16384,         16385, 16436,
                                          16437,      32768,          65535,         65536, 65537,
                                          262144 + 3, (1u << 20) + 7, (6u << 20) + 3};
  zv::testing::run<void>(
      [&]() -> Task<void> {
        auto env = co_await Env::make(Service::echo);
        CO_ASSERT_TRUE(env.client);
        for (std::size_t size : sizes) {
          auto conn = co_await env.client->DialTCP(Context::background(), env.dest->address());
          CO_ASSERT_TRUE(conn);
          auto data = testing::pattern(size, static_cast<std::uint32_t>(size));
          auto got = co_await echoThrough(**conn, data);
          EXPECT_TRUE(got) << size << ": " << (got ? "" : got.error().message());
          if (got) {
            // Compared as a bool with only the sizes printed, since a mismatch would otherwise
            // dump megabytes into the log.
            EXPECT_TRUE(*got == data) << "size " << size << " came back as " << got->size() << " bytes";
          }
          (*conn)->close();
        }
        // The counter reads 0 while no version is settled, 1 once the padded version "2" has been
        // accepted and 2 after the move to plain "1". The tests below rely on all three values.
        EXPECT_EQ(env.client->padded(), 1u);
        // Thirteen sizes make thirteen requests for "2" and none for "1", all over one connection.
        EXPECT_EQ(env.ep->requests("2"), sizes.size());
        EXPECT_EQ(env.ep->requests("1"), 0u);
        EXPECT_EQ(env.ep->connections(), 1u);
        env.close();
      },
      std::chrono::seconds(120));
}

// All dials start before any connection exists, which is the hard case for sharing: a client that
// connected once per waiting dial would show up in the connection counts. The echoes start only
// when every tunnel is open.
TEST(McpTunnel, HundredParallelStreamsShareOneConnection) {
  zv::testing::run<void>(
      [&]() -> Task<void> {
        auto env = co_await Env::make(Service::echo);
        CO_ASSERT_TRUE(env.client);
        constexpr int kStreams = 100;
        // Sized up front so each coroutine moves its result into its own slot and the vector is
        // never reallocated while they run.
        std::vector<ConnPtr> conns(kStreams);
        int opened = 0, echoed = 0;
        auto one = [&](int i) -> Task<void> {
          auto c = co_await env.client->DialTCP(Context::background(), env.dest->address());
          // A failed dial is recorded and the coroutine still returns normally. The countdown
          // therefore reaches zero and the test ends with a message instead of waiting forever.
          if (!c) {
            ADD_FAILURE() << "stream " << i << ": " << c.error().message();
            co_return;
          }
          conns[i] = std::move(*c);
          ++opened;
        };
        auto ex = co_await asio::this_coro::executor;
        auto pending = std::make_shared<int>(kStreams);
        Event all_open;
        for (int i = 0; i < kStreams; ++i)
          asio::co_spawn(
              ex,
              [&, i]() -> Task<void> {
                // The index is captured by value because the loop moves on before this runs.
                // Everything else is captured by reference, which holds because the outer
                // coroutine stays suspended on all_open until the last of these has counted down.
                co_await one(i);
                if (--*pending == 0) all_open.set();
              },
              asio::detached);
        co_await all_open.wait();
        // Must stop the test on failure: a dial that failed left a null entry in conns, and the
        // loop below dereferences each one.
        CO_ASSERT_TRUE(opened == kStreams);
        // Every stream is open at once; now each carries its own bytes.
        for (int i = 0; i < kStreams; ++i) {
          // Lengths run from 1000 to 1099 and the seed differs too, so bytes delivered to the
          // wrong stream cannot compare equal.
          auto data = testing::pattern(1000 + i, i);
          auto got = co_await echoThrough(*conns[i], data);
          if (got && *got == data) ++echoed;
        }
        EXPECT_EQ(echoed, kStreams);
        // The endpoint's count of accepted connections and the client's count of dialled ones must
        // agree on one.
        EXPECT_EQ(env.ep->connections(), 1u);
        EXPECT_EQ(env.client->dialled(), 1u);
        EXPECT_EQ(env.ep->tunnels(), static_cast<std::uint64_t>(kStreams));
        for (auto& c : conns) c->close();
        env.close();
      },
      std::chrono::seconds(60));
}

// The endpoint takes only version "1" at first. Round one costs two requests, "2" and then "1";
// rounds two and three cost one each. The count for "2" thus stays at 1 while the count for "1"
// follows the round number.
TEST(McpTunnel, RejectedPaddedVersionMovesToPlainForGood) {
  zv::testing::run<void>([&]() -> Task<void> {
    auto env = co_await Env::make(Service::echo);
    CO_ASSERT_TRUE(env.client);
    env.ep->set_plain_only(true);
    for (int round = 1; round <= 3; ++round) {
      auto conn = co_await env.client->DialTCP(Context::background(), env.dest->address());
      CO_ASSERT_TRUE(conn);
      auto data = testing::pattern(40000, round);
      auto got = co_await echoThrough(**conn, data);
      EXPECT_TRUE(got && *got == data) << "round " << round;
      EXPECT_EQ(env.client->padded(), 2u);
      // Version "2" was asked for once only, on the first dial.
      EXPECT_EQ(env.ep->requests("2"), 1u) << "round " << round;
      EXPECT_EQ(env.ep->requests("1"), static_cast<std::uint64_t>(round));
      (*conn)->close();
    }
    // Even once the endpoint takes version "2" again, the client stays plain.
    env.ep->set_plain_only(false);
    // The fourth dial is the real proof of "for good": "2" would succeed now, so an unchanged
    // count means that the client did not ask.
    auto conn = co_await env.client->DialTCP(Context::background(), env.dest->address());
    CO_ASSERT_TRUE(conn);
    (*conn)->close();
    EXPECT_EQ(env.ep->requests("2"), 1u);
    env.close();
  });
}

// A rejected grant looks the same as a rejected version at first, so the client tries "1" too.
// Since both fail, it must not conclude that the endpoint is plain only.
TEST(McpTunnel, BadGrantsAreRejectedWithTheirStatus) {
  struct Row {
    std::string name;
    std::string grant;
    std::int64_t expiry_offset;  // for the grant added to the endpoint; 0: not added
    std::string want;
  };
  const std::vector<Row> rows = {
      {"unknown grant", "forged", 0, "MCP/1 CONNECT rejected (HTTP status 403)"},
      {"expired grant", "old-grant", -5, "MCP/1 CONNECT rejected (HTTP status 403)"},
      {"no grant", "", 0, "MCP/1 CONNECT rejected (HTTP status 401)"},
  };
  for (const auto& row : rows) {
    // A fresh environment per row, so the request counters start at zero and no version has been
    // settled by an earlier row.
    zv::testing::run<void>([&]() -> Task<void> {
      auto env = co_await Env::make(Service::echo);
      CO_ASSERT_TRUE(env.client);
      // Only the expired row gets here: its grant is known to the endpoint but ended five seconds
      // ago. The unknown and the empty one stay unregistered.
      if (row.expiry_offset != 0) env.ep->add_grant(row.grant, unixNow() + row.expiry_offset);
      *env.grant = row.grant;
      auto conn = co_await env.client->DialTCP(Context::background(), env.dest->address());
      EXPECT_FALSE(conn) << row.name;
      if (!conn) {
        // A grant that was presented but not accepted gives 403, an absent one 401. The text
        // carries the status, so the rows can be told apart.
        EXPECT_EQ(conn.error().message(), row.want) << row.name;
      }
      // A rejection of "2" is followed by one try of "1"; neither is kept.
      EXPECT_EQ(env.ep->requests("2"), 1u) << row.name;
      EXPECT_EQ(env.ep->requests("1"), 1u) << row.name;
      // Still 0: the next dial with a good grant would start from the padded version again.
      EXPECT_EQ(env.client->padded(), 0u) << row.name;
      env.close();
    });
  }
}

// The grant is valid in this test, so the 403 is about the destination, although the text is the
// same as for a bad grant.
TEST(McpTunnel, DestinationsOffLoopbackAreRefusedByTheSandbox) {
  zv::testing::run<void>([&]() -> Task<void> {
    auto env = co_await Env::make(Service::echo);
    CO_ASSERT_TRUE(env.client);
    // A documentation address: the endpoint refuses it without dialling.
    auto conn = co_await env.client->DialTCP(Context::background(), "192.0.2.1:80");
    EXPECT_FALSE(conn);
    if (!conn) {
      EXPECT_EQ(conn.error().message(), "MCP/1 CONNECT rejected (HTTP status 403)");
    }
    env.close();
  });
}

// Only an answer from the endpoint may trigger the second version. A connection that breaks says
// nothing about versions, and retrying there could settle on plain for no reason.
TEST(McpTunnel, TransportErrorIsNotRetriedWithPlainVersion) {
  zv::testing::run<void>([&]() -> Task<void> {
    auto env = co_await Env::make(Service::echo);
    CO_ASSERT_TRUE(env.client);
    env.ep->set_drop_requests(true);
    auto conn = co_await env.client->DialTCP(Context::background(), env.dest->address());
    CO_ASSERT_FALSE(conn);
    // Checks only that the text is not the rejection text; the exact transport error is left open.
    EXPECT_EQ(conn.error().message().find("MCP/1 CONNECT rejected"), std::string::npos)
        << conn.error().message();
    // The endpoint counts the request before dropping it, so this shows that the attempt did
    // arrive, once.
    EXPECT_EQ(env.ep->requests("2"), 1u);
    EXPECT_EQ(env.ep->requests("1"), 0u);
    EXPECT_EQ(env.client->padded(), 0u);
    // The next dial opens a fresh connection.
    env.ep->set_drop_requests(false);
    // The same client has to recover without being rebuilt. The version was left at 0, so this
    // dial asks for "2" and settles on 1, over the second connection the endpoint has seen.
    auto again = co_await env.client->DialTCP(Context::background(), env.dest->address());
    CO_ASSERT_TRUE(again);
    EXPECT_EQ(env.client->padded(), 1u);
    EXPECT_EQ(env.ep->connections(), 2u);
    (*again)->close();
    env.close();
  });
}

TEST(McpTunnel, UnreachableEndpointIsATransportError) {
  zv::testing::run<void>([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    // A port that was just free: nothing listens there.
    std::string addr;
    {
      // Port 0 lets the system choose. The address has to be read before the listener is closed,
      // and the braces end the listener's life before the client is made.
      auto ln = TcpListener::listen(ex, "127.0.0.1:0");
      CO_ASSERT_TRUE(ln);
      addr = (*ln)->address();
      (*ln)->close();
    }
    TLSOptions tls;
    tls.root_pem = pki().ca_pem;
    int grants = 0;
    auto c = NewMemberTCPClient("https://" + addr, &tls,
                                [&](const Context&) -> Task<Result<std::string>> {
                                  ++grants;
                                  co_return std::string(kGrant);
                                },
                                {});
    CO_ASSERT_TRUE(c);
    // The destination is only a placeholder, as the dial fails on the way to the endpoint.
    auto conn = co_await (*c)->DialTCP(Context::background(), "127.0.0.1:9");
    CO_ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().message().find("MCP/1 CONNECT rejected"), std::string::npos);
    // One call to the provider means one attempt. The dialled count stays at 0 because no
    // connection was ever established.
    EXPECT_EQ(grants, 1);
    EXPECT_EQ((*c)->dialled(), 0u);
  });
}

// A peer that accepts but stays silent gives no error at the TCP level, so only the client's own
// timer can end the dial.
TEST(McpTunnel, SilentEndpointEndsInTheTLSHandshakeTimeout) {
  zv::testing::run<void>(
      [&]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        // Takes the connection and never says a word.
        auto ln = TcpListener::listen(ex, "127.0.0.1:0");
        CO_ASSERT_TRUE(ln);
        // Turned into shared ownership because the detached accept loop and the test body both use
        // the listener, and either may finish first.
        std::shared_ptr<TcpListener> silent(std::move(*ln));
        // Accepted connections are kept here on purpose. Letting one go out of scope would close
        // its socket, and the client would see a broken connection instead of silence.
        auto held = std::make_shared<std::vector<std::unique_ptr<TcpConn>>>();
        asio::co_spawn(
            ex,
            [silent, held]() -> Task<void> {
              for (;;) {
                auto c = co_await silent->accept();
                // The way out of the loop: closing the listener at the end of the test makes
                // accept fail, and the coroutine returns.
                if (!c) co_return;
                held->push_back(std::move(*c));
              }
            },
            asio::detached);
        TLSOptions tls;
        tls.root_pem = pki().ca_pem;
        auto c = NewMemberTCPClient(
            "https://" + silent->address(), &tls,
            [](const Context&) -> Task<Result<std::string>> { co_return std::string(kGrant); }, {});
        CO_ASSERT_TRUE(c);
        auto start = Clock::now();
        auto conn = co_await (*c)->DialTCP(Context::background(), "127.0.0.1:9");
        auto took = Clock::now() - start;
        CO_ASSERT_FALSE(conn);
        EXPECT_EQ(conn.error().message(), "mcp: TLS handshake timeout");
        EXPECT_TRUE(is_timeout(conn.error()));
        // The lower bound shows that the timer ended the dial and not an early error; the upper
        // one leaves room for a slow machine.
        EXPECT_GE(took, std::chrono::seconds(8));
        EXPECT_LT(took, std::chrono::seconds(11));
        silent->close();
        for (auto& h : *held) h->close();
      },
      std::chrono::seconds(30));
}

// The URL points at a port where no endpoint was started, so a connection error would be the other
// possible outcome. Expecting the provider's exact text shows that its error wins and gets no
// prefix.
TEST(McpTunnel, GrantProviderErrorIsReturnedUnchanged) {
  zv::testing::run<void>([&]() -> Task<void> {
    TLSOptions tls;
    tls.root_pem = pki().ca_pem;
    auto c = NewMemberTCPClient(
        "https://127.0.0.1:1", &tls,
        [](const Context&) -> Task<Result<std::string>> { co_return fail("grant: expired"); }, {});
    CO_ASSERT_TRUE(c);
    auto conn = co_await (*c)->DialTCP(Context::background(), "127.0.0.1:9");
    CO_ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().message(), "grant: expired");
  });
}

TEST(McpTunnel, ResponseHeaderTimeoutEndsTheAttempt) {
  zv::testing::run<void>(
      [&]() -> Task<void> {
        auto env = co_await Env::make(Service::echo);
        CO_ASSERT_TRUE(env.client);
        // Far longer than the client is willing to wait, so the answer cannot arrive first.
        env.ep->set_answer_delay(std::chrono::seconds(40));
        auto start = Clock::now();
        auto conn = co_await env.client->DialTCP(Context::background(), env.dest->address());
        auto took = Clock::now() - start;
        CO_ASSERT_FALSE(conn);
        EXPECT_TRUE(is_timeout(conn.error())) << conn.error().message();
        EXPECT_EQ(conn.error().message(), "mcp: timeout awaiting response headers");
        // Only a lower bound, to rule out an early failure that happens to look like a timeout.
        EXPECT_GE(took, std::chrono::seconds(12));
        // No answer, so no second version.
        EXPECT_EQ(env.ep->requests("1"), 0u);
        env.close();
      },
      std::chrono::seconds(40));
}

// Same silent endpoint as in the header timeout test, but here the caller's context runs out
// first, after 300 ms. The error must still count as a timeout, and must not lead to a second
// version.
TEST(McpTunnel, CancelledContextEndsTheOpen) {
  zv::testing::run<void>([&]() -> Task<void> {
    auto env = co_await Env::make(Service::echo);
    CO_ASSERT_TRUE(env.client);
    env.ep->set_answer_delay(std::chrono::seconds(40));
    auto ctx = Context::background().with_timeout(std::chrono::milliseconds(300));
    auto conn = co_await env.client->DialTCP(ctx, env.dest->address());
    CO_ASSERT_FALSE(conn);
    EXPECT_TRUE(is_timeout(conn.error())) << conn.error().message();
    EXPECT_EQ(env.ep->requests("1"), 0u);
    env.close();
  });
}

TEST(McpTunnel, HalfCloseUpstreamLetsTheAnswerThrough) {
  // Both versions are covered because end of stream passes through different paths with and
  // without padding records.
  for (bool plain : {false, true}) {
    zv::testing::run<void>([&]() -> Task<void> {
      auto env = co_await Env::make(Service::count);
      CO_ASSERT_TRUE(env.client);
      env.ep->set_plain_only(plain);
      auto conn = co_await env.client->DialTCP(Context::background(), env.dest->address());
      CO_ASSERT_TRUE(conn);
      auto data = testing::pattern(300000, 9);
      // Nothing is read while these 300000 bytes go out. That cannot stall here, because this
      // destination sends nothing back until it has seen the end.
      CO_ASSERT_TRUE(co_await (*conn)->write(ConstBytes(data)));
      // The destination answers only once it has read our end of stream.
      CO_ASSERT_TRUE(co_await (*conn)->close_write());
      auto got = co_await testing::readAll(**conn);
      CO_ASSERT_TRUE(got);
      // The answer is the number of bytes received, in decimal. It proves two things at once: no
      // byte was lost before the half-close, and the read direction outlived it.
      EXPECT_EQ(std::string(as_string(*got)), "300000\n") << (plain ? "plain" : "padded");
      EXPECT_EQ(env.client->padded(), plain ? 2u : 1u);
      (*conn)->close();
      env.close();
    });
  }
}

TEST(McpTunnel, SlowReaderHoldsTheSenderBackByFlowControl) {
  // 96 MiB, well above the 40 MiB bound checked below, so a sender that was not held back would go
  // clearly past it.
  constexpr std::uint64_t kOffered = 96ull << 20;
  zv::testing::run<void>(
      [&]() -> Task<void> {
        auto env = co_await Env::make(Service::source, kOffered);
        CO_ASSERT_TRUE(env.client);
        auto conn = co_await env.client->DialTCP(Context::background(), env.dest->address());
        CO_ASSERT_TRUE(conn);
        // Nobody reads for a while: the windows, not memory, must stop the
        // source (socket buffers on loopback hold a few MiB at most).
        co_await sleep_for(std::chrono::seconds(2));
        // A snapshot of what the destination has managed to write so far, taken before the first
        // read reopens the windows.
        const auto held = env.dest->written->load();
        EXPECT_LT(held, 40ull << 20) << "bytes written while nobody read";
        std::uint64_t total = 0;
        std::vector<std::byte> buf(64u << 10);
        // Eight bits wide so that it wraps from 255 to 0, matching a source that repeats the byte
        // values 0 to 255.
        std::uint8_t want = 0;
        bool in_order = true;
        for (;;) {
          auto n = co_await (*conn)->read_some(buf);
          // A normal end arrives as an error too, so is_eof separates it from a real failure. The
          // loop ends in both cases, and the total shows whether it ended early.
          if (!n) {
            EXPECT_TRUE(is_eof(n.error())) << n.error().message();
            break;
          }
          // Checking stops at the first wrong byte, but the counting goes on, so order and length
          // are judged separately.
          for (std::size_t i = 0; i < *n && in_order; ++i)
            if (buf[i] != std::byte(want++)) in_order = false;
          total += *n;
        }
        EXPECT_TRUE(in_order);
        EXPECT_EQ(total, kOffered);
        (*conn)->close();
        env.close();
      },
      std::chrono::seconds(120));
}

TEST(McpTunnel, ResponseHeaderBlockIsLimitedTo16384Bytes) {
  struct Row {
    std::size_t filler;  // bytes of the extra header's value
    bool ok;
  };
  // The limit counts names and values: ":status" "200", "mcp-version" "2",
  // "x-filler" and its value.
  const std::size_t fixed = 7 + 3 + 11 + 1 + 8;
  // The fixed part is 30 bytes. A filler of 16354 makes exactly 16384 and passes, one more makes
  // 16385 and is refused, so the limit is inclusive. The row with 40000 is over by far.
  const std::vector<Row> rows = {
      {1000, true}, {16384 - fixed, true}, {16384 - fixed + 1, false}, {40000, false}};
  for (const auto& row : rows) {
    zv::testing::run<void>([&]() -> Task<void> {
      auto env = co_await Env::make(Service::echo);
      CO_ASSERT_TRUE(env.client);
      env.ep->set_answer_header_bytes(row.filler);
      auto conn = co_await env.client->DialTCP(Context::background(), env.dest->address());
      // Checked for every row, so a good row that fails is reported here even though neither
      // branch below looks at its error.
      EXPECT_EQ(static_cast<bool>(conn), row.ok) << row.filler;
      if (conn) {
        (*conn)->close();
      } else if (!row.ok) {
        EXPECT_EQ(conn.error().message(), "mcp: header block larger than 16384 bytes") << row.filler;
        // Not an answer: no second version.
        EXPECT_EQ(env.ep->requests("1"), 0u);
      }
      env.close();
    });
  }
}

TEST(McpTunnel, IdleConnectionsCloseAndCloseIdleConnectionsSparesBusyOnes) {
  zv::testing::run<void>([&]() -> Task<void> {
    auto env = co_await Env::make(Service::echo);
    CO_ASSERT_TRUE(env.client);
    auto busy = co_await env.client->DialTCP(Context::background(), env.dest->address());
    CO_ASSERT_TRUE(busy);
    // Must leave the busy connection alone, although the call comes while no bytes are moving: an
    // open stream is what counts as use.
    env.client->CloseIdleConnections();
    EXPECT_EQ(env.client->connections(), 1u);  // it carries a stream
    (*busy)->close();
    // The reset reaches the connection before it counts as idle.
    for (int i = 0; i < 50 && env.client->connections() > 0; ++i) {
      // Polls for up to 50 times 10 ms, half a second, and asks again each time, since a call made
      // too early finds the stream still registered.
      co_await sleep_for(std::chrono::milliseconds(10));
      env.client->CloseIdleConnections();
    }
    EXPECT_EQ(env.client->connections(), 0u);
    env.close();
  });

  // The idle timer itself, with a short timeout on the transport.
  zv::testing::run<void>([&]() -> Task<void> {
    // Only the endpoint and the destination are used from here. The client offers no idle timeout
    // in this test, so a transport is built directly with 300 ms.
    auto env = co_await Env::make(Service::echo);
    transportOptions opts;
    opts.address = env.ep->address();
    opts.tls.server_name = "127.0.0.1";
    opts.tls.min_version = vmess::TlsConfig::Version::tls13;
    opts.tls.root_pem = pki().ca_pem;
    opts.tls.alpn = {"h2"};
    opts.idle_timeout = std::chrono::milliseconds(300);
    h2Transport t(opts);
    auto sess = co_await t.session(Context::background());
    CO_ASSERT_TRUE(sess);
    // A hand-made CONNECT, as the transport knows nothing of grants or versions. HTTP/2 lets
    // CONNECT go without scheme and path. Asking for "1" keeps padding out of it.
    auto st = (*sess)->request({{":method", "CONNECT"},
                                {":authority", env.dest->address()},
                                {"mcp-version", "1"},
                                {"authorization", std::string("Bearer ") + kGrant}});
    CO_ASSERT_TRUE(st);
    CO_ASSERT_TRUE(co_await (*st)->wait_headers());
    EXPECT_EQ((*st)->status(), 200);
    // Gives up the test's own handle, so from here on the open stream is what keeps the connection
    // in use.
    sess->reset();
    // While the stream is open the connection stays.
    co_await sleep_for(std::chrono::milliseconds(600));
    // 600 ms is twice the idle timeout, so a timer that ignored open streams would have fired by
    // now.
    EXPECT_EQ(t.connections(), 1u);
    (*st)->reset();
    st->reset();
    // Three times the timeout, counted from the moment the stream is gone.
    co_await sleep_for(std::chrono::milliseconds(900));
    EXPECT_EQ(t.connections(), 0u);
    // The number of open connections went back to 0 while this total stays at 1: nothing was
    // dialled again to replace the idle one.
    EXPECT_EQ(t.dialled(), 1u);
    t.close();
    env.close();
  });
}

// With a valid list the client offers ECH on its own TLS engine. This
// endpoint knows nothing of ECH and answers the outer hello, for the public
// name its certificate does not cover: the dial fails without a request,
// and nothing falls back to a hello that names the endpoint in clear.
TEST(McpTunnel, AValidECHListIsOfferedAndAServerWithoutItIsRefused) {
  // One well-formed version 0xfe0d entry whose public name is not the
  // endpoint's.
  std::vector<std::uint8_t> entry = {0x07, 0x00, 0x20, 0x00, 0x20};
  entry.insert(entry.end(), 32, 0x5a);
  for (std::uint8_t b : {0x00, 0x04, 0x00, 0x01, 0x00, 0x01, 0x00}) entry.push_back(b);
  const std::string name = "cover.example.net";
  // The name is preceded by its length, 17 here, taken from the string so that another name needs
  // no other change.
  entry.push_back(static_cast<std::uint8_t>(name.size()));
  entry.insert(entry.end(), name.begin(), name.end());
  entry.push_back(0x00);
  entry.push_back(0x00);
  // The length can be written only now that the entry is complete: 5 + 32 + 7 + 1 + 17 + 2 = 64
  // bytes. The upper length byte is fixed at zero, so an entry has to stay below 256 bytes.
  std::vector<std::uint8_t> list = {0xfe, 0x0d, 0x00, static_cast<std::uint8_t>(entry.size())};
  list.insert(list.end(), entry.begin(), entry.end());
  // The outer length covers the four bytes of header as well, 68 here, which makes 70 bytes in
  // all.
  std::vector<std::uint8_t> full = {0x00, static_cast<std::uint8_t>(list.size())};
  full.insert(full.end(), list.begin(), list.end());

  zv::testing::run<void>([&]() -> Task<void> {
    TLSOptions tls;
    tls.ech_config_list = full;
    tls.server_name = "mcp.sandbox.localhost";
    // The root is still the test CA, so the handshake can fail only over the name and not over an
    // unknown issuer.
    auto env = co_await Env::make(Service::echo, 0, &tls);
    CO_ASSERT_TRUE(env.client);
    auto conn = co_await env.client->DialTCP(Context::background(), env.dest->address());
    CO_ASSERT_FALSE(conn);
    // The text has to name both sides, the public name that was answered for and the endpoint that
    // was wanted, followed by the plain verification error.
    EXPECT_EQ(conn.error().message(),
              "tls: ECH rejected: the server answered for cover.example.net instead of mcp.sandbox.localhost: "
              "tls: failed to verify certificate: hostname mismatch");
    // Zero for both versions shows that the dial ended in the handshake, before the grant could be
    // sent in a request.
    EXPECT_EQ(env.ep->requests("1"), 0u);
    EXPECT_EQ(env.ep->requests("2"), 0u);
    env.close();
  });
}

TEST(McpTunnel, ConstructionRefusals) {
  TLSOptions tls;
  auto grant = [](const Context&) -> Task<Result<std::string>> { co_return std::string("g"); };
  struct Row {
    std::string url;
    bool with_grant;
    bool verify;
    std::string want;
  };
  // Each row breaks exactly one requirement and keeps the others, so the expected text does not
  // depend on the order of the checks.
  const std::vector<Row> rows = {
      {"https://127.0.0.1:443", false, true, "MCP/1 member mode requires a grant provider"},
      {"https://127.0.0.1:443/x", true, true,
       "MCP/1 requires an HTTPS endpoint without a path or credentials"},
      {"https://u:p@127.0.0.1:443", true, true,
       "MCP/1 requires an HTTPS endpoint without a path or credentials"},
      {"http://127.0.0.1:443", true, true, "MCP/1 requires an HTTPS endpoint without a path or credentials"},
      {"https://127.0.0.1:443", true, false, "MCP/1 requires server certificate verification"},
  };
  for (const auto& row : rows) {
    TLSOptions t;
    t.verify_certificates = row.verify;
    // Refusals come straight from construction: no coroutine runs and no connection is tried. An
    // empty GrantFn stands for a missing provider.
    auto c = NewMemberTCPClient(row.url, &t, row.with_grant ? GrantFn(grant) : GrantFn(), {});
    EXPECT_FALSE(c) << row.url;
    if (!c) {
      EXPECT_EQ(c.error().message(), row.want) << row.url;
    }
  }
}

}  // namespace
}  // namespace zv::mcp
