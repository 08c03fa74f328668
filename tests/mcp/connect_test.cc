// The CONNECT headers, the test of an answer and the version a client keeps.
#include "protocol/mcp/connect.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zv::mcp {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

TEST(ConnectHeaders, Table) {
  struct Row {
    std::string_view version;
    std::string grant;
    Headers want;
  };
  const std::vector<Row> rows = {
      {kPaddedVersion, "g.r.a.n.t", {{"Mcp-Version", "2"}, {"Authorization", "Bearer g.r.a.n.t"}}},
      {kPlainVersion, "abc", {{"Mcp-Version", "1"}, {"Authorization", "Bearer abc"}}},
      {kPaddedVersion, "", {{"Mcp-Version", "2"}}},
  };
  for (const auto& row : rows) EXPECT_EQ(connectHeaders(row.version, row.grant), row.want) << row.grant;
}

TEST(CheckConnectAnswer, Table) {
  struct Row {
    std::string name;
    int status;
    bool http2;
    std::string_view sent;
    std::string got;
    std::string error;  // empty: accepted
  };
  const std::vector<Row> rows = {
      {"padded accepted", 200, true, "2", "2", ""},
      {"plain accepted", 200, true, "1", "1", ""},
      {"bad request", 400, true, "2", "2", "MCP/1 CONNECT rejected (HTTP status 400)"},
      {"unauthorised", 401, true, "1", "", "MCP/1 CONNECT rejected (HTTP status 401)"},
      {"over HTTP/1.1", 200, false, "2", "2", "MCP/1 CONNECT rejected (HTTP status 200)"},
      {"version header missing", 200, true, "2", "", "MCP/1 CONNECT rejected (HTTP status 200)"},
      {"other version answered", 200, true, "2", "1", "MCP/1 CONNECT rejected (HTTP status 200)"},
      {"version with a space", 200, true, "1", " 1", "MCP/1 CONNECT rejected (HTTP status 200)"},
      {"other success status", 204, true, "2", "2", "MCP/1 CONNECT rejected (HTTP status 204)"},
  };
  for (const auto& row : rows) {
    auto r = checkConnectAnswer(row.status, row.http2, row.sent, row.got);
    if (row.error.empty()) {
      EXPECT_TRUE(r) << row.name;
    } else if (r) {
      ADD_FAILURE() << row.name << ": accepted";
    } else {
      EXPECT_EQ(r.error().message(), row.error) << row.name;
    }
  }
}

// Answers of successive dials and what the client asks for next.
TEST(VersionState, Table) {
  struct Step {
    std::string_view accepted;  // empty: nothing accepted (rejected or unreachable)
    bool try_padded_after;
    std::uint32_t value_after;
  };
  struct Row {
    std::string name;
    std::vector<Step> steps;
  };
  const std::vector<Row> rows = {
      {"padded from the start", {{"2", true, 1}, {"2", true, 1}}},
      {"falls back to plain for good", {{"1", false, 2}, {"", false, 2}}},
      {"nothing learnt while unreachable", {{"", true, 0}, {"2", true, 1}}},
      {"later rejection of padded", {{"2", true, 1}, {"1", false, 2}}},
  };
  for (const auto& row : rows) {
    versionState s;
    EXPECT_TRUE(s.tryPadded()) << row.name;
    EXPECT_EQ(s.value(), versionState::unknown) << row.name;
    for (const auto& step : row.steps) {
      if (!step.accepted.empty()) s.accepted(step.accepted);
      EXPECT_EQ(s.tryPadded(), step.try_padded_after) << row.name;
      EXPECT_EQ(s.value(), step.value_after) << row.name;
    }
  }
}

}  // namespace
}  // namespace zv::mcp
