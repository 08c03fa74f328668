// The few facts of a DNS message the resolver needs, and the client side of
// a SOCKS5 CONNECT, as pure functions over bytes (no sockets, no clocks).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/error.h"

namespace zv::dns {

// A DNS header is 12 bytes; nothing shorter is a message.
inline constexpr std::size_t kHeaderSize = 12;

// The cache key of a query: everything but its 2-byte ID (flags, counts,
// question and any additional records), so the same question asked with a
// new ID finds the same entry. The query must be a whole header or longer.
std::string cacheKey(std::string_view query);

// msg with its ID replaced by the ID of from (both at least a header long).
std::string withIDOf(std::string_view msg, std::string_view from);

// The response code: the low four bits of the fourth byte.
int responseCode(std::string_view msg);

// DNS over TCP: the message behind its length as 2 bytes big-endian.
std::string frameTCP(std::string_view msg);
// The length a 2-byte TCP frame header announces.
std::size_t frameLength(std::string_view header2);

}  // namespace zv::dns

namespace zv::socks5 {

// The greeting: version 5, one method, no authentication.
inline constexpr std::string_view kGreeting{"\x05\x01\x00", 3};
inline constexpr std::size_t kMethodReplySize = 2;
// The listener answers a CONNECT with the IPv4 form of its bound address.
inline constexpr std::size_t kConnectReplySize = 10;

// Checks the 2-byte answer to the greeting ("socks: bad method reply %x").
Result<void> checkMethodReply(std::string_view reply);

// The CONNECT request for host (an IPv4 or IPv4-mapped address as 4 bytes,
// another IP address as 16, else a name of at most 255 bytes) and port.
Result<std::string> connectRequest(std::string_view host, std::uint16_t port);

// Checks the 10-byte answer to CONNECT ("socks: connect refused (%d)").
Result<void> checkConnectReply(std::string_view reply);

}  // namespace zv::socks5
