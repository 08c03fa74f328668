/*
 * Checks the text form of the protocol records: what encode writes, what decode accepts or
 * refuses, and how an ExitRoute becomes a one-line target and back. Helpers build sample
 * signatures and tokens and write the expected signature array by hand, so the encoder is compared
 * with text it did not produce. Most tests are tables of named cases run by one loop, with the
 * case name printed on a mismatch. The target tests undo the base64 with OpenSSL instead of
 * ParseTarget, so the two directions are checked apart from each other.
 */
#include "lib/protocol/records.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace zv::protocol {
namespace {

// Fills a signature with steps of 3 that wrap at 256. From 250 the bytes run 250, 253, 0, 3, 6, so
// the encoded array holds numbers of one, two and three digits, and different starting values give
// different signatures.
Signature sig_of(std::uint8_t first) {
  Signature s{};
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(first + i * 3);
  return s;
}

// The signature as the JSON array text it must encode to.
std::string sig_text(const Signature& s) {
  // No spaces go after the commas, because the results are compared as exact strings with the
  // encoder's compact output.
  std::string out = "[";
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i) out += ",";
    out += std::to_string(s[i]);
  }
  return out + "]";
}

// UID is the largest unsigned 64-bit value, which neither a signed integer nor a double can hold
// exactly, and Exp is negative, so a detour through the wrong number type shows up in the text. An
// empty comment must leave the key out altogether.
Token token(std::string comment = "") {
  Token t;
  t.UID = 18446744073709551615ULL;
  t.Exp = -5;
  t.Comment = std::move(comment);
  t.Sig = sig_of(250);
  return t;
}

// A failed encode is reported and yields an empty string, so the calling test runs on and its own
// comparison fails too. The error is read only on failure, since gtest evaluates the streamed
// message only then.
template <class T>
std::string enc(const T& v) {
  auto r = encode(v);
  EXPECT_TRUE(r) << r.error().message();
  return r.value_or("");
}

