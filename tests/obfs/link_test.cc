/*
 * Tests the encrypted link over loopback TCP in two settings: with a link at both ends, and with a
 * far end driven by hand that reads and writes single sealed frames. make_links and make_raw_pair
 * open a listener and run the dial and the accept side by side, because the handshake needs an
 * answer from each. The hand-driven end holds the session keys, so a test can open what the client
 * wrote or build frames that it must accept or refuse. Each direction counts its frames from 0, so
 * blocks have to be opened in the order in which they were sent.
 */
#include "lib/obfs/link.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <random>

#include "runtime/tcp.h"
#include "test_util.h"
#include "testing/testing.h"

namespace zv::obfs {
namespace {

using namespace asio::experimental::awaitable_operators;
using namespace test;
using zv::testing::run;

// Named so no Context temporary appears inside a co_await expression.
const Context kBg = Context::background();
using LinkPtr = std::unique_ptr<obfs::Conn>;

// Cover frames use up sequence numbers too, so tests that open blocks at fixed numbers switch them
// off.
Options no_cover() {
  Options o;
  o.cover = false;
  return o;
}

// Waits of a few milliseconds let cover frames appear during a short test; with the default
// options the first one takes seconds.
Options fast_cover() {
  Options o;
  o.cover_min = std::chrono::milliseconds(2);
  o.cover_jitter = std::chrono::milliseconds(5);
  return o;
}

// A fixed seed gives the same bytes on every run, so a failing transfer can be repeated.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// The result only points into s, so s must outlive the read and must not be resized while the read
// is pending.
Bytes wbytes(std::string& s) { return std::as_writable_bytes(std::span(s)); }

// ---- both ends are links ----

Task<Result<LinkPtr>> accept_link(TcpListener* ln, Options o) {
  // The listener is borrowed. make_links keeps it alive in its own frame until both sides have
  // finished.
  auto raw = co_await ln->accept();
  if (!raw) co_return fail(raw.error());
  ConnPtr conn = std::move(*raw);
  co_return co_await Accept(kBg, std::move(conn), std::chrono::seconds(5), o);
}

// A side whose handshake failed leaves its pointer null, so tests check both pointers before they
// use the pair.
struct LinkPair {
  std::unique_ptr<TcpListener> ln;
  LinkPtr client, bridge;
};

Task<LinkPair> make_links(Options client_opts, Options bridge_opts, std::optional<std::string> local_ip = {}) {
  auto ex = co_await asio::this_coro::executor;
  LinkPair p;
  // Port 0 lets the system pick a free port, and address() then gives the dialler the real one.
  p.ln = TcpListener::listen(ex, "127.0.0.1:0").value();
  std::string addr = p.ln->address();
  // Both operands run at once. Awaiting the dial first would leave it waiting for a handshake
  // answer that nobody has begun to send. A failed Result is a plain value to the && operator, so
  // one side's error does not cancel the other.
  auto [c, b] = co_await (DialWithLocalContext(kBg, addr, local_ip,
                                               std::chrono::seconds(5), client_opts) &&
                          accept_link(p.ln.get(), bridge_opts));
  if (!c) ADD_FAILURE() << "dial: " << c.error().message();
  if (!b) ADD_FAILURE() << "accept: " << b.error().message();
  if (c) p.client = std::move(*c);
  if (b) p.bridge = std::move(*b);
  co_return p;
}

// substr shortens the last piece by itself: 3145728 bytes in chunks of 100000 give 31 full writes
// and one of 45728. chunk must not be zero, or off would never advance. Empty data writes nothing
// and succeeds.
Task<Result<void>> send_all(zv::Conn& c, const std::string& data, std::size_t chunk) {
  for (std::size_t off = 0; off < data.size(); off += chunk) {
    auto r = co_await c.write(as_bytes(std::string_view(data).substr(off, chunk)));
    if (!r) co_return r;
  }
  co_return Result<void>{};
}

// Stops once at least n bytes have arrived. A read may bring more than n, and the surplus is kept,
// so comparing the whole result also catches unexpected extra data. With n = 0 it returns at once
// without reading.
Task<Result<std::string>> recv_n(zv::Conn& c, std::size_t n) {
  std::string out;
  // Smaller than a full frame's payload of 32768 bytes, so such a frame needs at least five reads
  // and the link has to keep the rest between them.
  std::string buf(7001, '\0');
  while (out.size() < n) {
    auto got = co_await c.read_some(wbytes(buf));
    if (!got) co_return fail(got.error());
    out.append(buf.data(), *got);
  }
  co_return out;
}

TEST(ObfsLink, HandshakeAndBytesBothWays) {
  run<void>([]() -> Task<void> {
    auto p = co_await make_links(no_cover(), no_cover());
    CO_ASSERT_TRUE(p.client && p.bridge);
    // What one end calls remote is the other end's local address, so the two links must describe
    // the same TCP connection.
    EXPECT_EQ(p.client->remote_address(), p.bridge->local_address());
    EXPECT_EQ(p.client->local_address(), p.bridge->remote_address());
    std::string a = "ping ", b = "from a";
    // Two separate buffers go out in one write and must arrive joined in order: 5 + 6 = 11 bytes.
    ConstBytes parts[] = {as_bytes(a), as_bytes(b)};
    CO_ASSERT_TRUE(co_await p.client->write(parts));
    auto got = co_await recv_n(*p.bridge, 11);
    CO_ASSERT_TRUE(got);
    EXPECT_EQ(*got, "ping from a");
    CO_ASSERT_TRUE(co_await p.bridge->write(as_bytes("pong")));
    auto back = co_await recv_n(*p.client, 4);
    CO_ASSERT_TRUE(back);
    EXPECT_EQ(*back, "pong");
  });
}

TEST(ObfsLink, LocalAddressIsUsedWhenGiven) {
  run<void>([]() -> Task<void> {
    std::optional<std::string> local = "127.0.0.1";
    auto p = co_await make_links(no_cover(), no_cover(), local);
    CO_ASSERT_TRUE(p.client);
    // Only the host part is compared, since the system picks the port.
    EXPECT_TRUE(p.client->local_address().starts_with("127.0.0.1:")) << p.client->local_address();

    auto ex = co_await asio::this_coro::executor;
    auto ln = TcpListener::listen(ex, "127.0.0.1:0").value();
    std::string addr = ln->address();
    // The second address is valid but IPv6, while the listener's is IPv4, so the two cases must
    // fail with different messages.
    struct Case {
      std::string local;
      std::string want;
    } cases[] = {
        {"not-an-ip", "bad local address"},
        {"::1", "mismatched local address type"},
    };
    for (const auto& c : cases) {
      auto r = co_await DialWithLocalContext(kBg, addr, c.local, std::chrono::seconds(2));
      CO_ASSERT_FALSE(r);
      EXPECT_NE(r.error().message().find(c.want), std::string::npos) << r.error().message();
    }
  });
}

TEST(ObfsLink, LargeTransferBothWaysWithCoverTraffic) {
  run<void>([]() -> Task<void> {
    auto p = co_await make_links(fast_cover(), fast_cover());
    CO_ASSERT_TRUE(p.client && p.bridge);
    // The two directions differ in seed and in length (3145728 and 3158073 bytes), so data
    // delivered to the wrong side cannot pass the comparison.
    const std::string up = random_bytes(3 << 20, 1), down = random_bytes((3 << 20) + 12345, 2);
    // All four tasks must overlap. If both sends had to finish before any read began, each could
    // stall once the socket buffers were full. The results come back in operand order, so r1 is
    // what the client read.
    auto [w1, r1, w2, r2] = co_await (send_all(*p.client, up, 100000) && recv_n(*p.client, down.size()) &&
                                      send_all(*p.bridge, down, 77777) && recv_n(*p.bridge, up.size()));
    CO_ASSERT_TRUE(w1 && w2 && r1 && r2);
    // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of random bytes.
    EXPECT_TRUE(*r1 == down);
    EXPECT_TRUE(*r2 == up);
  }, std::chrono::seconds(60));
}

TEST(ObfsLink, CoverFramesAreIgnoredByTheReader) {
  run<void>([]() -> Task<void> {
    auto p = co_await make_links(fast_cover(), fast_cover());
    CO_ASSERT_TRUE(p.client && p.bridge);
    co_await sleep_for(std::chrono::milliseconds(100));  // many cover frames pass meanwhile
    CO_ASSERT_TRUE(co_await p.client->write(as_bytes("payload")));
    auto got = co_await recv_n(*p.bridge, 7);
    CO_ASSERT_TRUE(got);
    EXPECT_EQ(*got, "payload");
    // The pause gives cover frames time to pass after data has flowed as well, before the other
    // direction is tried.
    co_await sleep_for(std::chrono::milliseconds(50));
    CO_ASSERT_TRUE(co_await p.bridge->write(as_bytes("reply")));
    auto back = co_await recv_n(*p.client, 5);
    CO_ASSERT_TRUE(back);
    EXPECT_EQ(*back, "reply");
  });
}

TEST(ObfsLink, CloseAndHalfClose) {
  run<void>([]() -> Task<void> {
    auto p = co_await make_links(no_cover(), no_cover());
    CO_ASSERT_TRUE(p.client && p.bridge);
    // Half-close: the bridge reads the data, then end of stream; it can
    // still answer.
    CO_ASSERT_TRUE(co_await p.client->write(as_bytes("bye")));
    // Ends only the client's sending direction; its reading side must stay usable for the answer
    // below.
    CO_ASSERT_TRUE(co_await p.client->close_write());
    auto got = co_await recv_n(*p.bridge, 3);
    CO_ASSERT_TRUE(got);
    EXPECT_EQ(*got, "bye");
    std::string buf(8, '\0');
    // End of stream comes back as a failed Result that is_eof recognises, not as a successful read
    // of zero bytes.
    auto eof = co_await p.bridge->read_some(wbytes(buf));
    CO_ASSERT_FALSE(eof);
    EXPECT_TRUE(is_eof(eof.error())) << eof.error().message();
    CO_ASSERT_TRUE(co_await p.bridge->write(as_bytes("ok")));
    auto back = co_await recv_n(*p.client, 2);
    CO_ASSERT_TRUE(back);
    // Close: later reads report end of stream, writes fail.
    p.client->close();
    // A second close must do no harm.
    p.client->close();
    auto r = co_await p.client->read_some(wbytes(buf));
    CO_ASSERT_FALSE(r);
    EXPECT_TRUE(is_eof(r.error()));
    EXPECT_FALSE(co_await p.client->write(as_bytes("late")));
  });
}

// ---- the far end is driven by hand, frame by frame ----

struct RawBridge {
  std::unique_ptr<TcpConn> raw;
  // Named from the bridge's side: seal is for frames to the client, open is for frames from it.
  Key seal{}, open{};

