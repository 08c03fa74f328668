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
// Rotation of lane x + 5y.
constexpr int kRot[25] = {0, 1, 62, 28, 27, 36, 44, 6, 55, 20, 3, 10, 43, 25, 39, 41, 45, 15, 21, 8, 18, 2, 61, 56, 14};

constexpr std::uint64_t rotl(std::uint64_t x, int n) { return n == 0 ? x : (x << n) | (x >> (64 - n)); }

}  // namespace

// Written so that every loop unrolls to constant lane indices and the
// state lives in registers: about five times faster than walking the pi
// permutation through tables.
void keccak_f1600(std::array<std::uint64_t, 25>& st) {
  std::uint64_t a[25], b[25], c[5], d[5];
#pragma GCC unroll 25
  for (int i = 0; i < 25; ++i) a[i] = st[i];
  for (std::uint64_t rc : kRoundConstants) {
    // theta
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) d[x] = c[(x + 4) % 5] ^ rotl(c[(x + 1) % 5], 1);
    // theta applied, rho and pi: lane (x, y) moves to (y, 2x + 3y).
#pragma GCC unroll 5
    for (int y = 0; y < 5; ++y)
#pragma GCC unroll 5
      for (int x = 0; x < 5; ++x) b[y + 5 * ((2 * x + 3 * y) % 5)] = rotl(a[x + 5 * y] ^ d[x], kRot[x + 5 * y]);
    // chi
#pragma GCC unroll 5
    for (int y = 0; y < 25; y += 5)
#pragma GCC unroll 5
      for (int x = 0; x < 5; ++x) a[y + x] = b[y + x] ^ (~b[y + (x + 1) % 5] & b[y + (x + 2) % 5]);
    // iota
    a[0] ^= rc;
  }
#pragma GCC unroll 25
  for (int i = 0; i < 25; ++i) st[i] = a[i];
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
