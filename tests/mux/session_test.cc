/*
 * Drives a mux session from the outside and checks both what it puts on the wire and what its
 * streams report to their users. Most tests join one session to a RawPeer over loopback TCP, so
 * frames are written by hand and the replies compared header by header; others join two sessions,
 * or run one over a carrier whose writes are held back. Many checks rest on barrier(): frames
 * collected ahead of the pong are the session's reaction to what was sent before the ping, and an
 * empty list means it stayed quiet. Frames are read in order, so a test must consume an expected
 * frame, such as the open, before it can use a barrier to show silence.
 */
#include "lib/mux/session.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <thread>

#include "mux_testing.h"

namespace zv::mux {
namespace {

using namespace asio::experimental::awaitable_operators;
using namespace testing;
using zv::testing::run;

// Plain bytes instead of FrameType enumerators, so they compare directly with the type byte of a
// received header and mix freely with unassigned types such as 42 or 255 in the tables below.
constexpr std::uint8_t kOpen = 0, kData = 1, kFin = 2, kReset = 3, kPing = 4, kCredit = 5, kPong = 6;

// Returns a string so that several frames can be joined and sent in one write. Cases that need a
// length at odds with the payload build their header with encode_header instead.
std::string frame(std::uint8_t type, std::uint32_t id, std::string_view payload = {}) {
  auto f = encode_frame(type, id, as_bytes(payload));
  return std::string(as_string(f));
}

// Opens stream 1 from the session and consumes its open frame at the peer.
Task<std::unique_ptr<Stream>> open_one(RawSetup& s, std::string target = "host.test:80") {
  // Failures throw here, because the coroutine owes its caller a stream and has none to return.
  auto st = co_await s.sess->open(target);
  if (!st) throw std::runtime_error(st.error().message());
  // Taking the open frame off the wire now keeps it out of the first recv() or barrier() of the
  // calling test, which would otherwise report it as an unexpected frame.
  auto f = co_await s.peer->recv();
  if (!f || f->header.type != kOpen) throw std::runtime_error("no open frame");
  co_return std::move(*st);
}

TEST(MuxSession, OpenSendsIdsInOrderAndCloseSendsFin) {
  run<void>([]() -> Task<void> {
    auto s = co_await raw_setup();
    std::vector<std::unique_ptr<Stream>> streams;
    for (std::uint32_t want = 1; want <= 3; ++want) {
      std::string target = "node" + std::to_string(want) + ".test:443";
      auto st = co_await s.sess->open(target);
      CO_ASSERT_TRUE(st);
      EXPECT_EQ((*st)->id(), want);
      EXPECT_EQ((*st)->target(), target);
      auto f = co_await s.peer->recv();
      CO_ASSERT_TRUE(f);
      // An open frame carries the target as its payload, so the length is the target's size:
      // "node1.test:443" gives 14.
      EXPECT_EQ(f->header, (FrameHeader{kOpen, want, static_cast<std::uint32_t>(target.size())}));
      EXPECT_EQ(f->payload, target);
      streams.push_back(std::move(*st));
    }
    EXPECT_EQ(s.sess->num_streams(), 3);
    // A stream's remote address is that of the carrier's far end, not the target it was opened
    // for.
    EXPECT_EQ(streams[0]->remote_address(), s.peer->conn().local_address());

    // A zero-length write sends nothing.
    EXPECT_TRUE(co_await streams[0]->write(ConstBytes{}));
    // The write has completed before the ping is sent, so a frame it produced would arrive ahead
    // of the pong and show up in this list.
    EXPECT_TRUE((co_await s.peer->barrier()).empty());

    // Close sends a fin (never a reset) and the stream leaves the table.
    streams[1]->close();
    // Closing twice is allowed; the single fin counted below shows that the second call sends
    // nothing.
    streams[1]->close();
    auto seen = co_await s.peer->barrier();
    CO_ASSERT_TRUE(seen.size() == 1);
    EXPECT_EQ(seen[0].header, (FrameHeader{kFin, 2, 0}));
    EXPECT_EQ(s.sess->num_streams(), 2);
    // Frames for the closed id are dropped.
    co_await s.peer->send(FrameType::data, 2, "late");
    co_await s.peer->send_credit(2, 100);
    EXPECT_TRUE((co_await s.peer->barrier()).empty());
    EXPECT_FALSE(s.sess->is_closed());
    // A write after a local close fails with the stream's own error, although the session is still
    // up.
    auto r = co_await streams[1]->write(as_bytes("x"));
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kErrStreamClosed);

    // Destroying a stream closes it too.
    streams[2].reset();
    seen = co_await s.peer->barrier();
    CO_ASSERT_TRUE(seen.size() == 1);
    EXPECT_EQ(seen[0].header, (FrameHeader{kFin, 3, 0}));
    EXPECT_EQ(s.sess->num_streams(), 1);
  });
}

// The session counts the bytes the application has read from a stream, not those that have
// arrived, and grants them back in one credit frame once the count reaches kCreditThreshold. The
// test stops one byte short, then adds that byte.
TEST(MuxSession, CreditReturnedAfter256KiBRead) {
  run<void>([]() -> Task<void> {
    auto s = co_await raw_setup();
    auto st = co_await open_one(s);
    co_await s.peer->send_data(1, kCreditThreshold - 1);
    auto got = co_await read_n(*st, kCreditThreshold - 1);
    CO_ASSERT_TRUE(got);
    EXPECT_TRUE((co_await s.peer->barrier()).empty()) << "credit returned too early";

    co_await s.peer->send_data(1, 1);
    auto one = co_await read_n(*st, 1);
    CO_ASSERT_TRUE(one);
    auto f = co_await s.peer->recv();
    CO_ASSERT_TRUE(f);
    // The frame length is 4 because a credit payload is one 32-bit number. Its value covers the
    // whole count since the last grant, not just the single byte that tipped it over.
    EXPECT_EQ(f->header, (FrameHeader{kCredit, 1, 4}));
    EXPECT_EQ(decode_credit(as_bytes(f->payload)), kCreditThreshold);

    // The count starts again from zero.
    co_await s.peer->send_data(1, kCreditThreshold - 1);
    // One byte short again. If the earlier grant had left even one byte in the count, this read
    // would reach the threshold and the barrier would see a credit frame.
    CO_ASSERT_TRUE(co_await read_n(*st, kCreditThreshold - 1));
    EXPECT_TRUE((co_await s.peer->barrier()).empty());
  });
}

// Unread data is bounded for each stream. Nothing reads here, so the buffer only fills:
// kMaxBuffered bytes are accepted, and the next byte costs the peer this stream but not the
// session.
TEST(MuxSession, BufferOverflowResetsStream) {
  run<void>([]() -> Task<void> {
    auto s = co_await raw_setup();
    auto st = co_await open_one(s);
    co_await s.peer->send_data(1, kMaxBuffered);  // exactly full: accepted
    EXPECT_TRUE((co_await s.peer->barrier()).empty());
    co_await s.peer->send_data(1, 1);
    auto f = co_await s.peer->recv();
    CO_ASSERT_TRUE(f);
    EXPECT_EQ(f->header, (FrameHeader{kReset, 1, 0}));

    std::byte buf[16];
    // The read fails at once although the buffer was full. A reset raised on this side gives up
    // the unread bytes, whereas a reset sent by the peer lets them be read first, as
    // DataBeforeFinOrResetIsDelivered checks.
    auto r = co_await st->read_some(buf);
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kErrStreamReset);
    auto w = co_await st->write(as_bytes("x"));
    CO_ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message(), kErrStreamReset);
    EXPECT_EQ(s.sess->num_streams(), 0);
    EXPECT_FALSE(s.sess->is_closed());
  });
}

