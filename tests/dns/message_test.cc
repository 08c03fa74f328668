// The DNS and SOCKS5 byte formats of the resolver, table-tested.
#include "core/dns/message.h"

#include <gtest/gtest.h>

#include "core/dns/resolver.h"

namespace zv {
namespace {

// Builds a string from byte values. Unlike a C string literal passed to a constructor, it keeps
// zero bytes.
std::string bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s += static_cast<char>(b);
  return s;
}

TEST(DNSMessage, KeyIDAndCode) {
  std::string q = bytes({0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 1, 'a', 0, 0, 1, 0, 1});
  std::string q2 = q;
  q2[0] = 0x56;
  q2[1] = 0x78;
  // The first two bytes are the query ID. The cache key is the rest, so queries that differ only
  // in ID share one entry.
  EXPECT_EQ(dns::cacheKey(q), q.substr(2));
  EXPECT_EQ(dns::cacheKey(q), dns::cacheKey(q2));
  std::string r = q;
  // Sets the response bit, so r differs from q2 outside the ID and the next checks can show that
  // the ID alone is copied.
  r[2] = static_cast<char>(0x81);
  EXPECT_EQ(dns::withIDOf(r, q2).substr(0, 2), q2.substr(0, 2));
  EXPECT_EQ(dns::withIDOf(r, q2).substr(2), r.substr(2));
  struct Case {
    int byte3, code;
  } codes[] = {{0x80, 0}, {0x83, 3}, {0x02, 2}, {0xf5, 5}};
  for (auto c : codes) {
    r[3] = static_cast<char>(c.byte3);
    // The code is the low four bits of the fourth byte: 0x83 gives 3 and 0xf5 gives 5.
    EXPECT_EQ(dns::responseCode(r), c.code) << c.byte3;
  }
}

TEST(DNSMessage, TCPFrames) {
  struct Case {
    std::size_t size;
    // The length goes in front as two bytes, high byte first: 300 is 1 * 256 + 44. 65535 is the
    // most that fits.
    std::string header;
  } cases[] = {{12, bytes({0, 12})}, {300, bytes({1, 44})}, {65535, bytes({0xff, 0xff})}};
  for (const auto& c : cases) {
    std::string msg(c.size, 'x');
    auto f = dns::frameTCP(msg);
    EXPECT_EQ(f.substr(0, 2), c.header);
    EXPECT_EQ(f.substr(2), msg);
    EXPECT_EQ(dns::frameLength(f), c.size);
  }
}

// After version, command and a zero byte comes the address type: 1 for IPv4, 3 for a name, 4 for
// IPv6. An IPv4-mapped address is sent as plain IPv4. A name has a one-byte length, so 255
// characters pass and 256 fail. The port is high byte first: 5353 is 0x14e9.
TEST(Socks5Client, ConnectRequests) {
  struct Case {
    std::string host;
    std::uint16_t port;
    std::string want;  // empty: an error
    std::string err;
  } cases[] = {
      {"8.8.8.8", 53, bytes({5, 1, 0, 1, 8, 8, 8, 8, 0, 53}), ""},
      {"::ffff:10.1.2.3", 5353, bytes({5, 1, 0, 1, 10, 1, 2, 3, 0x14, 0xe9}), ""},
      {"2001:db8::1", 53,
       bytes({5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 53}), ""},
      {"dns.test", 0, bytes({5, 1, 0, 3, 8}) + "dns.test" + bytes({0, 0}), ""},
      {std::string(255, 'a'), 53, bytes({5, 1, 0, 3, 255}) + std::string(255, 'a') + bytes({0, 53}), ""},
      {std::string(256, 'a'), 53, "", "socks: hostname too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host.substr(0, 20));
    auto r = socks5::connectRequest(c.host, c.port);
    if (c.want.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.err);
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(Socks5Client, Replies) {
  struct Case {
    std::string reply;
    bool method;  // a method reply, else a connect reply
    std::string err;
  } cases[] = {
      {bytes({5, 0}), true, ""},
      {bytes({5, 0xff}), true, "socks: bad method reply 05ff"},
      {bytes({4, 0}), true, "socks: bad method reply 0400"},
      {bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x26, 0xb5}), false, ""},
      {bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}), false, "socks: connect refused (5)"},
      {bytes({5, 0xff, 0, 1, 0, 0, 0, 0, 0, 0}), false, "socks: connect refused (255)"},
  };
  // A good reply compares as an empty error text. The 0xff rows show that bytes are read as
  // unsigned: ff in hex for the method, 255 for connect.
  for (const auto& c : cases) {
    auto r = c.method ? socks5::checkMethodReply(c.reply) : socks5::checkConnectReply(c.reply);
    EXPECT_EQ(r ? "" : r.error().message(), c.err);
  }
}

TEST(DNSUpstream, Normalised) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "8.8.8.8:53"},
      {"1.1.1.1", "1.1.1.1:53"},
      {"1.1.1.1:5353", "1.1.1.1:5353"},
      {"dns.test", "dns.test:53"},
      {"2001:db8::1", "[2001:db8::1]:53"},
      {"::1", "[::1]:53"},
      {"[2001:db8::1]:853", "[2001:db8::1]:853"},
      {"[2001:db8::1]", "[2001:db8::1]:53"},
  };
  // Port 53 is added where none is given. A bare IPv6 address gets brackets first, so the last
  // group of ::1 is not taken for a port.
  for (const auto& c : cases) EXPECT_EQ(normalizeDNSUpstream(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace zv
