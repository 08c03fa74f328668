/*
 * Checks the block encoder, the padding length rule and the unpadder on plain byte buffers, with
 * no connection involved. sample_stream frames known content with the encoder and keeps the
 * expected content and unframed tail beside the wire bytes; decode then pushes a wire through one
 * VisionUnpadder in chosen pieces. The unpadder carries its state from one feed to the next, so
 * pieces must arrive in order, and after a step reports the end the caller keeps the remaining
 * bytes itself. Where the wire is cut must not change the result.
 */
#include "lib/vless/vision.h"

#include <gtest/gtest.h>

#include <string>

namespace zv::vless {
namespace {

constexpr UserId kId = {0xb2, 0xc5, 0xa6, 0xd4, 0x1f, 0x0e, 0x4c, 0x7a,
                        0x9d, 0x3b, 0x2e, 0x8f, 0x6a, 0x1c, 0x0b, 0x57};

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(VisionBlock, Layout) {
  Bytes out;
  ASSERT_TRUE(encode_vision_block(out, &kId, VisionCommand::padding_continue, bytes_of("hi"), 3));
  Bytes want(kId.begin(), kId.end());
  // After the 16 id bytes: command 0, content length 0x0002, padding length 0x0003, the content,
  // then three zero bytes.
  want.insert(want.end(), {0, 0, 2, 0, 3, 'h', 'i', 0, 0, 0});
  EXPECT_EQ(out, want);

  // Later blocks carry no id; lengths are big-endian.
  out.clear();
  const Bytes content(0x0102, 'x');
  // The four length bytes all differ, so a swapped byte order or swapped fields would show. The
  // block is 5 + 258 + 772 = 1035 bytes.
  ASSERT_TRUE(encode_vision_block(out, nullptr, VisionCommand::padding_direct, content, 0x0304));
  ASSERT_EQ(out.size(), 5u + 0x0102 + 0x0304);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 5), (Bytes{2, 0x01, 0x02, 0x03, 0x04}));

  // 0x10000 is one more than a two-byte length can hold; cut to 16 bits it would be written as 0.
  EXPECT_FALSE(encode_vision_block(out, nullptr, VisionCommand::padding_end, Bytes(0x10000, 0), 0));
  EXPECT_FALSE(encode_vision_block(out, nullptr, VisionCommand::padding_end, {}, 0x10000));
}

TEST(VisionBlock, PaddingLengthRule) {
  struct Case {
    std::size_t content;
    bool long_padding;
    std::uint32_t random;
    std::size_t want;
  };
  // The rows at 899 and 900 sit on either side of the switch: 900 + 10 - 899 = 11 by the long
  // rule, but 300 % 256 = 44 by the short one, although long padding was asked for.
  const Case cases[] = {
      {100, true, 0, 800},           // 900 + 0 - 100
      {100, true, 499, 1299},        // 900 + 499 - 100
      {100, true, 500, 800},         // the draw is taken modulo 500
      {0, true, 123, 1023},
      {899, true, 10, 11},
      {900, true, 300, 300 % 256},   // long content: the short rule
      {100, false, 300, 300 % 256},
      {100, false, 255, 255},
      {8000, false, 255, 171},       // block stays within 8171
      {8171, false, 255, 0},
      {9000, false, 255, 0},
  };
  const PaddingSeed seed;
  for (const auto& c : cases) {
    EXPECT_EQ(vision_padding_length(c.content, c.long_padding, seed, c.random), c.want)
        << c.content << " " << c.long_padding << " " << c.random;
  }
  // A seed whose long base is below the content gives no padding, not a
  // negative length.
  EXPECT_EQ(vision_padding_length(500, true, PaddingSeed{900, 10, 100, 256}, 3), 0u);
}

// A padded stream: three blocks (one empty), the end command, then bytes
// that follow unframed.
struct Stream {
  Bytes wire;
  Bytes content;
  Bytes rest;
};

Stream sample_stream(VisionCommand end) {
  Stream s;
  const Bytes a = bytes_of("client hello bytes"), b = bytes_of("more"), c = bytes_of("finished");
  EXPECT_TRUE(encode_vision_block(s.wire, &kId, VisionCommand::padding_continue, a, 7));
  // With neither content nor padding the block is just its five-byte header, so the unpadder has
  // to go straight on to the next header.
  EXPECT_TRUE(encode_vision_block(s.wire, nullptr, VisionCommand::padding_continue, {}, 0));
  EXPECT_TRUE(encode_vision_block(s.wire, nullptr, VisionCommand::padding_continue, b, 0));
  EXPECT_TRUE(encode_vision_block(s.wire, nullptr, VisionCommand::padding_continue, {}, 5));
  EXPECT_TRUE(encode_vision_block(s.wire, nullptr, end, c, 300));
  s.content = a;
  s.content.insert(s.content.end(), b.begin(), b.end());
  s.content.insert(s.content.end(), c.begin(), c.end());
  // These bytes have no header, so an unpadder that kept parsing after the end command would
  // misread them.
  s.rest = bytes_of("\x17\x03\x03 raw after padding");
  s.wire.insert(s.wire.end(), s.rest.begin(), s.rest.end());
  return s;
}

