// What vision learns about the TLS inside the tunnel from the first packets
// of a connection, both directions: whether the inner traffic is TLS at all
// (a ClientHello goes up, a ServerHello comes down), and whether the
// ServerHello chose TLS 1.3 with a suite that allows passing the inner
// records straight through (direct mode). Pure: the connection shows it
// each packet, plain (unpadded) bytes, in the order they pass.
#pragma once

#include <cstdint>

#include "lib/vless/bytes.h"

namespace zv::vless {

class TlsSniffer {
 public:
  // Looks at one packet (one read or one write of the inner stream) while
  // filtering; after the first 8 packets, or once the ServerHello has told
  // the version, it stops looking.
  void observe(ByteView packet);

  bool filtering() const { return packets_to_filter_ > 0; }
  int packets_to_filter() const { return packets_to_filter_; }
  bool is_tls() const { return is_tls_; }
  // A ServerHello of TLS 1.2 or later was seen.
  bool is_tls12_or_above() const { return is_tls12_or_above_; }
  // The ServerHello chose TLS 1.3 with a suite other than
  // TLS_AES_128_CCM_8_SHA256 among the five TLS 1.3 suites.
  bool direct_allowed() const { return enable_direct_; }
  std::uint16_t cipher() const { return cipher_; }

 private:
  int packets_to_filter_ = 8;
  bool is_tls_ = false;
  bool is_tls12_or_above_ = false;
  bool enable_direct_ = false;
  std::uint16_t cipher_ = 0;
  std::int64_t remaining_server_hello_ = -1;
};

// True when data is one or more whole TLS application-data records
// (17 03 03, length, body) and nothing else; empty data is not.
bool is_complete_app_data(ByteView data);

// True when data starts with an application-data record header (at least 6
// bytes: the header and one body byte).
bool starts_app_data(ByteView data);

}  // namespace zv::vless
