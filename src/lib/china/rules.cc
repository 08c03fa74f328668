#include "lib/china/rules.h"

#include <arpa/inet.h>
#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <ctime>

namespace zv::china {

namespace {

constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ull;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ull;
// A longer line ends the reading of its list (a line-reader's token limit).
constexpr std::size_t kMaxLine = 1 << 20;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Calls fn for every trimmed line that is neither empty nor a comment.
template <class Fn>
void for_each_line(std::string_view text, Fn&& fn) {
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.size() > kMaxLine) return;
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    line = trim(line);
    if (line.empty() || line.front() == '#') continue;
    fn(line);
  }
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

// ---- NameSet ----

NameSet::NameSet(std::size_t expected) {
  std::size_t cap = 16;
  while (cap < expected * 2) cap <<= 1;
  rehash(cap);
}

std::uint64_t NameSet::hash(std::string_view name) {
  std::uint64_t h = kFnvOffset;
  for (std::size_t i = name.size(); i-- > 0;) h = (h ^ static_cast<unsigned char>(name[i])) * kFnvPrime;
  return h;
}

void NameSet::rehash(std::size_t capacity) {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(capacity, Slot{});
  shift_ = 64 - std::countr_zero(capacity);
  const std::size_t mask = capacity - 1;
  for (const Slot& s : old) {
    if (s.len == kEmpty) continue;
    std::size_t i = index(s.hash);
    while (slots_[i].len != kEmpty) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

void NameSet::insert(std::string_view name) {
  const std::uint64_t h = hash(name);
  if (contains_hashed(name, h)) return;
  if ((count_ + 1) * 2 > slots_.size()) rehash(slots_.size() * 2);
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = index(h);
  while (slots_[i].len != kEmpty) i = (i + 1) & mask;
  slots_[i] = Slot{h, static_cast<std::uint32_t>(arena_.size()), static_cast<std::uint32_t>(name.size())};
  arena_.append(name);
  ++count_;
}

bool NameSet::contains_hashed(std::string_view name, std::uint64_t h) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = index(h);; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.len == kEmpty) return false;
    if (s.hash == h && s.len == name.size() &&
        std::memcmp(arena_.data() + s.off, name.data(), name.size()) == 0)
      return true;
  }
}

bool NameSet::contains(std::string_view name) const { return contains_hashed(name, hash(name)); }

// ---- DomainRules ----

DomainRules::DomainRules() = default;
DomainRules::DomainRules(DomainRules&&) noexcept = default;
DomainRules& DomainRules::operator=(DomainRules&&) noexcept = default;
DomainRules::~DomainRules() = default;

int DomainRules::count() const {
  return static_cast<int>(suffix.size() + full.size() + keywords.size() + regexps.size());
}

bool is_domain_name(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  std::size_t label = 0;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c >= 0x80;
    if (!ok || ++label > 63) return false;
  }
  return label != 0;
}

bool mostly_names(const DomainRules& r) {
  return static_cast<long long>(r.named) * 100 >= static_cast<long long>(r.lines) * kMinNamedPercent;
}

DomainRules parse_domains(std::string_view text) {
  DomainRules r;
  // Sized once for the list (about 110,000 lines for a full one) so loading
  // does not rehash again and again; a short list does not pay for a full
  // one's table.
  r.suffix = NameSet(std::min<std::size_t>(120000, std::count(text.begin(), text.end(), '\n') + 1));
  RE2::Options opts;
  opts.set_log_errors(false);
  // Expressions keep their letters as written, since lower-casing them would
  // turn \D, \S, \W or \B into their opposites; matching ignores case
  // instead, which is what lower-casing literal letters was for.
  opts.set_case_sensitive(false);
  auto set = std::make_unique<RE2::Set>(opts, RE2::UNANCHORED);
  std::string line;
  for_each_line(text, [&](std::string_view raw) {
    line.assign(raw);
    for (char& c : line) c = lower(c);
    std::string_view l = line;
    ++r.lines;
    if (starts_with(l, "full:")) {
      r.full.insert(l.substr(5));
      r.named += is_domain_name(l.substr(5));
    } else if (starts_with(l, "regexp:")) {
      std::string_view expr = raw.substr(7);
      // Compiled alone first: a pattern the set accepts may still fail to
      // compile on its own, and such a line is skipped.
      // An empty expression (like an empty keyword) would match every name
      // and send all traffic direct: a line without its value is no rule.
      if (expr.empty()) return;
      RE2 probe(expr, opts);
      if (probe.ok() && set->Add(expr, nullptr) >= 0) {
        r.regexps.emplace_back(expr);
        ++r.named;
      }
    } else if (starts_with(l, "keyword:")) {
      // A keyword line without its value would match every name.
      if (l.size() > 8) {
        r.keywords.emplace_back(l.substr(8));
        ++r.named;
      }
    } else if (starts_with(l, "domain:")) {
      r.suffix.insert(l.substr(7));
      r.named += is_domain_name(l.substr(7));
    } else if (starts_with(l, "server=/")) {
      // A dnsmasq line, "server=/name/[name/...]upstream": the names between
      // the slashes are suffix entries (the upstream is not ours to use).
      std::string_view rest = l.substr(8);
      bool all = true;
      int n = 0;
      for (auto slash = rest.find('/'); slash != std::string_view::npos; slash = rest.find('/')) {
        const std::string_view name = rest.substr(0, slash);
        rest.remove_prefix(slash + 1);
        if (!is_domain_name(name)) {
          all = false;
          continue;
        }
        r.suffix.insert(name);
        ++n;
      }
      r.named += all && n > 0;
    } else {
      const std::string_view name = l.substr(0, l.find_first_of(" \t@"));
      r.suffix.insert(name);
      r.named += is_domain_name(name);
    }
  });
  if (!r.regexps.empty() && set->Compile()) r.regexp_set = std::move(set);
  else r.regexps.clear();
  return r;
}

