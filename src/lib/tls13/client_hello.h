// ClientHello encoding from its parts. Browser-shaped hellos choose the
// parts (suites, extension set and order, GREASE); this only lays them out,
// with builders for the extension bodies a TLS 1.3 client sends.
#pragma once

#include <array>
#include <string_view>

#include "lib/tls13/bytes.h"
#include "runtime/error.h"

namespace zv::tls13 {

struct OwnedExtension {
  std::uint16_t type;
  Bytes data;
};

struct ClientHelloParts {
  std::array<u8, 32> random{};
  Bytes session_id;  // up to 32 bytes; TLS 1.3 clients commonly send 32 random ones
  std::vector<std::uint16_t> cipher_suites;
  std::vector<OwnedExtension> extensions;  // in wire order
};

// The whole ClientHello handshake message, header included.
Bytes encode_client_hello(const ClientHelloParts& parts);
// The parts of a whole ClientHello message (the inverse of the above).
Result<ClientHelloParts> decode_client_hello(ByteView message);

inline constexpr std::uint16_t kExtKeyShare = 51;
inline constexpr std::uint16_t kExtCookie = 44;
inline constexpr std::uint16_t kExtEarlyData = 42;
// The second hello after a HelloRetryRequest: the same hello with one key
// share of the group the server asked for, the server's cookie (if any)
// right after it, no early data, and the padding worked out again.
void apply_hello_retry(ClientHelloParts& parts, std::uint16_t group, ByteView share, ByteView cookie);

inline constexpr std::uint16_t kExtPadding = 21;
// Brings a hello whose message is 256 to 511 bytes long to 512 with a
// padding extension appended (some middleboxes stall on hellos in that
// range); others stay as they are.
void pad_client_hello(ClientHelloParts& parts);

namespace ext_body {
Bytes server_name(std::string_view host);
Bytes supported_groups(std::span<const std::uint16_t> groups);
Bytes signature_algorithms(std::span<const std::uint16_t> schemes);
Bytes supported_versions(std::span<const std::uint16_t> versions);
struct KeyShareEntry {
  std::uint16_t group;
  Bytes key_exchange;
};
Bytes key_share(std::span<const KeyShareEntry> shares);
Bytes alpn(std::span<const std::string_view> protocols);
Bytes psk_key_exchange_modes(std::span<const u8> modes);
}  // namespace ext_body

}  // namespace zv::tls13
