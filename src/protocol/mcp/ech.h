// Checks of the ECH configuration lists that nodes and MCP/1 routes carry
// (as standard base64 text) before they are offered in a TLS handshake.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "runtime/error.h"

namespace zv::mcp {

// The list bytes of standard, padded base64 text that re-encodes to exactly
// the same text; the list holds 6 to 65537 bytes and starts with its own
// length minus 2 (big-endian). Anything else: "invalid ECH configuration
// list".
Result<std::vector<std::uint8_t>> DecodeECHConfigList(std::string_view text);

}  // namespace zv::mcp
