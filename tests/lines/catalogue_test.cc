// The account catalogue's pure parts: node credentials, the conversion of
// backend products into node descriptors, the catalogue path, the dynamic
// connect's poll rules and the managed MCP/1 route check.
#include <gtest/gtest.h>

#include "core/account/nodes.h"
#include "core/api/seal.h"
#include "runtime/log.h"

namespace zv {
namespace {

using ojson = nlohmann::ordered_json;
using protocol::NodeDescriptor;

// The token that product() seals its uuid under. A conversion given this same token can open the
// credential, so the tests that swap tokens do so on purpose.
constexpr const char* kToken = "tok-123";
constexpr const char* kUUID = "9b2e4c1a-0d3f-4e5a-8b6c-7d8e9f0a1b2c";

TEST(NodeCredential, OpensWhatTheBackendSealed) {
  // Sealed at run time, so the cases follow whatever layout the sealing code produces. The value()
  // call throws if sealing fails, which ends the test before any case runs.
  const std::string sealed = sealNodeUUID(kUUID, kToken).value();
  std::string tampered = *base64StdDecode(sealed);
  // Flips one bit of the fourth byte after the nonce, so the nonce stays intact and the change
  // lands in the sealed data. The length and the base64 form stay valid, which leaves GCM
  // authentication as the step that must refuse it.
  tampered[kGCMNonceSize + 3] ^= 1;
  // The upper case row passes an empty token: a value already in UUID form is returned unchanged
  // and needs no key. The "almost a UUID" row is one digit short (35 characters), so it is treated
  // as sealed text and refused. The unpadded row relies on the sealed text ending in "="; without
  // one, find() gives npos, substr() keeps the whole string and the credential would open.
  struct Case {
    const char* name;
    std::string value;
    std::string token;
    std::string want;  // "!" + prefix of the error text
  } cases[] = {
      {"empty stays empty", "", kToken, ""},
      {"canonical lower case as is", kUUID, kToken, kUUID},
      {"canonical upper case as is", "9B2E4C1A-0D3F-4E5A-8B6C-7D8E9F0A1B2C", "", "9B2E4C1A-0D3F-4E5A-8B6C-7D8E9F0A1B2C"},
      {"sealed under the token", sealed, kToken, kUUID},
      {"sealed under another token", sealed, "other", "!node uuid: "},
      {"tampered", base64StdEncode(tampered), kToken, "!node uuid: "},
      {"not base64", "%%%not-base64%%%", kToken, "!node uuid: "},
      {"unpadded base64", sealed.substr(0, sealed.find('=')), kToken, "!node uuid: "},
      {"too short to be sealed", base64StdEncode("short"), kToken, "!node uuid: ciphertext too short"},
      {"almost a UUID", "9b2e4c1a-0d3f-4e5a-8b6c-7d8e9f0a1b2", kToken, "!node uuid: "},
  };
  for (const auto& c : cases) {
    auto r = decryptNodeUUID(c.value, c.token);
    // The "!" only marks an expected failure and is cut off by substr(1). The rest is compared as
    // a prefix, so most rows fix the "node uuid: " lead and leave the cause open, while the too
    // short row also fixes the cause.
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_TRUE(r.error().message().starts_with(c.want.substr(1))) << c.name << ": " << r.error().message();
    } else {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
      EXPECT_EQ(*r, c.want) << c.name;
    }
  }
}

TEST(NodeCredential, Base64IsStrict) {
  // Lengths 0 to 6 go through each remainder modulo 3, so the round trip meets no padding, one "="
  // and two.
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    auto enc = base64StdEncode(s);
    EXPECT_EQ(base64StdDecode(enc), s) << s;
  }
  EXPECT_EQ(base64StdEncode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(base64StdEncode("fo"), "Zm8=");
  // In order: padding missing, padding before data, a lone character that holds only 6 bits,
  // leftover bits that are not zero, data after the padding, and the URL-safe alphabet. For the
  // leftover bits, "fo" ends in 1111 and is filled with 00 to 111100, which is "8"; "9" is 111101,
  // so "Zm9=" would be a second spelling of the same bytes.
  for (const char* bad : {"Zm8", "Zm=8", "Zm9=", "Z===", "Zm8=Zm8=", "Zm-_"}) EXPECT_FALSE(base64StdDecode(bad)) << bad;
}

ojson country() {
  return ojson{{"id", 3}, {"name", "日本"}, {"name_en", "Japan"}, {"code", "JP"}, {"flag_svg", "<svg/>"}, {"weight", 7}};
}

// A fresh product on each call, so a test can change its copy freely. Several values are picked to
// make the conversion visible: "VMess" must be lowered, the empty network_type must become "tcp",
// and the 0 and 1 flags must come out as booleans.
ojson product() {
  return ojson{{"id", 12},
               {"name", "东京 01"},
               {"protocol", "VMess"},
               {"server", "n1.example.test"},
               {"server_port", 8443},
               {"country_id", 3},
               {"uuid", *sealNodeUUID(kUUID, kToken)},
               {"network_type", ""},
               {"server_name", "sni.example.test"},
               {"alpn", "h2"},
               {"tls", 1},
               {"is_vip", 0},
               {"weight", 4},
               {"status", 1},
               {"available", 1},
               {"lock", ""},
               {"dynamic", 0},
               {"online", 9},
               {"max_connections", nullptr},
               {"load", 42},
               {"connection_success_rate", 97}};
}

TEST(Catalogue, ConvertsEveryAttribute) {
  std::vector<std::string> logs;
  // Collects into one vector for the whole test. The count checked at the end therefore also
  // proves that none of the table's cases logged anything, including the dropped lines and the
  // node with an empty uuid.
  LogFn log = [&](const std::string& s) { logs.push_back(s); };
  auto d = convertAcctNode(product(), country(), kToken, log);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->ID, "api-12");
  EXPECT_EQ(d->Name, "东京 01");
  EXPECT_EQ(d->Protocol, "vmess");
  EXPECT_EQ(d->Address, "n1.example.test");
  EXPECT_EQ(d->Port, 8443);
  EXPECT_EQ(d->Country, "JP");
  EXPECT_EQ(d->City, "日本");
  EXPECT_EQ(d->UUID, kUUID);
  EXPECT_EQ(d->Network, "tcp");
  // The product carries no field for this, so "none" is the default.
  EXPECT_EQ(d->Type, "none");
  EXPECT_TRUE(d->TLS);
  EXPECT_EQ(d->SNI, "sni.example.test");
  // An ordered_json object compares its keys in order, so the expected text lists them
  // alphabetically, as Extra has to yield them. Integers and floats of equal value compare equal
  // here, but a boolean never equals a number: "available" has to be true, not 1.
  ojson extra = ojson::object();
  for (const auto& [k, v] : d->Extra) extra[k] = v;
  EXPECT_EQ(extra, ojson::parse(R"({"available":true,"connection_success_rate":97.0,"country_name":"日本",
      "dynamic":false,"flag_svg":"<svg/>","is_vip":false,"load":42.0,"lock":"","max_connections":null,
      "online":9.0,"product_id":12.0,"weight":4.0})"));
  EXPECT_TRUE(logs.empty());

