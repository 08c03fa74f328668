// Rule sets: a domain list and an IPv4 range list, parsed from their text
// formats and queried by the routing decision. Parsing is pure (text in, set
// out); a built set is immutable and shared read-only between threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <re2/set.h>


namespace zv::china {

// Statistics of a rule set, as the status answer shows them.
struct Info {
  int Domains = 0;   // suffix + full entries + expressions + keywords
  int IPRanges = 0;  // number of ranges
  std::string Source;  // "builtin" or "downloaded"
  std::chrono::system_clock::time_point UpdatedAt{};
};

// {"domains":..,"ip_ranges":..,"source":..,"updated_at":"RFC 3339"}
std::string info_json(const Info& info);
// RFC 3339 in UTC with seconds ("2026-10-23T00:00:00Z"); the zero time point
// is written as Go's zero time "0001-01-01T00:00:00Z".
std::string rfc3339(std::chrono::system_clock::time_point t);

// An inclusive IPv4 range in host order.
struct IpRange {
  std::uint32_t lo = 0;
  std::uint32_t hi = 0;
  bool operator==(const IpRange&) const = default;
};

// Open-addressing set of lower-case names packed in one arena. Lookups hash
// from the end of the name so a suffix walk hashes each character once.
class NameSet {
 public:
  explicit NameSet(std::size_t expected = 0);
  void insert(std::string_view name);
  bool contains(std::string_view name) const;
  std::size_t size() const { return count_; }

  // Hash of a name, computed from its last character towards its first;
  // suffix_hash-compatible.
  static std::uint64_t hash(std::string_view name);
  bool contains_hashed(std::string_view name, std::uint64_t h) const;

 private:
  static constexpr std::uint32_t kEmpty = 0xffffffff;
  struct Slot {
    std::uint64_t hash = 0;
    std::uint32_t off = 0;
    std::uint32_t len = kEmpty;
  };
  void rehash(std::size_t capacity);
  std::size_t index(std::uint64_t h) const { return (h * 0x9e3779b97f4a7c15ull) >> shift_; }
  std::vector<Slot> slots_;
  int shift_ = 64;
  std::string arena_;
  std::size_t count_ = 0;
};

// The parsed domain list.
struct DomainRules {
  DomainRules();
  DomainRules(DomainRules&&) noexcept;
  DomainRules& operator=(DomainRules&&) noexcept;
  ~DomainRules();

  NameSet suffix;
  NameSet full;
  std::vector<std::string> keywords;
  std::vector<std::string> regexps;  // the expressions that compiled
  std::unique_ptr<re2::RE2::Set> regexp_set;  // all of them, searched in one pass

  // Non-comment lines read, and how many of them gave an entry that is a
  // domain name (or a keyword, or an expression that compiled). A download
  // in some other format shows up as a low share.
  int lines = 0;
  int named = 0;

  int count() const;
};

// Parses a domain list (see the format notes in rules.cc).
DomainRules parse_domains(std::string_view text);
// Whether s is a domain name: dot-separated labels of 1 to 63 letters,
// digits, "-" or "_" (or UTF-8 bytes), 253 bytes at most.
bool is_domain_name(std::string_view s);
// Whether enough of a downloaded domain list's lines named domains
// (kMinNamedPercent) for it to be in the domain-list format at all.
inline constexpr int kMinNamedPercent = 90;
bool mostly_names(const DomainRules& r);
// Parses an IP list; the result is sorted by lo (not merged).
std::vector<IpRange> parse_ips(std::string_view text);
// One CIDR block; false for anything else (bare address, IPv6 block).
bool parse_cidr4(std::string_view line, IpRange& out);

class RuleSet {
 public:
  // Parses a list pair; Source and UpdatedAt are left for the caller.
  static std::shared_ptr<RuleSet> parse(std::string_view domains_text, std::string_view ips_text);

  bool match_domain(std::string_view name) const;
  bool match_ip(std::uint32_t addr) const;

  const Info& info() const { return info_; }
  Info& info() { return info_; }
  const DomainRules& domains() const { return domains_; }
  const std::vector<IpRange>& ranges() const { return ranges_; }

 private:
  DomainRules domains_;
  std::vector<IpRange> ranges_;
  // Lookup index over ranges_: los_ holds the starts alone (denser for the
  // search) and bucket_[t] the number of ranges starting below t << 20, so a
  // search only covers the ranges of one /12 plus the one before it.
  std::vector<std::uint32_t> los_;
  std::vector<std::uint32_t> bucket_;
  // reach_[i]: the highest hi among ranges 0..i. Downloaded lists may hold
  // nested blocks (a /8 and a /24 inside it), where the last range starting
  // below an address is not the only one that can hold it.
  std::vector<std::uint32_t> reach_;
  Info info_;
};

}  // namespace zv::china
