/*
 * Checks the parsing of domain and address lists and the lookups on the result, all on strings in
 * memory. Text goes into parse_domains, parse_cidr4 or parse_ips, or into RuleSet::parse, which
 * takes the domain list first and the address list second. The tests then compare entries, counts
 * and match answers with tables. One test uses random lists, with a scan over the parsed ranges as
 * the reference for the indexed search.
 */
#include "lib/china/rules.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace zv::china {
namespace {

// The casts come before the shifts because 200 << 24 does not fit an int. The first octet lands in
// the top byte, so numeric order is address order: ip4(1, 0, 1, 0) is 0x01000100.
std::uint32_t ip4(int a, int b, int c, int d) {
  return (std::uint32_t(a) << 24) | (std::uint32_t(b) << 16) | (std::uint32_t(c) << 8) | std::uint32_t(d);
}

TEST(ParseDomains, LineKinds) {
  const std::string text =
      "# comment\n"
      "\n"
      "   Example.COM   \n"
      "tagged.net @cn\n"
      "attr.org@ads\n"
      "tabbed.io\tjunk\n"
      "full:Exact.Example.ORG\n"
      "keyword:BaiduCDN\n"
      "regexp:^img[0-9]+\\.foo\\.com$\n"
      "regexp:([unclosed\n"
      "domain:Kept As Is.com\n"
      "  # indented comment\n"
      "dup.com\n"
      "DUP.com\r\n";
  DomainRules r = parse_domains(text);
  struct Case {
    const char* name;
    // Both sets are checked for each name, so an entry filed in the wrong one fails too. The
    // lookups compare bytes as given: the set holds example.com, and asking for Example.COM
    // misses.
    bool suffix, full;
  } cases[] = {
      {"example.com", true, false},   {"tagged.net", true, false},       {"tagged.net @cn", false, false},
      {"attr.org", true, false},      {"tabbed.io", true, false},        {"exact.example.org", false, true},
      {"kept as is.com", true, false}, {"dup.com", true, false},         {"# comment", false, false},
      {"Example.COM", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(r.suffix.contains(c.name), c.suffix) << c.name;
    EXPECT_EQ(r.full.contains(c.name), c.full) << c.name;
  }
  EXPECT_EQ(r.keywords, std::vector<std::string>{"baiducdn"});
  EXPECT_EQ(r.regexps, std::vector<std::string>{"^img[0-9]+\\.foo\\.com$"});
  // 6 distinct suffix names (dup counted once), 1 full, 1 keyword, 1 regexp.
  EXPECT_EQ(r.suffix.size(), 6u);
  EXPECT_EQ(r.count(), 9);
}

TEST(ParseDomains, DnsmasqLinesGiveTheirNames) {
  struct Case {
    const char* line;
    std::vector<std::string> suffixes;  // the entries the line adds
    bool named;                         // counts as a line naming domains
  } cases[] = {
      {"server=/qq.com/114.114.114.114", {"qq.com"}, true},
      {"server=/Example.CN/223.5.5.5", {"example.cn"}, true},
      {"server=/a.com/b.net/114.114.114.114", {"a.com", "b.net"}, true},
      {"server=/local.only/", {"local.only"}, true},
      {"server=//114.114.114.114", {}, false},
      {"server=/bad name.com/1.1.1.1", {}, false},
      {"server=/good.com/bad!.com/1.1.1.1", {"good.com"}, false},
      {"server=/no-upstream.com", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    DomainRules r = parse_domains(std::string(c.line) + "\n");
    EXPECT_EQ(r.suffix.size(), c.suffixes.size());
    for (const auto& s : c.suffixes) EXPECT_TRUE(r.suffix.contains(s)) << s;
    // The line itself, or any part with the upstream address, is never an entry.
    EXPECT_FALSE(r.suffix.contains("server=")) << "whole line kept";
    EXPECT_FALSE(r.suffix.contains("114.114.114.114"));
    EXPECT_EQ(r.lines, 1);
    EXPECT_EQ(r.named, c.named ? 1 : 0);
  }
}

TEST(DomainName, Table) {
  // Limits are in bytes: a label may have 63, a whole name 253. The long case that passes has
  // three labels of 63, one of 61 and three dots: 189 + 61 + 3 = 253.
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"example.com", true},
      {"a", true},
      {"xn--fiqs8s", true},
      {"_dmarc.example.com", true},
      {"a-b.c-d.cn", true},
      {"\xe4\xb8\xad\xe5\x9b\xbd.cn", true},  // UTF-8 labels
      {std::string(63, 'a') + ".com", true},
      {std::string(64, 'a') + ".com", false},
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(61, 'd'),
       true},  // 253 bytes
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(62, 'd'),
       false},  // 254 bytes
      {"", false},
      {".com", false},
      {"example..com", false},
      {"example.com.", false},
      {"server=/example.com/114.114.114.114", false},
      {"kept as is.com", false},
      {"<html>", false},
      {"a:b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_domain_name(c.name), c.ok) << c.name;
}

TEST(ParseDomains, ShareOfNamedLines) {
  // 90 of every 100 non-comment lines must name a domain.
  auto list = [](int good, int bad) {
    std::string s = "# header\n\n";
    // Cycles through three spellings: i = 0 gives full:f0.example, 1 gives domain:d1.example, 2
    // and 3 give p2.example and p3.example.
    for (int i = 0; i < good; ++i) s += (i % 4 == 0 ? "full:f" : i % 4 == 1 ? "domain:d" : "p") + std::to_string(i) + ".example\n";
    for (int i = 0; i < bad; ++i) s += "<td>row " + std::to_string(i) + "</td>\n";
    return s;
  };
  struct Case {
    const char* name;
    std::string text;
    // An expression that does not compile counts as a line but not as named, so the keyword case
    // has 3 of 4, or 75 %, and is refused.
    int lines, named;
    bool accepted;
  } cases[] = {
      {"all names", list(1000, 0), 1000, 1000, true},
      {"exactly 90 %", list(900, 100), 1000, 900, true},
      {"just below 90 %", list(899, 101), 1000, 899, false},
      {"a web page", list(0, 500), 500, 0, false},
      {"empty", "", 0, 0, true},  // the size check refuses it
      {"keywords and expressions count", "keyword:baidu\nregexp:^a\\.cn$\nregexp:([\nok.example\n", 4, 3, false},
      {"dnsmasq file", "server=/a.com/114.114.114.114\nserver=/b.com/114.114.114.114\n#x\n", 2, 2, true},
      {"plain lines with attributes", "a.com @cn\nb.com@ads\n", 2, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DomainRules r = parse_domains(c.text);
    EXPECT_EQ(r.lines, c.lines);
    EXPECT_EQ(r.named, c.named);
    EXPECT_EQ(mostly_names(r), c.accepted);
  }
}

TEST(ParseDomains, OverlongLineEndsTheList) {
  // The long line is 1,048,577 bytes, one more than 1 MiB. Parsing ends there, so entries before
  // it stay and the ones after it are lost.
  std::string text = "before.com\n" + std::string((1 << 20) + 1, 'a') + "\nafter.com\n";
  DomainRules r = parse_domains(text);
  EXPECT_TRUE(r.suffix.contains("before.com"));
  EXPECT_FALSE(r.suffix.contains("after.com"));
}

TEST(ParseCidr, Table) {
  struct Case {
    const char* line;
    bool ok;
    std::uint32_t lo, hi;
  } cases[] = {
      {"1.0.1.0/24", true, ip4(1, 0, 1, 0), ip4(1, 0, 1, 255)},
      {"1.0.1.77/24", true, ip4(1, 0, 1, 0), ip4(1, 0, 1, 255)},  // host bits cleared
      {"10.1.2.3/32", true, ip4(10, 1, 2, 3), ip4(10, 1, 2, 3)},
      {"9.9.9.9/0", true, 0, 0xffffffffu},
      {"114.114.0.0/15", true, ip4(114, 114, 0, 0), ip4(114, 115, 255, 255)},
      {"::ffff:1.2.3.0/120", true, ip4(1, 2, 3, 0), ip4(1, 2, 3, 255)},
      {"1.2.3.4", false, 0, 0},
      {"1.2.3.0/33", false, 0, 0},
      {"1.2.3.0/", false, 0, 0},
      {"1.2.3.0/-1", false, 0, 0},
      {"1.2.3/24", false, 0, 0},
      {"2001:db8::/32", false, 0, 0},
      {"::/0", false, 0, 0},
      {"garbage", false, 0, 0},
  };
  for (const auto& c : cases) {
    IpRange r;
    ASSERT_EQ(parse_cidr4(c.line, r), c.ok) << c.line;
    if (!c.ok) continue;
    EXPECT_EQ(r.lo, c.lo) << c.line;
    EXPECT_EQ(r.hi, c.hi) << c.line;
  }
}

TEST(ParseIps, SortedSkipsBadLines) {
  // Lines without a prefix length and IPv6 blocks are dropped one by one, while blanks around a
  // block are trimmed. The input has 5, 1, 3 in that order and the result is ordered by lo.
  auto r = parse_ips("# c\n5.0.0.0/8\n1.2.3.4\n2001:db8::/32\n  1.0.0.0/8  \n\n3.3.3.0/24\n");
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0], (IpRange{ip4(1, 0, 0, 0), ip4(1, 255, 255, 255)}));
  EXPECT_EQ(r[1], (IpRange{ip4(3, 3, 3, 0), ip4(3, 3, 3, 255)}));
  EXPECT_EQ(r[2], (IpRange{ip4(5, 0, 0, 0), ip4(5, 255, 255, 255)}));
}

