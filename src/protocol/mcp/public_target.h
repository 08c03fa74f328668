// The destinations an MCP/1 route may still reach when its traffic is
// diverted to a standby route: public web and DNS ports of names or of
// global unicast addresses outside private and reserved networks.
#pragma once

#include <string_view>

namespace zv::mcp {

// True when destination ("host:port", IPv6 in brackets) has a non-empty host
// and a port written exactly "80", "443" or "53", and the host is either a
// name or an IP literal (an IPv4-mapped IPv6 address counts as IPv4) that has
// no zone, is global unicast, is not private (10/8, 172.16/12, 192.168/16,
// fc00::/7), lies inside 2000::/3 when IPv6 and in none of the reserved
// networks (0.0.0.0/8, 100.64.0.0/10, 192.0.0.0/24, 192.0.2.0/24,
// 192.88.99.0/24, 198.18.0.0/15, 198.51.100.0/24, 203.0.113.0/24,
// 240.0.0.0/4, 2001::/23, 2001:db8::/32, 2002::/16, 3fff::/20).
//
// Shorthand IPv4 forms that the system resolver reads as addresses ("10.1",
// "0x7f000001", "012.0.0.1") are judged as the address they stand for, not
// as names.
bool AllowsPublicWebTarget(std::string_view destination);

}  // namespace zv::mcp
