/*
 * Checks the VLESS header code against byte strings written out by hand, then against itself by
 * decoding what it encoded. User ids and addresses are parsed from text, requests are encoded and
 * decoded, and responses are decoded from partial input. The decoders return a result in two
 * layers: an error for input that can never become valid, or an optional that stays empty until
 * the whole header has arrived. The tests check the outer layer before they look at the inner one.
 */
#include "lib/vless/header.h"

#include <gtest/gtest.h>

#include <string>

namespace zv::vless {
namespace {

constexpr UserId kId = {0xb2, 0xc5, 0xa6, 0xd4, 0x1f, 0x0e, 0x4c, 0x7a,
                        0x9d, 0x3b, 0x2e, 0x8f, 0x6a, 0x1c, 0x0b, 0x57};

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(VlessHeader, UserIds) {
  struct Case {
    std::string_view text;
    bool ok;
    UserId want;
  };
  // Length picks the form. The 32 hex digits are accepted with all, some or no hyphens and in
  // either case, while a text of 1 to 30 bytes is hashed into an id. 31 characters fit neither
  // form and are refused, so a truncated id of that length does not silently become a name.
  const Case cases[] = {
      {"b2c5a6d4-1f0e-4c7a-9d3b-2e8f6a1c0b57", true, kId},
      {"B2C5A6D4-1F0E-4C7A-9D3B-2E8F6A1C0B57", true, kId},
      {"b2c5a6d41f0e4c7a9d3b2e8f6a1c0b57", true, kId},
      {"b2c5a6d4-1f0e4c7a-9d3b2e8f6a1c0b57", true, kId},
      // Up to 30 bytes name the id: SHA-1 of 16 zero bytes and the text,
      // marked version 5 (computed outside the project).
      {"example", true, {0xfe, 0xb5, 0x44, 0x31, 0x30, 0x1b, 0x52, 0xbb,
                         0xa6, 0xdd, 0xe1, 0xe9, 0x3e, 0x81, 0xbb, 0x9e}},
      {"", false, {}},
      {"b2c5a6d4-1f0e-4c7a-9d3b-2e8f6a1c0b5", false, {}},   // 35 characters, one digit short
      {"b2c5a6d4-1f0e-4c7a-9d3b-2e8f6a1c0b5x", false, {}},  // not hex
      {"b2c5a6d4-1f0e-4c7a-9d3b-2e8f6a1c0b57-", false, {}},  // 37 characters
      {"0123456789012345678901234567890", false, {}},       // 31: neither form
  };
  for (const auto& c : cases) {
    auto id = parse_user_id(c.text);
    ASSERT_EQ(id.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*id, c.want) << c.text;
    } else {
      // rfind with start position 0 can only match at the beginning, so this checks that the
      // message starts with "vless: ".
      EXPECT_EQ(id.error().message().rfind("vless: ", 0), 0u) << id.error().message();
    }
  }
}

TEST(VlessHeader, Addresses) {
  struct Case {
    std::string host;
    bool ok;
    AddressType type;
    Bytes value;
  };
  const Case cases[] = {
      {"203.0.113.7", true, AddressType::ipv4, {203, 0, 113, 7}},
      {"2001:db8::1", true, AddressType::ipv6, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"[2001:db8::1]", true, AddressType::ipv6, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"::ffff:10.1.2.3", true, AddressType::ipv4, {10, 1, 2, 3}},
      {"www.example.com", true, AddressType::domain, bytes_of("www.example.com")},
      {"1.2.3", true, AddressType::domain, bytes_of("1.2.3")},
      {std::string(255, 'a'), true, AddressType::domain, Bytes(255, 'a')},
      {std::string(256, 'a'), false, {}, {}},
      {"", false, {}, {}},
      {"[]", false, {}, {}},
  };
  for (const auto& c : cases) {
    auto a = parse_address(c.host);
    ASSERT_EQ(a.has_value(), c.ok) << c.host;
    if (c.ok) {
      EXPECT_EQ(a->type, c.type) << c.host;
      EXPECT_EQ(a->value, c.value) << c.host;
    }
  }
}

TEST(VlessHeader, RequestBytes) {
  const Bytes id(kId.begin(), kId.end());
  // Addons: length 18, then field 1 (tag 0x0a) of 16 bytes.
  const Bytes vision_addons = cat({{18, 0x0a, 16}, bytes_of("xtls-rprx-vision")});
  struct Case {
    const char* what;
    Request request;
    Bytes want;
  };
  const Case cases[] = {
      {"vision, TCP to a name",
       {kId, std::string(kFlowVision), Command::tcp, {AddressType::domain, bytes_of("www.example.com")}, 443},
       cat({{0}, id, vision_addons, {1, 0x01, 0xbb, 2, 15}, bytes_of("www.example.com")})},
      {"vision, TCP to IPv4",
       {kId, std::string(kFlowVision), Command::tcp, {AddressType::ipv4, {203, 0, 113, 7}}, 8080},
       cat({{0}, id, vision_addons, {1, 0x1f, 0x90, 1, 203, 0, 113, 7}})},
      {"no flow, UDP to IPv6",
       {kId, "", Command::udp, {AddressType::ipv6, Bytes(16, 0xab)}, 53},
       cat({{0}, id, {0, 2, 0x00, 0x35, 3}, Bytes(16, 0xab)})},
      {"mux carries no address",
       {kId, std::string(kFlowVision), Command::mux, {}, 0},
       cat({{0}, id, vision_addons, {3}})},
  };
  for (const auto& c : cases) {
    auto b = encode_request(c.request);
    ASSERT_TRUE(b) << c.what << ": " << b.error().message();
    EXPECT_EQ(*b, c.want) << c.what;
  }
}

TEST(VlessHeader, RequestRefusals) {
  const Request base{kId, std::string(kFlowVision), Command::tcp, {AddressType::domain, bytes_of("a")}, 1};
  // Copies the valid base and applies one change, so each refusal below has a single possible
  // cause.
  auto with = [&](auto change) {
    Request r = base;
    change(r);
    return r;
  };
  const std::pair<const char*, Request> cases[] = {
      {"empty name", with([](Request& r) { r.address.value.clear(); })},
      {"long name", with([](Request& r) { r.address.value.assign(256, 'a'); })},
      {"short IPv4", with([](Request& r) { r.address = {AddressType::ipv4, {1, 2, 3}}; })},
      {"IPv6 of 4 bytes", with([](Request& r) { r.address = {AddressType::ipv6, {1, 2, 3, 4}}; })},
      {"long flow", with([](Request& r) { r.flow.assign(128, 'x'); })},
      {"unknown command", with([](Request& r) { r.command = static_cast<Command>(9); })},
  };
  for (const auto& [what, r] : cases) EXPECT_FALSE(encode_request(r)) << what;
}

TEST(VlessHeader, ResponseFromPartialInput) {
  struct Case {
    Bytes in;
    bool error;
    bool complete;
    std::size_t size;
    Bytes addons;
  };
  // The size is 2 plus the addons length and leaves out body bytes that arrived with the header:
  // {0, 0, 0x17, 0x03} gives 2. With {0, 2, 0x0a} one addons byte is still missing, so the answer
  // is "not yet" and not an error. A version other than 0 is refused from the first byte, without
  // waiting for more.
  const Case cases[] = {
      {{}, false, false, 0, {}},
      {{0}, false, false, 0, {}},
      {{0, 0}, false, true, 2, {}},
      {{0, 0, 0x17, 0x03}, false, true, 2, {}},  // body follows
      {{0, 2, 0x0a}, false, false, 0, {}},
      {{0, 2, 0x0a, 0x00}, false, true, 4, {0x0a, 0x00}},
      {{0, 2, 0x0a, 0x00, 9}, false, true, 4, {0x0a, 0x00}},
      {{1}, true, false, 0, {}},
      {{1, 0}, true, false, 0, {}},
  };
  for (const auto& c : cases) {
    auto r = decode_response(c.in);
    ASSERT_EQ(!r, c.error) << ::testing::PrintToString(c.in);
    if (!r) continue;
    ASSERT_EQ(r->has_value(), c.complete) << ::testing::PrintToString(c.in);
    if (c.complete) {
      EXPECT_EQ((*r)->size, c.size);
      EXPECT_EQ((*r)->addons, c.addons);
    }
  }
}

}  // namespace
}  // namespace zv::vless