TEST(RuleSet, DomainMatching) {
  // The last pattern has capitals in its prefix and its text, yet must match lower-case names.
  // Lower-casing the whole pattern would turn \D into \d, and abc.letters.org would stop matching.
  auto s = RuleSet::parse(
      "example.com\nfull:only.org\nkeyword:qqcdn\nregexp:^img[0-9]+\\.foo\\.net$\n"
      "REGEXP:^\\D+\\.Letters\\.ORG$\n",
      "");
  struct Case {
    const char* name;
    bool want;
  } cases[] = {
      {"example.com", true},
      {"EXAMPLE.com.", true},
      {"www.example.com", true},
      {"a.b.c.example.com", true},
      {"badexample.com", false},  // no label boundary
      {"com", false},
      {"example.com.evil.org", false},
      {"only.org", true},
      {"www.only.org", false},  // full entry matches itself only
      {"x.qqcdn.io", true},
      {"abcqqcdnxyz.com", true},
      {"img42.foo.net", true},
      {"a.img42.foo.net", false},
      {"imgx.foo.net", false},
      {"abc.letters.org", true},  // \D stays "not a digit"
      {"ABC.Letters.org", true},
      {"a1c.letters.org", false},
      {"WWW.Foo.CN.", true},  // .cn needs no list
      {"cn", true},
      {"cn.com", false},
      {"", false},
      {".", false},
  };
  for (const auto& c : cases) EXPECT_EQ(s->match_domain(c.name), c.want) << c.name;
  EXPECT_EQ(s->info().Domains, 5);
}

