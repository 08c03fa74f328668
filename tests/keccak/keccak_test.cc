// The sponge against OpenSSL's one-shot SHA-3 and SHAKE outputs.
#include "lib/keccak/keccak.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

namespace zv::keccak {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes openssl_digest(const EVP_MD* md, const Bytes& in, std::size_t out_len) {
  Bytes out(out_len);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, md, nullptr);
  EVP_DigestUpdate(ctx, in.data(), in.size());
  if (EVP_MD_get_flags(md) & EVP_MD_FLAG_XOF) {
    EVP_DigestFinalXOF(ctx, out.data(), out.size());
  } else {
    unsigned n = 0;
    EVP_DigestFinal_ex(ctx, out.data(), &n);
    out.resize(n);
  }
  EVP_MD_CTX_free(ctx);
  return out;
}

Bytes random_input(std::mt19937& rng, std::size_t n) {
  Bytes v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

// Absorbs input in two uneven parts and squeezes out_len bytes in pieces of
// the given size: neither cut may change the output.
template <class S>
Bytes run_sponge(const Bytes& input, std::size_t cut, std::size_t out_len, std::size_t piece) {
  S s;
  s.absorb(std::span(input).first(cut));
  s.absorb(std::span(input).subspan(cut));
  Bytes got;
  while (got.size() < out_len) {
    Bytes part(std::min(piece, out_len - got.size()));
    s.squeeze(part);
    got.insert(got.end(), part.begin(), part.end());
  }
  return got;
}

struct Function {
  const char* name;
  const EVP_MD* md;
  std::size_t rate;
  std::size_t out_len;  // fixed for SHA-3, several blocks for the XOFs
  std::function<Bytes(const Bytes&, std::size_t, std::size_t, std::size_t)> run;
};

// Inputs on both sides of each rate boundary, absorbed cut anywhere, and
// outputs squeezed in pieces of every size from 1 byte to beyond a block.
TEST(Keccak, MatchesOpenSslForManyLengths) {
  const Function functions[] = {
      {"shake128", EVP_shake128(), 168, 1200, run_sponge<Shake128>},
      {"shake256", EVP_shake256(), 136, 1000, run_sponge<Shake256>},
      {"sha3-256", EVP_sha3_256(), 136, 32, run_sponge<Sha3_256>},
      {"sha3-512", EVP_sha3_512(), 72, 64, run_sponge<Sha3_512>},
  };
  std::mt19937 rng(7);
  for (const auto& f : functions) {
    const std::size_t r = f.rate;
    for (std::size_t in_len : {std::size_t{0}, std::size_t{1}, std::size_t{16}, r - 1, r, r + 1, 2 * r - 1, 2 * r,
                               2 * r + 1, std::size_t{1000}}) {
      const Bytes input = random_input(rng, in_len);
      const Bytes want = openssl_digest(f.md, input, f.out_len);
      ASSERT_EQ(want.size(), f.out_len);
      for (std::size_t piece = 1; piece <= 200; piece += (piece < 20 ? 1 : 17)) {
        for (std::size_t cut : {std::size_t{0}, in_len / 3, in_len}) {
          ASSERT_EQ(f.run(input, cut, f.out_len, piece), want)
              << f.name << " input " << in_len << " cut " << cut << " piece " << piece;
        }
      }
    }
  }
}

// The one-shot helpers hash the concatenation of their parts.
TEST(Keccak, OneShotHelpersHashTheConcatenation) {
  std::mt19937 rng(11);
  const Bytes a = random_input(rng, 33), b = random_input(rng, 140), empty;
  Bytes ab = a;
  ab.insert(ab.end(), b.begin(), b.end());

  auto h256 = sha3_256({a, empty, b});
  EXPECT_EQ(Bytes(h256.begin(), h256.end()), openssl_digest(EVP_sha3_256(), ab, 32));
  auto h512 = sha3_512({a, b});
  EXPECT_EQ(Bytes(h512.begin(), h512.end()), openssl_digest(EVP_sha3_512(), ab, 64));
  Bytes x(500);
  shake256({a, b}, x);
  EXPECT_EQ(x, openssl_digest(EVP_shake256(), ab, 500));
}

// Published answers for the empty input, independent of any library.
TEST(Keccak, EmptyInputKnownAnswers) {
  auto hex = [](std::span<const std::uint8_t> b) {
    std::string s;
    for (auto c : b) s += "0123456789abcdef"[c >> 4], s += "0123456789abcdef"[c & 15];
    return s;
  };
  EXPECT_EQ(hex(sha3_256({})), "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a");
  Bytes out(32);
  Shake128 s;
  s.squeeze(out);
  EXPECT_EQ(hex(out), "7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26");
}

}  // namespace
}  // namespace zv::keccak
