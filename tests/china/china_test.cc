/*
 * Checks the China rule sets: the embedded lists, host and IP matching, LAN detection, gunzip and
 * the swapping of the current set. IsChineseHost and CurrentInfo answer from one process-wide set
 * that install replaces, with null meaning the built-in one. Tests that need the built-in set
 * therefore reset it first, and those that install their own put it back at the end. The last test
 * reads from several threads while sets are swapped.
 */
#include "lib/china/china.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "testing/testing.h"

namespace zv::china {
namespace {

class Builtin : public ::testing::Test {
 protected:
  void SetUp() override { install(nullptr); }
};

TEST_F(Builtin, EmbeddedCopyIsTheSourceLists) {
  // The decompressed bytes must equal the source file exactly, so a list edited without refreshing
  // the embedded copy fails here.
  EXPECT_EQ(gunzip(detail::builtin_domains_gz), zv::testing::read_file(ZV_CHINA_DATA_DIR "/china-domains.txt"));
  EXPECT_EQ(gunzip(detail::builtin_ips_gz), zv::testing::read_file(ZV_CHINA_DATA_DIR "/china-ips.txt"));
  // Compressed, not stored: the lists shrink to well under half.
  EXPECT_LT(detail::builtin_domains_gz.size() * 2, gunzip(detail::builtin_domains_gz).size());
}

TEST_F(Builtin, InfoOfTheBuiltinSet) {
  Info i = CurrentInfo();
  EXPECT_EQ(i.Source, "builtin");
  // Compares the stored statistics with counts taken from the parsed rules, so the two cannot
  // drift apart.
  EXPECT_EQ(i.Domains, builtin_rules().domains().count());
  EXPECT_EQ(i.IPRanges, static_cast<int>(builtin_rules().ranges().size()));
  // The built-in lists themselves pass the check downloaded lists must pass.
  EXPECT_GE(i.Domains, kMinDomains);
  EXPECT_GE(i.IPRanges, kMinIPRanges);
  EXPECT_EQ(rfc3339(i.UpdatedAt), "2026-10-23T00:00:00Z");
}

TEST_F(Builtin, WellKnownEntries) {
  struct Case {
    const char* host;
    bool want;
  } cases[] = {
      {"baidu.com", true},       {"www.baidu.com", true},    {"WWW.QQ.COM.", true},
      {"v.qq.com", true},        {"bilibili.com", true},     {"item.taobao.com", true},
      {"example.com", false},    {"notbaidu.com", false},    {"114.114.114.114", true},
      {"180.76.76.76", true},    {"8.8.8.8", false},         {"[::ffff:114.114.114.114]", true},
      {"::ffff:8.8.8.8", false}, {"[2001:db8::1]", false},   {"2400:3200::1", false},
      {"www.gov.cn", true},      {"[www.example.com]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsChineseHost(c.host), c.want) << c.host;
}

TEST(IsChineseIP, ByteForms) {
  // The length picks the form: 4 bytes are IPv4, 16 bytes are IPv6, and another length such as 5
  // is answered with false even though it starts with a listed address.
  const std::uint8_t v4[4] = {114, 114, 114, 114};
  std::uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 114, 114, 114, 114};
  std::uint8_t v6[16] = {0x24, 0x00, 0x32, 0x00};
  std::uint8_t odd[5] = {114, 114, 114, 114, 0};
  EXPECT_TRUE(IsChineseIP(v4));
  EXPECT_TRUE(IsChineseIP(mapped));
  EXPECT_FALSE(IsChineseIP(v6));
  EXPECT_FALSE(IsChineseIP(odd));
  // Changes one byte of the ::ffff: prefix, so the last four bytes must no longer be read as an
  // IPv4 address.
  mapped[10] = 0xfe;  // not the mapped prefix
  EXPECT_FALSE(IsChineseIP(mapped));
}

TEST(IsLAN, Table) {
  struct Case {
    const char* host;
    bool want;
  } cases[] = {
      {"127.0.0.1", true},       {"127.255.1.2", true},   {"10.20.30.40", true},      {"172.16.0.1", true},
      {"172.31.255.255", true},  {"172.32.0.1", false},   {"172.15.0.1", false},      {"192.168.1.1", true},
      {"192.169.1.1", false},    {"169.254.9.9", true},   {"0.0.0.0", true},          {"0.0.0.1", false},
      {"8.8.8.8", false},        {"::1", true},           {"[::1]", true},            {"::", true},
      {"fc00::1", true},         {"fdff::1", true},       {"fe80::1", true},          {"febf::1", true},
      {"fec0::1", false},        {"2001:db8::1", false},  {"[::ffff:192.168.1.1]", true},
      {"::ffff:8.8.8.8", false}, {"localhost", true},     {"LocalHost.", true},       {"printer.local", true},
      {"app.localhost", true},   {"nas", true},           {"", true},                 {"example.com", false},
      {"local", true},           {"notlocal.com", false}, {"[fe80::1]", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLAN(c.host), c.want) << c.host;
}

TEST(Gunzip, BadStreamIsEmpty) {
  EXPECT_EQ(gunzip(""), "");
  EXPECT_EQ(gunzip("not gzip at all"), "");
  // A cut stream does not decode either.
  EXPECT_EQ(gunzip(detail::builtin_ips_gz.substr(0, detail::builtin_ips_gz.size() / 2)), "");
  // The whole stream does decode, so the empty result above comes from the cut and not from the
  // data.
  EXPECT_FALSE(gunzip(detail::builtin_ips_gz).empty());
}

TEST(Install, CurrentSetAnswersAndResets) {
  // The new set replaces the built-in one rather than adding to it, which is why baidu.com stops
  // matching until the reset.
  auto s = RuleSet::parse("only-here.test\n", "203.0.113.0/24\n");
  s->info().Source = "downloaded";
  install(s);
  EXPECT_TRUE(IsChineseHost("a.only-here.test"));
  EXPECT_TRUE(IsChineseHost("203.0.113.9"));
  EXPECT_FALSE(IsChineseHost("baidu.com"));
  EXPECT_EQ(CurrentInfo().Source, "downloaded");
  install(nullptr);
  EXPECT_FALSE(IsChineseHost("a.only-here.test"));
  EXPECT_TRUE(IsChineseHost("baidu.com"));
  EXPECT_EQ(CurrentInfo().Source, "builtin");
}

// Readers racing with installs always see one whole set (the statistics of
// one set, never a mix), and a replaced set stays alive while read.
TEST(Install, ReadsDuringSwaps) {
  auto make_set = [] {
    auto s = RuleSet::parse("only-here.test\n", "203.0.113.0/24\n");
    s->info().Source = "downloaded";
    return s;
  };
  // Read up front so the readers can tell the built-in set by its domain count. A downloaded set
  // here has exactly one domain and one range.
  const int builtin_domains = builtin_rules().info().Domains;
  std::atomic<bool> stop{false};
  std::atomic<long> reads{0};
  std::atomic<int> started{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t)
    readers.emplace_back([&] {
      ++started;
      while (!stop.load()) {
        const Info i = CurrentInfo();
        // Source and counts must belong together: "downloaded" with the built-in count, for
        // example, would mean that the fields came from two sets.
        const bool whole = (i.Source == "downloaded" && i.Domains == 1 && i.IPRanges == 1) ||
                           (i.Source == "builtin" && i.Domains == builtin_domains);
        if (!whole) ADD_FAILURE() << i.Source << " " << i.Domains << " " << i.IPRanges;
        IsChineseHost("x.only-here.test");
        IsChineseHost("203.0.113.7");
        ++reads;
      }
    });
  // On a busy machine the installs could all be over before a reader ran.
  while (started.load() < 3) std::this_thread::yield();
  // Even rounds install a new set and odd rounds reset to the built-in one, which makes 100 swaps
  // in each direction.
  for (int i = 0; i < 200; ++i) {
    // A fresh copy each time, so the one being replaced is freed under readers.
    install(i % 2 ? nullptr : make_set());
  }
  install(nullptr);
  // The readers loop until this flag is set, so it has to precede the joins.
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_GT(reads.load(), 0);
}

}  // namespace
}  // namespace zv::china
