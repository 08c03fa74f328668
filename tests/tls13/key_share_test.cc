// Key shares: X25519 and X25519MLKEM768, on their own and in whole
// handshakes against a scripted server.
#include "lib/tls13/key_share.h"

#include <gtest/gtest.h>

#include "lib/tls13/browser_hello.h"
#include "lib/tls13/client_handshake.h"
#include "tls13/rfc8448.h"
#include "tls13/scripted_server.h"

namespace zv::tls13 {
namespace {

using rfc8448::unhex;

// RFC 7748 6.1: Alice's key, Bob's public value and their shared secret.
constexpr std::string_view kAlicePrivate = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
constexpr std::string_view kAlicePublic = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
constexpr std::string_view kBobPrivate = "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb";
constexpr std::string_view kBobPublic = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";
constexpr std::string_view kShared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";

// Fills a seed with consecutive bytes counting up from start, so key generation and encapsulation
// give the same result on every run. seed(3) holds 3, 4, 5 and so on, and a test that needs the
// same randomness twice just calls it again with the same number.
mlkem::Seed seed(u8 start) {
  mlkem::Seed s;
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<u8>(start + i);
  return s;
}

// Gives the same share on every call, since both halves come from fixed input. HybridLayout
// depends on that: it runs mlkem::generate_key again with seed(1) and seed(2) to get the expected
// encapsulation key. Changing the seeds here means changing them there too. The private key is
// dereferenced without a check, which holds because the vector is a valid 32-byte key.
KeyShare hybrid_from_alice() {
  return KeyShare::x25519_mlkem768(mlkem::generate_key(seed(1), seed(2)),
                                   *X25519Key::from_private(unhex(kAlicePrivate)));
}

Bytes cat(ByteView a, ByteView b) {
  Bytes out(a.begin(), a.end());
  put(out, b);
  return out;
}

// The hybrid share and secret are the ML-KEM part followed by the X25519
// part, each as its own algorithm gives it.
TEST(KeyShare, HybridLayout) {
  const KeyShare share = hybrid_from_alice();
  EXPECT_EQ(share.group(), 0x11ec);
  const mlkem::KeyPair kp = mlkem::generate_key(seed(1), seed(2));
  const Bytes pub = share.public_share();
  // 1184 bytes of ML-KEM-768 encapsulation key and 32 of X25519 public value make 1216.
  ASSERT_EQ(pub.size(), 1216u);
  EXPECT_EQ(pub, cat(kp.encapsulation_key, unhex(kAlicePublic)));

  auto bob = X25519Key::from_private(unhex(kBobPrivate));
  // seed(3) is the encapsulation randomness. The direct mlkem::encapsulate call below takes the
  // same seed, so it yields the same ciphertext and secret, and both halves of the answer can be
  // compared byte for byte.
  auto answer = answer_key_share(kGroupX25519MLKEM768, pub, *bob, seed(3));
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  auto enc = mlkem::encapsulate(kp.encapsulation_key, seed(3));
  // A 1088-byte ML-KEM ciphertext and a 32-byte X25519 value. The two directions differ in size,
  // 1216 out and 1120 back, so a length check has to know which side it is on.
  ASSERT_EQ(answer->share.size(), 1120u);
  EXPECT_EQ(answer->share, cat(enc->ciphertext, unhex(kBobPublic)));
  EXPECT_EQ(answer->shared_secret, cat(enc->shared_secret, unhex(kShared)));

  // The client gets there by the other route, decapsulating the first part and running X25519 with
  // its own private key on the last 32 bytes. Equal results show that both sides split and join
  // the parts in the same order.
  auto ours = share.shared_secret(answer->share);
  ASSERT_TRUE(ours.has_value()) << ours.error().message();
  EXPECT_EQ(*ours, answer->shared_secret);
}

TEST(KeyShare, X25519Alone) {
  const KeyShare share = KeyShare::x25519(*X25519Key::from_private(unhex(kAlicePrivate)));
  EXPECT_EQ(share.group(), 0x001d);
  EXPECT_EQ(share.public_share(), unhex(kAlicePublic));
  auto ours = share.shared_secret(unhex(kBobPublic));
  ASSERT_TRUE(ours.has_value());
  EXPECT_EQ(*ours, unhex(kShared));
}

// Uses fresh random keys in place of the fixed vectors, so the only possible check is that the two
// sides agree with each other and that the secret has the right length.
TEST(KeyShare, GeneratedSharesAgreeWithTheServer) {
  for (std::uint16_t group : {kGroupX25519, kGroupX25519MLKEM768}) {
    auto share = KeyShare::generate(group);
    ASSERT_TRUE(share.has_value()) << share.error().message();
    auto server = X25519Key::generate();
    auto answer = answer_key_share(group, share->public_share(), *server, seed(9));
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    auto ours = share->shared_secret(answer->share);
    ASSERT_TRUE(ours.has_value()) << ours.error().message();
    EXPECT_EQ(*ours, answer->shared_secret) << group;
    // The hybrid secret is two 32-byte secrets joined, hence 64.
    EXPECT_EQ(ours->size(), group == kGroupX25519 ? 32u : 64u);
  }
  // The message prints the group in decimal: 0x0018 is 24.
  auto other = KeyShare::generate(0x0018);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().message(), "tls: unsupported key share group 24");
}

// The server side is played here by a P256Key directly and not by answer_key_share, so both
// directions of the agreement are computed and compared by hand.
TEST(KeyShare, Secp256r1) {
  auto share = KeyShare::generate(kGroupSecp256r1);
  ASSERT_TRUE(share.has_value()) << share.error().message();
  EXPECT_EQ(share->group(), 0x0017);
  const Bytes pub = share->public_share();
  // One format byte, then x and y at 32 bytes each.
  ASSERT_EQ(pub.size(), 65u);
  EXPECT_EQ(pub[0], 4);  // uncompressed
  auto server = P256Key::generate();
  ASSERT_TRUE(server.has_value());
  auto ours = share->shared_secret(server->public_key());
  ASSERT_TRUE(ours.has_value()) << ours.error().message();
  auto theirs = server->shared_secret(pub);
  ASSERT_TRUE(theirs.has_value()) << theirs.error().message();
  // The other side's secret is copied into Bytes so that both operands have the same type.
  EXPECT_EQ(*ours, Bytes(theirs->begin(), theirs->end()));

  // The first 33 bytes are the format byte and x, which is the length of a compressed point.
  // Prefix 2 stands for an even y. Since x comes from a real point, either parity names a point on
  // the curve, so the refusal can only be about the form.
  Bytes compressed(server->public_key().begin(), server->public_key().begin() + 33);
  compressed[0] = 2;
  // Right length and right prefix, so it gets past the check on form. With x and y both made of
  // 0x01 bytes it is not a point on the curve, which is why its expected message is the one from
  // key agreement.
  Bytes off_curve(65, 1);
  off_curve[0] = 4;
  struct Case {
    const char* name;
    Bytes share;
    std::string_view message;
  };
  const Case cases[] = {
      {"compressed point", compressed, "tls: p-256 key share must be an uncompressed point"},
      {"x25519-sized", Bytes(32, 9), "tls: p-256 key share must be an uncompressed point"},
      {"point off the curve", off_curve, "tls: p-256 key agreement failed"},
  };
  for (const auto& c : cases) {
    auto r = share->shared_secret(c.share);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
}

TEST(KeyShare, RefusesBadShares) {
  const KeyShare share = hybrid_from_alice();
  auto bob = X25519Key::from_private(unhex(kBobPrivate));
  auto answer = answer_key_share(kGroupX25519MLKEM768, share.public_share(), *bob, seed(3));
  ASSERT_TRUE(answer.has_value());
  // Only the last 32 bytes are cleared, which is where the hybrid keeps its X25519 part. The
  // length stays 1120 and the ML-KEM ciphertext stays valid, so the case gets past the length
  // check. X25519 with an all-zero public value gives an all-zero secret, which has to be refused.
  Bytes zero_x25519 = answer->share;
  std::fill(zero_x25519.end() - 32, zero_x25519.end(), 0);
  struct Case {
    const char* name;
    Bytes server_share;
    std::string_view message;
  };
  // The first two cases fail on length, 32 and 1119 bytes where 1120 are needed. The third has the
  // right length and fails later, in the X25519 step, hence the different message.
  const Case cases[] = {
      {"x25519 share alone", unhex(kBobPublic), "tls: bad X25519MLKEM768 key share"},
      {"one byte short", Bytes(answer->share.begin(), answer->share.end() - 1), "tls: bad X25519MLKEM768 key share"},
      {"small-order x25519 part", zero_x25519, "tls: x25519 key agreement failed"},
  };
  for (const auto& c : cases) {
    auto r = share.shared_secret(c.server_share);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
  // The server side refuses a short client share too.
  auto short_client = answer_key_share(kGroupX25519MLKEM768, unhex(kAlicePublic), *bob, seed(3));
  // Alice's X25519 value alone is 32 bytes, where a hybrid client share needs 1216.
  ASSERT_FALSE(short_client.has_value());
  EXPECT_EQ(short_client.error().message(), "tls: bad X25519MLKEM768 key share");
}

// ---- whole handshakes ----

std::vector<KeyShare> offer(const std::vector<std::uint16_t>& groups) {
  // Keeps the order of groups. Each result is dereferenced unchecked, so callers may pass only
  // groups that KeyShare::generate supports.
  std::vector<KeyShare> v;
  for (auto g : groups) v.push_back(*KeyShare::generate(g));
  return v;
}

// Feeds the server's answer to the client; the hello is rebuilt from the
// same shares, so it is what the client handshake was given.
Result<Bytes> handshake(ClientHandshake& hs, testing::ScriptedServer& server, const Bytes& hello) {
  // The server produces its whole answer at once, but the client has to read the ServerHello
  // first: the keys that open the flight come out of it. An error there is returned at once and
  // the flight is not fed. On success the result is what the client sends back, its Finished,
  // which callers pass to check_client_finished.
  auto a = server.answer(hello);
  auto r = hs.on_record(a.server_hello);
  if (!r) return r;
  return hs.on_record(a.flight);
}

TEST(KeyShareHandshake, CompletesWithTheGroupTheServerPicks) {
  struct Case {
    const char* name;
    std::vector<std::uint16_t> offered;
    std::vector<std::uint16_t> server_preference;
    std::uint16_t want;
  };
  // The outcome is the server's preference limited to what was offered. In the last case the
  // server lists the hybrid first, but the hello carries only X25519, so 0x001d is expected.
  const Case cases[] = {
      {"hybrid offered and picked", {kGroupX25519MLKEM768, kGroupX25519}, {kGroupX25519MLKEM768}, 0x11ec},
      {"hybrid alone", {kGroupX25519MLKEM768}, {kGroupX25519MLKEM768, kGroupX25519}, 0x11ec},
      {"x25519 picked over the hybrid", {kGroupX25519MLKEM768, kGroupX25519}, {kGroupX25519}, 0x001d},
      {"x25519 alone", {kGroupX25519}, {kGroupX25519MLKEM768, kGroupX25519}, 0x001d},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<KeyShare> shares = offer(c.offered);
    // The hello has to be built before the next statement, which moves the shares, private keys
    // included, into the handshake.
    const Bytes hello = testing::hello_with_shares(shares);
    // The callback accepts any certificate, so the outcome turns on the key exchange and not on
    // who signed.
    ClientHandshake hs(hello, std::move(shares), [](const Certificate&) -> Result<void> { return {}; });
    testing::ScriptedServer server;
    server.preference = c.server_preference;
    auto fin = handshake(hs, server, hello);
    ASSERT_TRUE(fin.has_value()) << fin.error().message();
    ASSERT_TRUE(hs.done());
    EXPECT_EQ(hs.group(), c.want);
    EXPECT_EQ(server.group, c.want);
    EXPECT_EQ(server.shared_secret.size(), c.want == kGroupX25519 ? 32u : 64u);
    // The handshake secret is derived from the shared secret, so equality here shows that the
    // client computed the same key exchange result, although the test never sees the client's
    // copy.
    EXPECT_EQ(hs.schedule()->handshake_secret(), server.schedule->handshake_secret());
    server.check_client_finished(*fin);

    // Application data from the server opens with the client's reader.
    const CipherSuite suite = CipherSuite::aes128_gcm_sha256;
    // A new cipher starts at sequence number 0. The record below therefore opens only if the
    // client's reader has already moved to the server's application keys and has read nothing
    // under them yet.
    auto out = RecordCipher::create(suite, traffic_keys(suite, server.schedule->server_application_secret()),
                                    RecordCipher::Dir::seal);
    Bytes rec = *out->seal(ContentType::application_data, Bytes{'h', 'i'});
    auto reader = hs.take_reader();
    auto opened = reader.open(rec);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    EXPECT_EQ(Bytes(opened->content.begin(), opened->content.end()), (Bytes{'h', 'i'}));
  }
}

TEST(KeyShareHandshake, RefusesBadServerChoices) {
  // An empty group or share leaves that part to the scripted server; a set one is forced into its
  // ServerHello.
  struct Case {
    const char* name;
    std::vector<std::uint16_t> offered;
    std::optional<std::uint16_t> group;
    std::optional<Bytes> share;
    std::string_view message;
  };
  // In the first two cases the share has the right size for the forced group, 65 bytes for P-256
  // and 1120 for the hybrid, so the refusal rests on the group alone. The last two keep the
  // offered hybrid and miss 1120 from below and from above, with 32 and 1121 bytes.
  const Case cases[] = {
      {"group not offered", {kGroupX25519MLKEM768, kGroupX25519}, 0x0017, Bytes(65, 4),
       "tls: server chose a key share group that was not offered"},
      {"hybrid answered but only x25519 offered", {kGroupX25519}, kGroupX25519MLKEM768, Bytes(1120, 1),
       "tls: server chose a key share group that was not offered"},
      {"x25519-sized answer for the hybrid", {kGroupX25519MLKEM768}, std::nullopt, Bytes(32, 9),
       "tls: bad X25519MLKEM768 key share"},
      {"oversized hybrid answer", {kGroupX25519MLKEM768}, std::nullopt, Bytes(1121, 9),
       "tls: bad X25519MLKEM768 key share"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<KeyShare> shares = offer(c.offered);
    const Bytes hello = testing::hello_with_shares(shares);
    ClientHandshake hs(hello, std::move(shares), [](const Certificate&) -> Result<void> { return {}; });
    testing::ScriptedServer server;
    server.force_group = c.group;
    server.force_share = c.share;
    // Only the ServerHello is fed. The refusal has to come from that message, before any protected
    // record is read.
    auto a = server.answer(hello);
    auto r = hs.on_record(a.server_hello);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_FALSE(hs.done());
  }
}

// The server's suite must be one the hello listed, whatever the engine
// itself could speak.
TEST(KeyShareHandshake, RefusesASuiteThatWasNotOffered) {
  struct Case {
    std::vector<std::uint16_t> suites;
    bool accepted;
  };
  // The scripted server answers with 0x1301 in each case, listed or not. The third list shows that
  // its position does not matter and that a GREASE value such as 0x0a0a in front does no harm.
  const Case cases[] = {
      {{0x1302}, false},
      {{0x1303, 0x1302}, false},
      {{0x0a0a, 0x1302, 0x1301}, true},
      {{0x1301}, true},
  };
  for (const auto& c : cases) {
    std::vector<KeyShare> shares = offer({kGroupX25519});
    const Bytes hello = testing::hello_with_shares(shares, c.suites);
    ClientHandshake hs(hello, std::move(shares), [](const Certificate&) -> Result<void> { return {}; });
    testing::ScriptedServer server;
    Bytes sh = server.answer(hello).server_hello;
    auto r = hs.on_record(sh);
    EXPECT_EQ(r.has_value(), c.accepted) << c.suites.size();
    if (!c.accepted) {
      // 4865 is 0x1301 in decimal.
      EXPECT_EQ(r.error().message(), "tls: server chose cipher suite 4865 that was not offered");
    }
  }
}

// The server may only name a protocol the hello offered.
TEST(KeyShareHandshake, AlpnMustBeOneOffered) {
  struct Case {
    const char* name;
    std::vector<std::string_view> offered;
    std::optional<std::string> chosen;
    std::string_view error;  // empty: the handshake completes
  };
  // The "http" case needs names compared whole: a test for a common prefix would let it pass
  // against "http/1.1". With nothing offered, any choice by the server is an error, while no
  // choice is fine.
  const Case cases[] = {
      {"h2 of two", {"h2", "http/1.1"}, "h2", ""},
      {"http/1.1 of two", {"h2", "http/1.1"}, "http/1.1", ""},
      {"none chosen", {"h2"}, std::nullopt, ""},
      {"not offered", {"h2", "http/1.1"}, "h3", "tls: server chose ALPN protocol h3 that was not offered"},
      {"prefix of an offered one", {"http/1.1"}, "http", "tls: server chose ALPN protocol http that was not offered"},
      {"nothing offered", {}, "h2", "tls: server chose ALPN protocol h2 that was not offered"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<KeyShare> shares = offer({kGroupX25519});
    const Bytes hello = testing::hello_with_shares(shares, {0x1301}, c.offered);
    ClientHandshake hs(hello, std::move(shares), [](const Certificate&) -> Result<void> { return {}; });
    testing::ScriptedServer server;
    server.alpn = c.chosen;
    // ALPN is answered in EncryptedExtensions, which is part of the protected flight, so the
    // ServerHello is accepted first and a bad name shows up only in the second step.
    auto r = handshake(hs, server, hello);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_TRUE(hs.done());
      // Also covers the case with no choice, where both sides of the comparison are empty.
      EXPECT_EQ(hs.alpn(), c.chosen);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

// A browser-shaped hello with real shares runs the whole handshake; the
// server's pick among the shares decides the group.
TEST(KeyShareHandshake, BrowserHellosCompleteWithTheGroupPicked) {
  // Four browsers with two picks each make eight handshakes. Each browser's group list has to
  // contain both picks, or the server could not choose them.
  for (Browser b : {Browser::chrome, Browser::safari, Browser::firefox, Browser::edge}) {
    for (std::uint16_t pick : {kGroupX25519MLKEM768, kGroupX25519}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(b)) + "/" + std::to_string(pick));
      std::vector<KeyShare> shares;
      BrowserHelloInput in;
      in.server_name = "test.example";
      in.session_id = Bytes(32, 0x42);
      for (auto g : browser_key_share_groups(b)) {
        // The private share and its public half are stored together, one for each group. The
        // client later agrees with the key kept in shares, so the hello must carry the public half
        // of that same key.
        shares.push_back(*KeyShare::generate(g));
        in.key_shares.push_back({g, shares.back().public_share()});
      }
      u8 counter = 0;
      // Stands in for the random source. The counter is captured by reference and runs on from one
      // call to the next, so successive requests get different bytes while each run repeats the
      // same sequence.
      auto parts = browser_hello_parts(b, in, [&](std::span<u8> out) {
        for (auto& x : out) x = counter++;
      });
      ASSERT_TRUE(parts.has_value()) << parts.error().message();
      const Bytes hello = encode_client_hello(*parts);
      ClientHandshake hs(hello, std::move(shares), [](const Certificate&) -> Result<void> { return {}; });
      testing::ScriptedServer server;
      server.preference = {pick};
      auto fin = handshake(hs, server, hello);
      ASSERT_TRUE(fin.has_value()) << fin.error().message();
      EXPECT_TRUE(hs.done());
      EXPECT_EQ(hs.group(), pick);
      server.check_client_finished(*fin);
    }
  }
}

// A HelloRetryRequest stays refused, whichever group it asks for.
TEST(KeyShareHandshake, RefusesHelloRetryForTheHybrid) {
  // Only X25519 is offered, while the retry below asks for the hybrid, as a real server might.
  std::vector<KeyShare> shares = offer({kGroupX25519});
  const Bytes hello = testing::hello_with_shares(shares);
  ClientHandshake hs(hello, std::move(shares), [](const Certificate&) -> Result<void> { return {}; });
  // A HelloRetryRequest has the message type and layout of a ServerHello; the fixed random value
  // is what sets it apart. The body is built by hand: version 0x0303, that random, then a 32-byte
  // session id behind its length.
  Bytes body{3, 3};
  put(body, kHelloRetryRandom);
  put_u8(body, 32);
  put(body, Bytes(32, 0x33));
  // Suite 0x1301, null compression and 12 bytes of extensions, six for each of two:
  // supported_versions (0x2b) with 0x0304, and key_share (0x33) with just the group 0x11ec. In a
  // retry key_share names a group and carries no key.
  put(body, Bytes{0x13, 0x01, 0, 0, 12, 0, 0x2b, 0, 2, 3, 4, 0, 0x33, 0, 2, 0x11, 0xec});
  Bytes rec = *encode_plain_record(ContentType::handshake, encode_handshake(HandshakeType::server_hello, body));
  auto r = hs.on_record(rec);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "tls: server sent a HelloRetryRequest, which this client refuses");
}

}  // namespace
}  // namespace zv::tls13