// Compares whole strings, so key order, omitted keys and number format are all fixed here.
// Changing the order of fields in a record's encoder breaks these cases even if the JSON means the
// same.
TEST(ProtocolJson, KeyOrderAndOmission) {
  const std::string ts = sig_text(sig_of(250));
  ExitDescriptor exit{"exit-1", {"198.51.100.7:443", "[2001:db8::1]:443"}, 0.25, sig_of(1)};
  // Sets only ID and Port. The expected text shows which keys stay when empty (name, protocol,
  // address, country, network, type, tls, sig) and which vanish (city, uuid, sni, host, path,
  // extra).
  NodeDescriptor bare;
  bare.ID = "n1";
  bare.Port = 443;
  NodeDescriptor full = bare;
  full.Name = "Tokyo 1";
  full.Protocol = "vmess";
  full.Address = "2001:db8::2";
  full.Country = "JP";
  full.City = "Tokyo";
  full.UUID = "b831381d-6324-4d53-ad4f-8cda48b30811";
  full.Network = "tcp";
  full.Type = "std";
  full.TLS = true;
  full.SNI = "sni.test";
  full.Host = "h.test";
  full.Path = "/p";
  // Inserted out of order on purpose of the check: the expected text has the keys sorted, with
  // alterid first and transport_protocol last. The double 4.0 must come out as 4, while 1.5 keeps
  // its fraction.
  full.Extra = {{"transport_protocol", "mcp"}, {"alterid", 4.0}, {"ingress_only", true}, {"ratio", 1.5}};
  full.Sig = sig_of(9);
  MCPRoute mcp_full{"https://m.test:8443", "g", 1700000000, "t1", "PEM", "ECH", true, {}, {}};
  NativeRoutes both;
  // The empty last field must still be written, as "short_id":"", unlike the empty optional fields
  // of the MCP route next to it, which are dropped.
  both.Reality = RealityRelay{"r.test", 443, "www.test", "u", "pk", ""};
  both.MCP = MCPRoute{"https://m.test", "g", 5, "", "", "", false, {}, {}};

  // Both strings are computed while the array is built, so every encode has run before the first
  // comparison.
  struct Case {
    std::string name;
    std::string got;
    std::string want;
  } cases[] = {
      {"token without comment", enc(token()), R"({"uid":18446744073709551615,"exp":-5,"sig":)" + ts + "}"},
      {"token with comment", enc(token("c")), R"({"uid":18446744073709551615,"exp":-5,"comment":"c","sig":)" + ts + "}"},
      {"exit", enc(exit),
       R"({"hostname":"exit-1","addrs":["198.51.100.7:443","[2001:db8::1]:443"],"cost_per_gb":0.25,"sig":)" +
           sig_text(sig_of(1)) + "}"},
      {"bridge without notes", enc(BridgeDescriptor{"b1", "127.0.0.1:9", ""}), R"({"name":"b1","addr":"127.0.0.1:9"})"},
      {"bridge with notes", enc(BridgeDescriptor{"b1", "h:9", "n"}), R"({"name":"b1","addr":"h:9","notes":"n"})"},
      {"route", enc(RouteResponse{exit, {BridgeDescriptor{"b", "a:1", ""}}}),
       R"({"exit":)" + enc(exit) + R"(,"bridges":[{"name":"b","addr":"a:1"}]})"},
      {"exit route", enc(ExitRoute{"exit-1", token()}), R"({"host":"exit-1","token":)" + enc(token()) + "}"},
      {"auth request", enc(AuthRequest{42, "s3cret"}), R"({"uid":42,"secret":"s3cret"})"},
      {"auth response", enc(AuthResponse{token()}), R"({"token":)" + enc(token()) + "}"},
      {"routes request", enc(GetRoutesRequest{token()}), R"({"token":)" + enc(token()) + "}"},
      {"nodes request", enc(GetNodesRequest{token()}), R"({"token":)" + enc(token()) + "}"},
      {"node with empty optional fields", enc(bare),
       R"({"id":"n1","name":"","protocol":"","address":"","port":443,"country":"","network":"","type":"","tls":false,"sig":)" +
           sig_text(Signature{}) + "}"},
      {"node with every field", enc(full),
       R"({"id":"n1","name":"Tokyo 1","protocol":"vmess","address":"2001:db8::2","port":443,"country":"JP",)"
       R"("city":"Tokyo","uuid":"b831381d-6324-4d53-ad4f-8cda48b30811","network":"tcp","type":"std","tls":true,)"
       R"("sni":"sni.test","host":"h.test","path":"/p",)"
       R"("extra":{"alterid":4,"ingress_only":true,"ratio":1.5,"transport_protocol":"mcp"},"sig":)" +
           sig_text(sig_of(9)) + "}"},
      {"reality", enc(RealityRelay{"r.test", 8443, "www.test", "u", "pk", "0a1b"}),
       R"({"address":"r.test","port":8443,"server_name":"www.test","uuid":"u","public_key":"pk","short_id":"0a1b"})"},
      {"mcp without optional fields", enc(MCPRoute{"https://m.test", "g", 5, "", "", "", false, {}, {}}),
       R"({"endpoint":"https://m.test","grant":"g","expires":5})"},
      {"mcp with every field", enc(mcp_full),
       R"({"endpoint":"https://m.test:8443","grant":"g","expires":1700000000,"test_node":"t1","ca_pem":"PEM",)"
       R"("ech_config_list":"ECH","fallback_available":true})"},
      {"native routes, none", enc(NativeRoutes{}), "{}"},
      {"native routes, both", enc(both),
       R"({"reality":{"address":"r.test","port":443,"server_name":"www.test","uuid":"u","public_key":"pk","short_id":""},)"
       R"("mcp":{"endpoint":"https://m.test","grant":"g","expires":5}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// Where a record is compared with ==, decoding must restore every field that the comparison
// covers. Node and MCP records are compared through their encoded text instead, so a field that is
// never encoded would go unnoticed there.
TEST(ProtocolJson, RoundTrips) {
  auto t = token("comment");
  EXPECT_EQ(decode<Token>(enc(t)).value(), t);
  ExitDescriptor exit{"e", {"a", "b"}, 3.5, sig_of(4)};
  RouteResponse route{exit, {BridgeDescriptor{"b1", "h:1", "x"}, BridgeDescriptor{"b2", "h:2", ""}}};
  EXPECT_EQ(decode<RouteResponse>(enc(route)).value(), route);
  ExitRoute er{"exit-9", t};
  EXPECT_EQ(decode<ExitRoute>(enc(er)).value(), er);
  EXPECT_EQ(decode<AuthRequest>(enc(AuthRequest{1, "s"})).value(), (AuthRequest{1, "s"}));
  EXPECT_EQ(decode<AuthResponse>(enc(AuthResponse{t})).value(), AuthResponse{t});
  RealityRelay rr{"r", 65535, "sn", "u", "k", "ff"};
  EXPECT_EQ(decode<RealityRelay>(enc(rr)).value(), rr);

  NodeDescriptor n;
  n.ID = "x";
  n.Port = 8080;
  n.TLS = true;
  // Numbers are given as doubles because decoding turns every number in the extra map into one,
  // also inside lists.
  n.Extra = {{"security", "aes-128-gcm"}, {"alterID", 2.0}, {"list", nlohmann::json::array({1.0, "a"})}};
  n.Sig = sig_of(77);
  GetNodesResponse nodes{{n, n}};
  auto back = decode<GetNodesResponse>(enc(nodes)).value();
  // Must stop the test on a wrong size, since the lines below index into the vector.
  ASSERT_EQ(back.Nodes.size(), 2u);
  EXPECT_EQ(enc(back.Nodes[1]), enc(n));
  EXPECT_EQ(back.Nodes[0].Extra, n.Extra);

  MCPRoute m{"https://e", "g", 9, "t", "c", "h", true, {}, {}};
  auto mb = decode<MCPRoute>(enc(m)).value();
  EXPECT_EQ(enc(mb), enc(m));
}

// Three ways for a field to be absent are covered: an unknown key is skipped with all its nested
// content, a null city leaves the empty string, and a missing sig leaves the zeroed default.
TEST(ProtocolJson, DecodingIgnoresUnknownKeysAndKeepsNumbersAsDoubles) {
  auto n = decode<NodeDescriptor>(
               R"({"id":"a","unknown":{"deep":[1,2]},"port":443,"city":null,)"
               R"("extra":{"alterid":4,"nested":{"n":7},"ingress_only":true,"name":"x"}})")
               .value();
  EXPECT_EQ(n.ID, "a");
  EXPECT_EQ(n.Port, 443);
  EXPECT_EQ(n.City, "");
  EXPECT_EQ(n.Sig, Signature{});
  // Has to come before the subscripts below, because operator[] on a missing key would insert a
  // null entry instead of failing.
  ASSERT_TRUE(n.Extra.contains("alterid"));
  // The input says 4, which the JSON library would by itself store as an integer; decoding has to
  // convert it, and the nested 7 as well.
  EXPECT_TRUE(n.Extra["alterid"].is_number_float());
  EXPECT_TRUE(n.Extra["nested"]["n"].is_number_float());
  EXPECT_EQ(n.extra_number("alterid"), 4.0);
  EXPECT_EQ(n.extra_bool("ingress_only"), true);
  EXPECT_EQ(n.extra_string("name"), "x");
  // Typed views do not convert between types.
  EXPECT_EQ(n.extra_bool("name"), std::nullopt);
  EXPECT_EQ(n.extra_string("alterid"), std::nullopt);
  EXPECT_EQ(n.extra_number("missing"), std::nullopt);
}

TEST(ProtocolJson, BadValuesAreErrors) {
  // The 124 spaces are legal JSON whitespace, so the element count is the only thing wrong with
  // this array.
  std::string sig63 = "[" + std::string(62 * 2, ' ');
  for (int i = 0; i < 63; ++i) sig63 += (i ? ",1" : "1");
  sig63 += "]";
  // The numeric cases sit just past a limit: 9223372036854775808 is one more than the largest
  // signed 64-bit value, 256 one more than a byte holds, and 65536 one more than a 16-bit port.
  struct Case {
    std::string name;
    // Reducing each result to a bool lets cases for different record types share one table. The
    // decode runs only when the loop calls it, so anything captured by reference must outlive the
    // table.
    std::function<bool()> decodes;
  } cases[] = {
      {"uid as string", [] { return bool(decode<Token>(R"({"uid":"7"})")); }},
      {"negative uid", [] { return bool(decode<Token>(R"({"uid":-1})")); }},
      {"fractional uid", [] { return bool(decode<Token>(R"({"uid":1.5})")); }},
      {"exp beyond 64 bits", [] { return bool(decode<Token>(R"({"exp":9223372036854775808})")); }},
      {"signature of 63 bytes", [&] { return bool(decode<Token>(R"({"sig":)" + sig63 + "}")); }},
      {"signature byte over 255", [] { return bool(decode<Token>(R"({"sig":[256]})")); }},
      {"signature as base64 text", [] { return bool(decode<Token>(R"({"sig":"AAAA"})")); }},
      {"port over 16 bits", [] { return bool(decode<RealityRelay>(R"({"port":65536})")); }},
      {"tls as text", [] { return bool(decode<NodeDescriptor>(R"({"tls":"true"})")); }},
      {"extra as a list", [] { return bool(decode<NodeDescriptor>(R"({"extra":[1]})")); }},
      {"addrs with a number", [] { return bool(decode<ExitDescriptor>(R"({"addrs":["a",1]})")); }},
      {"bridges as an object", [] { return bool(decode<RouteResponse>(R"({"bridges":{}})")); }},
      {"record as a list", [] { return bool(decode<Token>("[]")); }},
      {"not JSON", [] { return bool(decode<Token>("{")); }},
      {"two values", [] { return bool(decode<Token>("{} {}")); }},
  };
  for (const auto& c : cases) EXPECT_FALSE(c.decodes()) << c.name;
  // The failure carries a readable reason.
  auto r = decode<Token>(R"({"uid":"7"})");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("uid"), std::string::npos) << r.error().message();
}

// Broker records arrive from outside; a value nesting half a million levels
// in a node's extra map would overflow the stack when it is copied.
TEST(ProtocolJson, NestingIsBounded) {
  // Comes to 524272 opening brackets, each of which has its closing partner in the string below.
  const std::size_t levels = (1 << 19) - 16;
  const std::string deep = std::string(levels, '[') + std::string(levels, ']');
  // Two levels for the record and its extra map, 126 in the value: 128 in all.
  const std::string at128 = std::string(126, '[') + std::string(126, ']');
  auto r = decode<NodeDescriptor>(R"({"extra":{"a":)" + deep + "}}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "json: nesting deeper than 128 levels");
  // The exact limit must still pass, so 128 is the last accepted depth and not the first refused
  // one.
  auto shallow = decode<NodeDescriptor>(R"({"extra":{"a":)" + at128 + "}}");
  EXPECT_TRUE(shallow) << shallow.error().message();
}

// JSON has no spelling for infinity or NaN, and the JSON library would quietly write null for
// them. Encoding must report an error instead, for a plain field as well as for a value inside the
// extra map.
TEST(ProtocolJson, NonFiniteNumbersCannotBeEncoded) {
  ExitDescriptor e;
  e.CostPerGB = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(encode(e));
  NodeDescriptor n;
  n.Extra["x"] = std::nan("");
  EXPECT_FALSE(encode(n));
}

// Restores the standard alphabet and the padding, then decodes. Returns an empty string when
// OpenSSL refuses the input.
std::string base64url_decode(std::string s) {
  for (auto& c : s) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  // The outer remainder turns a full last group into 0 instead of 4. For example, 6 characters
  // need 2 padding signs, and 8 need none.
  std::size_t pad = (4 - s.size() % 4) % 4;
  s.append(pad, '=');
  std::string out(s.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  if (n < 0) return "";
  // EVP_DecodeBlock counts padding as decoded zero bytes, so they are cut off here: 6 characters
  // padded to 8 decode to 6 bytes, of which 4 are real.
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

TEST(ExitTarget, EncodesUrlSafeUnpaddedJson) {
  // Host names chosen so the base64 text needs both URL-safe characters.
  for (std::string host : {"exit-1.example", "\xff\xfe\xfb?>", "a", "ab", "abc"}) {
    // Hosts of odd length get a token without a comment and the others one with "c", so both token
    // shapes pass through the target.
    ExitRoute r{host, token(host.size() % 2 ? "" : "c")};
    auto target = r.EncodeTarget();
    ASSERT_TRUE(target.starts_with("ondrel-exit:")) << target;
    // 12 is the length of "ondrel-exit:".
    auto body = target.substr(12);
    EXPECT_EQ(body.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << body;
    auto json = base64url_decode(body);
    // ordered_json keeps the keys in the order of the text, so begin() is really the first key
    // written; the default json type would sort them.
    auto parsed = nlohmann::ordered_json::parse(json);
    ASSERT_TRUE(parsed.is_object());
    EXPECT_EQ(parsed.begin().key(), "host");
    EXPECT_EQ(json, enc(r));
    ExitRoute back;
    ASSERT_TRUE(back.ParseTarget(target));
    // The host with invalid UTF-8 comes back with replacement characters, so it can be parsed but
    // not compared with the original.
    if (host.find('\xff') == std::string::npos) {
      EXPECT_EQ(back, r);
    }
  }
  // Invalid UTF-8 is replaced rather than failing the encoding.
  EXPECT_NE((ExitRoute{"\xff", token()}.EncodeTarget()), "ondrel-exit:encoding-error");
}

// Each altered target must be refused, and a refusal must leave the route as it was.
TEST(ExitTarget, ParseRejectsWhatEncodeNeverMakes) {
  ExitRoute good{"exit-1", token()};
  auto target = good.EncodeTarget();
  auto body = target.substr(12);
  std::string standard = body;
  for (auto& c : standard) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  // The prefix is 12 characters, a multiple of 4, so target.size() % 4 equals the remainder of the
  // body alone, and the padded case picks its number of signs from that.
  struct Case {
    std::string name;
    std::string text;
  } cases[] = {
      {"no prefix", body},
      {"other prefix", "exit:" + body},
      {"padded", target + (target.size() % 4 ? "=" : "====")},
      {"whitespace", target + " "},
      {"truncated to one char", "ondrel-exit:A"},
      {"not JSON", "ondrel-exit:bm90IGpzb24"},
      {"JSON list", "ondrel-exit:WzFd"},
      {"empty", "ondrel-exit:"},
  };
  for (const auto& c : cases) {
    // The preset host shows whether a failed parse has written to the record.
    ExitRoute r{"keep", {}};
    EXPECT_FALSE(r.ParseTarget(c.text)) << c.name;
    EXPECT_EQ(r.Host, "keep") << c.name;
  }
  // A body with neither '-' nor '_' reads the same in both alphabets and would be a valid target,
  // so the check runs only if the texts differ.
  if (standard != body) {
    ExitRoute r;
    EXPECT_FALSE(r.ParseTarget("ondrel-exit:" + standard));
  }
}

// The split is at the last colon, so "a:b:c" gives "a:b" and "c". Brackets stay on the host, and
// the port need not be a number. If either side is empty or there is no colon, ok is false and
// both strings are empty.
TEST(SplitHostPort, Table) {
  struct Case {
    std::string in;
    std::string host, port;
    bool ok;
  } cases[] = {
      {"node:8080", "node", "8080", true},
      {"127.0.0.1:1", "127.0.0.1", "1", true},
      {"[::1]:80", "[::1]", "80", true},
      {"::1:80", "::1", "80", true},
      {"a:b:c", "a:b", "c", true},
      {"host:port", "host", "port", true},
      {":80", "", "", false},
      {"node:", "", "", false},
      {"node", "", "", false},
      {"", "", "", false},
      {":", "", "", false},
  };
  for (const auto& c : cases) {
    auto [host, port, ok] = SplitHostPort(c.in);
    EXPECT_EQ(ok, c.ok) << c.in;
    EXPECT_EQ(host, c.host) << c.in;
    EXPECT_EQ(port, c.port) << c.in;
  }
}

}  // namespace
}  // namespace zv::protocol
