// Which destinations a diverted MCP/1 route may still reach.
#include "protocol/mcp/public_target.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zv::mcp {
namespace {

// Feeds destination strings to AllowsPublicWebTarget and compares each answer with the flag stored
// beside it. The table pins two conditions that have to hold together: a port written exactly as
// 53, 80 or 443, and a host that is either a name or a publicly routable address literal. Blocked
// ranges are probed from both sides, so moving a boundary by a single address block turns a row
// red. The call gets nothing but the string, so a row's result depends on its spelling alone.
TEST(AllowsPublicWebTarget, Table) {
  struct Row {
    std::string destination;
    bool allowed;
  };
  const std::vector<Row> rows = {
      // names and ports
      {"example.com:443", true},
      {"example.com:80", true},
      {"dns.example:53", true},
      {"example.com.:443", true},
      {"example.com:8080", false},
      {"8.8.8.8:8080", false},
      {"example.com:22", false},
      {"example.com:0443", false},
      {"example.com:+443", false},
      {"example.com: 443", false},
      {"example.com:", false},
      {"example.com", false},
      {":443", false},
      {"[]:443", false},
      {"", false},
      // public IPv4
      {"8.8.8.8:53", true},
      {"1.1.1.1:443", true},
      {"93.184.216.34:80", true},
      {"[1.1.1.1]:443", true},
      // private, loopback, link-local, multicast, broadcast
      {"10.0.0.1:80", false},
      {"10.255.255.255:443", false},
      {"172.16.0.1:443", false},
      {"172.31.255.255:443", false},
      {"172.15.255.255:443", true},
      {"172.32.0.0:443", true},
      {"192.168.1.1:80", false},
      {"127.0.0.1:80", false},
      {"169.254.169.254:80", false},
      {"224.0.0.1:53", false},
      {"239.255.255.250:80", false},
      {"255.255.255.255:53", false},
      // reserved networks, their edges and neighbours
      {"0.0.0.0:80", false},
      {"0.1.2.3:80", false},
      {"100.64.0.0:443", false},
      {"100.127.255.255:443", false},
      {"100.63.255.255:443", true},
      {"100.128.0.0:443", true},
      {"192.0.0.9:443", false},
      {"192.0.1.1:443", true},
      {"192.0.2.1:443", false},
      {"192.88.99.1:443", false},
      {"198.18.0.1:443", false},
      {"198.19.255.255:443", false},
      {"198.17.255.255:443", true},
      {"198.20.0.0:443", true},
      {"198.51.100.7:443", false},
      {"203.0.113.1:443", false},
      {"240.0.0.1:443", false},
      {"223.255.255.255:443", true},
      // shorthand IPv4 forms are the addresses they stand for
      {"10.1:80", false},
      {"127.1:443", false},
      {"0x7f000001:443", false},
      {"012.0.0.1:80", false},
      {"2130706433:80", false},
      {"134744072:53", true},  // 8.8.8.8
      // IPv6
      {"[2606:4700:4700::1111]:443", true},
      {"[2a00:1450:4001::1]:80", true},
      {"[2001:4860:4860::8888]:53", true},
      {"[::1]:443", false},
      {"[::]:443", false},
      {"[fe80::1]:443", false},
      {"[fc00::1]:443", false},
      {"[fd12:3456::1]:443", false},
      {"[ff02::1]:53", false},
      {"[4000::1]:443", false},
      {"[1fff:ffff::1]:443", false},
      {"[2001::1]:443", false},
      {"[2001:1ff::1]:443", false},
      {"[2001:200::1]:443", true},
      {"[2001:db8::1]:443", false},
      {"[2002:c000:0201::1]:443", false},
      {"[3fff::1]:443", false},
      {"[3fff:fff::1]:443", false},
      {"[3fff:1000::1]:443", true},
      {"[64:ff9b::808:808]:443", false},
      {"2606:4700::1:443", false},  // unbracketed
      // zones
      {"[fe80::1%eth0]:443", false},
      {"[2606:4700::1111%1]:443", false},
      {"[2606:4700::1111%lo]:443", false},
      // IPv4-mapped IPv6 counts as IPv4
      {"[::ffff:8.8.8.8]:443", true},
      {"[::ffff:10.0.0.1]:443", false},
      {"[::ffff:127.0.0.1]:80", false},
      {"[::ffff:198.18.0.1]:443", false},
      {"[::ffff:7f00:1]:80", false},
      {"[::ffff:0808:0808]:53", true},
  };
  // EXPECT rather than ASSERT lets the loop go on after a mismatch, so one run lists all wrong
  // rows, each identified by its destination text.
  for (const auto& row : rows)
    EXPECT_EQ(AllowsPublicWebTarget(row.destination), row.allowed) << row.destination;
}

}  // namespace
}  // namespace zv::mcp