TEST(MuxSession, StreamLimitRefusesOpensBothWays) {
  run<void>([]() -> Task<void> {
    // Destroying a stream closes it, so the handler has to park the streams somewhere that
    // outlives it; otherwise the slots would free themselves and the limit would not be reached.
    auto held = std::make_shared<std::vector<std::unique_ptr<Stream>>>();
    StreamHandler handler = [held](std::unique_ptr<Stream> st) -> Task<void> {
      held->push_back(std::move(st));
      co_return;
    };
    auto s = co_await raw_setup(handler);
    std::string opens;
    for (std::uint32_t id = 1; id <= kMaxStreams; ++id) opens += frame(kOpen, id, "t");
    co_await s.peer->send_raw(opens);
    EXPECT_TRUE((co_await s.peer->barrier()).empty());
    EXPECT_EQ(s.sess->num_streams(), kMaxStreams);

    // The id must be one that is not in use. A second open for a live id is ignored as a duplicate
    // and would draw no reset.
    co_await s.peer->send(FrameType::open, 5000, "one too many");
    auto f = co_await s.peer->recv();
    CO_ASSERT_TRUE(f);
    EXPECT_EQ(f->header, (FrameHeader{kReset, 5000, 0}));

    // Streams opened by either side share one table, so the peer's opens also use up the room for
    // local ones. The local open fails with an error to the caller.
    auto o = co_await s.sess->open("mine");
    CO_ASSERT_FALSE(o);
    EXPECT_EQ(o.error().message(), kErrTooManyStreams);

    // A finished stream frees its slot.
    co_await s.peer->send(FrameType::reset, 7);
    EXPECT_TRUE((co_await s.peer->barrier()).empty());
    // The slot is freed by the peer's reset itself. The Stream object for id 7 still sits in held,
    // which is why its size is unchanged at the end.
    EXPECT_EQ(s.sess->num_streams(), kMaxStreams - 1);
    o = co_await s.sess->open("mine");
    CO_ASSERT_TRUE(o);
    // The peer has taken ids 1 to kMaxStreams, the same numbers the session would start from for
    // its own streams. The new id has to lie beyond them, and the freed 7 is not handed out
    // either.
    EXPECT_GT((*o)->id(), std::uint32_t(kMaxStreams)) << "must not reuse a live id";
    EXPECT_EQ(held->size(), std::size_t(kMaxStreams));
  });
}

TEST(MuxSession, FrameLengthLimitAtTheSession) {
  struct Case {
    std::uint32_t length;
    bool alive;
  };
  // The two lengths straddle the limit: 32768 is the largest payload accepted, and one byte more
  // ends the session.
  for (auto c : {Case{32768, true}, Case{32769, false}}) {
    run<void>([c]() -> Task<void> {
      LogCapture log;
      Options opts;
      opts.log = log.fn();
      auto s = co_await raw_setup(nullptr, opts);
      auto h = encode_header(FrameHeader{kData, 1, c.length});
      std::string wire(as_string(h));
      // Only the accepted case sends a payload. The oversized header goes out alone, so the
      // session has to decide from the length field without waiting for the bytes it announces.
      if (c.alive) wire += std::string(c.length, 'z');
      co_await s.peer->send_raw(wire);
      if (c.alive) {
        (void)co_await s.peer->barrier();
        EXPECT_FALSE(s.sess->is_closed());
        EXPECT_TRUE(log.get().empty());
        co_return;
      }
      co_await s.sess->done().wait();
      // The first thing the peer reads is the end of stream: the session closes without sending a
      // reset or any other frame first.
      auto f = co_await s.peer->recv();
      CO_ASSERT_FALSE(f);
      EXPECT_TRUE(is_eof(f.error())) << f.error().message();
      EXPECT_EQ(log.get(), std::vector<std::string>{"mux: oversized frame (32769 bytes), closing session"});
    });
  }
}

