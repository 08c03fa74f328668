/*
 * Decides from the text of a destination alone whether it counts as a public web or DNS target;
 * names are not resolved here. The port is compared first, then the host is parsed as an address.
 * IPv4 addresses, in whatever form they were written, are checked against lists of excluded
 * networks, while IPv6 addresses must first lie inside the global range. A host that does not
 * parse as an address is accepted as a name.
 */
#include "protocol/mcp/public_target.h"

#include <arpa/inet.h>

#include <array>
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/tcp.h"

namespace zv::mcp {

namespace {

namespace ip = boost::asio::ip;

using V6Bytes = ip::address_v6::bytes_type;

struct V4Net {
  std::uint32_t net;
  int bits;
};
struct V6Net {
  V6Bytes net;
  int bits;
};

struct Reserved {
  std::vector<V4Net> v4;
  std::vector<V6Net> v6;
};

bool in_v4(std::uint32_t a, const V4Net& n) {
  const std::uint32_t mask = n.bits == 0 ? 0 : ~std::uint32_t{0} << (32 - n.bits);
  return (a & mask) == (n.net & mask);
}

bool in_v6(const V6Bytes& a, const V6Net& n) {
  int bits = n.bits;
  for (std::size_t i = 0; i < a.size() && bits > 0; ++i, bits -= 8) {
    // For a /20 the first two bytes are compared whole and the third with mask 0xf0; the loop then
    // ends, as no bits remain.
    const unsigned mask = bits >= 8 ? 0xffu : (0xffu << (8 - bits)) & 0xffu;
    if ((a[i] & mask) != (n.net[i] & mask)) return false;
  }
  return true;
}

// Malformed text makes the parser throw, so this is meant for the literals below. The result is a
// host-order integer, as in_v4 expects.
V4Net v4net(const char* text) {
  std::string s(text);
  auto slash = s.find('/');
  return {ip::make_address_v4(s.substr(0, slash)).to_uint(), std::stoi(s.substr(slash + 1))};
}

V6Net v6net(const char* text) {
  std::string s(text);
  auto slash = s.find('/');
  return {ip::make_address_v6(s.substr(0, slash)).to_bytes(), std::stoi(s.substr(slash + 1))};
}

const Reserved& reserved() {
  // Built once on first use; the language makes that initialisation thread-safe.
  static const Reserved table = [] {
    Reserved r;
    for (const char* n : {"0.0.0.0/8", "100.64.0.0/10", "192.0.0.0/24", "192.0.2.0/24", "192.88.99.0/24",
                          "198.18.0.0/15", "198.51.100.0/24", "203.0.113.0/24", "240.0.0.0/4"})
      r.v4.push_back(v4net(n));
    for (const char* n : {"2001::/23", "2001:db8::/32", "2002::/16", "3fff::/20"}) r.v6.push_back(v6net(n));
    return r;
  }();
  return table;
}

bool allowed_v4(std::uint32_t a) {
  static const std::array<V4Net, 7> not_public = {
      v4net("127.0.0.0/8"),     // loopback (0.0.0.0 is in the reserved 0/8)
      v4net("169.254.0.0/16"),  // link-local
      v4net("224.0.0.0/4"),     // multicast
      v4net("255.255.255.255/32"),
      v4net("10.0.0.0/8"),  // private
      v4net("172.16.0.0/12"),
      v4net("192.168.0.0/16"),
  };
  for (const auto& n : not_public)
    if (in_v4(a, n)) return false;
  for (const auto& n : reserved().v4)
    if (in_v4(a, n)) return false;
  return true;
}

bool allowed_v6(const V6Bytes& a) {
  // Inside 2000::/3 already excludes the unspecified and loopback
  // addresses, link-local, multicast and fc00::/7.
  static const V6Net global = v6net("2000::/3");
  // A /3 compares the top three bits: 0x20 to 0x3f pass as first byte, while 0xfc of fc00::1 masks
  // to 0xe0 and is refused.
  if (!in_v6(a, global)) return false;
  for (const auto& n : reserved().v6)
    if (in_v6(a, n)) return false;
  return true;
}

}  // namespace

bool AllowsPublicWebTarget(std::string_view destination) {
  auto hp = split_host_port(destination);
  if (!hp || hp->host.empty()) return false;
  // Compared as text, so "0443" is refused although it is numerically 443.
  if (hp->port != "80" && hp->port != "443" && hp->port != "53") return false;
  const std::string& host = hp->host;

  boost::system::error_code ec;
  if (auto pct = host.find('%'); pct != std::string::npos) {
    // An address with a zone names an interface-local destination.
    (void)ip::make_address(host.substr(0, pct), ec);
    // "fe80::1%eth0" is refused because the part before the zone parses; if it does not parse, the
    // host counts as a name.
    return ec.failed();
  }
  auto addr = ip::make_address(host, ec);
  if (ec) {
    in_addr legacy{};
    if (inet_aton(host.c_str(), &legacy) == 0) return true;  // a name
    return allowed_v4(ntohl(legacy.s_addr));
  }
  if (addr.is_v4()) return allowed_v4(addr.to_v4().to_uint());
  const auto v6 = addr.to_v6();
  // Must come before the IPv6 check: ::ffff:0:0/96 lies outside 2000::/3, so every mapped address
  // would be refused there.
  if (v6.is_v4_mapped()) return allowed_v4(ip::make_address_v4(ip::v4_mapped, v6).to_uint());
  return allowed_v6(v6.to_bytes());
}

}  // namespace zv::mcp
