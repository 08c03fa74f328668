#include "lib/vless/vision_padder.h"

#include <gtest/gtest.h>

#include "vless/tls_records.h"

namespace zv::vless {
namespace {

using namespace testdata;

constexpr UserId kId = {0xb2, 0xc5, 0xa6, 0xd4, 0x1f, 0x0e, 0x4c, 0x7a,
                        0x9d, 0x3b, 0x2e, 0x8f, 0x6a, 0x1c, 0x0b, 0x57};

// A fixed draw makes the padding lengths known.
VisionPadder padder(bool allow_direct, std::uint32_t draw = 7) {
  return VisionPadder(kId, allow_direct, [draw] { return draw; });
}

// The blocks of a padded stream, read back by hand (not with the unpadder,
// so the two check each other).
struct Block {
  bool has_id;
  u8 command;
  Bytes content;
  std::size_t padding;
};
std::vector<Block> blocks(const Bytes& wire, bool first_has_id, Bytes* rest = nullptr) {
  std::vector<Block> out;
  std::size_t i = 0;
  bool id = first_has_id;
  while (i < wire.size()) {
    Block b{id, 0, {}, 0};
    if (id) {
      EXPECT_TRUE(std::equal(kId.begin(), kId.end(), wire.begin() + static_cast<std::ptrdiff_t>(i)));
      i += 16;
      id = false;
    }
    b.command = wire[i];
    const std::size_t n = std::size_t{wire[i + 1]} << 8 | wire[i + 2];
    b.padding = std::size_t{wire[i + 3]} << 8 | wire[i + 4];
    i += 5;
    b.content.assign(wire.begin() + static_cast<std::ptrdiff_t>(i), wire.begin() + static_cast<std::ptrdiff_t>(i + n));
    i += n;
    EXPECT_TRUE(std::all_of(wire.begin() + static_cast<std::ptrdiff_t>(i),
                            wire.begin() + static_cast<std::ptrdiff_t>(i + b.padding), [](u8 x) { return x == 0; }));
    i += b.padding;
    out.push_back(std::move(b));
    if (out.back().command != 0) break;
  }
  if (rest) rest->assign(wire.begin() + static_cast<std::ptrdiff_t>(std::min(i, wire.size())), wire.end());
  return out;
}

TEST(VisionPadder, EmptyFirstWriteIsALongPaddingBlock) {
  TlsSniffer s;
  auto p = padder(true, 123);
  auto o = p.write({}, s);
  ASSERT_TRUE(o);
  const auto b = blocks(o->data, true);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].command, 0);
  EXPECT_TRUE(b[0].content.empty());
  EXPECT_EQ(b[0].padding, 900u + 123u);
  EXPECT_TRUE(p.padding());
  EXPECT_TRUE(s.filtering());
  EXPECT_EQ(s.packets_to_filter(), 8);  // nothing was seen
}

// The client's side of a TLS 1.3 exchange inside the tunnel: ClientHello
// up, ServerHello down, then the client's Finished and first request as
// application data, which ends padding.
TEST(VisionPadder, Tls13InsideEndsWithDirect) {
  for (bool allow_direct : {true, false}) {
    TlsSniffer s;
    auto p = padder(allow_direct, 7);
    const Bytes hello = client_hello();
    auto o1 = p.write(hello, s);
    ASSERT_TRUE(o1);
    auto b1 = blocks(o1->data, true);
    ASSERT_EQ(b1.size(), 1u);
    EXPECT_EQ(b1[0].command, 0);
    EXPECT_EQ(b1[0].content, hello);
    EXPECT_EQ(b1[0].padding, 900u + 7u - hello.size());  // TLS: long padding
    EXPECT_FALSE(o1->switch_to_direct);

    s.observe(server_hello(0x1301, true));  // what the reading side shows it
    EXPECT_TRUE(s.direct_allowed());

    Bytes finished = app_data(53);
    const Bytes request = app_data(400, 0x66);
    finished.insert(finished.end(), request.begin(), request.end());
    auto o2 = p.write(finished, s);
    ASSERT_TRUE(o2);
    auto b2 = blocks(o2->data, false);
    ASSERT_EQ(b2.size(), 1u);
    EXPECT_EQ(b2[0].command, allow_direct ? 2 : 1);
    EXPECT_EQ(b2[0].content, finished);
    EXPECT_EQ(b2[0].padding, 900u + 7u - finished.size());
    EXPECT_EQ(o2->switch_to_direct, allow_direct);
    EXPECT_FALSE(p.padding());

    // Padding is over: bytes pass as they are.
    const Bytes more = app_data(20);
    auto o3 = p.write(more, s);
    ASSERT_TRUE(o3);
    EXPECT_EQ(o3->data, more);
    EXPECT_FALSE(o3->switch_to_direct);
  }
}