TEST(MuxSession, PingIsAnsweredWithEmptyPong) {
  run<void>([]() -> Task<void> {
    auto s = co_await raw_setup();
    // The pong echoes neither the id nor the payload of the ping. Even with 32768 bytes sent on id
    // 77, the answer is id 0 and length 0.
    for (std::size_t len : {0, 5, 32768}) {
      co_await s.peer->send(FrameType::ping, 77, std::string(len, 'p'));
      auto f = co_await s.peer->recv();
      CO_ASSERT_TRUE(f);
      EXPECT_EQ(f->header, (FrameHeader{kPong, 0, 0})) << len;
    }
  });
}

TEST(MuxSession, PingsMeasureRoundTrip) {
  run<void>([]() -> Task<void> {
    Options opts;
    // Long enough that no second ping (which the pong would answer) goes
    // out during the pause, even on a loaded machine.
    opts.ping_interval = 300ms;
    auto s = co_await raw_setup(nullptr, opts);
    // Until a pong has come back there is no measurement, and the round trip reads as zero.
    EXPECT_EQ(s.sess->rtt(), Duration::zero());
    auto f = co_await s.peer->recv();
    CO_ASSERT_TRUE(f);
    EXPECT_EQ(f->header, (FrameHeader{kPing, 0, 0}));
    co_await sleep_for(5ms);
    // The barrier after this makes sure the session has handled the pong before rtt() is read.
    co_await s.peer->send(FrameType::pong, 0);
    (void)co_await s.peer->barrier();
    // The ping had left the session before the peer received it, so the 5 ms pause lies wholly
    // inside the measured time. Only a lower bound is checked, since a loaded machine can add any
    // amount.
    EXPECT_GE(s.sess->rtt(), 5ms);
  });
}

TEST(MuxSession, SilentPeerIsDropped) {
  run<void>([]() -> Task<void> {
    LogCapture log;
    Options opts;
    opts.ping_interval = 50ms;
    opts.silence_limit = 200ms;
    opts.log = log.fn();
    // The peer keeps its connection open but neither sends nor answers pings, so silence is the
    // only thing that can end this session.
    auto s = co_await raw_setup(nullptr, opts);
    auto t0 = Clock::now();
    co_await s.sess->done().wait();
    EXPECT_GE(Clock::now() - t0, 200ms);
    auto lines = log.get();
    CO_ASSERT_TRUE(lines.size() == 1);
    // The message gives whole seconds, so a limit of 200 ms is printed as 0s.
    EXPECT_EQ(lines[0], "mux: peer silent for 0s, closing session");
  });
}

TEST(MuxSession, AnyFrameCountsAsLife) {
  struct Case {
    std::string name;
    std::string frame;
  };
  // None of these frames does anything for a stream, and two of them are dropped as unknown, yet
  // receiving one must still restart the silence clock.
  const std::vector<Case> cases = {
      {"pong", frame(kPong, 0)},
      {"unknown type", frame(42, 9, "??")},
      {"data for unknown stream", frame(kData, 1234, "zz")},
      {"ping", frame(kPing, 0)},
  };
  for (const auto& c : cases) {
    run<void>([&c]() -> Task<void> {
      LogCapture log;
      Options opts;
      opts.log = log.fn();
      opts.ping_interval = 40ms;
      // Frames come every 40 ms; the limit leaves room for a loaded machine
      // stretching one sleep.
      opts.silence_limit = 400ms;
      auto s = co_await raw_setup(nullptr, opts);
      // 25 rounds of 40 ms make at least 1000 ms, two and a half times the 400 ms limit, so a
      // session that ignored these frames would be closed by the end of the loop.
      for (int i = 0; i < 25; ++i) {  // well past the silence limit
        co_await s.peer->send_raw(c.frame);
        co_await sleep_for(40ms);
      }
      EXPECT_FALSE(s.sess->is_closed()) << c.name;
      co_await s.sess->done().wait();  // and silence ends it
    });
  }
}

TEST(MuxSession, ReadDeadline) {
  run<void>([]() -> Task<void> {
    auto s = co_await raw_setup();
    auto st = co_await open_one(s);
    std::byte buf[8];

    // The peer sends nothing on this stream, so the deadline is the only thing that can end the
    // read.
    st->set_read_deadline(Clock::now() + 30ms);
    auto r = co_await st->read_some(buf);
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kErrTimeout);
    EXPECT_TRUE(is_timeout(r.error()));
    // A past deadline fails at once.
    r = co_await st->read_some(buf);
    CO_ASSERT_FALSE(r);
    EXPECT_TRUE(is_timeout(r.error()));

    // A deadline set while a read waits wakes it.
    st->set_read_deadline(TimePoint::max());
    auto ex = co_await asio::this_coro::executor;
    auto* raw = st.get();
    // The stream comes in as an argument, which the coroutine keeps in its own frame. The pointer
    // stays valid because the test waits for the read that this task wakes before it lets go of
    // st.
    auto set_later = [](Stream* st) -> Task<void> {
      co_await sleep_for(20ms);
      // The new deadline has passed as soon as it is set. A reader that had only armed a timer for
      // the old one, TimePoint::max(), would sleep on, so setting a deadline has to wake it.
      st->set_read_deadline(Clock::now());
    };
    asio::co_spawn(ex, set_later(raw), asio::detached);
    r = co_await st->read_some(buf);
    CO_ASSERT_FALSE(r);
    EXPECT_TRUE(is_timeout(r.error()));

    // Lifted, reads go on; data buffered before a later deadline is read.
    st->set_deadline(TimePoint::max());
    // Three reads have timed out by now. The stream still takes data, so a timeout is a result of
    // one read and not a lasting state of the stream.
    co_await s.peer->send(FrameType::data, 1, "abc");
    r = co_await st->read_some(buf);
    CO_ASSERT_TRUE(r);
    EXPECT_EQ(*r, 3u);
  });
}

