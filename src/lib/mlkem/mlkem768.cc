#include "lib/mlkem/mlkem768.h"

#include <algorithm>
#include <optional>
#include <string>

#include "lib/keccak/keccak.h"

namespace zv::mlkem {
namespace {

constexpr std::size_t kN = 256;
constexpr std::size_t kK = 3;
constexpr int kDu = 10;
constexpr int kDv = 4;
constexpr std::uint32_t kQ = 3329;
constexpr std::size_t kPolyBytes = 384;  // 256 coefficients of 12 bits
constexpr std::size_t kPolyVecBytes = kK * kPolyBytes;
constexpr std::size_t kUBytes = kN * kDu / 8;
constexpr std::size_t kCbdBytes = 64 * 2;  // eta = 2 for both noise draws of ML-KEM-768

static_assert(kEncapsulationKeySize == kPolyVecBytes + 32);
static_assert(kDecapsulationKeySize == 2 * kPolyVecBytes + 96);
static_assert(kCiphertextSize == kK * kUBytes + kN * kDv / 8);

using Poly = std::array<std::uint16_t, kN>;  // coefficients in [0, q)
using PolyVec = std::array<Poly, kK>;
using Matrix = std::array<PolyVec, kK>;

// floor(x / q) for any 32-bit x by a multiply and a shift: the estimate is
// at most one short, and the correction is arithmetic, not a branch, so
// secret values never meet a division instruction or a jump.
constexpr std::uint64_t kBarrett = (std::uint64_t{1} << 40) / kQ;
constexpr std::uint32_t div_q(std::uint32_t x) {
  const auto est = static_cast<std::uint32_t>((x * kBarrett) >> 40);
  const std::uint32_t r = x - est * kQ;  // in [0, 2q)
  return est + (1 ^ ((r - kQ) >> 31));
}
constexpr std::uint16_t mod_q(std::uint32_t x) { return static_cast<std::uint16_t>(x - div_q(x) * kQ); }
// x mod q for x < 2q: sums and differences need one masked subtraction,
// not a full reduction.
constexpr std::uint16_t reduce_once(std::uint32_t x) {
  const std::uint32_t r = x - kQ;
  return static_cast<std::uint16_t>(r + ((0u - (r >> 31)) & kQ));
}

constexpr unsigned bit_reverse7(unsigned i) {
  unsigned r = 0;
  for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
  return r;
}
constexpr std::uint16_t pow17(unsigned e) {
  std::uint32_t r = 1;
  for (unsigned i = 0; i < e; ++i) r = r * 17 % kQ;
  return static_cast<std::uint16_t>(r);
}
// 17 is a primitive 256th root of unity mod q.
constexpr auto kZetas = [] {
  std::array<std::uint16_t, 128> z{};
  for (unsigned i = 0; i < 128; ++i) z[i] = pow17(bit_reverse7(i));
  return z;
}();
constexpr auto kGammas = [] {
  std::array<std::uint16_t, 128> g{};
  for (unsigned i = 0; i < 128; ++i) g[i] = pow17(2 * bit_reverse7(i) + 1);
  return g;
}();
constexpr std::uint32_t kInverse128 = 3303;  // 128^-1 mod q
static_assert(kZetas[1] == 1729 && kGammas[127] == 1175 && 128 * kInverse128 % kQ == 1);
static_assert(reduce_once(0) == 0 && reduce_once(kQ - 1) == kQ - 1 && reduce_once(kQ) == 0 &&
              reduce_once(2 * kQ - 1) == kQ - 1);
static_assert(mod_q(0xffffffffu) == 0xffffffffu % kQ && mod_q(2 * kQ) == 0 && mod_q(kQ - 1) == kQ - 1);

// Keeps the optimiser from turning a mask back into a branch.
template <class T>
T barrier(T v) {
  asm volatile("" : "+r"(v));
  return v;
}

void wipe(std::span<u8> b) {
  volatile u8* p = b.data();
  for (std::size_t i = 0; i < b.size(); ++i) p[i] = 0;
}

void ntt(Poly& f) {
  std::size_t k = 1;
  for (std::size_t len = 128; len >= 2; len /= 2) {
    for (std::size_t start = 0; start < kN; start += 2 * len) {
      const std::uint32_t zeta = kZetas[k++];
      for (std::size_t j = start; j < start + len; ++j) {
        const std::uint16_t t = mod_q(zeta * f[j + len]);
        f[j + len] = reduce_once(f[j] + kQ - t);
        f[j] = reduce_once(f[j] + t);
      }
    }
  }
}

void inverse_ntt(Poly& f) {
  std::size_t k = 127;
  for (std::size_t len = 2; len <= 128; len *= 2) {
    for (std::size_t start = 0; start < kN; start += 2 * len) {
      const std::uint32_t zeta = kZetas[k--];
      for (std::size_t j = start; j < start + len; ++j) {
        const std::uint16_t t = f[j];
        f[j] = reduce_once(t + f[j + len]);
        f[j + len] = mod_q(zeta * (f[j + len] + kQ - t));
      }
    }
  }
  for (auto& c : f) c = mod_q(c * kInverse128);
}

// Sums of NTT-domain products, reduced once at the end: one product adds
// less than 2q^2 < 2^25 to a coefficient, so k of them fit in 32 bits.
using Wide = std::array<std::uint32_t, kN>;

// acc += f * g: 128 products of degree-one polynomials modulo X^2 - gamma.
void multiply_accumulate(Wide& acc, const Poly& f, const Poly& g) {
  for (std::size_t i = 0; i < kN / 2; ++i) {
    const std::uint32_t a0 = f[2 * i], a1 = f[2 * i + 1], b0 = g[2 * i], b1 = g[2 * i + 1];
    acc[2 * i] += a0 * b0 + std::uint32_t{mod_q(a1 * b1)} * kGammas[i];
    acc[2 * i + 1] += a0 * b1 + a1 * b0;
  }
}

Poly reduce(const Wide& acc) {
  Poly f;
  for (std::size_t i = 0; i < kN; ++i) f[i] = mod_q(acc[i]);
  return f;
}

void add(Poly& acc, const Poly& f) {
  for (std::size_t i = 0; i < kN; ++i) acc[i] = reduce_once(acc[i] + f[i]);
}

// Little-endian bit packing of d-bit values; d = 12 is the plain encoding
// of coefficients, smaller d the compressed ones.
void encode(const Poly& f, int d, u8* out) {
  std::uint32_t acc = 0;
  int bits = 0;
  for (auto c : f) {
    acc |= std::uint32_t{c} << bits;
    bits += d;
    while (bits >= 8) {
      *out++ = static_cast<u8>(acc);
      acc >>= 8;
      bits -= 8;
    }
  }
}

// The raw d-bit values; for d = 12 they may exceed q, which callers check
// or reduce.
Poly decode(const u8* in, int d) {
  Poly f{};
  std::uint32_t acc = 0;
  int bits = 0;
  const std::uint32_t mask = (std::uint32_t{1} << d) - 1;
  for (auto& c : f) {
    while (bits < d) {
      acc |= std::uint32_t{*in++} << bits;
      bits += 8;
    }
    c = static_cast<std::uint16_t>(acc & mask);
    acc >>= d;
    bits -= d;
  }
  return f;
}

// round(2^d x / q) mod 2^d; q is odd, so no value lies halfway.
void compress(Poly& f, int d) {
  for (auto& c : f) c = static_cast<std::uint16_t>(div_q((std::uint32_t{c} << d) + kQ / 2) & ((1u << d) - 1));
}

// round(q y / 2^d).
void decompress(Poly& f, int d) {
  for (auto& c : f) c = static_cast<std::uint16_t>((std::uint32_t{c} * kQ + (1u << (d - 1))) >> d);
}

// Rejection sampling of a uniform NTT-domain polynomial from SHAKE128 of
// rho || j || i. Only public values pass through here.
Poly sample_ntt(std::span<const u8> rho, u8 j, u8 i) {
  keccak::Shake128 xof(rho);
  const u8 ji[2] = {j, i};
  xof.absorb(ji);
  Poly a{};
  std::size_t n = 0;
  u8 block[keccak::Shake128::kRate];
  static_assert(sizeof block % 3 == 0);
  while (n < kN) {
    xof.squeeze(block);
    for (std::size_t k = 0; k < sizeof block && n < kN; k += 3) {
      const std::uint16_t d1 = static_cast<std::uint16_t>(block[k] | (block[k + 1] & 0x0f) << 8);
      const std::uint16_t d2 = static_cast<std::uint16_t>(block[k + 1] >> 4 | block[k + 2] << 4);
      if (d1 < kQ) a[n++] = d1;
      if (d2 < kQ && n < kN) a[n++] = d2;
    }
  }
  return a;
}

// A[i][j] = SampleNTT(rho || j || i).
Matrix expand_matrix(std::span<const u8> rho) {
  Matrix a;
  for (std::size_t i = 0; i < kK; ++i)
    for (std::size_t j = 0; j < kK; ++j) a[i][j] = sample_ntt(rho, static_cast<u8>(j), static_cast<u8>(i));
  return a;
}

// The centred binomial distribution with eta = 2 over PRF(seed, nonce) =
// SHAKE256(seed || nonce).
Poly sample_noise(std::span<const u8> seed, u8 nonce) {
  u8 buf[kCbdBytes];
  const u8 n[1] = {nonce};
  keccak::shake256({seed, n}, buf);
  Poly f{};
  for (std::size_t i = 0; i < kN; ++i) {
    const unsigned nib = (buf[i / 2] >> (4 * (i % 2))) & 0x0f;
    const unsigned x = (nib & 1) + ((nib >> 1) & 1);
    const unsigned y = ((nib >> 2) & 1) + ((nib >> 3) & 1);
    f[i] = reduce_once(x + kQ - y);
  }
  wipe(buf);
  return f;
}

// K-PKE encryption of the 32-byte message m under (t_hat, rho) with the
// randomness r, into a ciphertext of kCiphertextSize bytes.
void pke_encrypt(const PolyVec& t_hat, std::span<const u8> rho, std::span<const u8> m, std::span<const u8> r,
                 u8* out) {
  const Matrix a = expand_matrix(rho);
  u8 nonce = 0;
  PolyVec y, e1;
  for (auto& p : y) p = sample_noise(r, nonce++);
  for (auto& p : e1) p = sample_noise(r, nonce++);
  const Poly e2 = sample_noise(r, nonce++);
  for (auto& p : y) ntt(p);

  // u = NTT^-1(A^T y) + e1
  for (std::size_t i = 0; i < kK; ++i) {
    Wide sum{};
    for (std::size_t j = 0; j < kK; ++j) multiply_accumulate(sum, a[j][i], y[j]);
    Poly u = reduce(sum);
    inverse_ntt(u);
    add(u, e1[i]);
    compress(u, kDu);
    encode(u, kDu, out + i * kUBytes);
  }
  // v = NTT^-1(t^T y) + e2 + Decompress1(m)
  Wide sum{};
  for (std::size_t j = 0; j < kK; ++j) multiply_accumulate(sum, t_hat[j], y[j]);
  Poly v = reduce(sum);
  inverse_ntt(v);
  add(v, e2);
  Poly mu = decode(m.data(), 1);
  decompress(mu, 1);
  add(v, mu);
  compress(v, kDv);
  encode(v, kDv, out + kK * kUBytes);
}

// K-PKE decryption: the 32-byte message of a ciphertext.
void pke_decrypt(const PolyVec& s_hat, const u8* ct, u8* m) {
  Wide sum{};
  for (std::size_t i = 0; i < kK; ++i) {
    Poly u = decode(ct + i * kUBytes, kDu);
    decompress(u, kDu);
    ntt(u);
    multiply_accumulate(sum, s_hat[i], u);
  }
  Poly w = reduce(sum);
  inverse_ntt(w);
  Poly v = decode(ct + kK * kUBytes, kDv);
  decompress(v, kDv);
  for (std::size_t i = 0; i < kN; ++i) w[i] = reduce_once(v[i] + kQ - w[i]);
  compress(w, 1);
  encode(w, 1, m);
}

// The t_hat of an encapsulation key, or nothing when a coefficient is not
// below q (the key would not survive a decode and re-encode).
std::optional<PolyVec> decode_public(std::span<const u8> ek) {
  PolyVec t;
  std::uint16_t high = 0;
  for (std::size_t i = 0; i < kK; ++i) {
    t[i] = decode(ek.data() + i * kPolyBytes, 12);
    for (auto c : t[i]) high = std::max(high, c);
  }
  if (high >= kQ) return std::nullopt;
  return t;
}

}  // namespace

DecapsulationKey::~DecapsulationKey() { wipe(bytes_); }

KeyPair generate_key(const Seed& d, const Seed& z) {
  // (rho, sigma) = G(d || k)
  const u8 k[1] = {static_cast<u8>(kK)};
  auto g = keccak::sha3_512({d, k});
  const std::span<const u8> rho(g.data(), 32), sigma(g.data() + 32, 32);

  const Matrix a = expand_matrix(rho);
  u8 nonce = 0;
  PolyVec s, e;
  for (auto& p : s) p = sample_noise(sigma, nonce++);
  for (auto& p : e) p = sample_noise(sigma, nonce++);
  for (auto& p : s) ntt(p);
  for (auto& p : e) ntt(p);

  KeyPair kp;
  u8* dk = kp.decapsulation_key.bytes().data();
  for (std::size_t i = 0; i < kK; ++i) {
    Wide sum{};
    for (std::size_t j = 0; j < kK; ++j) multiply_accumulate(sum, a[i][j], s[j]);
    Poly t = reduce(sum);
    add(t, e[i]);
    encode(t, 12, kp.encapsulation_key.data() + i * kPolyBytes);
    encode(s[i], 12, dk + i * kPolyBytes);
  }
  std::copy(rho.begin(), rho.end(), kp.encapsulation_key.begin() + kPolyVecBytes);

  // dk = dk_pke || ek || H(ek) || z
  std::copy(kp.encapsulation_key.begin(), kp.encapsulation_key.end(), dk + kPolyVecBytes);
  const auto h = keccak::sha3_256({kp.encapsulation_key});
  std::copy(h.begin(), h.end(), dk + kPolyVecBytes + kEncapsulationKeySize);
  std::copy(z.begin(), z.end(), dk + kPolyVecBytes + kEncapsulationKeySize + 32);
  for (auto& p : s) std::fill(p.begin(), p.end(), 0);
  wipe(g);
  return kp;
}

Result<Encapsulation> encapsulate(std::span<const u8> encapsulation_key, const Seed& m) {
  if (encapsulation_key.size() != kEncapsulationKeySize)
    return fail("mlkem: encapsulation key must be " + std::to_string(kEncapsulationKeySize) + " bytes");
  const auto t_hat = decode_public(encapsulation_key);
  if (!t_hat) return fail("mlkem: encapsulation key has a coefficient out of range");
  // (K, r) = G(m || H(ek))
  const auto h = keccak::sha3_256({encapsulation_key});
  auto g = keccak::sha3_512({m, h});
  Encapsulation out;
  pke_encrypt(*t_hat, encapsulation_key.subspan(kPolyVecBytes), m, std::span(g).subspan(32),
              out.ciphertext.data());
  std::copy(g.begin(), g.begin() + 32, out.shared_secret.begin());
  wipe(g);
  return out;
}

Result<SharedSecret> decapsulate(const DecapsulationKey& key, std::span<const u8> ciphertext) {
  if (ciphertext.size() != kCiphertextSize)
    return fail("mlkem: ciphertext must be " + std::to_string(kCiphertextSize) + " bytes");
  const auto& dk = key.bytes();
  const std::span<const u8> ek(dk.data() + kPolyVecBytes, kEncapsulationKeySize);
  const std::span<const u8> h(ek.data() + kEncapsulationKeySize, 32);
  const std::span<const u8> z(h.data() + 32, 32);
  const auto t_hat = decode_public(ek);
  const auto h_check = keccak::sha3_256({ek});
  if (!t_hat || !std::equal(h.begin(), h.end(), h_check.begin())) return fail("mlkem: decapsulation key is corrupt");

  PolyVec s_hat;
  for (std::size_t i = 0; i < kK; ++i) {
    s_hat[i] = decode(dk.data() + i * kPolyBytes, 12);
    for (auto& c : s_hat[i]) c = mod_q(c);
  }
  u8 m[32];
  pke_decrypt(s_hat, ciphertext.data(), m);
  for (auto& p : s_hat) std::fill(p.begin(), p.end(), 0);

  // (K', r') = G(m' || h); the rejection secret is J(z || c).
  auto g = keccak::sha3_512({m, h});
  SharedSecret rejection;
  keccak::shake256({z, ciphertext}, rejection);
  Ciphertext again;
  pke_encrypt(*t_hat, ek.subspan(kPolyVecBytes), m, std::span(g).subspan(32), again.data());

  u8 diff = 0;
  for (std::size_t i = 0; i < kCiphertextSize; ++i) diff |= static_cast<u8>(ciphertext[i] ^ again[i]);
  // 0xff when the ciphertexts differ, 0 when they match.
  const u8 reject = barrier(static_cast<u8>(0u - ((0u - std::uint32_t{diff}) >> 31)));
  SharedSecret out;
  for (std::size_t i = 0; i < kSharedSecretSize; ++i)
    out[i] = static_cast<u8>(g[i] ^ (reject & (g[i] ^ rejection[i])));
  wipe(m);
  wipe(g);
  return out;
}

}  // namespace zv::mlkem
