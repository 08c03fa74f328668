// The VMess request and response headers as pure functions over bytes: the
// plaintext request header, its two sealings (the AEAD header and the older
// time-based MD5/CFB scheme), the key schedule and the response header.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/vmess/crypto.h"

namespace zv::vmess {

// Security bytes of the request header.
inline constexpr u8 kSecAes128Gcm = 3;
inline constexpr u8 kSecChacha20Poly1305 = 4;
inline constexpr u8 kSecNone = 5;

// Chunked stream with chunk length masking; no global padding, no
// authenticated length.
inline constexpr u8 kOptions = 0x05;

using Uuid = std::array<u8, 16>;

// Security name (any case) to its byte.
Result<u8> parse_security(std::string_view name);
// 32 hex digits once every dash is removed.
Result<Uuid> parse_uuid(std::string_view text);

// A target in header form.
struct Target {
  u8 atyp = 0;       // 1 IPv4, 2 domain name, 3 IPv6
  std::string addr;  // 4 or 16 address bytes, or the name
  std::uint16_t port = 0;
  bool operator==(const Target&) const = default;
};
// host:port; IP literals (IPv4-mapped IPv6 as IPv4) become addresses, any
// other host a name of at most 255 bytes.
Result<Target> parse_target(std::string_view hostport);

// MD5(uuid || "c48619fe-8f02-49e0-b9e9-edf763e17e21").
Block command_key(const Uuid& uuid);

// The per-connection secrets and everything derived from them.
struct SessionKeys {
  Block req_key{}, req_iv{};
  Block resp_key{}, resp_iv{};
  u8 resp_v = 0;
};
// Response key and IV: SHA-256 halves in AEAD mode, MD5 in legacy mode.
SessionKeys derive_keys(const Block& req_key, const Block& req_iv, u8 resp_v, bool aead);

struct RequestHeader {
  const SessionKeys* keys = nullptr;
  u8 security = kSecChacha20Poly1305;
  Target target;
  std::vector<u8> padding;  // 0 to 15 random bytes
};
// The plaintext header including its FNV-1a check.
std::vector<u8> encode_request(const RequestHeader& h);

// The random inputs of the AEAD sealing, drawn by the caller so the sealing
// stays a pure function.
struct AeadSealInput {
  std::int64_t unix_time = 0;
  std::array<u8, 4> auth_rand{};
  std::array<u8, 8> conn_nonce{};
};
// The authentication id: AES-128 under KDF(cmd key, "AES Auth ID
// Encryption") of time (8 bytes BE), 4 random bytes and their CRC-32.
Block auth_id(const Block& cmd_key, std::int64_t unix_time, const std::array<u8, 4>& rand);
// id (16) || sealed length (18) || connection nonce (8) || sealed header.
Result<std::vector<u8>> seal_aead_header(const Block& cmd_key, ByteView header, const AeadSealInput& in);
// HMAC-MD5(uuid, time) (16) || AES-128-CFB(cmd key, MD5(time x4)) of header.
std::vector<u8> seal_legacy_header(const Uuid& uuid, const Block& cmd_key, ByteView header, std::int64_t unix_time);

// Response header in AEAD mode: 18 bytes carry the sealed length, then the
// sealed header of that length plus 16.
inline constexpr std::size_t kAeadRespLenSize = 2 + Aead::kTag;
Result<std::uint16_t> open_aead_response_length(const SessionKeys& k, std::span<u8> sealed);
Result<std::vector<u8>> open_aead_response(const SessionKeys& k, std::span<u8> sealed);
// Legacy: 4 bytes under AES-128-CFB(resp key, resp IV).
inline constexpr std::size_t kLegacyRespSize = 4;
std::vector<u8> decrypt_legacy_response(const SessionKeys& k, ByteView enc);
// Checks the decoded response: first byte resp_v, command 0.
Result<void> check_response(const SessionKeys& k, ByteView plain);

// Body keys of one direction: the 16-byte key for AES-128-GCM, MD5(key) ||
// MD5(MD5(key)) for ChaCha20-Poly1305.
std::vector<u8> body_key(u8 security, const Block& key);

}  // namespace zv::vmess
