// Inner TLS packets for the vision tests, built from their layout.
#pragma once

#include <cstdint>

#include "lib/vless/bytes.h"

namespace zv::vless::testdata {

inline void put16(Bytes& b, std::size_t v) {
  b.push_back(static_cast<u8>(v >> 8));
  b.push_back(static_cast<u8>(v));
}

inline Bytes record(u8 type, const Bytes& body, u8 minor = 3) {
  Bytes r{type, 3, minor};
  put16(r, body.size());
  r.insert(r.end(), body.begin(), body.end());
  return r;
}

inline Bytes handshake(u8 type, const Bytes& body) {
  Bytes h{type, static_cast<u8>(body.size() >> 16), static_cast<u8>(body.size() >> 8), static_cast<u8>(body.size())};
  h.insert(h.end(), body.begin(), body.end());
  return h;
}

// A ServerHello record: 32-byte session id, the suite, and for TLS 1.3 the
// supported_versions and key_share extensions.
inline Bytes server_hello(std::uint16_t suite, bool tls13) {
  Bytes body{3, 3};
  body.insert(body.end(), 32, 0x11);  // random
  body.push_back(32);
  body.insert(body.end(), 32, 0x22);  // session id
  put16(body, suite);
  body.push_back(0);  // compression
  Bytes ext;
  if (tls13) {
    ext.insert(ext.end(), {0x00, 0x2b, 0x00, 0x02, 0x03, 0x04});
    ext.insert(ext.end(), {0x00, 0x33, 0x00, 0x24, 0x00, 0x1d, 0x00, 0x20});
    ext.insert(ext.end(), 32, 0x33);
  } else {
    ext.insert(ext.end(), {0xff, 0x01, 0x00, 0x01, 0x00});  // renegotiation_info
  }
  put16(body, ext.size());
  body.insert(body.end(), ext.begin(), ext.end());
  return record(0x16, handshake(2, body));
}

inline Bytes client_hello() { return record(0x16, handshake(1, Bytes(200, 0x44)), 1); }

inline Bytes app_data(std::size_t len, u8 fill = 0x55) { return record(0x17, Bytes(len, fill)); }

}  // namespace zv::vless::testdata
