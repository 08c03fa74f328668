/*
 * Builds and checks the byte strings for DNS over TCP and for a SOCKS5 CONNECT. The DNS helpers
 * index bytes without checking lengths, so callers must first make sure of a whole header, while
 * the SOCKS5 checks test the length themselves and return errors.
 */
#include "core/dns/message.h"

#include <arpa/inet.h>

#include <cstring>

#include "runtime/format.h"

namespace zv::dns {

std::string cacheKey(std::string_view query) { return std::string(query.substr(2)); }

std::string withIDOf(std::string_view msg, std::string_view from) {
  std::string out(msg);
  out[0] = from[0];
  out[1] = from[1];
  return out;
}

int responseCode(std::string_view msg) { return static_cast<unsigned char>(msg[3]) & 0x0f; }

std::string frameTCP(std::string_view msg) {
  std::string out;
  out.reserve(msg.size() + 2);
  // High byte first: a message of 300 bytes is preceded by 0x01 0x2c, which frameLength reads back
  // as 1 * 256 + 44.
  out += static_cast<char>((msg.size() >> 8) & 0xff);
  out += static_cast<char>(msg.size() & 0xff);
  out += msg;
  return out;
}

std::size_t frameLength(std::string_view h) {
  // The casts to unsigned char matter: where char is signed, a byte such as 0x80 would otherwise
  // widen to a negative number and spoil the length.
  return (static_cast<std::size_t>(static_cast<unsigned char>(h[0])) << 8) | static_cast<unsigned char>(h[1]);
}

}  // namespace zv::dns

namespace zv::socks5 {

Result<void> checkMethodReply(std::string_view reply) {
  if (reply.size() != kMethodReplySize || reply[0] != 0x05 || reply[1] != 0x00)
    return fail(format("socks: bad method reply %x", reply));
  return {};
}

Result<std::string> connectRequest(std::string_view host, std::uint16_t port) {
  // The length is given because the literal holds a zero byte, at which a plain C string would
  // end.
  std::string req("\x05\x01\x00", 3);
  std::string h(host);
  in_addr v4;
  in6_addr v6;
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) {
    req += '\x01';
    req.append(reinterpret_cast<const char*>(&v4), 4);
  } else if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(v6.s6_addr, kMapped, 12) == 0) {
      req += '\x01';
      req.append(reinterpret_cast<const char*>(v6.s6_addr) + 12, 4);
    } else {
      req += '\x04';
      req.append(reinterpret_cast<const char*>(v6.s6_addr), 16);
    }
  } else {
    // The name's length travels in a single byte, so 255 is the largest that fits.
    if (host.size() >= 256) return fail("socks: hostname too long");
    req += '\x03';
    req += static_cast<char>(host.size());
    req += host;
  }
  req += static_cast<char>(port >> 8);
  req += static_cast<char>(port & 0xff);
  return req;
}

Result<void> checkConnectReply(std::string_view reply) {
  // Only the reply code in the second byte is judged; the bound address after it is ignored.
  if (reply.size() < 2) return fail("socks: short connect reply");
  if (reply[1] != 0)
    return fail(
        format("socks: connect refused (%d)", static_cast<int>(static_cast<unsigned char>(reply[1]))));
  return {};
}

}  // namespace zv::socks5