// Adds up the payload bytes of data frames for one stream and passes over other frames. It stops
// early if the carrier ends, so the caller must compare the result with want. If the session stays
// open and sends less, it goes on waiting.
Task<std::size_t> count_data(RawPeer& peer, std::uint32_t id, std::size_t want) {
  std::size_t got = 0;
  while (got < want) {
    auto f = co_await peer.recv();
    if (!f) break;
    if (f->header.type == kData && f->header.stream_id == id) got += f->payload.size();
  }
  co_return got;
}

TEST(MuxSession, WriteWaitsForCreditWithDeadline) {
  run<void>([]() -> Task<void> {
    auto s = co_await raw_setup();
    auto st = co_await open_one(s);
    // Exactly the credit a new stream starts with. The write runs together with count_data because
    // a peer that did not read could let the socket fill up, and the write would then be waiting
    // on the carrier instead of on credit.
    std::string big(kInitialCredit, 'a');

    // The initial credit goes out, then writes block.
    auto [w, got] = co_await (st->write(as_bytes(big)) && count_data(*s.peer, 1, big.size()));
    EXPECT_TRUE(w);
    EXPECT_EQ(got, big.size());

    st->set_write_deadline(Clock::now() + 30ms);
    // The credit is now zero, so even one byte has to wait, and only the deadline ends that wait.
    auto r = co_await st->write(as_bytes("x"));
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kErrTimeout);
    EXPECT_TRUE(is_timeout(r.error()));

    // A credit payload shorter than four bytes carries nothing.
    co_await s.peer->send(FrameType::credit, 1, "\x10\x00\x00");
    (void)co_await s.peer->barrier();
    // Had the short payload been counted as credit, this byte would go out. The second timeout
    // shows that it was not.
    st->set_write_deadline(Clock::now() + 30ms);
    r = co_await st->write(as_bytes("x"));
    CO_ASSERT_FALSE(r);
    EXPECT_TRUE(is_timeout(r.error()));

    // Credit is capped at 4 MiB however much the peer grants.
    co_await s.peer->send_credit(1, 0xffffffffu);
    // Two grants of 0xffffffff add up to more than 32 bits can hold, so the cap has to stand up to
    // wrap-around as well as to one large grant.
    co_await s.peer->send_credit(1, 0xffffffffu);
    (void)co_await s.peer->barrier();
    // 1000 bytes more than the capped credit allows. The first kMaxCredit bytes go out and the
    // rest wait until the 500 ms deadline.
    std::string more(kMaxCredit + 1000, 'b');
    st->set_write_deadline(Clock::now() + 500ms);
    auto [w2, got2] = co_await (st->write(as_bytes(more)) && count_data(*s.peer, 1, kMaxCredit));
    // A write that times out may already have sent part of its data: the caller gets an error here
    // although the peer has received kMaxCredit bytes.
    CO_ASSERT_FALSE(w2);
    EXPECT_TRUE(is_timeout(w2.error()));
    EXPECT_EQ(got2, std::size_t(kMaxCredit));
    EXPECT_TRUE((co_await s.peer->barrier()).empty());

    // A blocked write resumes when credit arrives.
    st->set_write_deadline(TimePoint::max());
    // The pause lets the write block before credit arrives. The grant of 10 matches the ten bytes
    // waiting, so the write can finish with no further credit.
    auto grant = [](RawPeer& peer) -> Task<std::size_t> {
      co_await sleep_for(20ms);
      co_await peer.send_credit(1, 10);
      co_return co_await count_data(peer, 1, 10);
    };
    auto [w3, got3] = co_await (st->write(as_bytes("0123456789")) && grant(*s.peer));
    EXPECT_TRUE(w3);
    EXPECT_EQ(got3, 10u);
  });
}

TEST(MuxSession, DataBeforeFinOrResetIsDelivered) {
  struct Case {
    FrameType end;
    bool reset;
  };
  // Both endings run through the same steps. They differ in what a read reports once the buffer is
  // empty, and in whether the stream can still write.
  for (auto c : {Case{FrameType::fin, false}, Case{FrameType::reset, true}}) {
    run<void>([c]() -> Task<void> {
      auto s = co_await raw_setup();
      auto st = co_await open_one(s);
      co_await s.peer->send(FrameType::data, 1, "abc");
      co_await s.peer->send(FrameType::data, 1, "def");
      co_await s.peer->send(c.end, 1);
      (void)co_await s.peer->barrier();
      // Six bytes are buffered from two frames. With room for four, the reads return 4 and then 2,
      // so one read may cross a frame boundary, and the end shows only after the last byte.
      std::byte buf[4];
      auto r = co_await st->read_some(buf);
      CO_ASSERT_TRUE(r && *r == 4);
      r = co_await st->read_some(buf);
      CO_ASSERT_TRUE(r && *r == 2);
      r = co_await st->read_some(buf);
      CO_ASSERT_FALSE(r);
      if (c.reset) {
        EXPECT_EQ(r.error().message(), kErrStreamReset);
        EXPECT_EQ(s.sess->num_streams(), 0);
        auto w = co_await st->write(as_bytes("x"));
        CO_ASSERT_FALSE(w);
        EXPECT_EQ(w.error().message(), kErrStreamReset);
      } else {
        EXPECT_TRUE(is_eof(r.error())) << r.error().message();
        // The peer's half-close leaves our direction open.
        EXPECT_TRUE(co_await st->write(as_bytes("still")));
        auto f = co_await s.peer->recv();
        CO_ASSERT_TRUE(f);
        EXPECT_EQ(f->payload, "still");
      }
    });
  }
}

