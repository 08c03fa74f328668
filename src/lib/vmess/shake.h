// SHAKE128 as a streaming extendable-output function. VMess draws its chunk
// length masks two bytes at a time for the life of a connection, and
// OpenSSL 3.0 can only squeeze once, so the sponge is kept here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace zv::vmess {

class Shake128 {
 public:
  static constexpr std::size_t kRate = 168;

  Shake128() = default;
  explicit Shake128(std::span<const std::uint8_t> input) { absorb(input); }

  // Absorbing after the first squeeze is a programming error.
  void absorb(std::span<const std::uint8_t> input);
  // The next out.size() bytes of the output stream.
  void squeeze(std::span<std::uint8_t> out);

  // The next 16-bit big-endian output word: one length mask.
  std::uint16_t next_mask() {
    std::uint8_t b[2];
    squeeze(b);
    return static_cast<std::uint16_t>(b[0] << 8 | b[1]);
  }

 private:
  void permute();
  std::uint8_t byte_at(std::size_t i) const { return static_cast<std::uint8_t>(state_[i / 8] >> (8 * (i % 8))); }
  void xor_byte(std::size_t i, std::uint8_t v) { state_[i / 8] ^= static_cast<std::uint64_t>(v) << (8 * (i % 8)); }

  std::array<std::uint64_t, 25> state_{};
  std::size_t pos_ = 0;  // absorb or squeeze position inside the rate
  bool squeezing_ = false;
};

// Keccak-f[1600] on a 25-lane state.
void keccak_f1600(std::array<std::uint64_t, 25>& st);

}  // namespace zv::vmess
