// ECH configuration lists built byte by byte, checked against a host.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/mcp/ech.h"

namespace zv::mcp {
namespace {

using Bytes8 = std::vector<std::uint8_t>;

void put16(Bytes8& b, std::size_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

// The fields of one version 0xfe0d entry; the defaults make a valid one.
struct Entry {
  std::uint16_t version = 0xfe0d;
  std::uint8_t config_id = 7;
  std::uint16_t kem_id = 0x0020;  // DHKEM(X25519, HKDF-SHA256)
  Bytes8 key = Bytes8(32, 0x5a);
  Bytes8 suites = {0x00, 0x01, 0x00, 0x01};  // HKDF-SHA256, AES-128-GCM
  std::uint8_t max_name = 0;
  std::string name = "cover.example.net";
  Bytes8 extensions;
  Bytes8 trailing;            // bytes after the extensions, inside the entry
  long length_delta = 0;      // added to the entry's length field
  long name_length_delta = 0; // added to the public name's length byte
};

Bytes8 contents(const Entry& e) {
  Bytes8 b;
  b.push_back(e.config_id);
  put16(b, e.kem_id);
  put16(b, e.key.size());
  b.insert(b.end(), e.key.begin(), e.key.end());
  put16(b, e.suites.size());
  b.insert(b.end(), e.suites.begin(), e.suites.end());
  b.push_back(e.max_name);
  b.push_back(static_cast<std::uint8_t>(static_cast<long>(e.name.size()) + e.name_length_delta));
  b.insert(b.end(), e.name.begin(), e.name.end());
  put16(b, e.extensions.size());
  b.insert(b.end(), e.extensions.begin(), e.extensions.end());
  b.insert(b.end(), e.trailing.begin(), e.trailing.end());
  return b;
}

Bytes8 entry(const Entry& e) {
  Bytes8 body = contents(e);
  Bytes8 b;
  put16(b, e.version);
  put16(b, static_cast<std::size_t>(static_cast<long>(body.size()) + e.length_delta));
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// An entry of another version with an opaque body.
Bytes8 other(std::uint16_t version, std::size_t n) {
  Bytes8 b;
  put16(b, version);
  put16(b, n);
  b.insert(b.end(), n, 0x33);
  return b;
}

Bytes8 list(const std::vector<Bytes8>& entries, long length_delta = 0) {
  Bytes8 all;
  for (const auto& e : entries) all.insert(all.end(), e.begin(), e.end());
  Bytes8 b;
  put16(b, static_cast<std::size_t>(static_cast<long>(all.size()) + length_delta));
  b.insert(b.end(), all.begin(), all.end());
  return b;
}

Entry with(auto change) {
  Entry e;
  change(e);
  return e;
}

const std::string kInvalid = "invalid ECH configuration list";
const std::string kSameName = "ECH public name must differ from the MCP hostname";

TEST(ValidateECHForHost, Table) {
  struct Row {
    std::string name;
    Bytes8 list;
    std::string host;
    std::string error;  // empty: accepted
  };
  const std::string label63(63, 'a');
  const std::string label64(64, 'a');
  // 253 characters: four labels of 62 and one of 1 with dots.
  const std::string name253 = std::string(62, 'b') + "." + std::string(62, 'c') + "." + std::string(62, 'd') + "." +
                              std::string(62, 'e') + ".f";
  const std::string name254 = "g" + name253;
  Bytes8 whole = list({entry({})});
  Bytes8 truncated(whole.begin(), whole.end() - 1);
  truncated[1] = static_cast<std::uint8_t>(truncated.size() - 2);
  const std::vector<Row> rows = {
      {"one valid entry", list({entry({})}), "mcp.example.com", ""},
      {"no host to compare", list({entry({})}), "", ""},
      {"one-byte key, one suite, extensions", list({entry(with([](Entry& e) {
         e.key = {1};
         e.extensions = {0x00, 0x01, 0x00, 0x00};
       }))}),
       "mcp.example.com", ""},
      {"several suites", list({entry(with([](Entry& e) { e.suites = Bytes8(12, 1); }))}), "mcp.example.com", ""},
      {"other version first, then valid", list({other(0xfe0a, 5), entry({})}), "mcp.example.com", ""},
      {"other version with empty body", list({other(0x0001, 0), entry({})}), "mcp.example.com", ""},
      {"only other versions", list({other(0xfe0a, 5), other(0xfe0c, 0)}), "mcp.example.com", kInvalid},
      {"empty list", list({}), "mcp.example.com", kInvalid},
      {"nothing at all", {}, "mcp.example.com", kInvalid},
      {"list length one long", list({entry({})}, 1), "mcp.example.com", kInvalid},
      {"list length one short", list({entry({})}, -1), "mcp.example.com", kInvalid},
      {"entry length past the list", list({entry(with([](Entry& e) { e.length_delta = 1; }))}), "h.example",
       kInvalid},
      {"other version length past the list", list({entry({}), [] {
         Bytes8 b = other(0x1234, 3);
         b[3] = 4;
         return b;
       }()}),
       "h.example", kInvalid},
      {"entry cut inside its header", truncated, "h.example", kInvalid},
      {"bytes after the extensions", list({entry(with([](Entry& e) { e.trailing = {0}; }))}), "h.example", kInvalid},
      {"entry length short of the extensions", list({entry(with([](Entry& e) {
         e.extensions = {0, 1, 0, 0};
         e.trailing = {};
         e.length_delta = -1;
       })), Bytes8{0}}),
       "h.example", kInvalid},
      {"empty public key", list({entry(with([](Entry& e) { e.key = {}; }))}), "h.example", kInvalid},
      {"no cipher suites", list({entry(with([](Entry& e) { e.suites = {}; }))}), "h.example", kInvalid},
      {"cipher suites of 6 bytes", list({entry(with([](Entry& e) { e.suites = Bytes8(6, 1); }))}), "h.example",
       kInvalid},
      {"cipher suites of 2 bytes", list({entry(with([](Entry& e) { e.suites = Bytes8(2, 1); }))}), "h.example",
       kInvalid},
      {"name length past the entry", list({entry(with([](Entry& e) { e.name_length_delta = 1; }))}), "h.example",
       kInvalid},
      {"a valid entry and a broken one", list({entry({}), entry(with([](Entry& e) { e.key = {}; }))}), "h.example",
       kInvalid},
      {"empty public name", list({entry(with([](Entry& e) { e.name = ""; }))}), "h.example", kInvalid},
      {"one-label public name", list({entry(with([](Entry& e) { e.name = "localhost"; }))}), "h.example", kInvalid},
      {"IPv4 public name", list({entry(with([](Entry& e) { e.name = "192.0.2.1"; }))}), "h.example", kInvalid},
      {"IPv6 public name", list({entry(with([](Entry& e) { e.name = "2001:db8::1"; }))}), "h.example", kInvalid},
      {"leading hyphen", list({entry(with([](Entry& e) { e.name = "-a.example"; }))}), "h.example", kInvalid},
      {"trailing hyphen", list({entry(with([](Entry& e) { e.name = "a-.example"; }))}), "h.example", kInvalid},
      {"inner hyphen", list({entry(with([](Entry& e) { e.name = "a-b.example"; }))}), "h.example", ""},
      {"underscore", list({entry(with([](Entry& e) { e.name = "a_b.example"; }))}), "h.example", kInvalid},
      {"empty label", list({entry(with([](Entry& e) { e.name = "a..example"; }))}), "h.example", kInvalid},
      {"trailing dot on the public name", list({entry(with([](Entry& e) { e.name = "a.example."; }))}), "h.example",
       kInvalid},
      {"label of 63", list({entry(with([&](Entry& e) { e.name = label63 + ".example"; }))}), "h.example", ""},
      {"label of 64", list({entry(with([&](Entry& e) { e.name = label64 + ".example"; }))}), "h.example", kInvalid},
      {"name of 253", list({entry(with([&](Entry& e) { e.name = name253; }))}), "h.example", ""},
      {"name of 254", list({entry(with([&](Entry& e) { e.name = name254; }))}), "h.example", kInvalid},
      {"digits and mixed case", list({entry(with([](Entry& e) { e.name = "Cdn7.Example.NET"; }))}), "h.example",
       ""},
      {"public name equals host", list({entry({})}), "cover.example.net", kSameName},
      {"equals host with a trailing dot", list({entry({})}), "cover.example.net.", kSameName},
      {"equals host in other case", list({entry({})}), "COVER.Example.net", kSameName},
      {"only one trailing dot ignored", list({entry({})}), "cover.example.net..", ""},
      {"host is a longer name", list({entry({})}), "x.cover.example.net", ""},
      {"second entry names the host", list({entry({}), entry(with([](Entry& e) { e.name = "mcp.example.com"; }))}),
       "mcp.example.com", kSameName},
      {"malformed wins over the same name", list({entry({}), entry(with([](Entry& e) { e.suites = {}; }))}),
       "cover.example.net", kInvalid},
  };
  for (const auto& row : rows) {
    auto r = validateECHForHost(row.list, row.host);
    if (row.error.empty()) {
      EXPECT_TRUE(r) << row.name << ": " << (r ? "" : r.error().message());
    } else if (r) {
      ADD_FAILURE() << row.name << ": accepted";
    } else {
      EXPECT_EQ(r.error().message(), row.error) << row.name;
    }
  }
}

TEST(ParseECHConfigList, KeepsTheFieldsOfEachEntry) {
  Entry a;
  Entry b = with([](Entry& e) {
    e.config_id = 200;
    e.kem_id = 0x0010;
    e.key = {1, 2, 3};
    e.name = "b.example.org";
  });
  Bytes8 ea = entry(a), eb = entry(b);
  auto r = parseECHConfigList(list({ea, other(0xfe0a, 2), eb}));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].bytes, ea);
  EXPECT_EQ((*r)[0].config_id, 7);
  EXPECT_EQ((*r)[0].kem_id, 0x0020);
  EXPECT_EQ((*r)[0].public_key, a.key);
  EXPECT_EQ((*r)[0].public_name, "cover.example.net");
  EXPECT_EQ((*r)[1].bytes, eb);
  EXPECT_EQ((*r)[1].config_id, 200);
  EXPECT_EQ((*r)[1].kem_id, 0x0010);
  EXPECT_EQ((*r)[1].public_key, (Bytes8{1, 2, 3}));
  EXPECT_EQ((*r)[1].public_name, "b.example.org");
}

// The list text as a route carries it: decoded, then checked.
TEST(ValidateECHForHost, AfterDecoding) {
  // One entry with public name "public.example" , written out with a generic base64 encoder.
  auto bytes = DecodeECHConfigList("ACX+DQAhAQAgAAQBAgMEAAQAAQABAA5wdWJsaWMuZXhhbXBsZQAA");
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_TRUE(validateECHForHost(*bytes, "mcp.example.com"));
  auto same = validateECHForHost(*bytes, "public.example.");
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().message(), kSameName);
}

}  // namespace
}  // namespace zv::mcp
