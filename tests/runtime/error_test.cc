/*
 * Checks how an Error is built, wrapped and asked for its kind, and how format() renders its
 * verbs. Each wrap puts a prefix before the inner message, and a kind check on the outermost error
 * still finds the kind it started from.
 */
#include "runtime/error.h"

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

#include "runtime/format.h"

namespace zv {
namespace {

TEST(Error, WrapKeepsCauseReachable) {
  Error inner = Error::of(ErrKind::eof);
  Error mid = Error::wrap("mux", inner);
  Error outer = Error::wrap("dial bridge", mid);
  EXPECT_EQ(outer.message(), "dial bridge: mux: EOF");
  EXPECT_TRUE(is_eof(outer));
  EXPECT_FALSE(is_timeout(outer));
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), "mux: EOF");
  EXPECT_TRUE(outer.has_message("mux: EOF"));
}

TEST(Error, KindsFromErrorCodes) {
  struct Case {
    boost::system::error_code ec;
    ErrKind kind;
  } cases[] = {
      {boost::asio::error::eof, ErrKind::eof},
      {boost::asio::error::operation_aborted, ErrKind::cancelled},
      {boost::asio::error::timed_out, ErrKind::timeout},
      {boost::asio::error::connection_refused, ErrKind::other},
  };
  for (const auto& c : cases) {
    // Asio reports Boost error codes, with eof in a category of its own, so the kind has to be
    // recognised after the conversion to std::error_code.
    Error e = Error::from(std::error_code(c.ec));
    EXPECT_EQ(e.kind(), c.kind) << c.ec.message();
    EXPECT_TRUE(Error::wrap("x", e).is(c.kind));
  }
  EXPECT_EQ(Error::from(std::error_code(boost::system::error_code(boost::asio::error::connection_refused))).message(),
            "Connection refused");
}

TEST(Error, DeadlineCountsAsTimeout) {
  // deadline is a separate kind with its own text, yet is_timeout accepts it too.
  EXPECT_TRUE(is_timeout(Error::wrap("x", Error::of(ErrKind::deadline))));
  EXPECT_EQ(Error::of(ErrKind::deadline).message(), "context deadline exceeded");
  EXPECT_EQ(Error::of(ErrKind::cancelled).message(), "context canceled");
}

TEST(Format, Verbs) {
  // A verb without an argument prints a marker instead of failing. %x depends on the type: the
  // integer 255 gives ff, the two-byte string gives 01ff.
  struct Case {
    std::string got, want;
  } cases[] = {
      {format("bad config %s", "/tmp/a b.json"), "bad config /tmp/a b.json"},
      {format("uid=%d (saved to %s)", 42ULL, "p"), "uid=42 (saved to p)"},
      {format("settings: unknown key %q", "a\"b\n"), "settings: unknown key \"a\\\"b\\n\""},
      {format("%v|%v", true, Error("boom")), "true|boom"},
      {format("100%% %x %x", 255, std::string("\x01\xff")), "100% ff 01ff"},
      {format("missing %s"), "missing %!s(MISSING)"},
      {format("%v", 1.5), "1.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace zv
