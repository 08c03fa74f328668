// The VLESS request and response headers as pure codecs.
//
// Request: version 0, the 16-byte user id, the addons (one length byte and a
// protobuf message whose field 1 is the flow name; a zero length without a
// flow), the command, then for TCP and UDP the port (big-endian) and the
// address (type 1 IPv4, 2 a name with its length byte, 3 IPv6).
// Response: version 0 and the addons, which the client skips.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/vless/bytes.h"
#include "runtime/error.h"

namespace zv::vless {

inline constexpr u8 kVersion = 0;
inline constexpr std::string_view kFlowVision = "xtls-rprx-vision";

enum class Command : u8 { tcp = 1, udp = 2, mux = 3 };
enum class AddressType : u8 { ipv4 = 1, domain = 2, ipv6 = 3 };

struct Address {
  AddressType type = AddressType::domain;
  Bytes value;  // 4 or 16 address bytes, or the name (1 to 255 bytes)
  bool operator==(const Address&) const = default;
};

// A user id as the relays read one: 32 hex digits, with a dash allowed
// before each of the 8-4-4-4-12 groups (text of 32 to 36 characters);
// any other text of 1 to 30 bytes names the id, which is then
// SHA-1(16 zero bytes || text) cut to 16 bytes and marked version 5.
Result<UserId> parse_user_id(std::string_view text);

// A host as an address: IPv4 and IPv6 literals (brackets allowed; an
// IPv4-mapped IPv6 address becomes IPv4) are addresses, anything else a
// name of at most 255 bytes.
Result<Address> parse_address(std::string_view host);

struct Request {
  UserId id{};
  std::string flow;  // kFlowVision, or empty for none
  Command command = Command::tcp;
  Address address;    // not sent for mux
  std::uint16_t port = 0;
};

Result<Bytes> encode_request(const Request& r);

struct Response {
  Bytes addons;          // the raw addons message, unparsed
  std::size_t size = 0;  // header bytes consumed
};

// The response header at the start of buf: nothing while buf holds less
// than the whole header, an error for a version other than 0. The bytes
// after size are the body.
Result<std::optional<Response>> decode_response(ByteView buf);

// The relay's side of the request: the header at the start of buf, read as
// relays read it. Nothing while buf holds less than the whole header; an
// error for a version other than 0, an addons message that does not parse,
// an unknown command or address type, or an empty name. The addons' field 1
// is the flow; other fields are skipped.
struct DecodedRequest {
  Request request;
  std::size_t size = 0;  // header bytes consumed; the body follows
};
Result<std::optional<DecodedRequest>> decode_request(ByteView buf);

}  // namespace zv::vless
