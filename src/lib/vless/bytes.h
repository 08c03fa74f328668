// Byte types of the VLESS codecs.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace zv::vless {

using u8 = std::uint8_t;
using ByteView = std::span<const u8>;
using Bytes = std::vector<u8>;
using UserId = std::array<u8, 16>;

}  // namespace zv::vless
