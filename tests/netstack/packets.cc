/*
 * Builds test packets byte by byte and takes the stack's packets apart again. tcp() and udp() lay
 * out a transport header with a zero checksum and pass it to wrap(), which computes that checksum
 * and puts an IPv4 or IPv6 header in front; fragment() cuts such a finished packet into pieces.
 * parse() goes the other way and checks the sums by adding up the data with the checksum included,
 * which must give 0. Multi-byte fields pass through the put and get helpers, so network byte order
 * is handled in one place.
 */
#include "packets.h"

#include <cstring>

namespace zv::netstack::testpk {

namespace {

using asio_addr = boost::asio::ip::address;

// Stores the high byte first. The vector must already reach at + 1, as nothing is grown here.
void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
  b[at] = std::uint8_t(v >> 8);
  b[at + 1] = std::uint8_t(v);
}
void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  put16(b, at, std::uint16_t(v >> 16));
  put16(b, at + 2, std::uint16_t(v));
}
std::uint16_t get16(const std::uint8_t* p) { return std::uint16_t(p[0] << 8 | p[1]); }
std::uint32_t get32(const std::uint8_t* p) { return std::uint32_t(get16(p)) << 16 | get16(p + 2); }

std::uint32_t sum_bytes(const std::uint8_t* p, std::size_t n, std::uint32_t sum) {
  // Adds big-endian 16-bit words without folding; an odd last byte counts as the high half of a
  // word, so 01 02 03 gives 0x0102 + 0x0300 = 0x0402. Sums can be chained through the last
  // argument as long as the earlier ranges have even length, as addresses do.
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += get16(p + i);
  if (n % 2) sum += std::uint32_t(p[n - 1]) << 8;
  return sum;
}

// The pseudo-header sum of RFC 793 / RFC 8200.
std::uint32_t pseudo(const std::vector<std::uint8_t>& src, const std::vector<std::uint8_t>& dst, std::uint8_t proto,
                     std::size_t len) {
  std::uint32_t s = sum_bytes(src.data(), src.size(), 0);
  s = sum_bytes(dst.data(), dst.size(), s);
  s += proto;
  // The length is added as two 16-bit halves. For IPv4 the upper half is 0, so the same sum serves
  // both versions.
  s += std::uint32_t(len >> 16) + std::uint32_t(len & 0xffff);
  return s;
}

std::vector<std::uint8_t> addr_bytes(const std::string& a) {
  // make_address() throws on a malformed string. The size of the result, 4 or 16, later tells
  // wrap() which IP version to build.
  auto ad = boost::asio::ip::make_address(a);
  if (ad.is_v4()) {
    auto b = ad.to_v4().to_bytes();
    return {b.begin(), b.end()};
  }
  auto b = ad.to_v6().to_bytes();
  return {b.begin(), b.end()};
}

// Wraps a transport segment (checksum field at csum_at, still zero) in an IP
// header and fills in both checksums.
Packet wrap(const std::string& src, const std::string& dst, std::uint8_t proto, std::vector<std::uint8_t> l4,
            std::size_t csum_at) {
  // Both addresses must be of the same family: the source alone picks the branch, which then
  // copies that many bytes from each.
  auto s = addr_bytes(src), d = addr_bytes(dst);
  std::uint16_t c = checksum(l4.data(), l4.size(), pseudo(s, d, proto, l4.size()));
  // In UDP a checksum field of 0 means that none was computed, so a result of 0 is sent as 0xffff,
  // which is equal in ones' complement.
  if (proto == 17 && c == 0) c = 0xffff;
  put16(l4, csum_at, c);
  std::vector<std::uint8_t> ip;
  if (s.size() == 4) {
    ip.assign(20, 0);
    ip[0] = 0x45;
    put16(ip, 2, std::uint16_t(20 + l4.size()));
    put16(ip, 4, 0x1234);
    ip[6] = 0x40;  // don't fragment
    ip[8] = 64;
    ip[9] = proto;
    std::memcpy(&ip[12], s.data(), 4);
    std::memcpy(&ip[16], d.data(), 4);
    // Comes last, when the other fields are in place and the checksum field itself is still 0.
    put16(ip, 10, checksum(ip.data(), 20));
  } else {
    ip.assign(40, 0);
    ip[0] = 0x60;
    // IPv6 counts only what follows its header, unlike the IPv4 total length, and it has no header
    // checksum to fill in.
    put16(ip, 4, std::uint16_t(l4.size()));
    ip[6] = proto;
    ip[7] = 64;
    std::memcpy(&ip[8], s.data(), 16);
    std::memcpy(&ip[24], d.data(), 16);
  }
  ip.insert(ip.end(), l4.begin(), l4.end());
  Packet out(ip.size());
  std::memcpy(out.data(), ip.data(), ip.size());
  return out;
}

}  // namespace

