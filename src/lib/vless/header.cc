/*
 * Turns user ids and host texts into their wire forms, and packs and unpacks the request and
 * response headers. The text parsers give the id and address that a Request holds, encode_request
 * writes it as bytes, and decode_request reads such bytes back. The decoders keep no state: each
 * call starts again at the first byte of buf, so after an empty result the caller passes the same
 * bytes again with more behind them.
 */
#include "lib/vless/header.h"

#include <arpa/inet.h>
#include <openssl/evp.h>

#include <algorithm>

#include "runtime/format.h"

namespace zv::vless {
namespace {

// Gives -1 for anything but a hex digit, so the caller can test both halves of a byte before
// joining them.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Protobuf: field 1, wire type 2 (length-delimited).
constexpr u8 kAddonsFlowTag = 0x0a;

}  // namespace

Result<UserId> parse_user_id(std::string_view text) {
  UserId id{};
  if (text.size() < 32 || text.size() > 36) {
    // Lengths 0, 31 and above 36 fit neither form and are refused.
    if (text.empty() || text.size() > 30) return fail(format("vless: invalid user id %q", text));
    Bytes in(id.size(), 0);  // the zero namespace, then the name
    in.insert(in.end(), text.begin(), text.end());
    std::array<u8, EVP_MAX_MD_SIZE> h{};
    unsigned h_len = 0;
    if (EVP_Digest(in.data(), in.size(), h.data(), &h_len, EVP_sha1(), nullptr) != 1 || h_len < id.size())
      return fail("vless: SHA-1 failed");
    std::copy_n(h.begin(), id.size(), id.begin());
    // The top four bits of byte 6 become the version and the top two of byte 8 the UUID variant: a
    // digest byte 0xc7 turns into 0x57 at 6 and into 0x87 at 8.
    id[6] = static_cast<u8>((id[6] & 0x0f) | (5 << 4));
    id[8] = static_cast<u8>((id[8] & 0x3f) | 0x80);
    return id;
  }
  std::size_t at = 0, out = 0;
  for (std::size_t group : {8u, 4u, 4u, 4u, 12u}) {
    if (at < text.size() && text[at] == '-') ++at;
    // The subtraction cannot wrap, since at never passes text.size(): a dash is skipped only
    // inside the text, and a group only after this check.
    if (text.size() - at < group) return fail(format("vless: invalid user id %q", text));
    for (std::size_t i = 0; i < group; i += 2) {
      const int hi = hex_digit(text[at + i]), lo = hex_digit(text[at + i + 1]);
      if (hi < 0 || lo < 0) return fail(format("vless: invalid user id %q", text));
      id[out++] = static_cast<u8>(hi << 4 | lo);
    }
    at += group;
  }
  return id;
}

Result<Address> parse_address(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return fail("vless: empty address");
  // inet_pton needs a terminating null, which a string_view does not promise.
  const std::string h(host);
  Address a;
  u8 buf[16];
  if (inet_pton(AF_INET, h.c_str(), buf) == 1) {
    a.type = AddressType::ipv4;
    a.value.assign(buf, buf + 4);
  } else if (inet_pton(AF_INET6, h.c_str(), buf) == 1) {
    static constexpr u8 kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(buf, buf + 12, kMapped)) {
      a.type = AddressType::ipv4;
      a.value.assign(buf + 12, buf + 16);
    } else {
      a.type = AddressType::ipv6;
      a.value.assign(buf, buf + 16);
    }
  } else {
    if (host.size() > 255) return fail(format("vless: name too long (%d bytes)", host.size()));
    a.type = AddressType::domain;
    a.value.assign(host.begin(), host.end());
  }
  return a;
}

Result<Bytes> encode_request(const Request& r) {
  Bytes out;
  out.reserve(1 + 16 + 2 + r.flow.size() + 1 + 2 + 1 + 1 + r.address.value.size());
  out.push_back(kVersion);
  out.insert(out.end(), r.id.begin(), r.id.end());
  if (r.flow.empty()) {
    out.push_back(0);
  } else {
    // One-byte varint length, so the whole message fits its length byte.
    if (r.flow.size() > 127) return fail("vless: flow name too long");
    // The 2 counts the tag and the inner length byte: the 16-byte kFlowVision gives 18, then the
    // tag, 16 and the name.
    out.push_back(static_cast<u8>(2 + r.flow.size()));
    out.push_back(kAddonsFlowTag);
    out.push_back(static_cast<u8>(r.flow.size()));
    out.insert(out.end(), r.flow.begin(), r.flow.end());
  }
  out.push_back(static_cast<u8>(r.command));
  // A mux header ends at the command, so address and port are not even checked.
  if (r.command == Command::mux) return out;
  if (r.command != Command::tcp && r.command != Command::udp) return fail("vless: unknown command");
  out.push_back(static_cast<u8>(r.port >> 8));
  out.push_back(static_cast<u8>(r.port));
  const auto& v = r.address.value;
  // The reader derives the length of an IP address from its type alone, so a value of another size
  // would shift the start of the body.
  switch (r.address.type) {
    case AddressType::ipv4:
      if (v.size() != 4) return fail("vless: IPv4 address must be 4 bytes");
      break;
    case AddressType::ipv6:
      if (v.size() != 16) return fail("vless: IPv6 address must be 16 bytes");
      break;
    case AddressType::domain:
      if (v.empty() || v.size() > 255) return fail("vless: name must be 1 to 255 bytes");
      break;
    default:
      return fail("vless: unknown address type");
  }
  out.push_back(static_cast<u8>(r.address.type));
  if (r.address.type == AddressType::domain) out.push_back(static_cast<u8>(v.size()));
  out.insert(out.end(), v.begin(), v.end());
  return out;
}

