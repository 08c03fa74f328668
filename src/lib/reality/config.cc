/*
 * Decodes and checks the text fields a relay is described by and builds a ClientConfig from them.
 * make_client_config drives the two parsers, passes on the first error and copies the text into
 * owned strings, so the result does not refer to the caller's buffers. The browser fingerprint is
 * derived from the UUID, so one UUID gives the same browser each time.
 */
#include "lib/reality/config.h"

#include <array>

namespace zv::reality {
namespace {

int url_digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::uint32_t fnv1a32(std::string_view s) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : s) {
    h ^= c;
    // The product wraps modulo 2^32, as FNV-1a requires; unsigned arithmetic makes that well
    // defined.
    h *= 16777619u;
  }
  return h;
}

}  // namespace

Result<PublicKey> parse_public_key(std::string_view text) {
  PublicKey key{};
  std::size_t n = 0;  // bytes written
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '\r' || c == '\n') continue;
    const int d = url_digit(c);
    if (d < 0) return fail(std::string(kInvalidPublicKey));
    // Old bits may fall off the top of acc, since a byte is cut from just above the low bits still
    // waiting. For "AQ" the digits are 0 and 16: acc is 16 with 12 bits, so acc >> 4 gives the
    // byte 1 and 4 bits remain.
    acc = (acc << 6) | static_cast<std::uint32_t>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // A 33rd byte is refused before it could be written past the array.
      if (n == key.size()) return fail(std::string(kInvalidPublicKey));
      key[n++] = static_cast<u8>(acc >> bits);
    }
  }
  // 32 bytes are 43 digits: 256 bits and 2 left over. A lone trailing digit
  // (6 bits) cannot end a valid encoding.
  if (n != key.size() || bits >= 6) return fail(std::string(kInvalidPublicKey));
  return key;
}

Result<ShortId> parse_short_id(std::string_view text) {
  ShortId id{};
  // The length limit keeps i / 2 below 8 in the loop. A short text fills the front: "ab" gives
  // 0xab followed by seven zero bytes.
  if (text.size() % 2 != 0 || text.size() > 2 * id.size()) return fail(std::string(kInvalidEndpoint));
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_digit(text[i]), lo = hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) return fail(std::string(kInvalidEndpoint));
    id[i / 2] = static_cast<u8>(hi << 4 | lo);
  }
  return id;
}

std::string_view realityFingerprint(std::string_view uuid) {
  static constexpr std::array<std::string_view, 4> kNames = {"chrome", "safari", "firefox", "edge"};
  // An empty text would hash to the starting value 2166136261, whose remainder modulo 4 is 1,
  // "safari". This return is what makes it "chrome".
  if (uuid.empty()) return kNames[0];
  return kNames[fnv1a32(uuid) % kNames.size()];
}

Result<ClientConfig> make_client_config(const RelayText& relay) {
  auto key = parse_public_key(relay.public_key);
  if (!key) return std::unexpected(key.error());
  auto sid = parse_short_id(relay.short_id);
  if (!sid) return std::unexpected(sid.error());
  if (relay.address.empty() || relay.port == 0 || relay.server_name.empty() || relay.uuid.empty())
    return fail(std::string(kInvalidEndpoint));
  ClientConfig c;
  c.address = relay.address;
  c.port = relay.port;
  c.server_name = relay.server_name;
  c.uuid = relay.uuid;
  c.public_key = *key;
  c.short_id = *sid;
  c.fingerprint = realityFingerprint(relay.uuid);
  return c;
}

}  // namespace zv::reality