TEST(MuxSession, PeerMisbehaviour) {
  struct Case {
    std::string name;
    std::string wire;
    bool alive;
  };
  // Builds a header alone, so the length can promise a payload that is too large or that does not
  // follow.
  auto header = [](std::uint8_t t, std::uint32_t id, std::uint32_t len) {
    auto h = encode_header(FrameHeader{t, id, len});
    return std::string(as_string(h));
  };
  // alive says whether the session must survive the bytes, which arrive after stream 1 has been
  // opened. 0x00010001 is 65537, over the limit, but its low 16 bits are just 1: a length cut to
  // 16 bits would pass as a tiny frame. The huge length comes with an unknown type, so the limit
  // has to apply before the type is looked at.
  const std::vector<Case> cases = {
      {"unknown type", frame(7, 1, "whatever"), true},
      {"unknown type 255 empty", frame(255, 0), true},
      {"data for unknown stream", frame(kData, 99, "x"), true},
      {"empty data", frame(kData, 1), true},
      {"credit for unknown stream", frame(kCredit, 99, "\1\0\0\0"), true},
      {"short credit", frame(kCredit, 1, "\1"), true},
      {"fin for unknown stream", frame(kFin, 99), true},
      {"reset for unknown stream", frame(kReset, 99), true},
      {"pong without ping", frame(kPong, 0, "junk"), true},
      {"duplicate open", frame(kOpen, 1, "again"), true},
      {"oversized", header(kData, 1, 40000), false},
      {"length with high bytes", header(kOpen, 1, 0x00010001), false},
      {"huge length", header(9, 1, 0xffffffffu), false},
      {"truncated payload", header(kData, 1, 100) + "short", false},
      {"truncated header", "\x01\x01\x00", false},
  };
  for (const auto& c : cases) {
    run<void>([&c]() -> Task<void> {
      LogCapture log;
      Options opts;
      opts.log = log.fn();
      auto s = co_await raw_setup(nullptr, opts);
      auto st = co_await open_one(s);
      co_await s.peer->send_raw(c.wire);
      if (c.alive) {
        (void)co_await s.peer->barrier();
        EXPECT_FALSE(s.sess->is_closed()) << c.name;
        // Surviving is not enough: stream 1 must still deliver. Reading exactly the two bytes of
        // "ok" also shows that the odd frame left no data of its own in the buffer.
        co_await s.peer->send(FrameType::data, 1, "ok");
        std::byte buf[8];
        auto r = co_await st->read_some(buf);
        EXPECT_TRUE(r && *r == 2) << c.name;
        EXPECT_TRUE(log.get().empty()) << c.name;
        co_return;
      }
      // The truncated cases end at the peer's end of stream.
      (void)co_await s.peer->conn().close_write();
      co_await s.sess->done().wait();
      EXPECT_EQ(s.sess->num_streams(), 0) << c.name;
      std::byte buf[8];
      auto r = co_await st->read_some(buf);
      CO_ASSERT_FALSE(r);
      // A stream that was open when the carrier ended reports the session as closed, not an
      // ordinary end of file, so a cut connection cannot be mistaken for a complete transfer.
      EXPECT_EQ(r.error().message(), kErrSessionClosed) << c.name;
      // End of file is not worth a log line; an oversized frame is.
      bool oversized = c.name.find("truncated") == std::string::npos;
      // The expected count follows from the case's name. A new case that ends at the peer's end of
      // stream needs "truncated" in its name, or it will be expected to log.
      EXPECT_EQ(log.get().size(), oversized ? 1u : 0u) << c.name;
    });
  }
}

TEST(MuxSession, OpenFromPeerWithoutHandlerIsRefused) {
  run<void>([]() -> Task<void> {
    // With no arguments raw_setup() passes a null handler, so the session has nobody to give a
    // peer's stream to. It answers with a reset for the same id and keeps no table entry.
    auto s = co_await raw_setup();
    co_await s.peer->send(FrameType::open, 1, "nobody listens");
    auto f = co_await s.peer->recv();
    CO_ASSERT_TRUE(f);
    EXPECT_EQ(f->header, (FrameHeader{kReset, 1, 0}));
    EXPECT_EQ(s.sess->num_streams(), 0);
  });
}

TEST(MuxSession, HandlerGetsPeerStreamsAndDuplicateOpensAreIgnored) {
  run<void>([]() -> Task<void> {
    auto held = std::make_shared<std::vector<std::unique_ptr<Stream>>>();
    StreamHandler handler = [held](std::unique_ptr<Stream> st) -> Task<void> {
      held->push_back(std::move(st));
      co_return;
    };
    auto s = co_await raw_setup(handler);
    co_await s.peer->send(FrameType::open, 5, "first.test:1");
    co_await s.peer->send(FrameType::open, 5, "second.test:2");
    // Sent right behind the opens, without waiting for the handler to run. The bytes stay buffered
    // in the stream until the test reads them below.
    co_await s.peer->send(FrameType::data, 5, "payload");
    EXPECT_TRUE((co_await s.peer->barrier()).empty());
    // One call for two opens: the second neither reached the handler nor, as the empty barrier
    // shows, drew a reset. The target checked below is still that of the first.
    CO_ASSERT_TRUE(held->size() == 1);
    auto& st = *held->front();
    EXPECT_EQ(st.id(), 5u);
    EXPECT_EQ(st.target(), "first.test:1");
    auto got = co_await read_n(st, 7);
    CO_ASSERT_TRUE(got);
    EXPECT_EQ(*got, "payload");
  });
}

