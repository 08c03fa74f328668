// The in-memory connection pair behind DialTCP.
#include "protocol/mcp/pipe.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "testing/testing.h"

namespace zv::mcp {
namespace {

using namespace asio::experimental::awaitable_operators;

// Checks the contract of the connected pair that makePipe returns: an unbuffered write that
// finishes when the peer has read it all, distinct results for end of stream, timeout and local
// close, and half-close. Because a write waits for its reader, tests that expect a write to
// succeed run both ends concurrently with &&. Each case builds its own pair on the executor of the
// running coroutine.
TEST(McpPipe, WriteCompletesOnlyOnceTheReaderTookEveryByte) {
  zv::testing::run<void>([]() -> Task<void> {
    auto [a, b] = makePipe(co_await asio::this_coro::executor, "near", "far");
    EXPECT_EQ(a->local_address(), "near");
    EXPECT_EQ(a->remote_address(), "far");
    EXPECT_EQ(b->local_address(), "far");
    const std::string msg = "0123456789abcdef";
    bool written = false;
    auto writer = [&]() -> Task<Result<void>> {
      auto r = co_await a->write(as_bytes(msg));
      written = true;
      co_return r;
    };
    auto reader = [&]() -> Task<std::string> {
      std::string got;
      // Five bytes per read against a 16-byte message takes at least four reads, so the check on
      // written runs several times while the write is partly consumed.
      std::array<std::byte, 5> buf{};
      while (got.size() < msg.size()) {
        // Unbuffered: the writer is still waiting while bytes remain.
        EXPECT_FALSE(written) << got.size();
        auto n = co_await b->read_some(buf);
        if (!n) break;
        got.append(as_string(ConstBytes(buf.data(), *n)));
      }
      co_return got;
    };
    auto [w, got] = co_await (writer() && reader());
    EXPECT_TRUE(w);
    EXPECT_EQ(got, msg);
  });
}

TEST(McpPipe, EndsOfStream) {
  struct Row {
    std::string name;
    bool close_write;  // else close()
    bool writer_fails_after;
  };
  const std::vector<Row> rows = {{"close_write", true, false}, {"close", false, true}};
  for (const auto& row : rows) {
    zv::testing::run<void>([&]() -> Task<void> {
      auto [a, b] = makePipe(co_await asio::this_coro::executor);
      if (row.close_write) {
        CO_ASSERT_TRUE(co_await a->close_write());
      } else {
        a->close();
      }
      std::array<std::byte, 8> buf{};
      auto n = co_await b->read_some(buf);
      CO_ASSERT_FALSE(n);
      EXPECT_TRUE(is_eof(n.error())) << row.name << ": " << n.error().message();
      // The other direction lives on after close_write only.
      if (row.writer_fails_after) {
        auto w = co_await b->write(as_bytes("x"));
        EXPECT_FALSE(w) << row.name;
      } else {
        // Awaiting the write alone would never finish, since its byte is taken by the read on the
        // other end.
        auto [w, r] = co_await (b->write(as_bytes("x")) && a->read_some(buf));
        EXPECT_TRUE(w) << row.name;
        EXPECT_TRUE(r && *r == 1) << row.name;
      }
    });
  }
}

TEST(McpPipe, CloseEndsAPendingReadAndTheDeadlineToo) {
  zv::testing::run<void>([]() -> Task<void> {
    auto [a, b] = makePipe(co_await asio::this_coro::executor);
    std::array<std::byte, 8> buf{};
    b->set_read_deadline(Clock::now() + std::chrono::milliseconds(50));
    auto n = co_await b->read_some(buf);
    CO_ASSERT_FALSE(n);
    EXPECT_TRUE(is_timeout(n.error())) << n.error().message();
    // Lifts the expired deadline; otherwise the next read could end in a timeout instead of the
    // close being tested.
    b->set_read_deadline(TimePoint::max());
    auto closer = [&]() -> Task<void> {
      // The pause lets the read start waiting first, so close hits a pending read.
      co_await sleep_for(std::chrono::milliseconds(20));
      b->close();
    };
    auto r = co_await (b->read_some(buf) && closer());
    CO_ASSERT_FALSE(r);
    EXPECT_TRUE(is_closed(r.error())) << r.error().message();
  });
}

}  // namespace
}  // namespace zv::mcp
