// Hand-built IPv4/IPv6 packets with TCP or UDP for the netstack tests, and a
// parser for what the stack sends back (checksums verified independently of
// lwIP).
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <string>
#include <vector>

namespace zv::netstack::testpk {

using Packet = std::vector<std::byte>;

inline constexpr std::uint8_t FIN = 0x01, SYN = 0x02, RST = 0x04, PSH = 0x08, ACK = 0x10;

struct Seg {
  std::string src, dst;  // addresses
  std::uint16_t sport = 0, dport = 0;
  std::uint32_t seq = 0, ack = 0;
  std::uint8_t flags = 0;
  std::uint16_t window = 65535;
  std::vector<std::uint8_t> options;  // TCP options, padded to 4 bytes here
  std::string payload;
};

Packet tcp(const Seg& s);
Packet udp(const std::string& src, std::uint16_t sport, const std::string& dst, std::uint16_t dport,
           const std::string& payload);
// The packet (IPv4 or IPv6) cut into fragments carrying at most `chunk`
// bytes (a multiple of 8) of its payload each.
std::vector<Packet> fragment(const Packet& p, std::size_t chunk);
// An ICMPv4 echo request.
Packet ping(const std::string& src, const std::string& dst);

struct Parsed {
  int version = 0;
  std::string src, dst;
  std::uint8_t proto = 0;
  std::uint16_t sport = 0, dport = 0;
  std::uint32_t seq = 0, ack = 0;
  std::uint8_t flags = 0;
  std::uint16_t window = 0;
  std::vector<std::uint8_t> options;
  std::string payload;
  bool checksums_ok = false;
  // The window scale the segment announces, or -1.
  int wscale() const;
};
Parsed parse(const std::byte* data, std::size_t len);

// Internet checksum over a byte range (RFC 1071), folded.
std::uint16_t checksum(const std::uint8_t* p, std::size_t n, std::uint32_t sum = 0);

}  // namespace zv::netstack::testpk