// A carrier whose writes wait until released; reads wait for close.
class HeldConn final : public Conn {
 public:
  explicit HeldConn(Executor ex) : ex_(std::move(ex)) {}
  Executor get_executor() override { return ex_; }
  // Leaves the buffer untouched and returns only on close, so the session's read loop stays parked
  // and no frame ever arrives from this carrier.
  Task<Result<std::size_t>> read_some(Bytes) override {
    co_await closed_.wait();
    co_return fail(Error::of(ErrKind::closed));
  }
  Task<Result<void>> write(std::span<const ConstBytes>) override {
    // Whichever event comes first ends the wait. Once released, later writes pass straight
    // through, which the second open in the test below relies on.
    co_await (release_.wait() || closed_.wait());
    // Looked at after the wait, so a close wins even if the carrier has also been released.
    if (closed_.is_set()) co_return fail(Error::of(ErrKind::closed));
    co_return Result<void>{};
  }
  Task<Result<void>> close_write() override { co_return Result<void>{}; }
  void close() override { closed_.set(); }
  void set_read_deadline(TimePoint) override {}
  void set_write_deadline(TimePoint) override {}
  std::string local_address() const override { return "local:1"; }
  std::string remote_address() const override { return "remote:2"; }
  void release() { release_.set(); }

 private:
  Executor ex_;
  Event release_, closed_;
};

TEST(MuxSession, OpenTimeoutClosesTheLateStream) {
  run<void>([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto conn = std::make_unique<HeldConn>(ex);
    // Ownership moves into the session on the next line. This pointer is good for as long as sess
    // is alive.
    auto* held = conn.get();
    auto sess = Session::create(std::move(conn));
    // The write of the open frame is parked in the carrier. The caller gets its error after 30 ms,
    // but the open itself is not cancelled and keeps its table entry.
    auto r = co_await sess->open_timeout("slow.test:1", 30ms);
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kErrOpenTimeout);
    EXPECT_EQ(sess->num_streams(), 1);  // the open is still under way
    held->release();
    // Time for the released write to finish and for the session to close the stream that nobody is
    // waiting for any more.
    co_await sleep_for(20ms);
    EXPECT_EQ(sess->num_streams(), 0) << "the late stream must be closed";

    r = co_await sess->open_timeout("fast.test:1", 5s);
    CO_ASSERT_TRUE(r);
    // Id 1 was used up by the open that timed out, so the next stream is 2 even though the table
    // was empty.
    EXPECT_EQ((*r)->id(), 2u);
    EXPECT_EQ((*r)->local_address(), "local:1");
    EXPECT_EQ((*r)->remote_address(), "remote:2");
  });
}

TEST(MuxSession, CloseFromAnotherThreadWakesBlockedReadAndWrite) {
  run<void>([]() -> Task<void> {
    auto s = co_await raw_setup();
    auto st = co_await open_one(s);
    // Use up the credit so a write blocks.
    std::string big(kInitialCredit, 'a');
    auto [w, got] = co_await (st->write(as_bytes(big)) && count_data(*s.peer, 1, big.size()));
    CO_ASSERT_TRUE(w);
    auto* raw = st.get();
    // The delay gives the read and the write below time to block. Calling close() from a plain
    // thread checks that it can reach coroutines waiting on the executor.
    std::thread t([raw] {
      std::this_thread::sleep_for(30ms);
      raw->close();
    });
    auto reader = [](Stream* st) -> Task<Result<std::size_t>> {
      std::byte buf[8];
      co_return co_await st->read_some(buf);
    };
    // The joint wait ends only when both sides have returned, so a close that woke just one of
    // them would leave the test hanging.
    auto [r, w2] = co_await (reader(raw) && raw->write(as_bytes("blocked")));
    t.join();
    CO_ASSERT_FALSE(r);
    // The two directions report a local close differently: the read sees an end of file, the write
    // the stream-closed error.
    EXPECT_TRUE(is_eof(r.error())) << r.error().message();
    CO_ASSERT_FALSE(w2);
    EXPECT_EQ(w2.error().message(), kErrStreamClosed);
    auto seen = co_await s.peer->barrier();
    // Just the fin: none of the bytes of "blocked" went out, since there was no credit for them.
    CO_ASSERT_TRUE(seen.size() == 1);
    EXPECT_EQ(seen[0].header, (FrameHeader{kFin, 1, 0}));
  });
}

TEST(MuxSession, TargetTooLongFailsWithoutClosingSession) {
  run<void>([]() -> Task<void> {
    auto s = co_await raw_setup();
    // The target travels as the payload of the open frame and so falls under the same limit. One
    // byte too many fails for the caller alone, leaving no table entry, and exactly kMaxPayload is
    // accepted below.
    auto r = co_await s.sess->open(std::string(kMaxPayload + 1, 't'));
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kErrPayloadTooBig);
    EXPECT_EQ(s.sess->num_streams(), 0);
    EXPECT_FALSE(s.sess->is_closed());
    auto ok = co_await s.sess->open(std::string(kMaxPayload, 't'));
    EXPECT_TRUE(ok);
  });
}

// Two sessions over loopback TCP; the accepting one runs `handler`.
struct MuxPair {
  // Declared first and so destroyed last, after both sessions.
  std::unique_ptr<TcpListener> ln;
  std::unique_ptr<Session> client, server;
};

Task<MuxPair> mux_pair(StreamHandler handler) {
  auto p = co_await tcp_pair();
  MuxPair m;
  m.ln = std::move(p.ln);
  // No handler on this side, so only the client can usefully open streams.
  m.client = Session::create(std::move(p.a));
  m.server = Session::create(std::move(p.b), std::move(handler));
  co_return m;
}

