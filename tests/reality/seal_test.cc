/*
 * Checks the client side of the REALITY seal, mostly against stored known-answer vectors. The
 * chain under test runs from the 16-byte session id plaintext, through the auth key derived from
 * an X25519 exchange, to a ClientHello whose 32-byte session id is replaced by the sealed value.
 * client_share() supplies a fixed client key, which makes the output reproducible byte for byte.
 * Further tests change one input and expect a different seal, or pass in malformed hellos and a
 * bad relay key and expect an error.
 */
#include "lib/reality/seal.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "reality/known_answer.h"

namespace zv::reality {
namespace {

using testdata::ka;
using testdata::ka_array;

// Rebuilds the same key on each call and moves it out to the caller, so no test depends on a key
// that another one has used.
tls13::X25519Key client_share() {
  auto k = tls13::X25519Key::from_private(ka("client_private_x25519"));
  EXPECT_TRUE(k);
  return std::move(*k);
}

TEST(RealitySeal, SessionIdPlaintext) {
  const ShortId sid{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  EXPECT_EQ(session_id_plain(kDefaultVersion, 0x68000000, sid), ka_array<16>("sessionid_plain"));
  // A short id shorter than 8 bytes is zero-filled on the right.
  const ShortId short_one{0xa1, 0xb2};
  // Bytes 0 to 2 are the version, byte 3 is zero, bytes 4 to 7 are the time in big-endian order
  // and bytes 8 to 15 the short id.
  const std::array<u8, 16> want{1, 2, 3, 0, 0xde, 0xad, 0xbe, 0xef, 0xa1, 0xb2, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(session_id_plain({1, 2, 3}, 0xdeadbeef, short_one), want);
}

TEST(RealitySeal, ClientShareMatchesVector) {
  EXPECT_EQ(client_share().public_key(), ka_array<32>("client_public_x25519"));
}

TEST(RealitySeal, AuthKeyKnownAnswer) {
  auto key = derive_auth_key(client_share(), ka_array<32>("server_public_x25519"), ka_array<32>("client_random"));
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(*key, ka_array<32>("auth_key"));
}

TEST(RealitySeal, SealedHelloKnownAnswer) {
  const Bytes& zero_sid = ka("clienthello_with_zero_sid");
  auto sealed =
      seal_client_hello(zero_sid, client_share(), ka_array<32>("server_public_x25519"), ka_array<16>("sessionid_plain"));
  ASSERT_TRUE(sealed) << sealed.error().message();
  EXPECT_EQ(sealed->auth_key, ka_array<32>("auth_key"));
  EXPECT_EQ(sealed->hello, ka("clienthello_final"));
  ASSERT_EQ(sealed->hello.size(), zero_sid.size());
  // The session id starts after the 4-byte handshake header, 2 version bytes, 32 random bytes and
  // 1 length byte: 4 + 2 + 32 + 1 = 39, and 39 + 32 = 71.
  EXPECT_EQ(Bytes(sealed->hello.begin() + 39, sealed->hello.begin() + 71), ka("sealed_session_id"));
  std::array<u8, 32> digest{};
  SHA256(sealed->hello.data(), sealed->hello.size(), digest.data());
  EXPECT_EQ(digest, ka_array<32>("sha256_clienthello_final"));
}

TEST(RealitySeal, WhateverSessionIdTheHelloCarriesIsReplaced) {
  // The final hello fed back in: its sealed id is zeroed before sealing, so
  // the result is the same.
  auto sealed = seal_client_hello(ka("clienthello_final"), client_share(), ka_array<32>("server_public_x25519"),
                                  ka_array<16>("sessionid_plain"));
  ASSERT_TRUE(sealed) << sealed.error().message();
  EXPECT_EQ(sealed->hello, ka("clienthello_final"));
}

TEST(RealitySeal, OtherInputsChangeTheSeal) {
  const Bytes& hello = ka("clienthello_with_zero_sid");
  const auto relay = ka_array<32>("server_public_x25519");
  auto plain = ka_array<16>("sessionid_plain");
  plain[15] ^= 1;
  auto a = seal_client_hello(hello, client_share(), relay, plain);
  ASSERT_TRUE(a);
  EXPECT_NE(a->hello, ka("clienthello_final"));
  // The plaintext takes no part in deriving the key, so only the hello differs.
  EXPECT_EQ(a->auth_key, ka_array<32>("auth_key"));
  // Any change elsewhere in the hello changes the additional data.
  Bytes other = hello;
  // The last byte lies outside the session id. The sealed id still has to change, because the seal
  // authenticates the whole hello.
  other.back() ^= 1;
  auto b = seal_client_hello(other, client_share(), relay, ka_array<16>("sessionid_plain"));
  ASSERT_TRUE(b);
  EXPECT_NE(Bytes(b->hello.begin() + 39, b->hello.begin() + 71), ka("sealed_session_id"));
}

TEST(RealitySeal, RefusesHellosWithoutA32ByteSessionId) {
  const Bytes& good = ka("clienthello_with_zero_sid");
  const auto relay = ka_array<32>("server_public_x25519");
  const auto plain = ka_array<16>("sessionid_plain");
  struct Case {
    const char* what;
    Bytes hello;
  };
  Bytes wrong_type = good;
  wrong_type[0] = 2;
  Bytes wrong_length = good;
  // Byte 3 is the low byte of the 24-bit handshake length, so the header is now off by one from
  // the real size.
  wrong_length[3] ^= 1;
  Bytes short_sid = good;
  short_sid[38] = 16;
  // The 60-byte case ends inside the session id, which spans bytes 39 to 70. The 16-byte case
  // changes only the length byte at offset 38.
  const Case cases[] = {
      {"empty", {}},
      {"truncated", Bytes(good.begin(), good.begin() + 60)},
      {"not a ClientHello", wrong_type},
      {"length mismatch", wrong_length},
      {"16-byte session id", short_sid},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(seal_client_hello(c.hello, client_share(), relay, plain)) << c.what;
  }
}

TEST(RealitySeal, RefusesALowOrderRelayKey) {
  const PublicKey zero{};
  auto key = derive_auth_key(client_share(), zero, ka_array<32>("client_random"));
  ASSERT_FALSE(key);
  // rfind with position 0 matches only at the start, so this tests for the prefix.
  EXPECT_EQ(key.error().message().rfind("reality: ", 0), 0u) << key.error().message();
}

}  // namespace
}  // namespace zv::reality
