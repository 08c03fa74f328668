// The body AEADs against OpenSSL's EVP as the reference: both kinds, with
// and without associated data, sealed from several pieces, opened in place
// and into a separate buffer, and refused when any byte was changed.
#include "lib/vmess/crypto.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace zv::vmess {
namespace {

using Bytes8 = std::vector<u8>;

Bytes8 random_bytes_of(std::mt19937& rng, std::size_t n) {
  Bytes8 v(n);
  for (auto& b : v) b = static_cast<u8>(rng());
  return v;
}

const EVP_CIPHER* reference_cipher(Aead::Kind k) {
  return k == Aead::Kind::aes128gcm ? EVP_aes_128_gcm() : EVP_chacha20_poly1305();
}

// Ciphertext followed by the tag, from EVP in one call sequence.
Bytes8 reference_seal(Aead::Kind kind, const Bytes8& key, const Aead::Nonce& nonce, const Bytes8& aad,
                      const Bytes8& plain) {
  // Both ciphers keep the length of the plaintext, so the tag starts right at plain.size().
  Bytes8 out(plain.size() + Aead::kTag);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int len = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(c, reference_cipher(kind), nullptr, key.data(), nonce.data()), 1);
  // A null output pointer tells EVP that the input is associated data, which has to go in before
  // the plaintext.
  if (!aad.empty()) EVP_EncryptUpdate(c, nullptr, &len, aad.data(), static_cast<int>(aad.size()));
  if (!plain.empty()) EVP_EncryptUpdate(c, out.data(), &len, plain.data(), static_cast<int>(plain.size()));
  // No further ciphertext comes out here, but the tag can be fetched only after this call.
  EVP_EncryptFinal_ex(c, out.data() + plain.size(), &len);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, Aead::kTag, out.data() + plain.size());
  EVP_CIPHER_CTX_free(c);
  return out;
}

TEST(Aead, AgreesWithOpenSslAndRefusesChanges) {
  struct Kind {
    const char* name;
    Aead::Kind kind;
    std::size_t key_size;
  };
  const Kind kinds[] = {{"aes-128-gcm", Aead::Kind::aes128gcm, 16},
                        {"chacha20-poly1305", Aead::Kind::chacha20poly1305, 32}};
  // The fixed seed gives the same keys, nonces and data on each run, so a failure can be repeated.
  std::mt19937 rng(11);
  for (const auto& k : kinds) {
    auto key = random_bytes_of(rng, k.key_size);
    auto sealer = Aead::create(k.kind, key, Aead::Dir::seal);
    auto opener = Aead::create(k.kind, key, Aead::Dir::open);
    ASSERT_TRUE(sealer && opener);
    // The same contexts serve every message, as they do for a connection.
    for (std::size_t size : {0, 1, 15, 16, 17, 2040, 8192}) {
      for (std::size_t aad_size : {0, 16}) {
        SCOPED_TRACE(std::string(k.name) + " size " + std::to_string(size) + " aad " + std::to_string(aad_size));
        Aead::Nonce nonce;
        // A new nonce per message: both ciphers lose their protection when a nonce is used twice
        // under one key.
        for (auto& b : nonce) b = static_cast<u8>(rng());
        auto aad = random_bytes_of(rng, aad_size);
        auto plain = random_bytes_of(rng, size);
        auto want = reference_seal(k.kind, key, nonce, aad, plain);

        // Sealed from three uneven pieces.
        std::size_t a = size / 3, b = size / 2;
        // Size 17 gives a = 5 and b = 8, so pieces of 5, 3 and 9 bytes; size 1 gives 0, 0 and 1.
        // Empty pieces and pieces ending inside a cipher block must not change the result.
        std::vector<ConstBytes> pieces;
        auto whole = std::as_bytes(std::span(plain));
        pieces.push_back(whole.first(a));
        pieces.push_back(whole.subspan(a, b - a));
        pieces.push_back(whole.subspan(b));
        Bytes8 sealed(size + Aead::kTag);
        ASSERT_TRUE(sealer->seal(nonce, aad, pieces, sealed));
        // Sealing is deterministic for a given key, nonce, associated data and plaintext, so the
        // bytes can be compared directly.
        EXPECT_EQ(sealed, want);

        // The buffer is three bytes longer than the plaintext, so the returned count, not the
        // buffer size, has to tell the length.
        Bytes8 out(size + 3);
        auto n = opener->open_to(nonce, aad, want, out);
        ASSERT_TRUE(n.has_value()) << n.error().message();
        EXPECT_EQ(*n, size);
        EXPECT_TRUE(std::equal(plain.begin(), plain.end(), out.begin()));

        // open overwrites its input, so it works on a copy and want stays intact for the checks
        // that follow.
        Bytes8 in_place = want;
        n = opener->open(nonce, aad, in_place);
        ASSERT_TRUE(n.has_value()) << n.error().message();
        EXPECT_TRUE(std::equal(plain.begin(), plain.end(), in_place.begin()));

        // A changed byte anywhere (ciphertext, tag, associated data or
        // nonce) fails both ways, and the next message still opens.
        std::vector<std::pair<const char*, std::function<void(Bytes8&, Bytes8&, Aead::Nonce&)>>> changes = {
            {"tag", [](Bytes8& w, Bytes8&, Aead::Nonce&) { w.back() ^= 1; }},
            {"nonce", [](Bytes8&, Bytes8&, Aead::Nonce& nn) { nn[0] ^= 0x80; }},
        };
        // An empty message has no ciphertext byte to change, and without associated data there is
        // nothing to change in the next case either.
        if (size > 0) changes.push_back({"ciphertext", [](Bytes8& w, Bytes8&, Aead::Nonce&) { w[0] ^= 1; }});
        if (aad_size > 0) changes.push_back({"aad", [](Bytes8&, Bytes8& ad, Aead::Nonce&) { ad[3] ^= 1; }});
        for (auto& [what, change] : changes) {
          SCOPED_TRACE(what);
          // Fresh copies for each change, so exactly one input differs from the valid message.
          auto w = want;
          auto ad = aad;
          auto nn = nonce;
          change(w, ad, nn);
          auto r = opener->open_to(nn, ad, w, out);
          ASSERT_FALSE(r.has_value());
          EXPECT_EQ(r.error().message(), "message authentication failed");
          // open_to wrote to out and left w alone, so open now meets the same changed message.
          r = opener->open(nn, ad, w);
          ASSERT_FALSE(r.has_value());
          EXPECT_EQ(r.error().message(), "message authentication failed");
        }
        // The earlier in-place open replaced the ciphertext, so it is copied again. Success here
        // shows that the refusals left nothing behind in the opener's context.
        in_place = want;
        EXPECT_TRUE(opener->open(nonce, aad, in_place));
      }
    }
  }
}

