// Byte types shared by the TLS 1.3 layers, and the big-endian reads and
// writes every wire format here is made of.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace zv::tls13 {

using u8 = std::uint8_t;
using ByteView = std::span<const u8>;
using Bytes = std::vector<u8>;

inline ByteView view(std::string_view s) { return {reinterpret_cast<const u8*>(s.data()), s.size()}; }

inline void put_u8(Bytes& out, unsigned v) { out.push_back(static_cast<u8>(v)); }
inline void put_u16(Bytes& out, unsigned v) {
  out.push_back(static_cast<u8>(v >> 8));
  out.push_back(static_cast<u8>(v));
}
inline void put_u24(Bytes& out, std::size_t v) {
  out.push_back(static_cast<u8>(v >> 16));
  out.push_back(static_cast<u8>(v >> 8));
  out.push_back(static_cast<u8>(v));
}
inline void put(Bytes& out, ByteView b) { out.insert(out.end(), b.begin(), b.end()); }

inline unsigned get_u16(const u8* p) { return (unsigned{p[0]} << 8) | p[1]; }
inline std::size_t get_u24(const u8* p) {
  return (std::size_t{p[0]} << 16) | (std::size_t{p[1]} << 8) | p[2];
}

}  // namespace zv::tls13
