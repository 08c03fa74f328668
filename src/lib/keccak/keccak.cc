/*
 * Computes Keccak digests and output streams by mixing input into a 25-lane state and reading
 * bytes back out of it. Absorbing XORs input into the first Rate bytes and permutes at each full
 * block; the first squeeze pads, permutes once more and switches the sponge to output for good.
 * One position counter serves both phases, so input or output may be split across calls at
 * arbitrary points with the same result. The one-shot functions at the end run a fresh local
 * sponge through that sequence.
 */
#include "lib/keccak/keccak.h"

#include <cassert>
#include <cstring>
#include <initializer_list>

namespace zv::keccak {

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

// A zero count, which lane 0 has in kRot, returns early because shifting a 64-bit value by 64 is
// undefined.
constexpr std::uint64_t rotl(std::uint64_t x, int n) { return n == 0 ? x : (x << n) | (x >> (64 - n)); }

// Takes the highest byte first, so p[0] ends up lowest whatever the host's byte order; this
// matches xor_byte and byte_at.
std::uint64_t load_le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

void store_le64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

// Written so that every loop unrolls to constant lane indices and the
// state lives in registers: about five times faster than walking the pi
// permutation through tables.
void f1600(State& st) {
  std::uint64_t a[25], b[25], c[5], d[5];
#pragma GCC unroll 25
  for (int i = 0; i < 25; ++i) a[i] = st[i];
  for (std::uint64_t rc : kRoundConstants) {
    // theta
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
#pragma GCC unroll 5
    // x + 4 stands for x - 1 modulo 5 without going negative: x = 0 reads c[4] and c[1].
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

template <std::size_t Rate, std::uint8_t Domain>
void Sponge<Rate, Domain>::absorb(std::span<const std::uint8_t> input) {
  assert(!squeezing_);
  const std::uint8_t* p = input.data();
  std::size_t n = input.size();
  // Whole blocks lane by lane; the ragged ends byte by byte.
  while (n > 0) {
    // The lane path needs pos_ at 0, as it XORs from lane 0. With Rate 136 and pos_ 10, 300 bytes
    // go as 126 single bytes, one block of 136, then 38 single bytes.
    if (pos_ == 0 && n >= Rate) {
      for (std::size_t i = 0; i < Rate / 8; ++i) state_[i] ^= load_le64(p + 8 * i);
      f1600(state_);
      p += Rate;
      n -= Rate;
      continue;
    }
    xor_byte(pos_++, *p++);
    --n;
    if (pos_ == Rate) {
      f1600(state_);
      pos_ = 0;
    }
  }
}

// absorb never leaves pos_ at Rate, so the domain byte always fits in the current block, even
// after empty input.
template <std::size_t Rate, std::uint8_t Domain>
void Sponge<Rate, Domain>::finish_absorbing() {
  // The domain bits, then pad10*1.
  xor_byte(pos_, Domain);
  // XOR lets both pads share a byte: at pos_ = Rate - 1, 0x06 and 0x80 give 0x86.
  xor_byte(Rate - 1, 0x80);
  f1600(state_);
  pos_ = 0;
  squeezing_ = true;
}

template <std::size_t Rate, std::uint8_t Domain>
void Sponge<Rate, Domain>::squeeze(std::span<std::uint8_t> out) {
  if (!squeezing_) finish_absorbing();
  std::uint8_t* p = out.data();
  std::size_t n = out.size();
  while (n > 0) {
    // A used-up block is replaced only when more output is wanted, so reading exactly Rate bytes
    // costs no extra permutation.
    if (pos_ == Rate) {
      f1600(state_);
      pos_ = 0;
    }
    if (pos_ == 0 && n >= Rate) {
      for (std::size_t i = 0; i < Rate / 8; ++i) store_le64(p + 8 * i, state_[i]);
      pos_ = Rate;
      p += Rate;
      n -= Rate;
      continue;
    }
    *p++ = byte_at(pos_++);
    --n;
  }
}

// The member bodies live here and the header declares these extern, so a new variant needs a line
// in both. Rate must be a multiple of 8 for the lane loops.
template class Sponge<168, 0x1f>;
template class Sponge<136, 0x1f>;
template class Sponge<136, 0x06>;
template class Sponge<72, 0x06>;

std::array<std::uint8_t, 32> sha3_256(std::initializer_list<std::span<const std::uint8_t>> parts) {
  Sha3_256 s;
  for (auto p : parts) s.absorb(p);
  std::array<std::uint8_t, 32> out;
  s.squeeze(out);
  return out;
}

std::array<std::uint8_t, 64> sha3_512(std::initializer_list<std::span<const std::uint8_t>> parts) {
  Sha3_512 s;
  for (auto p : parts) s.absorb(p);
  std::array<std::uint8_t, 64> out;
  s.squeeze(out);
  return out;
}

void shake256(std::initializer_list<std::span<const std::uint8_t>> parts, std::span<std::uint8_t> out) {
  Shake256 s;
  for (auto p : parts) s.absorb(p);
  s.squeeze(out);
}

}  // namespace zv::keccak