std::uint16_t checksum(const std::uint8_t* p, std::size_t n, std::uint32_t sum) {
  // Carries are folded back in until 16 bits remain: 0x1fffe becomes 0xffff, whose complement is
  // 0. That is also the result over data that already holds its correct checksum.
  sum = sum_bytes(p, n, sum);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return std::uint16_t(~sum);
}

Packet tcp(const Seg& s) {
  std::vector<std::uint8_t> opts = s.options;
  while (opts.size() % 4) opts.push_back(1);  // NOP padding
  const std::size_t hl = 20 + opts.size();
  std::vector<std::uint8_t> l4(hl + s.payload.size(), 0);
  put16(l4, 0, s.sport);
  put16(l4, 2, s.dport);
  put32(l4, 4, s.seq);
  put32(l4, 8, s.ack);
  // The header length is stored in 4-byte words in the upper half of the byte: 7 option bytes
  // padded to 8 give 28 bytes, 7 words, 0x70. Four bits allow 60 bytes, so options may take at
  // most 40.
  l4[12] = std::uint8_t((hl / 4) << 4);
  l4[13] = s.flags;
  put16(l4, 14, s.window);
  std::memcpy(&l4[20], opts.data(), opts.size());
  std::memcpy(&l4[hl], s.payload.data(), s.payload.size());
  return wrap(s.src, s.dst, 6, std::move(l4), 16);
}

Packet udp(const std::string& src, std::uint16_t sport, const std::string& dst, std::uint16_t dport,
           const std::string& payload) {
  std::vector<std::uint8_t> l4(8 + payload.size(), 0);
  put16(l4, 0, sport);
  put16(l4, 2, dport);
  put16(l4, 4, std::uint16_t(l4.size()));
  std::memcpy(&l4[8], payload.data(), payload.size());
  return wrap(src, dst, 17, std::move(l4), 6);
}

Packet ping(const std::string& src, const std::string& dst) {
  std::vector<std::uint8_t> l4 = {8, 0, 0, 0, 0x12, 0x34, 0, 1, 'p', 'i', 'n', 'g'};
  put16(l4, 2, checksum(l4.data(), l4.size()));
  // ICMP has no pseudo-header: wrap with proto 1 and undo the checksum wrap
  // computes by building the IP header by hand.
  auto s = addr_bytes(src), d = addr_bytes(dst);
  std::vector<std::uint8_t> ip(20, 0);
  ip[0] = 0x45;
  put16(ip, 2, std::uint16_t(20 + l4.size()));
  ip[8] = 64;
  ip[9] = 1;
  std::memcpy(&ip[12], s.data(), 4);
  std::memcpy(&ip[16], d.data(), 4);
  put16(ip, 10, checksum(ip.data(), 20));
  ip.insert(ip.end(), l4.begin(), l4.end());
  Packet out(ip.size());
  std::memcpy(out.data(), ip.data(), ip.size());
  return out;
}

