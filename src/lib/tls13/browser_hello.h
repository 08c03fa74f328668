// ClientHellos shaped like those of current browsers ("chrome", "safari",
// "firefox", "edge"): cipher suites, the extension set and its order,
// GREASE values and where they go, Chrome's shuffled extension order,
// ALPN, groups, signature algorithms, padding and a GREASE ECH extension
// where the browser sends one. Pure: the caller hands in the key shares
// and a random source, and lays the parts out with encode_client_hello.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "lib/tls13/client_hello.h"
#include "runtime/error.h"

namespace zv::tls13 {

enum class Browser { chrome, safari, firefox, edge };

// "chrome", "safari", "firefox" or "edge".
std::optional<Browser> browser_from_name(std::string_view name);

// The groups the browser sends key shares for, in its order (GREASE aside).
std::span<const std::uint16_t> browser_key_share_groups(Browser b);

// Fills its argument with random bytes.
using RandomFill = std::function<void(std::span<u8>)>;

struct BrowserHelloInput {
  std::string_view server_name;
  std::array<u8, 32> random{};
  Bytes session_id;  // 32 bytes: browsers always send one
  // One public share per group of browser_key_share_groups, in that order.
  std::vector<ext_body::KeyShareEntry> key_shares;
};

// The parts of the browser's ClientHello. GREASE values, Chrome's order,
// and the GREASE ECH extension are drawn from random.
Result<ClientHelloParts> browser_hello_parts(Browser b, const BrowserHelloInput& in, const RandomFill& random);

}  // namespace zv::tls13