// Feeds wire in the given pieces; returns content, the bytes after padding.
struct Decoded {
  Bytes content, rest;
  bool ended = false;
  std::optional<VisionCommand> command;
};
// The cuts are ascending offsets no greater than the wire size, because to - from is unsigned. The
// wire size is added as the last end, so a cut at 0 or at the size gives an empty piece.
Decoded decode(const Bytes& wire, const std::vector<std::size_t>& cuts) {
  VisionUnpadder u(kId);
  Decoded d;
  std::size_t from = 0;
  std::vector<std::size_t> ends = cuts;
  ends.push_back(wire.size());
  for (std::size_t to : ends) {
    ByteView piece(wire.data() + from, to - from);
    from = to;
    if (d.ended) {
      d.rest.insert(d.rest.end(), piece.begin(), piece.end());
      continue;
    }
    auto step = u.feed(piece, d.content);
    EXPECT_TRUE(step) << step.error().message();
    // The ASSERT macros need a function returning void, so after a reported failure this returns
    // by hand.
    if (!step) return d;
    if (step->ended) {
      d.ended = true;
      // used counts the bytes of this piece that the unpadder took; what lies behind them follows
      // the padding.
      d.rest.insert(d.rest.end(), piece.begin() + static_cast<std::ptrdiff_t>(step->used), piece.end());
    } else {
      // Before the end a piece must be taken whole, since decode never offers the same bytes
      // twice.
      EXPECT_EQ(step->used, piece.size());
    }
  }
  d.command = u.end_command();
  EXPECT_EQ(u.ended(), d.ended);
  return d;
}

TEST(VisionUnpad, WholeStream) {
  for (auto end : {VisionCommand::padding_end, VisionCommand::padding_direct}) {
    const Stream s = sample_stream(end);
    const Decoded d = decode(s.wire, {});
    EXPECT_TRUE(d.ended);
    EXPECT_EQ(d.command, end);
    EXPECT_EQ(d.content, s.content);
    EXPECT_EQ(d.rest, s.rest);
  }
}

TEST(VisionUnpad, SplitAtEveryBoundary) {
  const Stream s = sample_stream(VisionCommand::padding_direct);
  for (std::size_t cut = 0; cut <= s.wire.size(); ++cut) {
    const Decoded d = decode(s.wire, {cut});
    EXPECT_TRUE(d.ended) << cut;
    EXPECT_EQ(d.command, VisionCommand::padding_direct) << cut;
    EXPECT_EQ(d.content, s.content) << cut;
    EXPECT_EQ(d.rest, s.rest) << cut;
  }
}

TEST(VisionUnpad, ByteByByte) {
  const Stream s = sample_stream(VisionCommand::padding_end);
  std::vector<std::size_t> cuts;
  for (std::size_t i = 1; i < s.wire.size(); ++i) cuts.push_back(i);
  const Decoded d = decode(s.wire, cuts);
  EXPECT_TRUE(d.ended);
  EXPECT_EQ(d.command, VisionCommand::padding_end);
  EXPECT_EQ(d.content, s.content);
  EXPECT_EQ(d.rest, s.rest);
}

TEST(VisionUnpad, StillPaddingReportsNoEnd) {
  Bytes wire;
  ASSERT_TRUE(encode_vision_block(wire, &kId, VisionCommand::padding_continue, bytes_of("abc"), 4));
  ASSERT_TRUE(encode_vision_block(wire, nullptr, VisionCommand::padding_end, bytes_of("de"), 4));
  wire.resize(wire.size() - 1);  // the last padding byte has not come yet
  VisionUnpadder u(kId);
  Bytes out;
  auto step = u.feed(wire, out);
  ASSERT_TRUE(step);
  // Command and content are already known, but the end waits for the last padding byte; reported
  // earlier, that byte would be taken for the start of the unframed data.
  EXPECT_FALSE(step->ended);
  EXPECT_EQ(step->used, wire.size());
  EXPECT_EQ(out, bytes_of("abcde"));
  EXPECT_FALSE(u.end_command());
  const u8 last = 0;
  step = u.feed(ByteView(&last, 1), out);
  ASSERT_TRUE(step);
  EXPECT_TRUE(step->ended);
  EXPECT_EQ(u.end_command(), VisionCommand::padding_end);
}

TEST(VisionUnpad, UnpaddedPeerPassesThrough) {
  // The stream does not start with our id: everything is content, and the
  // caller reads on without the unpadder.
  struct Case {
    const char* what;
    Bytes wire;
    std::size_t matching;  // leading bytes equal to the id
  };
  Bytes partial(kId.begin(), kId.begin() + 5);
  partial.insert(partial.end(), {0xee, 1, 2});
  const Case cases[] = {
      {"plain TLS record", {0x17, 0x03, 0x03, 0x00, 0x01, 0xaa}, 0},
      {"first 5 id bytes, then not", partial, 5},
  };
  for (const auto& c : cases) {
    for (std::size_t cut = 0; cut <= c.wire.size(); ++cut) {
      const Decoded d = decode(c.wire, {cut});
      EXPECT_TRUE(d.ended) << c.what << " " << cut;
      EXPECT_FALSE(d.command) << c.what << " " << cut;
      Bytes all = d.content;
      all.insert(all.end(), d.rest.begin(), d.rest.end());
      EXPECT_EQ(all, c.wire) << c.what << " " << cut;
      // Matching id bytes are held back and released as content at the first mismatch. With five
      // matching bytes and a cut at 3, the second feed takes two more, gives out all five and
      // leaves 0xee, 1, 2 to the caller.
      EXPECT_EQ(d.content.size(), c.matching) << c.what << " " << cut;
    }
  }
}

TEST(VisionUnpad, UnknownCommandFails) {
  Bytes wire;
  // The encoder writes the command it is given, so judging its value falls to the unpadder.
  ASSERT_TRUE(encode_vision_block(wire, &kId, static_cast<VisionCommand>(3), bytes_of("x"), 0));
  VisionUnpadder u(kId);
  Bytes out;
  auto step = u.feed(wire, out);
  ASSERT_FALSE(step);
  EXPECT_EQ(step.error().message(), "vless: unknown vision command 3");
}

}  // namespace
}  // namespace zv::vless