  struct Case {
    const char* name;
    ojson change;
    std::optional<std::string> id;  // nothing: the node is dropped
    ojson extra;                    // keys expected in Extra (null: absent)
  } cases[] = {
      {"test line", {{"test_node", "f02"}}, "api-12-f02", {{"test_node", "f02"}}},
      {"MCP/1 node", {{"transport_protocol", "mcp"}}, "api-12", {{"transport_protocol", "mcp"}}},
      {"another transport is not noted", {{"transport_protocol", "MCP"}}, "api-12", {{"transport_protocol", nullptr}}},
      {"endpoint on connect needs VIP and dynamic",
       {{"endpoint_on_connect", true}, {"is_vip", 1}, {"dynamic", 1}},
       "api-12",
       {{"endpoint_on_connect", true}, {"is_vip", true}, {"dynamic", true}}},
      {"endpoint on connect without VIP is ignored",
       {{"endpoint_on_connect", true}, {"dynamic", 1}},
       "api-12",
       {{"endpoint_on_connect", nullptr}}},
      {"ingress line of a dynamic MCP/1 node",
       {{"ingress_only", true}, {"transport_protocol", "mcp"}, {"dynamic", 1}},
       "api-12",
       {{"ingress_only", true}}},
      {"ingress line without MCP/1 is dropped", {{"ingress_only", true}, {"dynamic", 1}}, std::nullopt, {}},
      {"static ingress line is dropped", {{"ingress_only", true}, {"transport_protocol", "mcp"}}, std::nullopt, {}},
      {"absent numbers are null", {{"load", nullptr}}, "api-12", {{"load", nullptr}}},
      {"vip lock kept", {{"lock", "vip"}, {"uuid", ""}}, "api-12", {{"lock", "vip"}}},
  };
  for (const auto& c : cases) {
    ojson p = product();
    // Overwrites the keys named in the change, adds new ones and keeps the rest of the product, so
    // each row states only what differs from a plain static, non-VIP node.
    p.update(c.change);
    auto got = convertAcctNode(p, country(), kToken, log);
    ASSERT_EQ(got.has_value(), c.id.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->ID, *c.id) << c.name;
    for (const auto& [k, v] : c.extra.items()) {
      auto it = got->Extra.find(k);
      // A null in the table means the key must be absent from Extra. The exception is "load",
      // whose key must be present and hold null, because a missing measurement is still reported.
      if (v.is_null() && k != "load") {
        EXPECT_EQ(it, got->Extra.end()) << c.name << ": " << k;
      } else {
        ASSERT_NE(it, got->Extra.end()) << c.name << ": " << k;
        EXPECT_EQ(ojson(it->second), v) << c.name << ": " << k;
      }
    }
  }