TEST(VisionPadder, HandshakeRecordsKeepPadding) {
  // Application data that is not whole records (or after a handshake
  // record) does not end padding.
  TlsSniffer s;
  auto p = padder(true);
  ASSERT_TRUE(p.write(client_hello(), s));
  s.observe(server_hello(0x1302, true));
  Bytes partial = app_data(100);
  partial.pop_back();
  auto o = p.write(partial, s);
  ASSERT_TRUE(o);
  auto b = blocks(o->data, false);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].command, 0);
  EXPECT_TRUE(p.padding());
}

TEST(VisionPadder, NonTlsStreamEndsOnTheSeventhPacket) {
  // Without a TLS 1.2+ ServerHello padding ends once the sniffer is down to
  // its last packet: the 7th write when only this side is seen.
  TlsSniffer s;
  auto p = padder(true, 1000);
  const Bytes chunk = {'d', 'a', 't', 'a'};
  for (int i = 1; i <= 8; ++i) {
    auto o = p.write(chunk, s);
    ASSERT_TRUE(o) << i;
    if (i < 7) {
      auto b = blocks(o->data, i == 1);
      ASSERT_EQ(b.size(), 1u) << i;
      EXPECT_EQ(b[0].command, 0) << i;
      EXPECT_EQ(b[0].content, chunk) << i;
      EXPECT_EQ(b[0].padding, 1000u % 256) << i;  // not TLS: short padding
    } else if (i == 7) {
      auto b = blocks(o->data, false);
      ASSERT_EQ(b.size(), 1u);
      EXPECT_EQ(b[0].command, 1);
      EXPECT_FALSE(o->switch_to_direct);
      EXPECT_FALSE(p.padding());
    } else {
      EXPECT_EQ(o->data, chunk);
    }
  }
}

TEST(VisionPadder, LargeWritesAreCutToBlockSize) {
  TlsSniffer s;
  auto p = padder(true, 255);
  Bytes big(20000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<u8>(i * 7);
  auto o = p.write(big, s);
  ASSERT_TRUE(o);
  auto b = blocks(o->data, true);
  Bytes joined;
  std::size_t first = 0;
  for (const auto& x : b) {
    EXPECT_EQ(x.command, 0);
    EXPECT_LE(x.content.size() + x.padding, kVisionBlockLimit);
    joined.insert(joined.end(), x.content.begin(), x.content.end());
    if (!first) first = x.content.size();
  }
  EXPECT_EQ(joined, big);
  // 8192 + 8192 + 3616, the two full ones cut in the middle.
  ASSERT_EQ(b.size(), 5u);
  EXPECT_EQ(first, 4096u);
}

TEST(VisionPadder, PaddedOutputUnpadsToTheInput) {
  // Writes of a TLS 1.3 exchange, padded, then read back with the unpadder
  // from one concatenated stream cut at every boundary.
  TlsSniffer s;
  auto p = padder(true, 99);
  Bytes wire, want;
  auto send = [&](const Bytes& w) {
    auto o = p.write(w, s);
    ASSERT_TRUE(o);
    wire.insert(wire.end(), o->data.begin(), o->data.end());
    want.insert(want.end(), w.begin(), w.end());
  };
  send({});
  send(client_hello());
  s.observe(server_hello(0x1303, true));
  send(app_data(60));
  ASSERT_FALSE(p.padding());
  const Bytes after = app_data(33, 0x77);
  wire.insert(wire.end(), after.begin(), after.end());

  for (std::size_t cut = 0; cut <= wire.size(); cut += 7) {
    VisionUnpadder u(kId);
    Bytes content, rest;
    bool ended = false;
    for (ByteView piece : {ByteView(wire).first(cut), ByteView(wire).subspan(cut)}) {
      if (ended) {
        rest.insert(rest.end(), piece.begin(), piece.end());
        continue;
      }
      auto step = u.feed(piece, content);
      ASSERT_TRUE(step);
      if (step->ended) {
        ended = true;
        rest.insert(rest.end(), piece.begin() + static_cast<std::ptrdiff_t>(step->used), piece.end());
      }
    }
    EXPECT_TRUE(ended) << cut;
    EXPECT_EQ(u.end_command(), VisionCommand::padding_direct) << cut;
    EXPECT_EQ(content, want) << cut;
    EXPECT_EQ(rest, after) << cut;
  }
}

}  // namespace
}  // namespace zv::vless
