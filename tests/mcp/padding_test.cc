// Padding records: the writer's layout, the reader's limits and its
// indifference to how the input is cut.
#include "protocol/mcp/padding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zv::mcp {
namespace {

using Buf = std::vector<std::byte>;

Buf header(std::size_t d, std::size_t p) {
  return {std::byte(d >> 8), std::byte(d & 0xff), std::byte(p >> 8), std::byte(p & 0xff)};
}

// A record with data bytes i % 251 + 1 (never zero) and p padding bytes of
// the given value.
Buf record_of(std::size_t d, std::size_t p, std::byte pad_value = std::byte{0}) {
  Buf r = header(d, p);
  for (std::size_t i = 0; i < d; ++i) r.push_back(std::byte(i % 251 + 1));
  r.insert(r.end(), p, pad_value);
  return r;
}

Buf pattern(std::size_t n, unsigned seed = 7) {
  Buf b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = std::byte((i * 31 + seed) & 0xff);
  return b;
}

// Feeds input in pieces of `cut` bytes (0: all at once) and reads with an
// output buffer of `out_size`; the data or the error text.
struct Decoded {
  Buf data;
  std::string error;
  bool mid_record = false;
};
Decoded decode(const Buf& in, std::size_t cut, std::size_t out_size = 1000) {
  padReader r;
  Decoded res;
  Buf out(out_size);
  std::size_t pos = 0;
  for (;;) {
    auto n = r.read(out);
    if (!n) {
      res.error = n.error().message();
      return res;
    }
    if (*n > 0) {
      res.data.insert(res.data.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*n));
      continue;
    }
    if (pos == in.size()) break;
    std::size_t piece = cut == 0 ? in.size() - pos : std::min(cut, in.size() - pos);
    auto room = r.space();
    EXPECT_FALSE(room.empty());
    piece = std::min(piece, room.size());
    std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(pos), piece, room.begin());
    r.commit(piece);
    pos += piece;
  }
  res.mid_record = r.mid_record();
  return res;
}

Buf data_of(std::size_t d) {
  Buf r;
  for (std::size_t i = 0; i < d; ++i) r.push_back(std::byte(i % 251 + 1));
  return r;
}

TEST(PadReader, RecordLimits) {
  struct Row {
    std::string name;
    std::size_t d, p;
    bool ok;
  };
  const std::vector<Row> rows = {
      {"one byte, no padding", 1, 0, true},
      {"largest data, largest padding", 16384, 48, true},
      {"largest data, no padding", 16384, 0, true},
      {"one byte, largest padding", 1, 48, true},
      {"data one too long", 16385, 0, false},
      {"padding one too long", 1, 49, false},
      {"both too long", 16385, 49, false},
      {"no data", 0, 0, false},
      {"no data, some padding", 0, 5, false},
      {"data length 0xffff", 0xffff, 0, false},
      {"padding length 0xffff", 10, 0xffff, false},
  };
  for (const auto& row : rows) {
    // Only the header and what fits matter for the refused ones.
    Buf in = row.ok ? record_of(row.d, row.p) : header(row.d, row.p);
    auto got = decode(in, 0);
    if (row.ok) {
      EXPECT_EQ(got.error, "") << row.name;
      EXPECT_EQ(got.data, data_of(row.d)) << row.name;
      EXPECT_FALSE(got.mid_record) << row.name;
    } else {
      EXPECT_EQ(got.error, "mcp: invalid padding record") << row.name;
    }
  }
}

TEST(PadReader, BadRecordAfterGoodOnesFails) {
  Buf in = record_of(3, 2);
  Buf bad = header(16385, 0);
  in.insert(in.end(), bad.begin(), bad.end());
  auto got = decode(in, 1);
  EXPECT_EQ(got.error, "mcp: invalid padding record");
  EXPECT_EQ(got.data, data_of(3));
}

TEST(PadReader, PaddingContentIsIgnored) {
  Buf in = record_of(5, 7, std::byte{0xee});
  Buf more = record_of(2, 48, std::byte{0x01});
  in.insert(in.end(), more.begin(), more.end());
  auto got = decode(in, 0);
  ASSERT_EQ(got.error, "");
  Buf want = data_of(5);
  Buf w2 = data_of(2);
  want.insert(want.end(), w2.begin(), w2.end());
  EXPECT_EQ(got.data, want);
}

// Several records cut at every position, read through outputs of several
// sizes: the data comes out whole and in order.
TEST(PadReader, AnyCutGivesTheSameData) {
  Buf in;
  Buf want;
  for (auto [d, p] : std::vector<std::pair<std::size_t, std::size_t>>{{1, 0}, {7, 48}, {300, 3}, {1, 1}, {64, 0}}) {
    Buf r = record_of(d, p);
    in.insert(in.end(), r.begin(), r.end());
    Buf w = data_of(d);
    want.insert(want.end(), w.begin(), w.end());
  }
  for (std::size_t cut = 1; cut <= in.size(); ++cut) {
    for (std::size_t out_size : {1u, 5u, 4096u}) {
      auto got = decode(in, cut, out_size);
      ASSERT_EQ(got.error, "") << "cut " << cut;
      ASSERT_EQ(got.data, want) << "cut " << cut << " out " << out_size;
      ASSERT_FALSE(got.mid_record) << "cut " << cut;
    }
  }
}

