/*
 * Builds the extra headers of a CONNECT request and judges the answer to it.
 */
#include "protocol/mcp/connect.h"

#include "runtime/format.h"

namespace zv::mcp {

std::vector<std::pair<std::string, std::string>> connectHeaders(std::string_view version, std::string_view grant) {
  std::vector<std::pair<std::string, std::string>> h;
  h.emplace_back("Mcp-Version", std::string(version));
  if (!grant.empty()) h.emplace_back("Authorization", "Bearer " + std::string(grant));
  return h;
}

Result<void> checkConnectAnswer(int status, bool http2, std::string_view sent_version, std::string_view mcp_version) {
  // The version must match too, so a 200 without the header, as from a server unaware of the
  // protocol, is still a rejection.
  if (status != 200 || !http2 || mcp_version != sent_version)
    return fail(format("MCP/1 CONNECT rejected (HTTP status %d)", status));
  return {};
}

}  // namespace zv::mcp
