// ML-KEM-768 against known answers from an independent implementation
// (vectors.txt, written by gen_vectors.mjs), and its refusals.
#include "lib/mlkem/mlkem768.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "testing/testing.h"

namespace zv::mlkem {
namespace {

using Bytes = std::vector<u8>;

// Takes two digits at a time and ignores an odd one at the end: "abc" gives the single byte 0xab.
// A pair that does not start with a hex digit makes std::stoi throw.
Bytes unhex(const std::string& s) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<u8>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

// Turns a fixed array into the vector type that the test vectors use, so one EXPECT_EQ compares
// length and content.
template <std::size_t N>
Bytes bytes(const std::array<u8, N>& a) {
  return Bytes(a.begin(), a.end());
}

// A wrong length is recorded as a failure but does not stop the test. The copy is bounded by the
// shorter side, and the rest of the array stays zero.
template <std::size_t N>
std::array<u8, N> fixed(const Bytes& b) {
  std::array<u8, N> a{};
  EXPECT_EQ(b.size(), N);
  std::copy_n(b.begin(), std::min(N, b.size()), a.begin());
  return a;
}

using Case = std::map<std::string, Bytes>;

// A blank line or a comment ends the current case, and the next "name = hex" line opens a new one.
// Lines without " = " are skipped and do not end a case. A missing file yields no cases, which the
// count in KnownAnswers catches.
std::vector<Case> load_vectors() {
  std::ifstream in(zv::testing::source_dir() / "tests/mlkem/vectors.txt");
  std::vector<Case> cases;
  std::string line;
  bool open = false;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') {
      open = false;
      continue;
    }
    const auto eq = line.find(" = ");
    if (eq == std::string::npos) continue;
    if (!open) cases.emplace_back();
    open = true;
    cases.back()[line.substr(0, eq)] = unhex(line.substr(eq + 3));
  }
  return cases;
}

// Loads the bytes without judging them; decapsulate is what checks the key.
DecapsulationKey decapsulation_key(const Bytes& b) {
  DecapsulationKey k;
  k.bytes() = fixed<kDecapsulationKeySize>(b);
  return k;
}

// The generators have constant seeds, so runs repeat. Where two seeds are drawn in one call, C++
// leaves open which comes first, so no test may depend on it.
Seed random_seed(std::mt19937& rng) {
  Seed s;
  for (auto& b : s) b = static_cast<u8>(rng());
  return s;
}

// An independent way to the expected rejection secret. SHAKE256 has no fixed output length, hence
// the XOF call that takes n.
Bytes shake256(const Bytes& in, std::size_t n) {
  Bytes out(n);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_shake256(), nullptr);
  EVP_DigestUpdate(ctx, in.data(), in.size());
  EVP_DigestFinalXOF(ctx, out.data(), out.size());
  EVP_MD_CTX_free(ctx);
  return out;
}

TEST(MlKem768, KnownAnswers) {
  const auto cases = load_vectors();
  ASSERT_EQ(cases.size(), 3u);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE("case " + std::to_string(i));
    // Key generation and encapsulation draw no randomness of their own; they take it as arguments,
    // which makes exact answers possible.
    const KeyPair kp = generate_key(fixed<32>(c.at("d")), fixed<32>(c.at("z")));
    EXPECT_EQ(bytes(kp.encapsulation_key), c.at("ek"));
    EXPECT_EQ(bytes(kp.decapsulation_key.bytes()), c.at("dk"));

    auto e = encapsulate(c.at("ek"), fixed<32>(c.at("m")));
    ASSERT_TRUE(e.has_value()) << e.error().message();
    EXPECT_EQ(bytes(e->ciphertext), c.at("ct"));
    EXPECT_EQ(bytes(e->shared_secret), c.at("ss"));

    // Rebuilt from the file and not taken from kp, so decapsulation is tested on its own input.
    const DecapsulationKey dk = decapsulation_key(c.at("dk"));
    auto ss = decapsulate(dk, c.at("ct"));
    ASSERT_TRUE(ss.has_value()) << ss.error().message();
    EXPECT_EQ(bytes(*ss), c.at("ss"));

    // A bad ciphertext of the right length is no error. The caller gets a secret that simply does
    // not match, so the failure is not revealed.
    auto rejected = decapsulate(dk, c.at("bad_ct"));
    ASSERT_TRUE(rejected.has_value()) << rejected.error().message();
    EXPECT_EQ(bytes(*rejected), c.at("bad_ss"));
    EXPECT_NE(bytes(*rejected), c.at("ss"));
  }
}

// Fresh keys agree with themselves, with the sizes FIPS 203 gives.
TEST(MlKem768, RoundTripAtTheStandardSizes) {
  // An encapsulation key is 1152 bytes of coefficients and 32 of rho. The decapsulation key is
  // 1152 + 1184 + 32 + 32 = 2400: secret vector, encapsulation key, its hash and z.
  static_assert(sizeof(EncapsulationKey) == 1184 && kDecapsulationKeySize == 2400 && sizeof(Ciphertext) == 1088 &&
                sizeof(SharedSecret) == 32);
  std::mt19937 rng(203);
  for (int i = 0; i < 20; ++i) {
    const KeyPair kp = generate_key(random_seed(rng), random_seed(rng));
    auto e = encapsulate(kp.encapsulation_key, random_seed(rng));
    ASSERT_TRUE(e.has_value()) << e.error().message();
    auto ss = decapsulate(kp.decapsulation_key, e->ciphertext);
    ASSERT_TRUE(ss.has_value()) << ss.error().message();
    EXPECT_EQ(*ss, e->shared_secret) << i;
  }
}

