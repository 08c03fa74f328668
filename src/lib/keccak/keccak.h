// The Keccak sponge and the SHA-3 family built on it: SHAKE128 and SHAKE256
// as streaming extendable-output functions, SHA3-256 and SHA3-512. OpenSSL
// 3.0 can squeeze an XOF only once, and both VMess (a mask stream for the
// life of a connection) and ML-KEM (matrix sampling that reads until it has
// enough) need to keep squeezing, so the sponge is kept here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace zv::keccak {

using State = std::array<std::uint64_t, 25>;

// Keccak-f[1600] on a 25-lane state.
void f1600(State& st);

// A sponge of the given rate (bytes) whose padding starts with the given
// domain byte (0x1f for SHAKE, 0x06 for SHA-3).
template <std::size_t Rate, std::uint8_t Domain>
class Sponge {
 public:
  static constexpr std::size_t kRate = Rate;

  Sponge() = default;
  explicit Sponge(std::span<const std::uint8_t> input) { absorb(input); }

  // Absorbing after the first squeeze is a programming error.
  void absorb(std::span<const std::uint8_t> input);
  // The next out.size() bytes of the output stream.
  void squeeze(std::span<std::uint8_t> out);

 private:
  void finish_absorbing();
  std::uint8_t byte_at(std::size_t i) const { return static_cast<std::uint8_t>(state_[i / 8] >> (8 * (i % 8))); }
  void xor_byte(std::size_t i, std::uint8_t v) { state_[i / 8] ^= static_cast<std::uint64_t>(v) << (8 * (i % 8)); }

  State state_{};
  std::size_t pos_ = 0;  // absorb or squeeze position inside the rate
  bool squeezing_ = false;
};

using Shake128 = Sponge<168, 0x1f>;
using Shake256 = Sponge<136, 0x1f>;
using Sha3_256 = Sponge<136, 0x06>;
using Sha3_512 = Sponge<72, 0x06>;

// One-shot digests over the concatenation of the parts.
std::array<std::uint8_t, 32> sha3_256(std::initializer_list<std::span<const std::uint8_t>> parts);
std::array<std::uint8_t, 64> sha3_512(std::initializer_list<std::span<const std::uint8_t>> parts);
// SHAKE256 of the concatenation of the parts, out.size() bytes of it.
void shake256(std::initializer_list<std::span<const std::uint8_t>> parts, std::span<std::uint8_t> out);

extern template class Sponge<168, 0x1f>;
extern template class Sponge<136, 0x1f>;
extern template class Sponge<136, 0x06>;
extern template class Sponge<72, 0x06>;

}  // namespace zv::keccak