TEST(MuxSession, HalfCloseBothWays) {
  run<void>([]() -> Task<void> {
    StreamHandler handler = [](std::unique_ptr<Stream> st) -> Task<void> {
      // Returns only when the client's fin arrives, so the reply below can be sent only if the
      // client's half-close got through and left the other direction open.
      auto all = co_await read_all(*st);
      if (!all) co_return;
      (void)co_await st->write(as_bytes("got:" + *all));
      (void)co_await st->close_write();
      // Our direction is closed; the peer's is still readable.
      auto w = co_await st->write(as_bytes("x"));
      if (w || w.error().message() != kErrStreamClosed) ADD_FAILURE() << "write after close_write";
    };
    auto m = co_await mux_pair(handler);
    auto st = co_await m.client->open("echo.test:7");
    CO_ASSERT_TRUE(st);
    EXPECT_TRUE(co_await (*st)->write(as_bytes("hello")));
    EXPECT_TRUE(co_await (*st)->close_write());
    EXPECT_TRUE(co_await (*st)->close_write());  // repeated: nothing happens
    // Ends with the handler's own close_write(), after the whole reply has been read.
    auto back = co_await read_all(**st);
    CO_ASSERT_TRUE(back);
    EXPECT_EQ(*back, "got:hello");
  });
}

TEST(MuxSession, CloseEndsStreamsAndCarrier) {
  run<void>([]() -> Task<void> {
    auto held = std::make_shared<std::vector<std::unique_ptr<Stream>>>();
    StreamHandler handler = [held](std::unique_ptr<Stream> st) -> Task<void> {
      held->push_back(std::move(st));
      co_return;
    };
    auto m = co_await mux_pair(handler);
    auto st = co_await m.client->open("x.test:1");
    CO_ASSERT_TRUE(st);
    auto* raw = st->get();
    // Closes the session while the read below is waiting, so the close has to wake that read and
    // not merely fail later calls.
    auto closer = [](Session* s) -> Task<void> {
      co_await sleep_for(20ms);
      s->close();
    };
    asio::co_spawn(co_await asio::this_coro::executor, closer(m.client.get()), asio::detached);
    std::byte buf[4];
    auto r = co_await raw->read_some(buf);
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kErrSessionClosed);
    EXPECT_TRUE(is_closed(r.error()));
    auto w = co_await raw->write(as_bytes("x"));
    CO_ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message(), kErrSessionClosed);
    auto o = co_await m.client->open("y.test:1");
    CO_ASSERT_FALSE(o);
    EXPECT_EQ(o.error().message(), kErrSessionClosed);
    EXPECT_TRUE(m.client->is_closed());
    EXPECT_EQ(m.client->num_streams(), 0);
    // The far side sees the carrier end and closes in turn.
    co_await m.server->done().wait();
    EXPECT_EQ(m.server->num_streams(), 0);
    CO_ASSERT_TRUE(held->size() == 1);
    // The server closed because its carrier ended, yet its stream reports the same error as on the
    // side that called close().
    r = co_await held->front()->read_some(buf);
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kErrSessionClosed);
  });
}

// Sends back what it reads until the stream ends, then closes its own direction so the client's
// read_all can finish. It waits for each write before reading on, so a client that stops reading
// in time stops the echo from reading too.
Task<void> echo(std::unique_ptr<Stream> st) {
  std::vector<std::byte> buf(20000);
  for (;;) {
    auto n = co_await st->read_some(buf);
    if (!n) break;
    if (!co_await st->write(ConstBytes(buf).first(*n))) co_return;
  }
  (void)co_await st->close_write();
}

// Shared by the round_trip coroutines of one test. left counts those still running and ok those
// whose data came back intact; all_done is set when left reaches zero.
struct Tally {
  int left;
  int ok = 0;
  Event all_done;
};

Task<void> round_trip(Session* sess, std::size_t size, std::uint32_t seed, std::shared_ptr<Tally> t) {
  auto st = co_await sess->open("echo-" + std::to_string(seed) + ".test:7");
  if (st) {
    auto data = pattern(size, seed);
    // Writing has to run alongside reading. With more data than both directions have credit and
    // buffer for, finishing the write first would leave the echo stuck on its own write, no longer
    // reading, and both ends would wait for good.
    auto writer = [](Stream& s, const std::string& d) -> Task<bool> {
      // Uneven pieces, so frames and credit do not line up with writes.
      std::size_t off = 0, step = 1;
      while (off < d.size()) {
        std::size_t k = std::min(d.size() - off, step);
        if (!co_await s.write(as_bytes(std::string_view(d).substr(off, k)))) co_return false;
        off += k;
        // The pieces run 1, 8, 57, 400, 2801, 19608, 37254 and so on; the modulus keeps them from
        // exceeding 100003 bytes.
        step = step * 7 % 100003 + 1;
      }
      co_return bool(co_await s.close_write());
    };
    auto [wrote, back] = co_await (writer(**st, data) && read_all(**st));
    if (wrote && back && *back == data)
      ++t->ok;
    else
      ADD_FAILURE() << "stream " << seed << " wrote=" << wrote << " back="
                    << (back ? std::to_string(back->size()) : back.error().message());
  } else {
    ADD_FAILURE() << st.error().message();
  }
  // Reached on failure as well, so a broken stream shows up as a wrong count and does not leave
  // the test waiting.
  if (--t->left == 0) t->all_done.set();
}

TEST(MuxSession, ManyConcurrentStreamsCarryExactBytesBothWays) {
  run<void>([]() -> Task<void> {
    StreamHandler handler = echo;
    auto m = co_await mux_pair(handler);
    auto ex = co_await asio::this_coro::executor;
    constexpr int kStreams = 48;
    auto t = std::make_shared<Tally>(Tally{kStreams});
    // Six of the 48 streams (i = 0, 8, ... 40) are large; the others run from 1997 bytes at i = 1
    // to 47859 at i = 47. Each gets its own seed, so bytes delivered to the wrong stream would not
    // match.
    for (int i = 0; i < kStreams; ++i) {
      // A few streams well past the initial credit, the rest small.
      std::size_t size = i % 8 == 0 ? 3 * kInitialCredit + 12345 : 1000 + 997 * i;
      asio::co_spawn(ex, round_trip(m.client.get(), size, i + 1, t), asio::detached);
    }
    co_await t->all_done.wait();
    EXPECT_EQ(t->ok, kStreams);
    EXPECT_EQ(m.client->num_streams(), 0);
    EXPECT_FALSE(m.client->is_closed());
    EXPECT_FALSE(m.server->is_closed());
  }, 60s);
}

