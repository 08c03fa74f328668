// The ECH configuration list text check, as a table.
#include "protocol/mcp/ech.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zv::mcp {
namespace {

std::string b64(const std::vector<std::uint8_t>& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// A list of n bytes whose first two carry n - 2 (or `header` when given).
std::vector<std::uint8_t> list_of(std::size_t n, long header = -1) {
  std::vector<std::uint8_t> l(n, 0x41);
  std::size_t h = header < 0 ? n - 2 : static_cast<std::size_t>(header);
  l[0] = static_cast<std::uint8_t>(h >> 8);
  l[1] = static_cast<std::uint8_t>(h);
  return l;
}

TEST(DecodeECHConfigList, AcceptsStrictPaddedListsOnly) {
  struct Row {
    std::string name;
    std::string text;
    std::size_t size;  // 0: refused
  };
  std::vector<Row> rows = {
      {"one entry", "AAj+DQAEAQIDBA==", 10},
      {"shortest", "AAT+DQAA", 6},
      {"longest", b64(list_of(65537)), 65537},
      {"generated, one pad", b64(list_of(8)), 8},
      {"generated, two pads", b64(list_of(7)), 7},
      {"padding missing", "AAj+DQAEAQIDBA", 0},
      {"padding cut short", "AAj+DQAEAQIDBA=", 0},
      {"url-safe alphabet", "AAj-DQAEAQIDBA==", 0},
      {"line break inside", "AAj+DQAE\nAQIDBA==", 0},
      {"leading space", " AAT+DQAA", 0},
      {"trailing line break", "AAT+DQAA\n", 0},
      {"leftover bits in the last group", "AAj+DQAEAQIDBB==", 0},
      {"padding in the middle", "AA==DQAA", 0},
      {"only padding", "====", 0},
      {"empty", "", 0},
      {"five bytes", "AAMBAgM=", 0},
      {"length one short", "AAX+DQAA", 0},
      {"length one long", b64(list_of(10, 9)), 0},
      {"too long", b64(list_of(65538, 0xffff)), 0},
  };
  for (const auto& row : rows) {
    auto r = DecodeECHConfigList(row.text);
    if (row.size == 0) {
      ASSERT_FALSE(r) << row.name;
      EXPECT_EQ(r.error().message(), "invalid ECH configuration list") << row.name;
    } else {
      ASSERT_TRUE(r) << row.name;
      EXPECT_EQ(r->size(), row.size) << row.name;
      EXPECT_EQ(b64(*r), row.text) << row.name;
    }
  }
}

}  // namespace
}  // namespace zv::mcp