TEST(Aead, RefusesMisuse) {
  Bytes8 key(16, 7);
  // The key length has to fit the kind: 16 bytes for AES-128 and 32 for ChaCha20, here given the
  // wrong way round.
  EXPECT_FALSE(Aead::create(Aead::Kind::aes128gcm, Bytes8(32), Aead::Dir::seal));
  EXPECT_FALSE(Aead::create(Aead::Kind::chacha20poly1305, key, Aead::Dir::seal));
  auto sealer = Aead::create(Aead::Kind::aes128gcm, key, Aead::Dir::seal);
  auto opener = Aead::create(Aead::Kind::aes128gcm, key, Aead::Dir::open);
  ASSERT_TRUE(sealer && opener);
  Aead::Nonce nonce{};
  // One byte less than a tag; taking the tag length off would give a negative plaintext length.
  Bytes8 short_data(Aead::kTag - 1), out(64);
  EXPECT_FALSE(opener->open(nonce, {}, short_data));
  // Output too small for the plaintext, and the wrong direction.
  Bytes8 sealed(Aead::kTag + 10);
  // The message has 10 bytes before its tag and the output has room for 9.
  EXPECT_FALSE(opener->open_to(nonce, {}, sealed, std::span(out).first(9)));
  EXPECT_FALSE(sealer->open(nonce, {}, sealed));
  std::array<std::byte, 4> p{};
  std::vector<ConstBytes> pieces{p};
  // Sealing 4 bytes needs room for 4 plus the tag, and this buffer is one byte short.
  Bytes8 wrong(4 + Aead::kTag - 1);
  EXPECT_FALSE(sealer->seal(nonce, {}, pieces, wrong));
  Bytes8 right(4 + Aead::kTag);
  // The buffer has the right size now, which leaves the direction as the reason for refusal.
  EXPECT_FALSE(opener->seal(nonce, {}, pieces, right));
}

}  // namespace
}  // namespace zv::vmess