TEST(RuleSet, CnWithEmptyLists) {
  auto s = RuleSet::parse("", "");
  EXPECT_TRUE(s->match_domain("Www.Example.Cn."));
  EXPECT_FALSE(s->match_domain("www.example.com"));
  EXPECT_FALSE(s->match_ip(ip4(1, 2, 3, 4)));
}

// A keyword or expression line without its value would match every name
// and send all traffic direct; such lines are no rules.
TEST(RuleSet, ValuelessLinesMatchNothing) {
  struct Case {
    const char* list;
    int entries;
  } cases[] = {
      {"keyword:\n", 0},
      {"keyword:   \n", 0},
      {"regexp:\n", 0},
      {"KEYWORD:\nregexp:\nkeyword:qq\n", 1},
  };
  for (const auto& c : cases) {
    auto s = RuleSet::parse(c.list, "");
    // The count shows that the line was dropped and not stored as an empty value. In the last case
    // qq is the one entry left, and the name probed below does not contain it.
    EXPECT_EQ(s->info().Domains, c.entries) << c.list;
    EXPECT_FALSE(s->match_domain("www.google.com")) << c.list;
  }
}

TEST(RuleSet, IpMatchingBoundaries) {
  // Unmerged overlapping and adjacent ranges as a list may hold them.
  auto s = RuleSet::parse("", "10.0.0.0/24\n1.0.0.0/24\n1.0.1.0/24\n200.0.0.0/8\n");
  struct Case {
    std::uint32_t ip;
    bool want;
  } cases[] = {
      {ip4(0, 255, 255, 255), false}, {ip4(1, 0, 0, 0), true},     {ip4(1, 0, 1, 255), true},
      {ip4(1, 0, 2, 0), false},       {ip4(9, 255, 255, 255), false}, {ip4(10, 0, 0, 128), true},
      {ip4(10, 0, 1, 0), false},      {ip4(200, 255, 255, 255), true}, {0xffffffffu, false},
  };
  for (const auto& c : cases) EXPECT_EQ(s->match_ip(c.ip), c.want) << std::hex << c.ip;
  EXPECT_EQ(s->info().IPRanges, 4);
}

