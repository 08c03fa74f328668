// The physical network interface under global mode, found from the system's
// interface list (getifaddrs: the same on Linux and macOS).
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <boost/asio/ip/address.hpp>
#include <cstring>

#include "platform/tun.h"

namespace zv::platform {

namespace {

// Reduces one interface address to an IPv4 address that can stand for a physical network, or
// nullopt. Null is accepted because getifaddrs may list an interface without an address.
std::optional<asio::ip::address_v4> usable_v4(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  asio::ip::address_v4 a;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    // The socket structure holds the address in network byte order, while address_v4 takes an
    // integer in host order.
    a = asio::ip::address_v4(ntohl(in->sin_addr.s_addr));
  } else if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), &in6->sin6_addr, 16);
    asio::ip::address_v6 v6(b);
    if (!v6.is_v4_mapped()) return std::nullopt;
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
  } else {
    return std::nullopt;
  }
  if (a.is_loopback() || a.is_multicast() || a.is_unspecified()) return std::nullopt;
  if ((a.to_uint() & 0xffff0000u) == 0xa9fe0000u) return std::nullopt;  // 169.254/16
  return a;
}

}  // namespace

Result<std::string> findPhysicalIPv4() {
  ifaddrs* head = nullptr;
  if (getifaddrs(&head) != 0) return fail("no usable physical IPv4 address found");
  std::string found;
  // getifaddrs lists one entry per address, interfaces in the system's
  // order: the first interface with a usable address wins.
  for (ifaddrs* i = head; i != nullptr && found.empty(); i = i->ifa_next) {
    if (i->ifa_name == nullptr) continue;
    if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_LOOPBACK) != 0) continue;
    // Matches anywhere in the name. macOS calls its tunnel devices utun0, utun1 and so on; without
    // this a tunnel's address could be returned as the physical one.
    if (std::strstr(i->ifa_name, "utun") != nullptr) continue;
    if (auto a = usable_v4(i->ifa_addr)) found = a->to_string();
  }
  freeifaddrs(head);
  if (found.empty()) return fail("no usable physical IPv4 address found");
  return found;
}

// Returns an empty string when ip doesn't parse, the list can't be read or no interface holds the
// address. Unlike findPhysicalIPv4 it filters nothing, so loopback and tunnel interfaces match
// too. Families are not mixed: a mapped IPv6 text is compared with IPv6 entries only.
std::string interfaceNameForIP(const std::string& ip) {
  boost::system::error_code ec;
  auto want = asio::ip::make_address(ip, ec);
  if (ec) return {};
  ifaddrs* head = nullptr;
  if (getifaddrs(&head) != 0) return {};
  std::string name;
  for (ifaddrs* i = head; i != nullptr && name.empty(); i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_name == nullptr) continue;
    if (i->ifa_addr->sa_family == AF_INET && want.is_v4()) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      if (asio::ip::address_v4(ntohl(in->sin_addr.s_addr)) == want.to_v4()) name = i->ifa_name;
    } else if (i->ifa_addr->sa_family == AF_INET6 && want.is_v6()) {
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr, 16);
      if (asio::ip::address_v6(b) == want.to_v6()) name = i->ifa_name;
    }
  }
  // name is a std::string holding its own copy, so the list it came from can go.
  freeifaddrs(head);
  return name;
}

#if !defined(__linux__) && !defined(__APPLE__)
// Systems with neither backend get null here, so callers must test the pointer before use.
std::shared_ptr<TunSystem> defaultTunSystem() { return nullptr; }
std::shared_ptr<TunSystem> defaultTunSystem(TunSystemOptions) { return nullptr; }
Task<void> recoverTunState(TunSystemOptions) { co_return; }
#endif

}  // namespace zv::platform