// A peer that stops reading while a stream uploads: the carrier write stalls
// with the write lock held. The session must stay responsive (its read loop
// never waits on a write) and end once the write outlasts the silence limit,
// even though the peer's frames keep arriving.
TEST(MuxSession, StalledCarrierWrite) {
  struct Case {
    std::string name;
    Duration silence_limit;
    // Runs once the upload is stuck; returns when the case has been checked.
    std::function<Task<void>(Session&, RawPeer&, Stream& other, LogCapture&)> check;
  };
  const std::vector<Case> cases = {
      {"the write deadline ends the session although the peer pings on", 400ms,
       [](Session& sess, RawPeer& peer, Stream&, LogCapture& log) -> Task<void> {
         // Pings every 50 ms keep the peer audible, so the silence check has no reason to fire and
         // only the stalled write can end the session. The 3 s bound stops the loop if it does
         // not.
         auto t0 = Clock::now();
         while (!sess.is_closed() && Clock::now() - t0 < 3s) {
           co_await peer.send(FrameType::ping, 0);
           co_await sleep_for(50ms);
         }
         EXPECT_TRUE(sess.is_closed());
         EXPECT_LT(Clock::now() - t0, 1500ms) << "the limit is 400 ms from the stall";
         EXPECT_TRUE(log.has("mux: write stalled for "));
         EXPECT_FALSE(log.has("peer silent")) << "the peer was never silent";
       }},
      {"frames keep being read: a ping does not hold up another stream's data", 40s,
       [](Session& sess, RawPeer& peer, Stream& other, LogCapture&) -> Task<void> {
         // The pong for this ping cannot be written while the upload holds the carrier. The read
         // loop has to set it aside and go on to the data frame behind it.
         co_await peer.send(FrameType::ping, 0);
         co_await peer.send(FrameType::data, other.id(), "still here");
         other.set_read_deadline(Clock::now() + 2s);
         auto got = co_await read_n(other, 10);
         CO_ASSERT_TRUE(got);
         EXPECT_EQ(*got, "still here");
         EXPECT_FALSE(sess.is_closed());
       }},
      {"answers that cannot be written pile up to a bound, then the session ends", 40s,
       [](Session& sess, RawPeer& peer, Stream&, LogCapture& log) -> Task<void> {
         std::string pings;
         // More pings than the 4096 unsent control frames the session will hold, so the pongs pass
         // the bound whatever small number could still be written.
         for (int i = 0; i < 5000; ++i) pings += frame(kPing, 0);
         co_await peer.send_raw(pings);
         // Polls for up to 2 s. The 40 s silence limit is far off, so only the bound on unsent
         // frames can close the session in that time.
         for (int i = 0; i < 200 && !sess.is_closed(); ++i) co_await sleep_for(10ms);
         EXPECT_TRUE(sess.is_closed());
         EXPECT_TRUE(log.has("mux: 4096 control frames unsent, closing session"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run<void>([&c]() -> Task<void> {
      LogCapture log;
      Options opts;
      // 50 ms for all the cases here, since a quarter of the limit is 100 ms at the least. A limit
      // under 200 ms would shorten the interval with it.
      opts.ping_interval = std::min<Duration>(50ms, c.silence_limit / 4);
      opts.silence_limit = c.silence_limit;
      opts.log = log.fn();
      auto p = co_await tcp_pair();
      // Small socket buffers, so the upload's credit is far more than they hold.
      p.a->socket().set_option(asio::socket_base::send_buffer_size(16384));
      // The options go on before the session takes over the socket. The peer does not read during
      // the stall, so once these buffers are full the carrier write waits with credit still in
      // hand.
      p.b->socket().set_option(asio::socket_base::receive_buffer_size(16384));
      auto sess = Session::create(std::move(p.a), nullptr, opts);
      RawPeer peer(std::move(p.b));
      // Opened before the upload starts, because an open has to write a frame and would get stuck
      // behind the stalled write.
      auto other = co_await sess->open("other.test:80");
      auto upload = co_await sess->open("upload.test:80");
      CO_ASSERT_TRUE(other && upload);
      // Shared with the writer coroutine, which then keeps the stream alive for as long as its
      // write is pending.
      std::shared_ptr<Stream> up = std::move(*upload);
      Event uploaded;
      // The Event is taken by value and copies share their state, so setting it here wakes the
      // wait on uploaded. It is set whether the write succeeded or failed.
      auto writer = [](std::shared_ptr<Stream> st, Event done) -> Task<void> {
        std::string big(kInitialCredit, 'u');
        (void)co_await st->write(as_bytes(big));
        done.set();
      };
      asio::co_spawn(co_await asio::this_coro::executor, writer(up, uploaded), asio::detached);
      co_await sleep_for(100ms);
      CO_ASSERT_TRUE(!uploaded.is_set());  // stuck in the carrier, not done
      co_await c.check(*sess, peer, **other, log);
      // In the second case the session is still up with the upload stuck, and it is this close
      // that frees the write. The wait after it lets the writer finish before the session and the
      // peer are destroyed.
      sess->close();
      co_await uploaded.wait();
    });
  }
}

}  // namespace
}  // namespace zv::mux
