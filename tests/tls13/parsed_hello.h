// A ClientHello message taken apart for field-by-field checks.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <vector>

#include "lib/tls13/bytes.h"
#include "lib/tls13/handshake.h"

namespace zv::tls13::testing {

// Holds copies of the bytes, so it stays valid after the parsed message is gone.
struct ParsedHello {
  Bytes session_id;
  std::vector<std::uint16_t> cipher_suites;
  Bytes compression;
  std::vector<std::pair<std::uint16_t, Bytes>> extensions;  // wire order

  // The pointer leads into this object and must not outlive it. Null means the extension is
  // absent.
  const Bytes* find(std::uint16_t type) const {
    for (const auto& [t, d] : extensions)
      if (t == type) return &d;
    return nullptr;
  }
};

// Both bytes must be equal and end in a: 0x1a1a passes, while 0x1a2a has the right low nibbles but
// fails the second test.
inline bool is_grease(std::uint16_t v) { return (v & 0x0f0f) == 0x0a0a && (v >> 8) == (v & 0xff); }

// A ClientHello message (handshake header included), or nothing when it
// does not parse to its end.
inline std::optional<ParsedHello> parse_hello(ByteView m) {
  ParsedHello h;
  std::size_t at = kHandshakeHeaderLen;
  auto need = [&](std::size_t n) { return at + n <= m.size(); };
  // The size test comes first because the other two read m[0] to m[3].
  if (m.size() < kHandshakeHeaderLen || m[0] != 1 || get_u24(&m[1]) != m.size() - kHandshakeHeaderLen) return {};
  // Two bytes of version, 32 of random and one for the session id length. Checking 35 here covers
  // the read of that length after the step of 34.
  if (!need(35) || get_u16(&m[at]) != 0x0303) return {};
  at += 34;
  const std::size_t sid = m[at++];
  if (!need(sid)) return {};
  h.session_id.assign(m.begin() + at, m.begin() + at + sid);
  at += sid;
  if (!need(2)) return {};
  const std::size_t suites = get_u16(&m[at]);
  at += 2;
  if (!need(suites) || suites % 2) return {};
  for (std::size_t i = 0; i < suites; i += 2) h.cipher_suites.push_back(static_cast<std::uint16_t>(get_u16(&m[at + i])));
  at += suites;
  if (!need(1)) return {};
  const std::size_t comp = m[at++];
  if (!need(comp)) return {};
  h.compression.assign(m.begin() + at, m.begin() + at + comp);
  at += comp;
  if (!need(2)) return {};
  const std::size_t ext_len = get_u16(&m[at]);
  at += 2;
  // Equality refuses trailing bytes as well as a truncated list.
  if (at + ext_len != m.size()) return {};
  auto exts = parse_extensions(m.subspan(at, ext_len));
  if (!exts) return {};
  for (const auto& e : *exts) h.extensions.emplace_back(e.type, Bytes(e.data.begin(), e.data.end()));
  return h;
}

// A list of 16-bit values behind a length of len_bytes bytes.
inline std::vector<std::uint16_t> u16_list(const Bytes& b, std::size_t len_bytes) {
  std::vector<std::uint16_t> out;
  for (std::size_t i = len_bytes; i + 1 < b.size(); i += 2) out.push_back(static_cast<std::uint16_t>(get_u16(&b[i])));
  return out;
}

// The key_share entries as (group, length).
inline std::vector<std::pair<std::uint16_t, std::size_t>> key_share_shape(const Bytes& b) {
  std::vector<std::pair<std::uint16_t, std::size_t>> out;
  // Starts after the two-byte list length. A 32-byte X25519 entry at 2 moves i to 38, past group,
  // length and key.
  for (std::size_t i = 2; i + 4 <= b.size();) {
    const std::size_t n = get_u16(&b[i + 2]);
    out.emplace_back(static_cast<std::uint16_t>(get_u16(&b[i])), n);
    i += 4 + n;
  }
  return out;
}

}  // namespace zv::tls13::testing