std::vector<Packet> fragment(const Packet& pk, std::size_t chunk) {
  std::vector<std::uint8_t> p(pk.size());
  std::memcpy(p.data(), pk.data(), pk.size());
  const bool v4 = (p[0] >> 4) == 4;
  // For IPv6 the 40 bytes assume that no extension header follows the fixed one.
  const std::size_t hl = v4 ? std::size_t(p[0] & 0x0f) * 4 : 40;
  const std::uint8_t proto = v4 ? p[9] : p[6];
  std::vector<Packet> out;
  for (std::size_t off = 0; off < p.size() - hl; off += chunk) {
    const std::size_t n = std::min(chunk, p.size() - hl - off);
    // Set on every piece but the last: 3008 bytes in chunks of 1200 start at 0, 1200 and 2400, and
    // the third ends the data.
    const bool more = off + n < p.size() - hl;
    std::vector<std::uint8_t> f(p.begin(), p.begin() + std::ptrdiff_t(hl));
    if (v4) {
      put16(f, 2, std::uint16_t(hl + n));
      // IPv4 stores the offset in units of 8 bytes, so the piece at 1200 gets 150 plus the
      // more-fragments bit, 0x2096. Overwriting the field also clears the don't-fragment bit from
      // wrap().
      put16(f, 6, std::uint16_t((more ? 0x2000 : 0) | (off / 8)));
      // The copied header still holds the old checksum, which must not enter the new sum.
      put16(f, 10, 0);
      put16(f, 10, checksum(f.data(), hl));
    } else {
      f[6] = 44;
      std::vector<std::uint8_t> fh(8, 0);
      fh[0] = proto;
      // The offset sits in the upper 13 bits, so a byte offset that is a multiple of 8 fits
      // unshifted and leaves bit 0 for the more flag: 1200 becomes 1201.
      put16(fh, 2, std::uint16_t(off | (more ? 1 : 0)));
      // All pieces carry the same identification, which is how the receiver matches them.
      put32(fh, 4, 0x5a5a0001);
      f.insert(f.end(), fh.begin(), fh.end());
      put16(f, 4, std::uint16_t(8 + n));
    }
    f.insert(f.end(), p.begin() + std::ptrdiff_t(hl + off), p.begin() + std::ptrdiff_t(hl + off + n));
    Packet b(f.size());
    std::memcpy(b.data(), f.data(), f.size());
    out.push_back(std::move(b));
  }
  return out;
}

int Parsed::wscale() const {
  for (std::size_t i = 0; i < options.size();) {
    const std::uint8_t kind = options[i];
    if (kind == 0) break;
    if (kind == 1) {
      ++i;
      continue;
    }
    if (i + 1 >= options.size()) break;
    const std::uint8_t len = options[i + 1];
    if (kind == 3 && len == 3 && i + 2 < options.size()) return options[i + 2];
    // A length below 2 cannot cover the kind and length bytes, and 0 would keep the loop on the
    // same spot for ever.
    if (len < 2) break;
    i += len;
  }
  return -1;
}

Parsed parse(const std::byte* data, std::size_t len) {
  Parsed r;
  const auto* b = reinterpret_cast<const std::uint8_t*>(data);
  if (len < 20) return r;
  r.version = b[0] >> 4;
  std::size_t l4 = 0, total = len;
  std::vector<std::uint8_t> s, d;
  bool ip_ok = true;
  if (r.version == 4) {
    l4 = std::size_t(b[0] & 0x0f) * 4;
    total = get16(b + 2);
    r.proto = b[9];
    s.assign(b + 12, b + 16);
    d.assign(b + 16, b + 20);
    ip_ok = checksum(b, l4) == 0;
    r.src = boost::asio::ip::address_v4({b[12], b[13], b[14], b[15]}).to_string();
    r.dst = boost::asio::ip::address_v4({b[16], b[17], b[18], b[19]}).to_string();
  } else {
    l4 = 40;
    total = 40 + get16(b + 4);
    r.proto = b[6];
    s.assign(b + 8, b + 24);
    d.assign(b + 24, b + 40);
    boost::asio::ip::address_v6::bytes_type sb, db;
    std::memcpy(sb.data(), b + 8, 16);
    std::memcpy(db.data(), b + 24, 16);
    r.src = boost::asio::ip::address_v6(sb).to_string();
    r.dst = boost::asio::ip::address_v6(db).to_string();
  }
  // The length comes from the IP header, not from len. If it does not fit, the result keeps its
  // addresses and protocol, but ports stay 0 and checksums_ok stays false.
  if (total > len || total < l4 + 8) return r;
  const std::uint8_t* t = b + l4;
  const std::size_t tl = total - l4;
  r.sport = get16(t);
  r.dport = get16(t + 2);
  const bool l4_ok = checksum(t, tl, pseudo(s, d, r.proto, tl)) == 0;
  r.checksums_ok = ip_ok && l4_ok;
  if (r.proto == 6 && tl >= 20) {
    r.seq = get32(t + 4);
    r.ack = get32(t + 8);
    const std::size_t hl = std::size_t(t[12] >> 4) * 4;
    r.flags = t[13];
    r.window = get16(t + 14);
    // With a header length that does not fit, options and payload stay empty while the fixed
    // fields are still reported.
    if (hl >= 20 && hl <= tl) {
      r.options.assign(t + 20, t + hl);
      r.payload.assign(reinterpret_cast<const char*>(t + hl), tl - hl);
    }
  } else if (r.proto == 17) {
    r.payload.assign(reinterpret_cast<const char*>(t + 8), tl - 8);
  }
  return r;
}

}  // namespace zv::netstack::testpk
