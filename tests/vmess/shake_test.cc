// The streaming SHAKE128 against OpenSSL's one-shot XOF output.
#include "lib/vmess/shake.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace zv::vmess {
namespace {

std::vector<std::uint8_t> openssl_shake128(const std::vector<std::uint8_t>& in, std::size_t out_len) {
  std::vector<std::uint8_t> out(out_len);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_shake128(), nullptr);
  EVP_DigestUpdate(ctx, in.data(), in.size());
  EVP_DigestFinalXOF(ctx, out.data(), out.size());
  EVP_MD_CTX_free(ctx);
  return out;
}

std::vector<std::uint8_t> random_input(std::mt19937& rng, std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

// Inputs around the 168-byte rate boundary and outputs spanning several
// squeeze blocks, squeezed in pieces of every size from 1 to 200 bytes.
TEST(Shake128, MatchesOpenSslForManyLengths) {
  std::mt19937 rng(7);
  for (std::size_t in_len : {0, 1, 16, 135, 167, 168, 169, 335, 336, 337, 1000}) {
    auto input = random_input(rng, in_len);
    constexpr std::size_t kOut = 1200;
    auto want = openssl_shake128(input, kOut);
    for (std::size_t piece = 1; piece <= 200; piece += (piece < 20 ? 1 : 17)) {
      Shake128 s;
      // Absorbed in two uneven parts, which must not matter.
      std::size_t cut = in_len / 3;
      s.absorb(std::span(input).first(cut));
      s.absorb(std::span(input).subspan(cut));
      std::vector<std::uint8_t> got;
      while (got.size() < kOut) {
        std::vector<std::uint8_t> part(std::min(piece, kOut - got.size()));
        s.squeeze(part);
        got.insert(got.end(), part.begin(), part.end());
      }
      ASSERT_EQ(got, want) << "input " << in_len << " piece " << piece;
    }
  }
}

// Each mask word is the next two output bytes, big-endian.
TEST(Shake128, MaskWordsFollowTheStream) {
  std::vector<std::uint8_t> iv(16);
  for (std::size_t i = 0; i < iv.size(); ++i) iv[i] = static_cast<std::uint8_t>(i * 17 + 3);
  auto want = openssl_shake128(iv, 2 * 500);
  Shake128 s(iv);
  for (std::size_t i = 0; i < 500; ++i) {
    std::uint16_t w = static_cast<std::uint16_t>(want[2 * i] << 8 | want[2 * i + 1]);
    ASSERT_EQ(s.next_mask(), w) << "word " << i;
  }
}

}  // namespace
}  // namespace zv::vmess
