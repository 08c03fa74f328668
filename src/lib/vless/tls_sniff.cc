/*
 * Reads fixed offsets in TLS records to tell what the tunnel carries. TlsSniffer gathers its
 * findings over several packets: one may set the cipher, and a later one of the same ServerHello
 * may settle direct mode, so the order of calls matters. The two free functions keep no state and
 * only check application-data framing.
 */
#include "lib/vless/tls_sniff.h"

#include <algorithm>
#include <array>

namespace zv::vless {
namespace {

constexpr std::array<u8, 6> kTls13SupportedVersions = {0x00, 0x2b, 0x00, 0x02, 0x03, 0x04};
constexpr u8 kHandshake = 0x16;
constexpr u8 kApplicationData = 0x17;
constexpr u8 kClientHello = 0x01;
constexpr u8 kServerHello = 0x02;
// Record header 5, handshake header 4, version 2, random 32: the session id
// length byte.
constexpr std::size_t kServerHelloSessionIdAt = 43;
constexpr std::size_t kServerHelloMin = 79;

bool known_tls13_suite(std::uint16_t s) { return s >= 0x1301 && s <= 0x1305; }
constexpr std::uint16_t kAes128Ccm8 = 0x1305;

}  // namespace

void TlsSniffer::observe(ByteView b) {
  if (packets_to_filter_ <= 0) return;
  // Packets too short to inspect use up the count as well.
  --packets_to_filter_;
  if (b.size() >= 6) {
    if (b[0] == kHandshake && b[1] == 0x03 && b[2] == 0x03 && b[5] == kServerHello) {
      // The whole record, header included: length bytes 00 7a give 122 + 5 = 127.
      remaining_server_hello_ = (std::int64_t{b[3]} << 8 | b[4]) + 5;
      is_tls12_or_above_ = true;
      is_tls_ = true;
      if (b.size() >= kServerHelloMin && remaining_server_hello_ >= static_cast<std::int64_t>(kServerHelloMin)) {
        const std::size_t sid_len = b[kServerHelloSessionIdAt];
        const std::size_t at = kServerHelloSessionIdAt + 1 + sid_len;
        // A 32-byte session id puts the suite at 43 + 1 + 32 = 76. A longer one may point past the
        // packet, and cipher_ is then left as it was.
        if (at + 2 <= b.size()) cipher_ = static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
      }
    } else if (b[0] == kHandshake && b[1] == 0x03 && b[5] == kClientHello) {
      is_tls_ = true;
    }
  }
  if (remaining_server_hello_ > 0) {
    // Bytes after the ServerHello record are kept out of the search.
    const std::size_t end = static_cast<std::size_t>(std::min<std::int64_t>(remaining_server_hello_, b.size()));
    remaining_server_hello_ -= static_cast<std::int64_t>(b.size());
    const auto hello = b.first(end);
    if (std::search(hello.begin(), hello.end(), kTls13SupportedVersions.begin(), kTls13SupportedVersions.end()) !=
        hello.end()) {
      // A cipher_ still at 0 is outside the suite range, so direct mode stays off when the suite
      // was not read.
      enable_direct_ = known_tls13_suite(cipher_) && cipher_ != kAes128Ccm8;
      packets_to_filter_ = 0;
      return;
    }
    if (remaining_server_hello_ <= 0) {
      packets_to_filter_ = 0;  // TLS 1.2
      return;
    }
  }
}

bool is_complete_app_data(ByteView data) {
  if (data.empty()) return false;
  std::size_t i = 0;
  while (i < data.size()) {
    if (data.size() - i < 5 || data[i] != kApplicationData || data[i + 1] != 0x03 || data[i + 2] != 0x03)
      return false;
    const std::size_t len = std::size_t{data[i + 3]} << 8 | data[i + 4];
    // A zero-length record never completes in the peers' reading.
    if (len == 0 || data.size() - i - 5 < len) return false;
    i += 5 + len;
  }
  return true;
}

bool starts_app_data(ByteView data) {
  return data.size() >= 6 && data[0] == kApplicationData && data[1] == 0x03 && data[2] == 0x03;
}

}  // namespace zv::vless