Result<std::optional<Response>> decode_response(ByteView buf) {
  if (buf.empty()) return std::optional<Response>();
  // Checked before the length, so a wrong version fails on the first byte instead of waiting for
  // more.
  if (buf[0] != kVersion)
    return fail(format("vless: unexpected response version %d (want %d)", buf[0], kVersion));
  if (buf.size() < 2) return std::optional<Response>();
  const std::size_t n = buf[1];
  if (buf.size() < 2 + n) return std::optional<Response>();
  Response r;
  r.addons.assign(buf.begin() + 2, buf.begin() + 2 + static_cast<std::ptrdiff_t>(n));
  r.size = 2 + n;
  return std::optional<Response>(std::move(r));
}

namespace {

// One protobuf varint at in[at..], at most 5 bytes (the addons are small).
std::optional<std::uint32_t> read_varint(ByteView in, std::size_t& at) {
  // Seven bits per byte, lowest first: 0xac 0x02 gives 0x2c + (2 << 7) = 300. There is no value
  // when the input ends early or the fifth byte still has its top bit set.
  std::uint32_t v = 0;
  for (int shift = 0; shift < 35 && at < in.size(); shift += 7) {
    const u8 b = in[at++];
    v |= static_cast<std::uint32_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) return v;
  }
  return std::nullopt;
}

Result<std::string> addons_flow(ByteView addons) {
  std::string flow;
  std::size_t at = 0;
  while (at < addons.size()) {
    auto key = read_varint(addons, at);
    if (!key) return fail("vless: bad addons");
    // The tag 0x0a splits into field 1 and wire type 2.
    const std::uint32_t field = *key >> 3, wire = *key & 7;
    if (wire == 0) {
      if (!read_varint(addons, at)) return fail("vless: bad addons");
    } else if (wire == 2) {
      auto len = read_varint(addons, at);
      // Comparing with the bytes left, rather than adding *len to at, keeps a huge length from
      // overflowing the sum.
      if (!len || addons.size() - at < *len) return fail("vless: bad addons");
      // A repeated field 1 replaces the earlier one, so the last flow wins.
      if (field == 1) flow.assign(addons.begin() + static_cast<std::ptrdiff_t>(at),
                                  addons.begin() + static_cast<std::ptrdiff_t>(at + *len));
      at += *len;
    } else {
      return fail("vless: bad addons");
    }
  }
  return flow;
}

}  // namespace

Result<std::optional<DecodedRequest>> decode_request(ByteView buf) {
  using Out = std::optional<DecodedRequest>;
  if (buf.empty()) return Out();
  if (buf[0] != kVersion) return fail(format("vless: unexpected request version %d (want %d)", buf[0], kVersion));
  std::size_t at = 1 + 16;
  if (buf.size() < at + 1) return Out();
  const std::size_t addons_len = buf[at++];
  // The extra 1 is the command byte. The addons are parsed only once they are all here, so a parse
  // failure means bad data and not a short read.
  if (buf.size() < at + addons_len + 1) return Out();
  DecodedRequest d;
  std::copy_n(buf.begin() + 1, 16, d.request.id.begin());
  auto flow = addons_flow(buf.subspan(at, addons_len));
  if (!flow) return std::unexpected(flow.error());
  d.request.flow = std::move(*flow);
  at += addons_len;
  const u8 command = buf[at++];
  if (command == static_cast<u8>(Command::mux)) {
    d.request.command = Command::mux;
    d.size = at;
    return Out(std::move(d));
  }
  if (command != static_cast<u8>(Command::tcp) && command != static_cast<u8>(Command::udp))
    return fail(format("vless: unknown command %d", command));
  d.request.command = static_cast<Command>(command);
  if (buf.size() < at + 3) return Out();
  d.request.port = static_cast<std::uint16_t>(buf[at] << 8 | buf[at + 1]);
  at += 2;
  const u8 type = buf[at++];
  std::size_t len = 0;
  switch (type) {
    case static_cast<u8>(AddressType::ipv4):
      len = 4;
      break;
    case static_cast<u8>(AddressType::ipv6):
      len = 16;
      break;
    case static_cast<u8>(AddressType::domain):
      // The check for 3 bytes above covered only the port and the type, so the name's length byte
      // needs its own.
      if (buf.size() < at + 1) return Out();
      len = buf[at++];
      if (len == 0) return fail("vless: empty name");
      break;
    default:
      return fail(format("vless: unknown address type %d", type));
  }
  if (buf.size() < at + len) return Out();
  d.request.address.type = static_cast<AddressType>(type);
  d.request.address.value.assign(buf.begin() + static_cast<std::ptrdiff_t>(at),
                                 buf.begin() + static_cast<std::ptrdiff_t>(at + len));
  // Without a flow, an IPv4 request takes 1 + 16 + 1 + 1 + 2 + 1 + 4 = 26 bytes.
  d.size = at + len;
  return Out(std::move(d));
}

}  // namespace zv::vless
