// The CONNECT exchange of MCP/1 without the HTTP/2 machinery: the request
// headers, the test of the answer, and the version a client asks for.
//
// A client first asks for version "2" (padded both ways). A rejection moves
// it to version "1" (plain) for good; a failure without any answer (the
// endpoint could not be reached) is returned as is, since asking again with
// another version would not help. The stream built on the exchange wraps its
// bodies in padWriter/padReader when the accepted version is "2".
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/error.h"

namespace zv::mcp {

inline constexpr std::string_view kPaddedVersion = "2";
inline constexpr std::string_view kPlainVersion = "1";

// The headers of one CONNECT beside method, URL and authority (the
// destination host:port): Mcp-Version, and "Authorization: Bearer <grant>"
// when the grant is not empty.
std::vector<std::pair<std::string, std::string>> connectHeaders(std::string_view version, std::string_view grant);

// An answer is accepted when it has status 200, came over HTTP/2 and carries
// an Mcp-Version header equal to the one sent (mcp_version: the header's
// value, empty when absent). Otherwise "MCP/1 CONNECT rejected (HTTP status
// N)".
Result<void> checkConnectAnswer(int status, bool http2, std::string_view sent_version, std::string_view mcp_version);

// What a client knows of its endpoint's versions (the `padded` field):
// shared by every dial through the client.
class versionState {
 public:
  enum : std::uint32_t { unknown = 0, padded = 1, plain_only = 2 };

  // True while version "2" is still worth asking for.
  bool tryPadded() const { return state_.load(std::memory_order_relaxed) != plain_only; }
  // Records the version an endpoint accepted.
  void accepted(std::string_view version) {
    state_.store(version == kPaddedVersion ? padded : plain_only, std::memory_order_relaxed);
  }
  std::uint32_t value() const { return state_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint32_t> state_{unknown};
};

}  // namespace zv::mcp