  // Returns one sealed block without its two-byte length, the form that open_block takes. The
  // blocks carry no number of their own here, so the caller has to count them.
  Task<Result<std::string>> read_block() {
    std::string len(2, '\0');
    if (auto r = co_await read_full(*raw, wbytes(len)); !r) co_return fail(r.error());
    // The length is big-endian: 0x80 0x15 gives 32789, a full payload of 32768 plus 5 header and
    // 16 tag bytes. Without the casts a signed char of 0x80 would turn negative and spoil the sum.
    std::size_t s = (static_cast<unsigned char>(len[0]) << 8) | static_cast<unsigned char>(len[1]);
    std::string block(s, '\0');
    if (auto r = co_await read_full(*raw, wbytes(block)); !r) co_return fail(r.error());
    co_return block;
  }
};

// The bridge's handshake written out step by step.
Task<Result<RawBridge>> raw_accept(TcpListener* ln, bool low_order_key = false) {
  auto raw = co_await ln->accept();
  if (!raw) co_return fail(raw.error());
  RawBridge b;
  b.raw = std::move(*raw);
  Key client_pub{};
  // The client speaks first. Exactly 32 bytes are read, so anything sent after the key stays in
  // the socket for read_block.
  if (auto r = co_await read_full(*b.raw, Bytes(reinterpret_cast<std::byte*>(client_pub.data()), 32)); !r)
    co_return fail(r.error());
  auto kp = x25519_generate().value();
  Key send = low_order_key ? Key{} : kp.pub;
  if (auto r = co_await b.raw->write(ConstBytes(reinterpret_cast<const std::byte*>(send.data()), 32)); !r)
    co_return fail(r.error());
  // No shared secret is worked out in this case. seal and open keep their initial values, and the
  // connection goes back to the caller still open, so the client's failure must come from the key
  // itself.
  if (low_order_key) co_return b;
  auto keys = derive_link_keys(x25519_shared(kp.priv, client_pub).value()).value();
  // The dialling client is a and the bridge is b. With the two keys swapped, every frame would
  // fail its tag check.
  b.seal = keys.b_to_a;
  b.open = keys.a_to_b;
  co_return b;
}

struct RawPair {
  std::unique_ptr<TcpListener> ln;
  LinkPtr client;
  RawBridge bridge;
};

// Only the client takes options, because the hand-driven bridge sends nothing beyond what a test
// writes.
Task<RawPair> make_raw_pair(Options client_opts) {
  auto ex = co_await asio::this_coro::executor;
  RawPair p;
  p.ln = TcpListener::listen(ex, "127.0.0.1:0").value();
  std::string addr = p.ln->address();
  auto [c, b] = co_await (DialWithLocalContext(kBg, addr, std::nullopt,
                                               std::chrono::seconds(5), client_opts) &&
                          raw_accept(p.ln.get()));
  if (!c) ADD_FAILURE() << "dial: " << c.error().message();
  if (!b) ADD_FAILURE() << "accept: " << b.error().message();
  if (c) p.client = std::move(*c);
  if (b) p.bridge = std::move(*b);
  co_return p;
}

TEST(ObfsLink, FirstTwoFramesUseNoncesZeroAndOne) {
  run<void>([]() -> Task<void> {
    auto p = co_await make_raw_pair(no_cover());
    CO_ASSERT_TRUE(p.client && p.bridge.raw);
    CO_ASSERT_TRUE(co_await p.client->write(as_bytes("one")));
    CO_ASSERT_TRUE(co_await p.client->write(as_bytes("two")));
    auto f0 = co_await p.bridge.read_block();
    auto f1 = co_await p.bridge.read_block();
    CO_ASSERT_TRUE(f0 && f1);
    // open_block gives nothing when key, number or bytes do not fit, so equality proves both the
    // sequence number and the exact plaintext.
    EXPECT_EQ(open_block(p.bridge.open, 0, *f0), plaintext(0, "one"));
    EXPECT_EQ(open_block(p.bridge.open, 1, *f1), plaintext(0, "two"));
    // The second block must not open as number 0, which shows that the number is part of the
    // sealing and not just a matter of position.
    EXPECT_FALSE(open_block(p.bridge.open, 0, *f1));
    // The other direction counts from zero too.
    std::string wire = wire_frame(p.bridge.seal, 0, plaintext(0, "x")) + wire_frame(p.bridge.seal, 1, plaintext(0, "y"));
    // Both frames arrive in a single TCP write, so the client has to separate them by their length
    // prefixes.
    CO_ASSERT_TRUE(co_await p.bridge.raw->write(as_bytes(wire)));
    auto got = co_await recv_n(*p.client, 2);
    CO_ASSERT_TRUE(got);
    EXPECT_EQ(*got, "xy");
  });
}

TEST(ObfsLink, LargeWriteIsCutIntoFullFrames) {
  run<void>([]() -> Task<void> {
    auto p = co_await make_raw_pair(no_cover());
    CO_ASSERT_TRUE(p.client && p.bridge.raw);
    const std::string data = random_bytes(70000, 3);
    CO_ASSERT_TRUE(co_await p.client->write(as_bytes(data)));
    std::string joined;
    std::vector<std::size_t> sizes;
    // 70000 bytes need three frames: 32768 + 32768 + 4464.
    for (std::uint64_t seq = 0; seq < 3; ++seq) {
      auto block = co_await p.bridge.read_block();
      CO_ASSERT_TRUE(block);
      auto plain = open_block(p.bridge.open, seq, *block);
      CO_ASSERT_TRUE(plain);
      // Bytes 0 and 1 hold the inner length, byte 2 the type, bytes 3 and 4 the payload length,
      // and the payload starts at 5. For the last frame 0x11 0x70 gives 4464.
      std::size_t n = (static_cast<unsigned char>((*plain)[3]) << 8) | static_cast<unsigned char>((*plain)[4]);
      EXPECT_EQ((*plain)[2], 0);
      sizes.push_back(n);
      // Taking exactly n bytes leaves out whatever might follow the inner record.
      joined += plain->substr(5, n);
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{32768, 32768, 4464}));
    EXPECT_TRUE(joined == data);
  });
}

TEST(ObfsLink, IdleLinkSendsCoverFrames) {
  run<void>([]() -> Task<void> {
    auto p = co_await make_raw_pair(fast_cover());
    CO_ASSERT_TRUE(p.client && p.bridge.raw);
    // The test writes nothing itself, so these frames can only be cover. Opening them as 0 to 3
    // shows that they draw on the sequence counter without gaps.
    for (std::uint64_t seq = 0; seq < 4; ++seq) {
      auto block = co_await p.bridge.read_block();
      CO_ASSERT_TRUE(block);
      auto plain = open_block(p.bridge.open, seq, *block);
      CO_ASSERT_TRUE(plain);
      EXPECT_EQ((*plain)[2], 1) << "frame " << seq << " is not a cover frame";
      // What remains after the 5 header bytes is the padding, whose length varies from frame to
      // frame within the limits below.
      std::size_t n = plain->size() - 5;
      EXPECT_GE(n, 64u);
      EXPECT_LE(n, 1463u);
      // Rebuilding the whole plaintext checks in one step that both length fields agree with n,
      // that the padding is all zero bytes and that nothing follows it.
      EXPECT_EQ(*plain, plaintext(1, std::string(n, '\0')));
    }
  });
}

TEST(ObfsLink, DefaultCoverIntervalIsThreeToNineSeconds) {
  run<void>([]() -> Task<void> {
    auto p = co_await make_raw_pair(Options{});
    CO_ASSERT_TRUE(p.client && p.bridge.raw);
    auto t0 = Clock::now();
    auto block = co_await p.bridge.read_block();
    auto waited = Clock::now() - t0;
    CO_ASSERT_TRUE(block);
    // The clock here starts only after the handshake has returned, so the link's own wait may have
    // begun slightly earlier. The margins are 100 ms below three seconds and 500 ms above nine.
    EXPECT_GE(waited, std::chrono::milliseconds(2900));
    EXPECT_LT(waited, std::chrono::milliseconds(9500));
    auto plain = open_block(p.bridge.open, 0, *block);
    CO_ASSERT_TRUE(plain);
    EXPECT_EQ((*plain)[2], 1);
  });
}

TEST(ObfsLink, FramesFromTheBridge) {
  struct Case {
    std::string name;
    // A function and not a fixed string, because each connection has its own keys and the bytes
    // can be built only after the handshake.
    std::function<std::string(const Key&)> wire;
    bool close_after = false;
    std::string want_data;   // read until this much arrived
    std::string want_error;  // then expect this error (empty: none)
    bool want_eof = false;
  };
  static const std::vector<Case> cases = {
      {"cover and ignored frames are skipped",
       [](const Key& k) {
         // Skipped frames still count, so the data frame has to be sealed as number 2.
         return wire_frame(k, 0, plaintext(1, std::string(100, '\0'))) + wire_frame(k, 1, plaintext(2, "zz")) +
                wire_frame(k, 2, plaintext(0, "data"));
       },
       false, "data"},
      {"empty data frame is skipped",
       [](const Key& k) { return wire_frame(k, 0, plaintext(0, "")) + wire_frame(k, 1, plaintext(0, "x")); }, false,
       "x"},
      {"bytes after the inner record are ignored",
       [](const Key& k) { return wire_frame(k, 0, plaintext(0, "abc", "TRAILER")); }, false, "abc"},
      {"unknown frame type", [](const Key& k) { return wire_frame(k, 0, plaintext(3, "x")); }, false, "",
       "obfs: unknown frame type 3"},
      {"sealed length over the limit", [](const Key&) { return be16(32801) + std::string(100, 'x'); }, false, "",
       "obfs: frame too big"},
      {"tampered byte",
       [](const Key& k) {
         auto w = wire_frame(k, 0, plaintext(0, "secret"));
         // Two length bytes and five header bytes come first, so index 7 is the first encrypted
         // payload byte. The length prefix stays intact, and the client reads the full block
         // before the tag check fails.
         w[7] ^= 0x20;
         return w;
       },
       false, "", "obfs: decrypt seq=0: chacha20poly1305: message authentication failed"},
      {"good frame then tampered tag",
       [](const Key& k) {
         auto second = wire_frame(k, 1, plaintext(0, "two"));
         // The last byte belongs to the tag. The frame before it is untouched and must still be
         // delivered.
         second.back() ^= 1;
         return wire_frame(k, 0, plaintext(0, "one")) + second;
       },
       false, "one", "obfs: decrypt seq=1: chacha20poly1305: message authentication failed"},
      {"malformed plaintext", [](const Key& k) { return wire_frame(k, 0, be16(40) + "abc"); }, false, "",
       "obfs: malformed stream"},
      {"frame cut short by the end of stream",
       [](const Key& k) { return wire_frame(k, 0, plaintext(0, "whole")).substr(0, 10); }, true, "",
       "unexpected EOF"},
      {"end of stream between frames", [](const Key& k) { return wire_frame(k, 0, plaintext(0, "last")); }, true,
       "last", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a connection of its own, since a failed link cannot be used for the next one.
    run<void>([&c]() -> Task<void> {
      auto p = co_await make_raw_pair(no_cover());
      CO_ASSERT_TRUE(p.client && p.bridge.raw);
      CO_ASSERT_TRUE(co_await p.bridge.raw->write(as_bytes(c.wire(p.bridge.seal))));
      // Closing only the sending side gives the client an end of stream after the bytes already
      // written.
      if (c.close_after) CO_ASSERT_TRUE(co_await p.bridge.raw->close_write());
      if (!c.want_data.empty()) {
        auto got = co_await recv_n(*p.client, c.want_data.size());
        CO_ASSERT_TRUE(got);
        EXPECT_EQ(*got, c.want_data);
      }
      // The bridge sends nothing more in these cases, so another read would just wait.
      if (c.want_error.empty() && !c.want_eof) co_return;
      std::string buf(64, '\0');
      // The failure is final: a second read reports it again.
      for (int i = 0; i < 2; ++i) {
        auto r = co_await p.client->read_some(wbytes(buf));
        CO_ASSERT_FALSE(r);
        if (c.want_eof) {
          EXPECT_TRUE(is_eof(r.error())) << r.error().message();
        } else {
          EXPECT_EQ(r.error().message(), c.want_error);
        }
      }
    });
  }
}

TEST(ObfsLink, ReadDeadlineInsideAFrameKeepsTheStreamInStep) {
  run<void>([]() -> Task<void> {
    auto p = co_await make_raw_pair(no_cover());
    CO_ASSERT_TRUE(p.client && p.bridge.raw);
    auto wire = wire_frame(p.bridge.seal, 0, plaintext(0, "patience"));
    // The wire frame has 2 + 8 + 5 + 16 = 31 bytes. These first 9 are the length and 7 bytes of
    // the block, so the deadline strikes in the middle of a frame.
    CO_ASSERT_TRUE(co_await p.bridge.raw->write(as_bytes(std::string_view(wire).substr(0, 9))));
    p.client->set_read_deadline(Clock::now() + std::chrono::milliseconds(50));
    std::string buf(64, '\0');
    auto r = co_await p.client->read_some(wbytes(buf));
    CO_ASSERT_FALSE(r);
    EXPECT_TRUE(is_timeout(r.error())) << r.error().message();
    p.client->set_read_deadline(TimePoint::max());
    // The remaining 22 bytes make sense only if the link kept the first 9 across the timeout.
    // Otherwise it would take them for the start of a new frame and fail.
    CO_ASSERT_TRUE(co_await p.bridge.raw->write(as_bytes(std::string_view(wire).substr(9))));
    auto got = co_await recv_n(*p.client, 8);
    CO_ASSERT_TRUE(got);
    EXPECT_EQ(*got, "patience");
  });
}

TEST(ObfsLink, PassedWriteDeadlineSendsNothingAndUsesNoSequenceNumber) {
  run<void>([]() -> Task<void> {
    auto p = co_await make_raw_pair(no_cover());
    CO_ASSERT_TRUE(p.client && p.bridge.raw);
    // The deadline has passed before the write begins, so the write must fail without touching the
    // stream.
    p.client->set_write_deadline(Clock::now() - std::chrono::milliseconds(1));
    auto r = co_await p.client->write(as_bytes("late"));
    CO_ASSERT_FALSE(r);
    EXPECT_TRUE(is_timeout(r.error())) << r.error().message();
    p.client->set_write_deadline(TimePoint::max());
    CO_ASSERT_TRUE(co_await p.client->write(as_bytes("on time")));
    auto block = co_await p.bridge.read_block();
    CO_ASSERT_TRUE(block);
    // Opening the first block as number 0 proves both halves: no bytes of "late" came before it,
    // and the failed write did not use up a number.
    EXPECT_EQ(open_block(p.bridge.open, 0, *block), plaintext(0, "on time"));
  });
}

// ---- handshake failures ----

Task<Result<bool>> silent_server(TcpListener* ln) {
  auto raw = co_await ln->accept();
  if (!raw) co_return fail(raw.error());
  // Takes the client's whole key off the stream, so that the next read sees only what the client
  // does afterwards.
  std::string key(32, '\0');
  if (auto r = co_await read_full(**raw, wbytes(key)); !r) co_return fail(r.error());
  // Never answer; report whether the client closed the connection.
  (*raw)->set_read_deadline(Clock::now() + std::chrono::seconds(5));
  std::string more(1, '\0');
  auto r = co_await (*raw)->read_some(wbytes(more));
  // True when the read failed for a reason other than the five-second limit, so an end of stream
  // and a reset both count as closed. Unexpected data gives false.
  co_return !r && !is_timeout(r.error());
}

// The context is taken by value because this coroutine runs detached, and a reference could
// outlive the caller's variable. The cancel has to reach the context that the dial was given.
Task<void> cancel_after(Context ctx, Duration d) {
  co_await sleep_for(d);
  ctx.cancel();
}

TEST(ObfsLink, CancelledHandshakeReturnsTheContextErrorAndClosesTheConnection) {
  run<void>([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto ln = TcpListener::listen(ex, "127.0.0.1:0").value();
    // A child context keeps the cancel away from kBg, which the other tests share.
    Context ctx = kBg.child();
    asio::co_spawn(ex, cancel_after(ctx, std::chrono::milliseconds(50)), asio::detached);
    auto t0 = Clock::now();
    std::string addr = ln->address();
    auto [r, closed] = co_await (DialWithLocalContext(ctx, addr, std::nullopt, std::chrono::seconds(10)) &&
                                 silent_server(ln.get()));
    CO_ASSERT_FALSE(r);
    EXPECT_TRUE(is_cancelled(r.error())) << r.error().message();
    EXPECT_EQ(r.error().message(), "context canceled");
    // Well under the dial's own limit of ten seconds, so it was the cancel that ended the
    // handshake.
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
    CO_ASSERT_TRUE(closed);
    EXPECT_TRUE(*closed);
  });
}

TEST(ObfsLink, HandshakeFailures) {
  run<void>([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    {
      // A bridge that never answers runs into the time limit.
      auto ln = TcpListener::listen(ex, "127.0.0.1:0").value();
      std::string addr = ln->address();
      // The TCP connection itself succeeds here; the 100 ms run out while the client waits for the
      // bridge's key.
      auto [r, closed] = co_await (
          DialWithLocalContext(kBg, addr, std::nullopt, std::chrono::milliseconds(100)) &&
          silent_server(ln.get()));
      CO_ASSERT_FALSE(r);
      EXPECT_TRUE(is_timeout(r.error())) << r.error().message();
      CO_ASSERT_TRUE(closed);
      EXPECT_TRUE(*closed);
    }
    {
      // A low-order key from the bridge.
      auto ln = TcpListener::listen(ex, "127.0.0.1:0").value();
      std::string addr = ln->address();
      auto [r, b] = co_await (
          DialWithLocalContext(kBg, addr, std::nullopt, std::chrono::seconds(5)) &&
          raw_accept(ln.get(), true));
      CO_ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "obfs: bad X25519: bad input point: low order point");
    }
    {
      // Nobody listening: the TCP error comes back unchanged.
      auto ln = TcpListener::listen(ex, "127.0.0.1:0").value();
      std::string addr = ln->address();
      // Dropping the listener after noting its address leaves a port that was valid a moment ago
      // and now refuses connections.
      ln.reset();
      auto r = co_await DialWithLocalContext(kBg, addr, std::nullopt, std::chrono::seconds(2));
      CO_ASSERT_FALSE(r);
      // The message has to begin with the TCP layer's own words, with no "obfs:" put in front.
      EXPECT_TRUE(r.error().message().starts_with("dial tcp " + addr)) << r.error().message();
    }
  });
}

}  // namespace
}  // namespace zv::obfs
