// What a REALITY relay hands the client, checked and decoded: the relay's
// X25519 public key, the short id, the endpoint fields, and the browser
// fingerprint the client presents to that relay.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/tls13/bytes.h"
#include "runtime/error.h"

namespace zv::reality {

using tls13::ByteView;
using tls13::Bytes;
using tls13::u8;

using PublicKey = std::array<u8, 32>;
using ShortId = std::array<u8, 8>;

inline constexpr std::string_view kInvalidPublicKey = "invalid REALITY public key";
inline constexpr std::string_view kInvalidEndpoint = "invalid REALITY endpoint";

// Unpadded URL-safe base64 of exactly 32 bytes. Line breaks are skipped and
// unused low bits of the last digit are not checked, as the relays' own
// tooling decodes; padding and the standard alphabet's '+' '/' are refused.
Result<PublicKey> parse_public_key(std::string_view text);

// Hexadecimal (either case, an even number of digits) of at most 8 bytes,
// zero-filled on the right; empty is the all-zero id.
Result<ShortId> parse_short_id(std::string_view text);

// The browser shape shown to a relay: FNV-1a 32 of the UUID text modulo 4
// indexes "chrome", "safari", "firefox", "edge"; an empty text is "chrome".
std::string_view realityFingerprint(std::string_view uuid);

// The relay's fields as text, in the order they are checked.
struct RelayText {
  std::string_view address;
  std::uint16_t port = 0;
  std::string_view server_name;
  std::string_view uuid;
  std::string_view public_key;
  std::string_view short_id;
};

struct ClientConfig {
  std::string address;
  std::uint16_t port = 0;
  std::string server_name;
  std::string uuid;
  PublicKey public_key{};
  ShortId short_id{};
  std::string fingerprint;
};

// The public key first ("invalid REALITY public key"), then the short id
// and the non-empty address, port, server name and UUID ("invalid REALITY
// endpoint").
Result<ClientConfig> make_client_config(const RelayText& relay);

}  // namespace zv::reality
