// The endpoint and TLS checks a client makes before dialling.
#include "protocol/mcp/client_config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zv::mcp {
namespace {

const std::string kEndpointError = "MCP/1 requires an HTTPS endpoint without a path or credentials";
const std::string kVerifyError = "MCP/1 requires server certificate verification";

TEST(CheckEndpoint, Table) {
  struct Row {
    std::string url;
    std::string host;  // empty: refused
    std::string port;
  };
  const std::vector<Row> rows = {
      {"https://mcp.example.com", "mcp.example.com", "443"},
      {"https://mcp.example.com/", "mcp.example.com", "443"},
      {"https://mcp.example.com:8443", "mcp.example.com", "8443"},
      {"https://mcp.example.com:8443/", "mcp.example.com", "8443"},
      {"HTTPS://Mcp.Example.com", "Mcp.Example.com", "443"},
      {"https://203.0.113.9:443", "203.0.113.9", "443"},
      {"https://[2001:db8::1]", "2001:db8::1", "443"},
      {"https://[2001:db8::1]:9443/", "2001:db8::1", "9443"},
      {"https://h:65535", "h", "65535"},
      {"https://h:1", "h", "1"},
      // refused
      {"http://mcp.example.com", "", ""},
      {"https://mcp.example.com/x", "", ""},
      {"https://mcp.example.com//", "", ""},
      {"https://mcp.example.com/x/", "", ""},
      {"https://user@mcp.example.com", "", ""},
      {"https://user:pass@mcp.example.com/", "", ""},
      {"https://@mcp.example.com", "", ""},
      {"https://mcp.example.com?x=1", "", ""},
      {"https://mcp.example.com/?x=1", "", ""},
      {"https://mcp.example.com?", "", ""},
      {"https://mcp.example.com#top", "", ""},
      {"https://mcp.example.com/#", "", ""},
      {"https://", "", ""},
      {"https:///", "", ""},
      {"https://:443", "", ""},
      {"https:mcp.example.com", "", ""},
      {"mcp.example.com", "", ""},
      {"", "", ""},
      {"ftp://mcp.example.com", "", ""},
      {"wss://mcp.example.com", "", ""},
      {"https://mcp.example.com:", "", ""},
      {"https://mcp.example.com:0", "", ""},
      {"https://mcp.example.com:65536", "", ""},
      {"https://mcp.example.com:44x", "", ""},
      {"https://mcp.example.com:-1", "", ""},
      {"https://mcp.example.com:443:443", "", ""},
      {"https://[2001:db8::1", "", ""},
      {"https://[2001:db8::1]x", "", ""},
      {"https://[not-v6]", "", ""},
      {"https://[fe80::1%25en0]", "", ""},
      {"https://2001:db8::1", "", ""},
      {"https://mcp example.com", "", ""},
      {"https://mcp.example.com\\x", "", ""},
      {"https://mcp.example.com\r\n", "", ""},
  };
  for (const auto& row : rows) {
    auto r = checkEndpoint(row.url);
    if (row.host.empty()) {
      if (r) {
        ADD_FAILURE() << row.url << ": accepted";
        continue;
      }
      EXPECT_EQ(r.error().message(), kEndpointError) << row.url;
    } else {
      if (!r) {
        ADD_FAILURE() << row.url << ": " << r.error().message();
        continue;
      }
      EXPECT_EQ(r->url, row.url);
      EXPECT_EQ(r->host, row.host) << row.url;
      EXPECT_EQ(r->port, row.port) << row.url;
    }
  }
}

// An ECH list of one entry whose public name is "cover.example.net".
std::vector<std::uint8_t> ech_list() {
  const std::string name = "cover.example.net";
  std::vector<std::uint8_t> body = {7, 0x00, 0x20, 0x00, 0x01, 0x42, 0x00, 0x04, 0x00, 0x01, 0x00, 0x01, 0x00};
  body.push_back(static_cast<std::uint8_t>(name.size()));
  body.insert(body.end(), name.begin(), name.end());
  body.insert(body.end(), {0x00, 0x00});
  std::vector<std::uint8_t> entry = {0xfe, 0x0d, 0x00, static_cast<std::uint8_t>(body.size())};
  entry.insert(entry.end(), body.begin(), body.end());
  std::vector<std::uint8_t> list = {0x00, static_cast<std::uint8_t>(entry.size())};
  list.insert(list.end(), entry.begin(), entry.end());
  return list;
}

TEST(CheckClientSettings, Table) {
  struct Row {
    std::string name;
    std::string url;
    bool given;
    TLSOptions tls;
    std::string error;        // empty: accepted
    std::string server_name;  // of the result
  };
  auto opts = [](std::string server_name, bool verify, std::vector<std::uint8_t> ech) {
    TLSOptions t;
    t.server_name = std::move(server_name);
    t.verify_certificates = verify;
    t.ech_config_list = std::move(ech);
    t.root_pem = "-----BEGIN CERTIFICATE-----\n";
    return t;
  };
  const std::vector<Row> rows = {
      {"plain", "https://mcp.example.com", true, opts("", true, {}), "", "mcp.example.com"},
      {"own server name", "https://203.0.113.9", true, opts("mcp.example.com", true, {}), "", "mcp.example.com"},
      {"no TLS settings", "https://mcp.example.com", false, {}, kVerifyError, ""},
      {"verification off", "https://mcp.example.com", true, opts("", false, {}), kVerifyError, ""},
      {"endpoint checked first", "http://mcp.example.com", false, {}, kEndpointError, ""},
      {"ECH with another name", "https://mcp.example.com", true, opts("", true, ech_list()), "", "mcp.example.com"},
      {"ECH name equals the URL host", "https://cover.example.net/", true, opts("", true, ech_list()),
       "ECH public name must differ from the MCP hostname", ""},
      {"ECH name equals the server name", "https://203.0.113.9", true, opts("Cover.Example.Net.", true, ech_list()),
       "ECH public name must differ from the MCP hostname", ""},
      {"server name wins over the URL host", "https://cover.example.net", true,
       opts("mcp.example.com", true, ech_list()), "", "mcp.example.com"},
      {"broken ECH list", "https://mcp.example.com", true, opts("", true, {0x00, 0x02, 0xfe, 0x0d}),
       "invalid ECH configuration list", ""},
  };
  for (const auto& row : rows) {
    auto r = checkClientSettings(row.url, row.given ? &row.tls : nullptr);
    if (!row.error.empty()) {
      if (r) {
        ADD_FAILURE() << row.name << ": accepted";
        continue;
      }
      EXPECT_EQ(r.error().message(), row.error) << row.name;
      continue;
    }
    if (!r) {
      ADD_FAILURE() << row.name << ": " << r.error().message();
      continue;
    }
    EXPECT_EQ(r->tls.min_version, TLSOptions::Version::tls13) << row.name;
    EXPECT_EQ(r->tls.server_name, row.server_name) << row.name;
    EXPECT_TRUE(r->tls.verify_certificates) << row.name;
    EXPECT_EQ(r->tls.ech_config_list, row.tls.ech_config_list) << row.name;
    EXPECT_EQ(r->tls.root_pem, row.tls.root_pem) << row.name;
  }
}

}  // namespace
}  // namespace zv::mcp