bool parse_cidr4(std::string_view line, IpRange& out) {
  const std::size_t slash = line.find('/');
  if (slash == std::string_view::npos) return false;
  std::string addr(line.substr(0, slash));
  std::string_view bits = line.substr(slash + 1);
  if (bits.empty() || bits.size() > 3) return false;
  int n = 0;
  for (char c : bits) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  std::uint32_t a = 0;
  unsigned char b[16];
  if (inet_pton(AF_INET, addr.c_str(), b) == 1) {
    if (n > 32) return false;
    a = (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | b[3];
  } else if (inet_pton(AF_INET6, addr.c_str(), b) == 1) {
    if (n > 128) return false;
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // Only an IPv4-mapped block whose prefix covers the mapping is IPv4.
    if (std::memcmp(b, mapped, 12) != 0 || n < 96) return false;
    n -= 96;
    a = (std::uint32_t(b[12]) << 24) | (std::uint32_t(b[13]) << 16) | (std::uint32_t(b[14]) << 8) | b[15];
  } else {
    return false;
  }
  const std::uint32_t host = n == 0 ? 0xffffffffu : (n == 32 ? 0u : (0xffffffffu >> n));
  out.lo = a & ~host;
  out.hi = out.lo | host;
  return true;
}

std::vector<IpRange> parse_ips(std::string_view text) {
  std::vector<IpRange> out;
  for_each_line(text, [&](std::string_view line) {
    IpRange r;
    if (parse_cidr4(line, r)) out.push_back(r);
  });
  std::stable_sort(out.begin(), out.end(), [](const IpRange& a, const IpRange& b) { return a.lo < b.lo; });
  return out;
}

// ---- RuleSet ----

std::shared_ptr<RuleSet> RuleSet::parse(std::string_view domains_text, std::string_view ips_text) {
  auto s = std::make_shared<RuleSet>();
  s->domains_ = parse_domains(domains_text);
  s->ranges_ = parse_ips(ips_text);
  s->los_.reserve(s->ranges_.size());
  s->reach_.reserve(s->ranges_.size());
  for (const IpRange& r : s->ranges_) {
    s->los_.push_back(r.lo);
    s->reach_.push_back(s->reach_.empty() ? r.hi : std::max(s->reach_.back(), r.hi));
  }
  s->bucket_.assign(4097, 0);
  std::size_t j = 0;
  for (std::size_t t = 0; t <= 4096; ++t) {
    const std::uint64_t start = std::uint64_t(t) << 20;
    while (j < s->los_.size() && s->los_[j] < start) ++j;
    s->bucket_[t] = static_cast<std::uint32_t>(j);
  }
  s->info_.Domains = s->domains_.count();
  s->info_.IPRanges = static_cast<int>(s->ranges_.size());
  return s;
}

bool RuleSet::match_domain(std::string_view in) const {
  // Names are short; longer ones take the heap.
  char stack[256];
  std::string heap;
  char* buf = stack;
  if (in.size() > sizeof stack) {
    heap.resize(in.size());
    buf = heap.data();
  }
  for (std::size_t i = 0; i < in.size(); ++i) buf[i] = lower(in[i]);
  std::string_view name(buf, in.size());
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty()) return false;
  if (name == "cn" || name.ends_with(".cn")) return true;
  if (domains_.full.size() != 0 && domains_.full.contains(name)) return true;

  // Suffix walk: hash from the end; at each label boundary the running hash
  // is the hash of the suffix that starts there.
  std::uint64_t h = kFnvOffset;
  for (std::size_t i = name.size(); i-- > 0;) {
    h = (h ^ static_cast<unsigned char>(name[i])) * kFnvPrime;
    if ((i == 0 || name[i - 1] == '.') && domains_.suffix.contains_hashed(name.substr(i), h)) return true;
  }

  for (const std::string& k : domains_.keywords)
    if (name.find(k) != std::string_view::npos) return true;
  if (domains_.regexp_set) {
    // Stops at the first match; which one does not matter.
    return domains_.regexp_set->Match(name, nullptr);
  }
  return false;
}

bool RuleSet::match_ip(std::uint32_t addr) const {
  if (los_.empty()) return false;
  const std::uint32_t t = addr >> 20;
  // Ranges [first, last) start inside this /12; the answer is the last range
  // starting at or below addr, which may also be the one just before first.
  const std::uint32_t* base = los_.data() + bucket_[t];
  std::size_t n = bucket_[t + 1] - bucket_[t];
  // Branch-free lower search: count the starts <= addr.
  while (n > 1) {
    const std::size_t half = n / 2;
    base = base[half] <= addr ? base + half : base;
    n -= half;
  }
  std::size_t idx = static_cast<std::size_t>(base - los_.data());
  if (n == 1 && *base <= addr) ++idx;  // idx = number of starts <= addr
  if (idx == 0) return false;
  return addr <= reach_[idx - 1];
}

// ---- Info ----

std::string rfc3339(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  if (t == system_clock::time_point{}) return "0001-01-01T00:00:00Z";
  const std::time_t tt = system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string info_json(const Info& info) {
  std::string src;
  for (char c : info.Source) {
    if (c == '"' || c == '\\') src += '\\';
    src += c;
  }
  return "{\"domains\":" + std::to_string(info.Domains) + ",\"ip_ranges\":" + std::to_string(info.IPRanges) +
         ",\"source\":\"" + src + "\",\"updated_at\":\"" + rfc3339(info.UpdatedAt) + "\"}";
}

}  // namespace zv::china