// A ciphertext changed anywhere gives J(z || c): SHAKE256 of the key's z
// and the ciphertext as received, not the encapsulated secret.
TEST(MlKem768, TamperedCiphertextGivesTheRejectionSecret) {
  std::mt19937 rng(7);
  // Drawn separately because the expected secret below is computed from it.
  const Seed z = random_seed(rng);
  const KeyPair kp = generate_key(random_seed(rng), z);
  auto e = encapsulate(kp.encapsulation_key, random_seed(rng));
  ASSERT_TRUE(e.has_value());
  // The first and last byte of the first 320-byte polynomial, the first byte of the second
  // ciphertext part, and the very last byte.
  for (std::size_t at : {std::size_t{0}, std::size_t{319}, std::size_t{960}, kCiphertextSize - 1}) {
    for (int bit : {0, 7}) {
      Bytes ct = bytes(e->ciphertext);
      ct[at] ^= static_cast<u8>(1 << bit);
      Bytes zc = bytes(z);
      zc.insert(zc.end(), ct.begin(), ct.end());
      auto ss = decapsulate(kp.decapsulation_key, ct);
      ASSERT_TRUE(ss.has_value());
      EXPECT_EQ(bytes(*ss), shake256(zc, 32)) << at << "/" << bit;
    }
  }
  // z enters only the rejection secret.
  DecapsulationKey other_z = kp.decapsulation_key;
  // z is the last 32 bytes of the key and is not covered by the stored hash, so the key is still
  // accepted.
  other_z.bytes()[kDecapsulationKeySize - 1] ^= 1;
  auto ss = decapsulate(other_z, e->ciphertext);
  ASSERT_TRUE(ss.has_value());
  EXPECT_EQ(*ss, e->shared_secret);
}

TEST(MlKem768, Refusals) {
  std::mt19937 rng(11);
  const KeyPair kp = generate_key(random_seed(rng), random_seed(rng));
  const Bytes ek = bytes(kp.encapsulation_key);
  Bytes ek_q = ek;  // first coefficient set to q = 0xd01
  ek_q[0] = 0x01;
  // Coefficients are 12 bits, low byte first: 0x01 and the low nibble 0xd give 0xd01, or 3329, the
  // smallest value out of range. The mask keeps the upper nibble, which belongs to the second
  // coefficient.
  ek_q[1] = static_cast<u8>((ek_q[1] & 0xf0) | 0x0d);
  Bytes ek_high = ek;  // the last coefficient before rho set to 4095
  // Rho starts at 1152, so bytes 1150 and 1151 hold the last coefficient: the high nibble 0xf and
  // 0xff make 0xfff.
  ek_high[kEncapsulationKeySize - 33] = 0xff;
  ek_high[kEncapsulationKeySize - 34] |= 0xf0;
  struct EncapsCase {
    const char* name;
    Bytes key;
    std::string_view message;
  };
  const EncapsCase encaps[] = {
      {"short key", Bytes(ek.begin(), ek.end() - 1), "mlkem: encapsulation key must be 1184 bytes"},
      {"long key", [&] { Bytes b = ek; b.push_back(0); return b; }(), "mlkem: encapsulation key must be 1184 bytes"},
      {"coefficient q", ek_q, "mlkem: encapsulation key has a coefficient out of range"},
      {"coefficient 4095", ek_high, "mlkem: encapsulation key has a coefficient out of range"},
  };
  for (const auto& c : encaps) {
    auto e = encapsulate(c.key, Seed{});
    ASSERT_FALSE(e.has_value()) << c.name;
    EXPECT_EQ(e.error().message(), c.message) << c.name;
  }

  auto e = encapsulate(ek, Seed{});
  ASSERT_TRUE(e.has_value());
  const Bytes ct = bytes(e->ciphertext);
  DecapsulationKey bad_hash = kp.decapsulation_key;
  // Offset 2341: the hash of the encapsulation key starts at 2336, after the secret vector and the
  // key itself.
  bad_hash.bytes()[2 * 1152 + 32 + 5] ^= 1;
  DecapsulationKey bad_ek = kp.decapsulation_key;
  // Byte 7 of the embedded encapsulation key. The stored hash is intact but no longer fits it.
  bad_ek.bytes()[1152 + 7] ^= 1;
  struct DecapsCase {
    const char* name;
    const DecapsulationKey* key;
    Bytes ct;
    std::string_view message;
  };
  const DecapsCase decaps[] = {
      {"short ciphertext", &kp.decapsulation_key, Bytes(ct.begin(), ct.end() - 1),
       "mlkem: ciphertext must be 1088 bytes"},
      {"empty ciphertext", &kp.decapsulation_key, Bytes{}, "mlkem: ciphertext must be 1088 bytes"},
      {"hash of ek changed", &bad_hash, ct, "mlkem: decapsulation key is corrupt"},
      {"ek changed", &bad_ek, ct, "mlkem: decapsulation key is corrupt"},
  };
  for (const auto& c : decaps) {
    // Unlike a tampered ciphertext, a wrong length or a key that contradicts itself is a real
    // error.
    auto ss = decapsulate(*c.key, c.ct);
    ASSERT_FALSE(ss.has_value()) << c.name;
    EXPECT_EQ(ss.error().message(), c.message) << c.name;
  }
}

}  // namespace
}  // namespace zv::mlkem
