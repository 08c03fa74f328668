/*
 * Checks the mux frame codec against bytes written out by hand, in both directions. A header takes
 * nine bytes: one for the type, four for the stream number and four for the payload length, low
 * byte first. The tests build on one another in scope, from the header alone to whole frames cut
 * from a buffer and then the number inside a credit payload. They share no state and can run in
 * any order.
 */
#include "lib/mux/frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zv::mux {
namespace {

// Takes ints so that values such as 0xff need no cast, and keeps zero bytes, which a string
// literal would end at.
std::string bytes_of(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}

TEST(MuxFrame, HeaderEncodingIsLittleEndian) {
  struct Case {
    FrameHeader h;
    std::string wire;
  };
  // The second row shows the byte order: 0x04030201 is sent as 1 2 3 4, and 32768, which is
  // 0x8000, as 00 80 00 00. Type 200 passes unchanged, as the codec does not judge types.
  const Case cases[] = {
      {{0, 1, 11}, bytes_of({0, 1, 0, 0, 0, 11, 0, 0, 0})},
      {{1, 0x04030201, 32768}, bytes_of({1, 1, 2, 3, 4, 0x00, 0x80, 0, 0})},
      {{4, 0, 0}, bytes_of({4, 0, 0, 0, 0, 0, 0, 0, 0})},
      {{5, 0xffffffff, 4}, bytes_of({5, 0xff, 0xff, 0xff, 0xff, 4, 0, 0, 0})},
      {{200, 7, 0x1234}, bytes_of({200, 7, 0, 0, 0, 0x34, 0x12, 0, 0})},
  };
  for (const auto& c : cases) {
    auto enc = encode_header(c.h);
    EXPECT_EQ(std::string(as_string(enc)), c.wire);
    auto dec = decode_header(as_bytes(c.wire));
    ASSERT_TRUE(dec) << dec.error().message();
    EXPECT_EQ(*dec, c.h);
  }
}

TEST(MuxFrame, HeaderLengthLimit) {
  struct Case {
    std::uint32_t length;
    bool ok;
  };
  const Case cases[] = {{0, true}, {32767, true}, {32768, true}, {32769, false},
                        {0x10000, false}, {0xffffffff, false}};
  for (const auto& c : cases) {
    std::string wire = bytes_of({1, 1, 0, 0, 0});
    // Writes the length by hand, since the encoder is not what is being tested: 32769 becomes 01
    // 80 00 00.
    for (int i = 0; i < 4; ++i) wire.push_back(static_cast<char>(c.length >> (8 * i)));
    auto dec = decode_header(as_bytes(wire));
    EXPECT_EQ(bool(dec), c.ok) << c.length;
    if (!dec) {
      EXPECT_EQ(dec.error().message(), "mux: oversized frame (" + std::to_string(c.length) + " bytes)");
    }
  }
  // One byte short of a header must fail as well.
  EXPECT_FALSE(decode_header(as_bytes(std::string(8, '\0'))));
}

TEST(MuxFrame, DecodeFrameFromStream) {
  auto one = encode_frame(1, 3, as_bytes("hello"));
  auto two = encode_frame(9, 0, {});  // unknown type, still a whole frame
  std::vector<std::byte> both(one);
  both.insert(both.end(), two.begin(), two.end());

  struct Case {
    std::string name;
    std::size_t take;  // bytes of `both` offered
    DecodeStatus status;
    std::size_t consumed;
  };
  // The first frame is 9 + 5 = 14 bytes and both together are 23. Until a frame is complete
  // nothing is consumed, so a reader can keep its buffer and try again with more.
  const Case cases[] = {
      {"empty", 0, DecodeStatus::need_more, 0},
      {"partial header", 8, DecodeStatus::need_more, 0},
      {"header only", 9, DecodeStatus::need_more, 0},
      {"one byte short", one.size() - 1, DecodeStatus::need_more, 0},
      {"exact", one.size(), DecodeStatus::ok, one.size()},
      {"with the next", both.size(), DecodeStatus::ok, one.size()},
  };
  for (const auto& c : cases) {
    auto d = decode_frame(ConstBytes(both).first(c.take));
    EXPECT_EQ(d.status, c.status) << c.name;
    EXPECT_EQ(d.consumed, c.consumed) << c.name;
    if (d.status == DecodeStatus::ok) {
      EXPECT_EQ(d.frame.header, (FrameHeader{1, 3, 5})) << c.name;
      EXPECT_EQ(as_string(d.frame.payload), "hello") << c.name;
    }
  }
  // The consumed count is where the next frame starts. A frame without payload is complete after
  // its nine bytes.
  auto rest = decode_frame(ConstBytes(both).subspan(one.size()));
  ASSERT_EQ(rest.status, DecodeStatus::ok);
  EXPECT_EQ(rest.frame.header, (FrameHeader{9, 0, 0}));
  EXPECT_TRUE(rest.frame.payload.empty());

  // Announces 32769 bytes and carries none. The answer has to be oversized and not need_more, or a
  // reader would wait for a payload it must refuse.
  std::string big = bytes_of({1, 1, 0, 0, 0, 0x01, 0x80, 0, 0});
  EXPECT_EQ(decode_frame(as_bytes(big)).status, DecodeStatus::oversized);
}

TEST(MuxFrame, CreditPayload) {
  struct Case {
    std::string payload;
    std::optional<std::uint32_t> value;
  };
  // Fewer than four bytes give no value. The bytes 0 0 4 0 mean 4 * 65536 = 262144.
  const Case cases[] = {
      {"", std::nullopt},
      {bytes_of({1}), std::nullopt},
      {bytes_of({0, 0, 4}), std::nullopt},
      {bytes_of({0, 0, 4, 0}), 262144},
      {bytes_of({0xff, 0xff, 0xff, 0xff}), 0xffffffffu},
      {bytes_of({1, 0, 0, 0, 9, 9}), 1},  // trailing bytes are ignored
  };
  for (const auto& c : cases) EXPECT_EQ(decode_credit(as_bytes(c.payload)), c.value);
  auto enc = encode_credit(262144);
  EXPECT_EQ(std::string(as_string(enc)), bytes_of({0, 0, 4, 0}));
}

}  // namespace
}  // namespace zv::mux