  // A credential that does not open: listed without one, and logged.
  ojson p = product();
  // Validly sealed, but under a different token, as after a token change. The node must survive
  // with an empty UUID, and the single log line must name the product id, 12.
  p["uuid"] = *sealNodeUUID(kUUID, "an older token");
  auto bad = convertAcctNode(p, country(), kToken, log);
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(bad->UUID, "");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_TRUE(logs[0].starts_with("account nodes: node 12: node uuid: ")) << logs[0];
}

TEST(Catalogue, CountriesSortedNodesInBackendOrder) {
  ojson a = country(), b = country(), c = country();
  // The weights sort ascending to JP 10, US 20, SG 30, which differs from the input order US, JP,
  // SG. The nodes do not follow that sort: api-1 of US stays ahead of api-2 of JP.
  a["code"] = "US", a["weight"] = 20;
  b["code"] = "JP", b["weight"] = 10;
  c["code"] = "SG", c["weight"] = 30;
  ojson p1 = product(), p2 = product(), p3 = product();
  p1["id"] = 1, p2["id"] = 2, p3["id"] = 3;
  // Neither dynamic nor MCP/1, so an ingress line like this yields no descriptor.
  p3["ingress_only"] = true;  // dropped from the nodes, kept in the country
  a["nodes"] = ojson::array({p1, p3});
  b["nodes"] = ojson::array({p2});
  c["nodes"] = ojson::array();
  auto conv = convertCatalogue(ojson::array({a, b, c}), kToken, LogFn{});
  std::vector<std::string> codes, ids;
  for (const auto& x : conv.countries) codes.push_back(x["code"]);
  for (const auto& n : conv.nodes) ids.push_back(n.ID);
  EXPECT_EQ(codes, (std::vector<std::string>{"JP", "US", "SG"}));
  EXPECT_EQ(ids, (std::vector<std::string>{"api-1", "api-2"}));
  // Index 1 is US after sorting. Its raw node list still has both products, and the dropped one is
  // unchanged.
  EXPECT_EQ(conv.countries[1]["nodes"].size(), 2u);
  EXPECT_EQ(conv.countries[1]["nodes"][1], p3);
}

// Numbers arrive as JSON numbers of any size: a fraction is cut, and one no
// integer holds reads as absent instead of an undefined conversion.
TEST(Catalogue, NumbersOutOfIntegerRange) {
  // The limits are not symmetric: 9223372036854775808 is 2^63, one above INT64_MAX, and reads as
  // 0, while -2^63 is exactly INT64_MIN and is kept. Its own minus sign follows the "api-" prefix,
  // hence the double dash in that id.
  struct Case {
    const char* json;
    std::int64_t port;
    const char* id;
  } cases[] = {
      {"443.9", 443, "api-443"},
      {"1e300", 0, "api-0"},
      {"-1e300", 0, "api-0"},
      {"9223372036854775808.0", 0, "api-0"},
      {"-9223372036854775808.0", INT64_MIN, "api--9223372036854775808"},
  };
  for (const auto& c : cases) {
    ojson p = product();
    // The same number goes into the id and the port, so both conversions are checked. A node whose
    // numbers read as 0 is still listed.
    p["id"] = ojson::parse(c.json);
    p["server_port"] = ojson::parse(c.json);
    ojson k = country();
    k["nodes"] = ojson::array({p});
    auto conv = convertCatalogue(ojson::array({k}), kToken, LogFn{});
    ASSERT_EQ(conv.nodes.size(), 1u) << c.json;
    EXPECT_EQ(conv.nodes[0].Port, c.port) << c.json;
    EXPECT_EQ(conv.nodes[0].ID, c.id) << c.json;
  }
}

