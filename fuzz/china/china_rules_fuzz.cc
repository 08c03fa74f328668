// The first byte picks the list: odd for the IP list, even for the domain
// list; the rest is the list's text. Besides crashes, checks that
//  - IP ranges are aligned CIDR blocks, sorted, and print and parse back to
//    the same list; the lookup index answers as a scan over the ranges;
//  - every name the domain list names is matched, and every match has a
//    cause a plain scan over the parsed entries finds (so the hashed suffix
//    walk neither misses nor invents entries).
#include <re2/re2.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lib/china/rules.h"

namespace {

using namespace zv::china;

// Aborting makes the fuzzer keep the input as a crash. The length is passed along because a
// string_view need not end in a zero byte.
[[noreturn]] void broken(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "invariant broken: %s [%.*s]\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// Compares characters directly, so bytes above 127 are never space and the locale plays no part.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Returns views into text, which must outlive them. Trimming comes before the '#' test, so an
// indented comment is skipped as well.
std::vector<std::string_view> rule_lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = trim(text.substr(0, nl));
    // A last line without a newline leaves an empty view, which ends the loop.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.front() != '#') out.push_back(line);
  }
  return out;
}

// Changes ASCII letters only; other bytes, such as those of UTF-8 text, stay as they are.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

std::string dotted(std::uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." + std::to_string((a >> 8) & 255) +
         "." + std::to_string(a & 255);
}

void check_ips(std::string_view text) {
  auto ranges = parse_ips(text);
  if (ranges.size() > rule_lines(text).size()) broken("more ranges than lines");
  std::string printed;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    const IpRange& r = ranges[i];
    std::uint64_t size = std::uint64_t(r.hi) - r.lo + 1;
    if (r.hi < r.lo || (size & (size - 1)) != 0 || (r.lo & (size - 1)) != 0) broken("range is not a CIDR block");
    if (i > 0 && ranges[i - 1].lo > r.lo) broken("ranges out of order");
    // Each halving of the size takes one bit off the prefix: 256 addresses give /24, a single one
    // stays /32.
    int bits = 32;
    while (size > 1) size >>= 1, --bits;
    printed += dotted(r.lo) + "/" + std::to_string(bits) + "\n";
  }
  // Equal starts may come back in another order; compare as multisets.
  auto as_set = [](const std::vector<IpRange>& v) {
    // A multiset, so that a range lost or doubled among duplicates still shows.
    std::multiset<std::pair<std::uint32_t, std::uint32_t>> s;
    for (const auto& r : v) s.emplace(r.lo, r.hi);
    return s;
  };
  if (as_set(parse_ips(printed)) != as_set(ranges))
    broken("ranges do not survive printing and parsing");

  auto set = RuleSet::parse("", text);
  std::vector<std::uint32_t> probes = {0, 0xffffffffu, 0x7f000001u};
  for (std::size_t i = 0; i < ranges.size() && i < 64; ++i) {
    probes.push_back(ranges[i].lo);
    probes.push_back(ranges[i].hi);
    // Both neighbours of a range are probed to catch off-by-one edges. At the ends of the address
    // space they wrap around, which still gives a valid address.
    probes.push_back(ranges[i].lo - 1);
    probes.push_back(ranges[i].hi + 1);
  }
  for (std::size_t i = 0; i + 4 <= text.size() && i < 64; i += 4)
    probes.push_back(std::uint32_t(std::uint8_t(text[i])) << 24 | std::uint32_t(std::uint8_t(text[i + 1])) << 16 |
                     std::uint32_t(std::uint8_t(text[i + 2])) << 8 | std::uint8_t(text[i + 3]));
  for (std::uint32_t a : probes) {
    bool want = false;
    for (auto& r : ranges) want |= r.lo <= a && a <= r.hi;
    if (set->match_ip(a) != want) broken("index disagrees with a scan", dotted(a));
  }
}

// A name the suffix walk can be asked for directly: letters, digits, dashes
// and inner dots.
bool plain_name(std::string_view s) {
  // The scan below drops one trailing dot from a query, so an entry ending in a dot need not be
  // matched by its own name.
  if (s.empty() || s.back() == '.') return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return false;
  return true;
}

void check_domains(std::string_view text) {
  auto lines = rule_lines(text);
  auto set = RuleSet::parse(text, "");
  const DomainRules& d = set->domains();
  if (d.count() > static_cast<int>(lines.size())) broken("more entries than lines");

  // The entries as plain sets, for the scan.
  std::set<std::string> full, suffix;
  std::vector<std::string> probes;
  for (std::string_view raw : lines) {
    std::string l = lower(raw);
    std::string_view v = l;
    // These two kinds are checked further down, from the lists the parser made.
    if (v.starts_with("regexp:") || v.starts_with("keyword:")) continue;
    bool is_full = v.starts_with("full:");
    // Only a bare line is cut at a blank or '@': "example.com @ads" gives "example.com". The
    // prefixed forms keep all that follows the colon.
    std::string name(is_full ? v.substr(5) : v.starts_with("domain:") ? v.substr(7) : v.substr(0, v.find_first_of(" \t@")));
    if (!(is_full ? d.full.contains(name) : d.suffix.contains(name))) broken("listed name not in its set", name);
    (is_full ? full : suffix).insert(name);
    if (probes.size() < 64) {
      // For a suffix entry "qq.com" these are the name, "a.qq.com", which it covers, and "aqq.com"
      // and "q.com", which it does not.
      probes.push_back(name);
      probes.push_back("a." + name);
      probes.push_back("a" + name);
      if (name.size() > 1) probes.push_back(name.substr(1));
    }
    if (plain_name(name) && !set->match_domain(name)) broken("listed name not matched", name);
    if (!is_full && plain_name(name) && !set->match_domain("sub." + name)) broken("subdomain not matched", name);
  }
  // Each name was found in its set above, so equal sizes prove that the parser added no others.
  if (full.size() != d.full.size() || suffix.size() != d.suffix.size()) broken("set sizes differ from the lines");
  for (const auto& k : d.keywords) {
    if (k.empty()) broken("empty keyword matches every name");
    if (probes.size() < 96) probes.push_back("x" + k + "y");
  }
  std::vector<std::unique_ptr<re2::RE2>> res;
  RE2::Options opts;
  opts.set_log_errors(false);
  // Names are lowered before matching but patterns are not, so case must not count here.
  opts.set_case_sensitive(false);
  for (const auto& r : d.regexps) {
    if (r.empty()) broken("empty expression matches every name");
    res.push_back(std::make_unique<re2::RE2>(r, opts));
  }

  for (const std::string& q : probes) {
    std::string name = lower(q);
    if (!name.empty() && name.back() == '.') name.pop_back();
    // The name "cn" and names under it match without any entry. The loop below tries the suffixes
    // that start at a label: for "a.qq.com" the whole name, "qq.com" and "com".
    bool want = !name.empty() && (name == "cn" || name.ends_with(".cn") || full.contains(name));
    for (std::size_t i = 0; !want && i < name.size(); ++i)
      want = (i == 0 || name[i - 1] == '.') && suffix.contains(name.substr(i));
    for (const auto& k : d.keywords) want = want || (!name.empty() && name.find(k) != std::string::npos);
    for (const auto& re : res) want = want || (!name.empty() && RE2::PartialMatch(name, *re));
    // The lookup gets the raw probe, so its own handling of case and a trailing dot is tested too.
    if (set->match_domain(q) != want) broken("match disagrees with a scan", q);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 1) check_ips(text);
  else check_domains(text);
  return 0;
}
