/*
 * Decides whether a host counts as Chinese or as local. Brackets are stripped and the rest is
 * tried as an address literal: an address becomes a 32-bit IPv4 number for the range lookup, other
 * text goes to the domain lookup. Both lookups use the installed rule set, or else the built-in
 * lists, which are unpacked and parsed on first use. The LAN check needs no rule set, only fixed
 * ranges and name forms.
 */
#include "lib/china/china.h"

#include <arpa/inet.h>
#include <zlib.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace zv::china {

namespace {

// Lookups load this without locking; sets are never changed once installed.
std::atomic<std::shared_ptr<const RuleSet>> g_current;
// Lets lookups skip the shared_ptr load while only the built-in set serves.
std::atomic<bool> g_has_current{false};

std::string_view strip_brackets(std::string_view h) {
  if (!h.empty() && h.front() == '[') h.remove_prefix(1);
  if (!h.empty() && h.back() == ']') h.remove_suffix(1);
  return h;
}

// Parses an address literal into 4 or 16 bytes; 0 when host is no literal.
int parse_literal(std::string_view host, unsigned char out[16]) {
  // The longest textual IPv6 address has 45 characters; inet_pton wants a terminating zero, which
  // a string_view may lack, hence the copy.
  if (host.empty() || host.size() > 45) return 0;
  char buf[46];
  std::memcpy(buf, host.data(), host.size());
  buf[host.size()] = 0;
  if (inet_pton(AF_INET, buf, out) == 1) return 4;
  if (host.find(':') != std::string_view::npos && inet_pton(AF_INET6, buf, out) == 1) return 16;
  return 0;
}

template <class Fn>
auto with_rules(Fn&& fn) {
  // The local shared_ptr keeps the set alive while fn runs, even if another is installed
  // meanwhile. The plain auto return type hands results back by value, so none refers into a
  // released set.
  if (g_has_current.load(std::memory_order_acquire)) {
    if (auto cur = g_current.load(std::memory_order_acquire)) return fn(*cur);
  }
  return fn(builtin_rules());
}

}  // namespace

std::string gunzip(std::string_view gz) {
  z_stream zs{};
  // Adding 16 to the window size of 15 bits makes zlib accept the gzip format only.
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return {};
  std::string out;
  out.resize(gz.size() * 4 + 4096);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    // A 1000-byte input starts with 8096 bytes of room, then 16192. Growing may move the buffer,
    // so next_out is worked out again from total_out each round.
    if (zs.total_out == out.size()) out.resize(out.size() * 2);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + zs.total_out);
    zs.avail_out = static_cast<uInt>(out.size() - zs.total_out);
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc == Z_BUF_ERROR && zs.avail_out != 0) break;  // input ended early
    if (rc == Z_BUF_ERROR) rc = Z_OK;
  }
  const bool ok = rc == Z_STREAM_END;
  out.resize(zs.total_out);
  inflateEnd(&zs);
  if (!ok) return {};
  return out;
}

const RuleSet& builtin_rules() {
  // A function-local static: built exactly once even under concurrent first use.
  static const std::shared_ptr<RuleSet> set = [] {
    const std::string domains = gunzip(detail::builtin_domains_gz);
    const std::string ips = gunzip(detail::builtin_ips_gz);
    auto s = RuleSet::parse(domains, ips);
    s->info().Source = "builtin";
    // The date of the compiled-in lists: 2026-10-23 00:00:00 UTC.
    s->info().UpdatedAt = std::chrono::sys_days{std::chrono::year{2026} / 10 / 23};
    return s;
  }();
  return *set;
}

void install(std::shared_ptr<const RuleSet> set) {
  const bool has = set != nullptr;
  // The pointer goes in before the flag, so a lookup that sees the flag set by this call also sees
  // its set. A null found behind a raised flag falls through to the built-in lists.
  g_current.store(std::move(set), std::memory_order_release);
  g_has_current.store(has, std::memory_order_release);
}

bool IsChineseDomain(std::string_view name) {
  return with_rules([&](const RuleSet& r) { return r.match_domain(name); });
}

bool IsChineseIP(std::span<const std::uint8_t> ip) {
  std::uint32_t a;
  if (ip.size() == 4) {
    a = (std::uint32_t(ip[0]) << 24) | (std::uint32_t(ip[1]) << 16) | (std::uint32_t(ip[2]) << 8) | ip[3];
  } else if (ip.size() == 16) {
    static const std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(ip.data(), mapped, 12) != 0) return false;
    a = (std::uint32_t(ip[12]) << 24) | (std::uint32_t(ip[13]) << 16) | (std::uint32_t(ip[14]) << 8) | ip[15];
  } else {
    return false;
  }
  return with_rules([&](const RuleSet& r) { return r.match_ip(a); });
}

bool IsChineseHost(std::string_view host) {
  host = strip_brackets(host);
  unsigned char b[16];
  if (int n = parse_literal(host, b)) return IsChineseIP(std::span<const std::uint8_t>(b, n));
  return IsChineseDomain(host);
}

bool IsLAN(std::string_view host) {
  host = strip_brackets(host);
  unsigned char b[16];
  if (int n = parse_literal(host, b)) {
    if (n == 4) {
      if (b[0] == 127 || b[0] == 10) return true;
      // The mask keeps the high four bits: 16 to 31 match, 32 does not.
      if (b[0] == 172 && (b[1] & 0xf0) == 16) return true;
      if (b[0] == 192 && b[1] == 168) return true;
      if (b[0] == 169 && b[1] == 254) return true;
      return b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0;
    }
    static const unsigned char zero[16] = {};
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // An IPv4-mapped literal is judged as its IPv4 address.
    if (std::memcmp(b, mapped, 12) == 0) {
      // The address goes back to dotted text, so the nested call takes the 4-byte branch and goes
      // no deeper.
      char v4[16];
      inet_ntop(AF_INET, b + 12, v4, sizeof v4);
      return IsLAN(v4);
    }
    if (std::memcmp(b, zero, 15) == 0 && (b[15] == 0 || b[15] == 1)) return true;  // :: and ::1
    if ((b[0] & 0xfe) == 0xfc) return true;                                         // fc00::/7
    return b[0] == 0xfe && (b[1] & 0xc0) == 0x80;                                   // fe80::/10
  }
  std::string name(host);
  // Without its root dot "printer." has no dot left and counts as local, as does an empty name.
  if (!name.empty() && name.back() == '.') name.pop_back();
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return name == "localhost" || name.ends_with(".local") || name.ends_with(".localhost") ||
         name.find('.') == std::string::npos;
}

Info CurrentInfo() {
  return with_rules([](const RuleSet& r) { return r.info(); });
}

}  // namespace zv::china
