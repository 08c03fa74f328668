/*
 * Tests X25519 key agreement against published vectors, with generated keys and with inputs that
 * must be refused. Known private keys have to reproduce both the public keys and the shared
 * secret, and a long iteration feeds results back in as keys. Generated pairs have no known
 * answer, so they are checked against each other.
 */
#include "lib/tls13/x25519.h"

#include <gtest/gtest.h>

#include "tls13/rfc8448.h"

namespace zv::tls13 {
namespace {

using rfc8448::unhex;

// Turns the fixed-size key into Bytes so that it compares directly with what unhex returns.
Bytes b(const X25519Key::Key& k) { return Bytes(k.begin(), k.end()); }

TEST(X25519, KnownAnswers) {
  struct Case {
    const char* source;
    std::string_view priv_a, pub_a, priv_b, pub_b, shared;
  };
  const Case cases[] = {
      {"RFC 7748 6.1", "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a",
       "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
      {"RFC 8448 3", rfc8448::kClientPrivate, rfc8448::kClientPublic, rfc8448::kServerPrivate,
       rfc8448::kServerPublic, rfc8448::kSharedSecret},
  };
  for (const auto& c : cases) {
    auto a = X25519Key::from_private(unhex(c.priv_a));
    auto bk = X25519Key::from_private(unhex(c.priv_b));
    ASSERT_TRUE(a.has_value() && bk.has_value()) << c.source;
    EXPECT_EQ(b(a->public_key()), unhex(c.pub_a)) << c.source;
    EXPECT_EQ(b(bk->public_key()), unhex(c.pub_b)) << c.source;
    // Each side combines its own private key with the other's public key, and both must arrive at
    // the vector's secret, not merely at the same value.
    auto s1 = a->shared_secret(unhex(c.pub_b));
    auto s2 = bk->shared_secret(unhex(c.pub_a));
    ASSERT_TRUE(s1.has_value() && s2.has_value()) << c.source;
    EXPECT_EQ(b(*s1), unhex(c.shared)) << c.source;
    EXPECT_EQ(b(*s2), unhex(c.shared)) << c.source;
  }
}

TEST(X25519, Rfc7748IteratedFunction) {
  // k = u = 9; then k, u = X25519(k, u), k.
  Bytes k(32, 0), u(32, 0);
  // 9 is the u coordinate of the curve's base point, so the first round computes the public key of
  // the scalar k.
  k[0] = u[0] = 9;
  for (int i = 1; i <= 1000; ++i) {
    auto key = X25519Key::from_private(k);
    ASSERT_TRUE(key.has_value());
    auto r = key->shared_secret(u);
    ASSERT_TRUE(r.has_value());
    // u must take the old k before k is overwritten; swapping these two lines would make both
    // equal to the new result.
    u = k;
    k = b(*r);
    // The check after one round separates a plainly wrong function from an error that shows only
    // in some of the 1,000 rounds.
    if (i == 1) {
      EXPECT_EQ(k, unhex("422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079"));
    }
  }
  EXPECT_EQ(k, unhex("684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51"));
}

TEST(X25519, GeneratedPairsAgree) {
  auto a = X25519Key::generate();
  auto c = X25519Key::generate();
  ASSERT_TRUE(a.has_value() && c.has_value());
  // Guards against a generator that returns the same key each time, which the agreement check
  // below would not notice.
  EXPECT_NE(a->public_key(), c->public_key());
  auto s1 = a->shared_secret(c->public_key());
  auto s2 = c->shared_secret(a->public_key());
  ASSERT_TRUE(s1.has_value() && s2.has_value());
  EXPECT_EQ(*s1, *s2);
}

TEST(X25519, RefusesBadPeerValues) {
  auto a = X25519Key::generate();
  ASSERT_TRUE(a.has_value());
  // The small-order points give an all-zero secret with any private key, because X25519 scalars
  // are multiples of 8. TLS 1.3 requires such a result to be refused. The last two entries miss
  // the 32-byte length by one on either side.
  const Bytes bad[] = {
      Bytes(32, 0),                                                                    // the zero point
      unhex("0100000000000000000000000000000000000000000000000000000000000000"),       // small order
      unhex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"),       // order 8
      Bytes(31, 5),                                                                    // wrong size
      Bytes(33, 5),
  };
  for (const auto& p : bad) EXPECT_FALSE(a->shared_secret(p).has_value()) << testing::PrintToString(p);
  // Private keys have the same fixed length, so 31 bytes are refused and not padded.
  EXPECT_FALSE(X25519Key::from_private(Bytes(31, 1)).has_value());
}

}  // namespace
}  // namespace zv::tls13
