/*
 * Tests the relay's half of the scheme: opening a sealed hello with the private key, and making
 * the certificate that proves it could. The known vector fixes the exact results, and the hybrid
 * test seals a hello of its own and compares what both sides derive. The refusal cases each spoil
 * one input.
 */
#include "lib/reality/relay.h"

#include <gtest/gtest.h>

#include "lib/reality/certificate.h"
#include "lib/tls13/client_hello.h"
#include "lib/tls13/handshake.h"
#include "reality/known_answer.h"

namespace zv::reality {
namespace {

using testdata::ka;
using testdata::ka_array;

TEST(RealityRelay, OpensTheKnownHello) {
  auto opened = open_client_hello(ka("clienthello_final"), ka("server_private_x25519"));
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->plain, ka_array<16>("sessionid_plain"));
  EXPECT_EQ(opened->auth_key, ka_array<32>("auth_key"));
}

TEST(RealityRelay, RefusesWhatItCannotOpen) {
  const Bytes& hello = ka("clienthello_final");
  Bytes other_key = ka("server_private_x25519");
  // Byte 5 lies outside the bits X25519 clamps, so the flip really changes the key.
  other_key[5] ^= 1;
  Bytes tampered = hello;
  tampered[hello.size() - 1] ^= 1;  // outside the session id: the additional data
  Bytes zero_sid = ka("clienthello_with_zero_sid");
  struct Case {
    const char* what;
    Bytes hello;
    Bytes key;
  };
  // The truncated case cuts after the session id: 4 header bytes, 2 of version, 32 of random, 1 of
  // length and 32 of session id make 71, so 80 bytes keep it whole but lose later fields.
  const Case cases[] = {
      {"another relay key", hello, other_key},
      {"hello changed after sealing", tampered, ka("server_private_x25519")},
      {"unsealed hello", zero_sid, ka("server_private_x25519")},
      {"truncated", Bytes(hello.begin(), hello.begin() + 80), ka("server_private_x25519")},
  };
  for (const auto& c : cases) EXPECT_FALSE(open_client_hello(c.hello, c.key)) << c.what;
}

TEST(RealityRelay, HybridKeyShareUsesItsX25519Half) {
  // A hello whose only share is X25519MLKEM768: the X25519 value is the last
  // 32 bytes.
  auto client = tls13::X25519Key::from_private(ka("client_private_x25519"));
  ASSERT_TRUE(client);
  tls13::ClientHelloParts parts;
  parts.random = ka_array<32>("client_random");
  parts.session_id = Bytes(32, 0);
  parts.cipher_suites = {0x1301};
  // The 1184 bytes for ML-KEM-768 are mere filler, since only the X25519 value in bytes 1184 to
  // 1215 matters for opening the hello.
  Bytes hybrid(1184 + 32, 0x5a);
  std::copy(client->public_key().begin(), client->public_key().end(), hybrid.end() - 32);
  const tls13::ext_body::KeyShareEntry shares[] = {{0x11ec, hybrid}};
  const std::uint16_t versions[] = {tls13::kTls13};
  parts.extensions = {{tls13::ext::key_share, tls13::ext_body::key_share(shares)},
                      {tls13::ext::supported_versions, tls13::ext_body::supported_versions(versions)}};
  const Bytes hello = tls13::encode_client_hello(parts);
  const auto plain = ka_array<16>("sessionid_plain");
  auto sealed = seal_client_hello(hello, *client, ka_array<32>("server_public_x25519"), plain);
  ASSERT_TRUE(sealed);
  auto opened = open_client_hello(sealed->hello, ka("server_private_x25519"));
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->plain, plain);
  EXPECT_EQ(opened->auth_key, sealed->auth_key);
}

TEST(RealityRelay, ProofCertificatePassesOnlyForItsKey) {
  const AuthKey auth = ka_array<32>("auth_key");
  auto der = proof_certificate(auth, ka("ed25519_seed"), "www.example.com");
  ASSERT_TRUE(der) << der.error().message();
  // Passing with the right key first shows that the refusal below comes from the changed key and
  // not from a bad certificate.
  EXPECT_TRUE(check_certificate(*der, auth));
  AuthKey other = auth;
  other[31] ^= 1;
  EXPECT_FALSE(check_certificate(*der, other));
}

}  // namespace
}  // namespace zv::reality