namespace zv::vless {
namespace {

void expect_same(const Request& a, const Request& b, const char* what) {
  EXPECT_EQ(a.id, b.id) << what;
  EXPECT_EQ(a.flow, b.flow) << what;
  EXPECT_EQ(a.command, b.command) << what;
  // A mux request has no port or address on the wire, so the decoder has nothing to restore them
  // from.
  if (a.command != Command::mux) {
    EXPECT_EQ(a.address, b.address) << what;
    EXPECT_EQ(a.port, b.port) << what;
  }
}

TEST(VlessHeader, RequestDecodesWhatIsEncoded) {
  const std::pair<const char*, Request> cases[] = {
      {"vision, TCP to a name",
       {kId, std::string(kFlowVision), Command::tcp, {AddressType::domain, bytes_of("www.example.com")}, 443}},
      {"vision, TCP to IPv4", {kId, std::string(kFlowVision), Command::tcp, {AddressType::ipv4, {127, 0, 0, 1}}, 8080}},
      {"no flow, UDP to IPv6", {kId, "", Command::udp, {AddressType::ipv6, Bytes(16, 0xab)}, 53}},
      {"mux", {kId, std::string(kFlowVision), Command::mux, {}, 0}},
  };
  const Bytes body = {0x17, 0x03, 0x03};
  for (const auto& [what, req] : cases) {
    auto header = encode_request(req);
    ASSERT_TRUE(header) << what;
    // Every cut short of the whole header is incomplete.
    for (std::size_t n = 0; n < header->size(); ++n) {
      auto d = decode_request(ByteView(*header).first(n));
      ASSERT_TRUE(d) << what << " cut at " << n;
      EXPECT_FALSE(d->has_value()) << what << " cut at " << n;
    }
    // The extra body bytes check that size marks the end of the header and not of the input; the
    // caller needs it to find where the payload starts.
    Bytes in = cat({*header, body});
    auto d = decode_request(in);
    ASSERT_TRUE(d && d->has_value()) << what;
    EXPECT_EQ((*d)->size, header->size()) << what;
    expect_same((*d)->request, req, what);
  }
}

TEST(VlessHeader, RequestAddonsFieldsBesideTheFlowAreSkipped) {
  const Bytes id(kId.begin(), kId.end());
  // Field 2 (bytes) first, a varint field 3, then the flow.
  const Bytes addons = cat({{0x12, 2, 0xaa, 0xbb, 0x18, 0x96, 0x01, 0x0a, 16}, bytes_of("xtls-rprx-vision")});
  const Bytes in = cat({{0}, id, {static_cast<u8>(addons.size())}, addons, {1, 0x01, 0xbb, 1, 127, 0, 0, 1}});
  auto d = decode_request(in);
  ASSERT_TRUE(d && d->has_value()) << (d ? "" : d.error().message());
  EXPECT_EQ((*d)->request.flow, kFlowVision);
  EXPECT_EQ((*d)->request.port, 443);
  EXPECT_EQ((*d)->size, in.size());
}

TEST(VlessHeader, RequestDecodeRefusals) {
  const Bytes id(kId.begin(), kId.end());
  // These must be errors and not "incomplete", or a reader would wait for bytes that cannot help.
  // The addons length is a hard limit: in the last case 0x80 announces another varint byte, but
  // the next byte is already the command and must not be used for it.
  const std::pair<const char*, Bytes> cases[] = {
      {"version 1", cat({{1}, id, {0, 1, 0, 80, 1, 127, 0, 0, 1}})},
      {"unknown command", cat({{0}, id, {0, 9, 0, 80, 1, 127, 0, 0, 1}})},
      {"unknown address type", cat({{0}, id, {0, 1, 0, 80, 4, 127, 0, 0, 1}})},
      {"empty name", cat({{0}, id, {0, 1, 0, 80, 2, 0}})},
      {"addons field of wire type 5", cat({{0}, id, {5, 0x0d, 1, 2, 3, 4, 1, 0, 80, 1, 127, 0, 0, 1}})},
      {"addons length past its end", cat({{0}, id, {2, 0x0a, 9, 1, 0, 80, 1, 127, 0, 0, 1}})},
      {"addons varint cut", cat({{0}, id, {1, 0x80, 1, 0, 80, 1, 127, 0, 0, 1}})},
  };
  for (const auto& [what, in] : cases) EXPECT_FALSE(decode_request(in)) << what;
}

}  // namespace
}  // namespace zv::vless
