// Checks of the ECH configuration lists that nodes and MCP/1 routes carry
// (as standard base64 text) before they are offered in a TLS handshake.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.h"

namespace zv::mcp {

// The list bytes of standard, padded base64 text that re-encodes to exactly
// the same text; the list holds 6 to 65537 bytes and starts with its own
// length minus 2 (big-endian). Anything else: "invalid ECH configuration
// list".
Result<std::vector<std::uint8_t>> DecodeECHConfigList(std::string_view text);

inline constexpr std::uint16_t kECHVersion = 0xfe0d;

// One parsed entry of version 0xfe0d.
struct echConfig {
  std::vector<std::uint8_t> bytes;  // the whole entry, version and length included
  std::uint8_t config_id = 0;
  std::uint16_t kem_id = 0;
  std::vector<std::uint8_t> public_key;
  std::string public_name;
};

// The entries of version 0xfe0d of a list (as DecodeECHConfigList gives it:
// a 2-byte length, then the entries); entries of other versions are
// skipped. A malformed list, an entry of version 0xfe0d that breaks the
// layout or names an invalid public name, or a list without any entry of
// version 0xfe0d: "invalid ECH configuration list".
Result<std::vector<echConfig>> parseECHConfigList(std::span<const std::uint8_t> list);

// parseECHConfigList, and then no entry may name host (the TLS server name)
// as its public name, ignoring case and one trailing dot on host: the outer
// handshake would otherwise show the name ECH is meant to hide ("ECH public
// name must differ from the MCP hostname").
Result<void> validateECHForHost(std::span<const std::uint8_t> list, std::string_view host);

}  // namespace zv::mcp