// Input that stops at every position inside a record is seen as truncated.
TEST(PadReader, StopInsideARecordIsMidRecord) {
  Buf in = record_of(10, 4);
  for (std::size_t stop = 1; stop < in.size(); ++stop) {
    Buf part(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(stop));
    auto got = decode(part, 0);
    EXPECT_EQ(got.error, "") << stop;
    EXPECT_TRUE(got.mid_record) << stop;
  }
}

TEST(PadReader, LargeRecordsCrossTheBufferEdge) {
  // Three largest records arriving in odd pieces force the buffer to wrap.
  Buf in;
  Buf want;
  for (int i = 0; i < 3; ++i) {
    Buf r = record_of(16384, 48 - i);
    in.insert(in.end(), r.begin(), r.end());
    Buf w = data_of(16384);
    want.insert(want.end(), w.begin(), w.end());
  }
  for (std::size_t cut : {1000u, 7777u, 16436u, 40000u}) {
    auto got = decode(in, cut, 3000);
    ASSERT_EQ(got.error, "") << cut;
    EXPECT_EQ(got.data, want) << cut;
  }
}

TEST(PadReader, FeedTakesOnlyWhatFits) {
  padReader r;
  Buf big(kMaxPadRecord + 100, std::byte{1});
  EXPECT_EQ(r.feed(big), kMaxPadRecord);
  EXPECT_EQ(r.feed(big), 0u);
}

TEST(PadWriter, RecordLayout) {
  struct Row {
    std::string name;
    std::size_t size;
    std::vector<std::size_t> pads;     // drawn in turn
    std::vector<std::size_t> records;  // data length of each record
  };
  const std::vector<Row> rows = {
      {"one byte", 1, {0}, {1}},
      {"one byte, largest padding", 1, {48}, {1}},
      {"largest piece", 16384, {17}, {16384}},
      {"one over", 16385, {48, 0}, {16384, 1}},
      {"two and a bit", 2 * 16384 + 5, {1, 2, 3}, {16384, 16384, 5}},
      {"padding source above the limit is clamped", 10, {500}, {10}},
  };
  for (const auto& row : rows) {
    std::size_t draw = 0;
    padWriter w([&] { return row.pads[draw++ % row.pads.size()]; });
    Buf src = pattern(row.size);
    ConstBytes rest(src);
    std::size_t off = 0;
    for (std::size_t i = 0; i < row.records.size(); ++i) {
      ASSERT_FALSE(rest.empty()) << row.name;
      ConstBytes rec = w.record(rest);
      const std::size_t d = row.records[i];
      const std::size_t p = std::min<std::size_t>(row.pads[i], 48);
      ASSERT_EQ(rec.size(), 4 + d + p) << row.name << " record " << i;
      EXPECT_LE(rec.size(), kMaxPadRecord);
      Buf head(rec.begin(), rec.begin() + 4);
      EXPECT_EQ(head, header(d, p)) << row.name << " record " << i;
      EXPECT_TRUE(std::equal(rec.begin() + 4, rec.begin() + 4 + static_cast<std::ptrdiff_t>(d),
                             src.begin() + static_cast<std::ptrdiff_t>(off)))
          << row.name << " record " << i;
      for (std::size_t k = 4 + d; k < rec.size(); ++k) ASSERT_EQ(rec[k], std::byte{0}) << row.name;
      off += d;
    }
    EXPECT_TRUE(rest.empty()) << row.name;
  }
}

// Padding is zero even when the reused buffer held longer data before.
TEST(PadWriter, PaddingNeverCarriesEarlierData) {
  padWriter w([] { return std::size_t{48}; });
  Buf first(16384, std::byte{0xab});
  ConstBytes a(first);
  (void)w.record(a);
  Buf second(3, std::byte{0x11});
  ConstBytes b(second);
  ConstBytes rec = w.record(b);
  ASSERT_EQ(rec.size(), 4u + 3 + 48);
  for (std::size_t k = 7; k < rec.size(); ++k) EXPECT_EQ(rec[k], std::byte{0});
}

// Whatever the writer produces, with real random padding, the reader gives
// back the written bytes.
TEST(PadWriter, OutputAlwaysParsesBack) {
  padWriter w;
  for (std::size_t size : {1u, 2u, 100u, 16383u, 16384u, 16385u, 50000u, 100000u}) {
    Buf src = pattern(size, static_cast<unsigned>(size));
    ConstBytes rest(src);
    Buf wire;
    while (!rest.empty()) {
      ConstBytes rec = w.record(rest);
      ASSERT_LE(rec.size(), kMaxPadRecord);
      const std::size_t p = std::to_integer<std::size_t>(rec[2]) << 8 | std::to_integer<std::size_t>(rec[3]);
      ASSERT_LE(p, 48u);
      wire.insert(wire.end(), rec.begin(), rec.end());
    }
    for (std::size_t cut : {0u, 1u, 333u}) {
      if (cut == 1 && size > 20000) continue;  // byte by byte only for the small ones
      auto got = decode(wire, cut, 4096);
      ASSERT_EQ(got.error, "") << size;
      ASSERT_EQ(got.data, src) << size << " cut " << cut;
    }
  }
}

TEST(PadWriter, RandomPaddingCoversTheRange) {
  std::vector<int> seen(49);
  for (int i = 0; i < 20000; ++i) {
    std::size_t p = random_pad_length();
    ASSERT_LE(p, 48u);
    ++seen[p];
  }
  // 20000 draws over 49 values: every value turns up (missing one has a
  // chance far below 1e-100).
  for (std::size_t p = 0; p <= 48; ++p) EXPECT_GT(seen[p], 0) << p;
}

}  // namespace
}  // namespace zv::mcp
