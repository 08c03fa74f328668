#include "lib/vmess/shake.h"

#include <cassert>

namespace zv::vmess {

namespace {

constexpr std::uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL};
// Rho rotation offsets along the pi lane walk starting at lane 1.
constexpr int kRho[24] = {1, 3, 6, 10, 15, 21, 28, 36, 45, 55, 2, 14, 27, 41, 56, 8, 25, 43, 62, 18, 39, 61, 20, 44};
constexpr int kPi[24] = {10, 7, 11, 17, 18, 3, 5, 16, 8, 21, 24, 4, 15, 23, 19, 13, 12, 2, 20, 14, 22, 9, 6, 1};

constexpr std::uint64_t rotl(std::uint64_t x, int n) { return (x << n) | (x >> (64 - n)); }

}  // namespace

void keccak_f1600(std::array<std::uint64_t, 25>& st) {
  std::uint64_t bc[5];
  for (std::uint64_t rc : kRoundConstants) {
    // theta
    for (int i = 0; i < 5; ++i) bc[i] = st[i] ^ st[i + 5] ^ st[i + 10] ^ st[i + 15] ^ st[i + 20];
    for (int i = 0; i < 5; ++i) {
      std::uint64_t t = bc[(i + 4) % 5] ^ rotl(bc[(i + 1) % 5], 1);
      for (int j = 0; j < 25; j += 5) st[j + i] ^= t;
    }
    // rho and pi
    std::uint64_t t = st[1];
    for (int i = 0; i < 24; ++i) {
      int j = kPi[i];
      std::uint64_t next = st[j];
      st[j] = rotl(t, kRho[i]);
      t = next;
    }
    // chi
    for (int j = 0; j < 25; j += 5) {
      for (int i = 0; i < 5; ++i) bc[i] = st[j + i];
      for (int i = 0; i < 5; ++i) st[j + i] ^= (~bc[(i + 1) % 5]) & bc[(i + 2) % 5];
    }
    // iota
    st[0] ^= rc;
  }
}

void Shake128::permute() { keccak_f1600(state_); }

void Shake128::absorb(std::span<const std::uint8_t> input) {
  assert(!squeezing_);
  for (std::uint8_t b : input) {
    xor_byte(pos_++, b);
    if (pos_ == kRate) {
      permute();
      pos_ = 0;
    }
  }
}

void Shake128::squeeze(std::span<std::uint8_t> out) {
  if (!squeezing_) {
    // SHAKE domain bits 1111 then pad10*1.
    xor_byte(pos_, 0x1f);
    xor_byte(kRate - 1, 0x80);
    permute();
    pos_ = 0;
    squeezing_ = true;
  }
  for (auto& o : out) {
    if (pos_ == kRate) {
      permute();
      pos_ = 0;
    }
    o = byte_at(pos_++);
  }
}

}  // namespace zv::vmess