// A block nested in a bigger one must not hide the rest of the bigger one,
// nor may a later small block hide 0.0.0.0/0.
TEST(RuleSet, IpMatchingNestedBlocks) {
  struct Case {
    const char* list;
    std::uint32_t ip;
    bool want;
  } cases[] = {
      {"1.0.0.0/8\n1.2.3.0/24\n", ip4(1, 5, 0, 0), true},
      {"1.0.0.0/8\n1.2.3.0/24\n", ip4(1, 2, 3, 9), true},
      {"1.0.0.0/8\n1.2.3.0/24\n", ip4(2, 0, 0, 0), false},
      {"0.0.0.0/0\n10.0.0.0/8\n", 0xffffffffu, true},
      {"0.0.0.0/0\n10.0.0.0/8\n", ip4(11, 0, 0, 0), true},
      {"1.0.0.0/8\n1.0.0.0/24\n", ip4(1, 0, 1, 0), true},
  };
  for (const auto& c : cases) {
    auto s = RuleSet::parse("", c.list);
    EXPECT_EQ(s->match_ip(c.ip), c.want) << c.list << std::hex << c.ip;
  }
}

// The indexed search agrees with a plain scan over random lists and probes,
// including ranges that overlap and straddle the index's /12 buckets.
TEST(RuleSet, IpMatchingAgreesWithScan) {
  std::mt19937 rng(12345);
  for (int round = 0; round < 20; ++round) {
    std::string text;
    std::vector<IpRange> all;
    const int n = 1 + static_cast<int>(rng() % 300);
    for (int i = 0; i < n; ++i) {
      const std::uint32_t a = rng();
      // Prefix lengths run from 4 to 32. A /4 covers 2^8 = 256 of the /12 buckets, while a block
      // of /12 or longer fits in one.
      const int bits = 4 + static_cast<int>(rng() % 29);
      text += std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." + std::to_string((a >> 8) & 255) +
              "." + std::to_string(a & 255) + "/" + std::to_string(bits) + "\n";
      // Shifting a 32-bit value by 32 is undefined, so /32 gets its own case. For /24 the mask is
      // 0xff.
      const std::uint32_t host = bits == 32 ? 0 : (0xffffffffu >> bits);
      all.push_back({a & ~host, (a & ~host) | host});
    }
    auto s = RuleSet::parse("", text);
    for (int probe = 0; probe < 2000; ++probe) {
      std::uint32_t ip = rng();
      if (probe % 3 == 0) {  // near an edge
        const IpRange& r = all[rng() % all.size()];
        ip = (probe % 2 ? r.lo : r.hi) + static_cast<std::uint32_t>(static_cast<int>(rng() % 3) - 1);
      }
      // Any range holding ip, nested ones included.
      bool want = false;
      for (const IpRange& r : s->ranges()) want = want || (r.lo <= ip && ip <= r.hi);
      ASSERT_EQ(s->match_ip(ip), want) << std::hex << ip;
    }
  }
}

TEST(NameSet, GrowsAndKeepsEverything) {
  NameSet set(1);
  // Names put in early are looked up after all the inserts, so one lost while the set grows from
  // its small start would show.
  for (int i = 0; i < 5000; ++i) set.insert("n" + std::to_string(i) + ".example");
  EXPECT_EQ(set.size(), 5000u);
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE(set.contains("n" + std::to_string(i) + ".example")) << i;
  EXPECT_FALSE(set.contains("n5000.example"));
  EXPECT_FALSE(set.contains(""));
}

TEST(Info, Json) {
  Info i;
  i.Domains = 3;
  i.IPRanges = 2;
  i.Source = "builtin";
  i.UpdatedAt = std::chrono::sys_days{std::chrono::year{2026} / 10 / 23} + std::chrono::hours(5);
  // The text is compared as a whole, so key order, spacing and the UTC form of the time are fixed
  // too.
  EXPECT_EQ(info_json(i),
            "{\"domains\":3,\"ip_ranges\":2,\"source\":\"builtin\",\"updated_at\":\"2026-10-23T05:00:00Z\"}");
}

}  // namespace
}  // namespace zv::china