TEST(Catalogue, Path) {
  const std::string base = "node?platform=mac&mcp_private_catalog=1&mcp_ingress=1&line_quality=1&endpoint_on_connect=1";
  // Only "api-" followed by a positive number and nothing else adds ingress_line. A test line
  // suffix, zero, a negative number or another prefix leaves the base path as it is.
  std::pair<std::string, std::string> cases[] = {
      {"auto", base},
      {"", base},
      {"api-12", base + "&ingress_line=12"},
      {"api-12-f02", base},
      {"api-0", base},
      {"api--3", base},
      {"relay-tyo", base},
  };
  for (const auto& [sel, want] : cases) EXPECT_EQ(catalogPath(sel), want) << sel;
}

TEST(DynamicConnect, PollRules) {
  // Waits of 1 to 3 seconds are taken as given and the other values here become 1 second. A value
  // above the range is not clamped to the top: 4 gives 1, not 3.
  std::pair<int, Duration> waits[] = {{0, std::chrono::seconds(1)},  {1, std::chrono::seconds(1)},
                                      {2, std::chrono::seconds(2)},  {3, std::chrono::seconds(3)},
                                      {4, std::chrono::seconds(1)},  {10, std::chrono::seconds(1)},
                                      {-5, std::chrono::seconds(1)}};
  for (const auto& [in, want] : waits) EXPECT_EQ(dynRetryWait(in), want) << in;

  nlohmann::json body = {{"product_id", 12}, {"device_id", "d"}, {"native_routes", 1}};
  // The query keys come out in alphabetical order. The two mcp_ flags are added although the body
  // lacks them, and device_id is left out. The request id is form-encoded: the space becomes "+"
  // and "&" becomes "%26", so it cannot split the query.
  EXPECT_EQ(dynStatusPath(body, "r 1&x"),
            "nodes/connect/status?mcp_ingress=1&mcp_private_catalog=1&native_routes=1&product_id=12&request_id=r+1%26x");
  // Optional keys reach the path only when the body has them, and they are sorted in among the
  // others: mcp_fallback comes first and test_node last.
  body["test_node"] = "f02";
  body["mcp_fallback"] = 1;
  EXPECT_EQ(dynStatusPath(body, "r1"),
            "nodes/connect/status?mcp_fallback=1&mcp_ingress=1&mcp_private_catalog=1&native_routes=1&product_id=12&"
            "request_id=r1&test_node=f02");
}

TEST(DynamicConnect, ManagedMCPRoute) {
  const auto now = std::chrono::system_clock::now();
  // Ten minutes ahead of the same now that is passed to the check, so the result does not depend
  // on how long the test runs. The expired row takes off 1200 seconds and lands ten minutes in the
  // past.
  const std::int64_t later =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() + 600;
  NodeDescriptor d;
  // Mixed case on purpose: the matching row spells the host "edge.example.TEST", so the comparison
  // has to ignore case.
  d.Address = "Edge.Example.test";
  d.Port = 8443;
  // Fills in only the MCP route. The rejected rows built with it each break one condition of the
  // matching row; leaving out the port counts as a mismatch too, since https then implies 443 and
  // not 8443.
  auto routes = [&](std::string endpoint, std::string test, std::string grant, std::int64_t expires) {
    protocol::NativeRoutes r;
    r.MCP = protocol::MCPRoute{.Endpoint = endpoint, .Grant = grant, .Expires = expires, .TestNode = test};
    return r;
  };
  struct Case {
    const char* name;
    protocol::NativeRoutes r;
    bool want;
  } cases[] = {
      {"matching", routes("https://edge.example.TEST:8443/mcp", "f02", "g", later), true},
      {"no explicit port", routes("https://edge.example.test/mcp", "f02", "g", later), false},
      {"other port", routes("https://edge.example.test:443/mcp", "f02", "g", later), false},
      {"other host", routes("https://other.test:8443/mcp", "f02", "g", later), false},
      {"plain http", routes("http://edge.example.test:8443/mcp", "f02", "g", later), false},
      {"no test line", routes("https://edge.example.test:8443/mcp", "", "g", later), false},
      {"no grant", routes("https://edge.example.test:8443/mcp", "f02", "", later), false},
      {"expired", routes("https://edge.example.test:8443/mcp", "f02", "g", later - 1200), false},
      {"no MCP/1 route", protocol::NativeRoutes{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(matchesManagedMCP(&c.r, d, now), c.want) << c.name;
  // A null pointer is a valid argument and means no match.
  EXPECT_FALSE(matchesManagedMCP(nullptr, d, now));
}

}  // namespace
}  // namespace zv
