/*
 * Checks key agreement, key derivation and sealing against fixed answers and failing input. The
 * tests follow the path a link takes: two X25519 key pairs give a shared secret, derive_link_keys
 * makes one key for each direction from a secret, and an Aead seals or opens under a key with the
 * nonce of a frame number. Each test makes its own keys, so no order is needed between them.
 */
#include "lib/obfs/crypto.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace zv::obfs {
namespace {

using test::hex;

Key from_hex(std::string_view h) {
  Key k{};
  // Two digits make one byte, so byte 1 comes from characters 2 and 3. The text must hold 64
  // digits; a shorter one makes substr or stoi throw.
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(std::stoi(std::string(h.substr(2 * i, 2)), nullptr, 16));
  return k;
}

// Known answers computed with an independent implementation (the key pair is
// the one of RFC 7748, section 6.1).
TEST(ObfsCrypto, X25519KnownAnswers) {
  auto alice = from_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  auto bob = from_hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(hex(x25519_public(alice).value()), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex(x25519_public(bob).value()), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  auto s1 = x25519_shared(alice, x25519_public(bob).value());
  auto s2 = x25519_shared(bob, x25519_public(alice).value());
  ASSERT_TRUE(s1);
  ASSERT_TRUE(s2);
  EXPECT_EQ(hex(*s1), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(*s1, *s2);
}

TEST(ObfsCrypto, GeneratedKeysAreClampedAndAgree) {
  auto a = x25519_generate().value();
  auto b = x25519_generate().value();
  EXPECT_NE(a.priv, b.priv);
  for (const auto& k : {a, b}) {
    // The three low bits are clear, so the scalar is a multiple of 8, the curve's cofactor. In the
    // last byte the top bit is clear and the next one set, which puts it between 0x40 and 0x7f.
    EXPECT_EQ(k.priv[0] & 7, 0);
    EXPECT_EQ(k.priv[31] & 0x80, 0);
    EXPECT_EQ(k.priv[31] & 0x40, 0x40);
    EXPECT_EQ(x25519_public(k.priv).value(), k.pub);
  }
  EXPECT_EQ(x25519_shared(a.priv, b.pub).value(), x25519_shared(b.priv, a.pub).value());
}

TEST(ObfsCrypto, LowOrderPeerKeysAreRejected) {
  auto mine = x25519_generate().value();
  Key zero{};
  Key one{};
  one[0] = 1;
  // A point of order 8.
  auto order8 = from_hex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800");
  // A clamped scalar takes each of these points to the all-zero secret, whatever the private key
  // is, so the agreement must fail rather than return it.
  for (const auto& peer : {zero, one, order8}) {
    auto r = x25519_shared(mine.priv, peer);
    ASSERT_FALSE(r) << hex(peer);
    EXPECT_EQ(r.error().message(), "bad input point: low order point");
  }
}

TEST(ObfsCrypto, HkdfSha3KnownAnswers) {
  Key secret{};
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(i);
  // With a key for each direction, both sides can count frames from 0 without using a nonce twice
  // under one key.
  auto keys = derive_link_keys(secret).value();
  EXPECT_EQ(hex(keys.a_to_b), "404c818bb9d4b73f50ef6266a674955d7ac07f0ca101b8fcb20e94984b049427");
  EXPECT_EQ(hex(keys.b_to_a), "218f989af2e895f04398baec52b810c591b04e2b2ce86fd1e10a6c63c707ab72");
}

TEST(ObfsCrypto, AeadKnownAnswerAndInPlaceOpen) {
  Key key = test::key_of(0);
  auto sealer = Aead::create(key, Aead::Mode::seal).value();
  auto opener = Aead::create(key, Aead::Mode::open).value();
  // The lengths are given because the text holds NUL bytes. The two parts are sealed as one
  // message: 4 + 6 bytes and a 16-byte tag make 26.
  std::string a("\x00\x08\x00\x00", 4), b("\x05hello", 6);
  ConstBytes parts[] = {as_bytes(a), as_bytes(b)};
  std::string out(a.size() + b.size() + kTagSize, '\0');
  ASSERT_TRUE(sealer.seal(frame_nonce(0), parts, std::as_writable_bytes(std::span(out))));
  EXPECT_EQ(hex(std::span(reinterpret_cast<const std::uint8_t*>(out.data()), out.size())),
            "18b04231a88ec3bd7f0e5f81bfb7fba84d0a844b6d2f47fea102");
  // Decrypts over the sealed bytes and returns the plaintext length, here 10; what follows in the
  // buffer is not part of the message.
  auto n = opener.open(frame_nonce(0), std::as_writable_bytes(std::span(out)));
  ASSERT_TRUE(n);
  EXPECT_EQ(out.substr(0, *n), a + b);
  // Reusing the context under the next nonce works; a wrong nonce fails.
  std::string again(out.size(), '\0');
  ASSERT_TRUE(sealer.seal(frame_nonce(1), parts, std::as_writable_bytes(std::span(again))));
  auto wrong = opener.open(frame_nonce(2), std::as_writable_bytes(std::span(again)));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "chacha20poly1305: message authentication failed");
}

}  // namespace
}  // namespace zv::obfs
