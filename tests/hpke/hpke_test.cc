// HPKE base mode against RFC 9180's known answers (rfc9180_base.txt) and
// against answers from an independent implementation (vectors.txt, written by
// gen_vectors.mjs with @hpke/core): the sender with a fixed ephemeral key must
// produce the same encapsulation and ciphertexts, the receiver must open
// them, and both must export the same secrets. Then the refusals.
#include "lib/tls13/hpke.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "testing/testing.h"

namespace zv::tls13::hpke {
namespace {

// Replays recorded HPKE exchanges from two text files, then checks round trips with new keys and a
// set of refusals. A hex field becomes bytes two digits at a time, so "0aff" gives 0x0a and 0xff,
// while "-" stands for an empty value. The parser fills cases in line order, and the sender and
// receiver tests walk each case's messages by rising sequence number. That order matters because a
// context counts its own messages: the tests can reach a later number only by sealing or opening
// those before it.
Bytes unhex(const std::string& s) {
  Bytes out;
  if (s == "-") return out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(static_cast<u8>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

// An empty ct marks a message still being read; load uses that to decide whether an aad line
// belongs to it or starts a new one.
struct Message {
  std::uint64_t seq = 0;
  Bytes aad, pt, ct;
};
struct Export {
  Bytes context;
  std::size_t len = 0;
  Bytes value;
};
// Not every field has to be in the file. The sender test skips its comparison when pkE,
// shared_secret, key, base_nonce or exporter_secret is empty; the other fields are used as they
// are.
struct Case {
  std::string name;
  Aead aead = Aead::aes128_gcm;
  Bytes info, skE, pkE, skR, pkR, enc, shared_secret, key, base_nonce, exporter_secret;
  std::vector<Message> messages;
  std::vector<Export> exports;
};

// Both files are "key value" lines, a case per "suite" ... "end" block.
std::vector<Case> load(const std::string& file) {
  // A file that cannot be opened gives an empty list and no error, which the count in
  // KnownAnswersFile catches.
  std::ifstream in(zv::testing::source_dir() / "tests/hpke" / file);
  std::vector<Case> cases;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const auto sp = line.find(' ');
    // A line without a space is all key with an empty value, as with "end".
    const std::string k = line.substr(0, sp), v = sp == std::string::npos ? "" : line.substr(sp + 1);
    if (k == "suite") {
      cases.push_back({.name = file + ": " + v});
      // A one-character value is the AEAD id itself, so "suite 3" sets it to 3. A longer value
      // serves just as a label, and the id then comes from an aead_id line.
      if (v.size() == 1) cases.back().aead = static_cast<Aead>(std::stoi(v));
      continue;
    }
    // Lines before the first suite are dropped too, so back() below has a case to return.
    if (cases.empty() || k == "end") continue;
    Case& c = cases.back();
    // Order matters in this chain: pt and ct fill the last message, L and exported_value the last
    // export, so the line that opens the entry must come first. Calling back() on an empty vector
    // is undefined. Unknown keys are ignored.
    if (k == "aead_id") c.aead = static_cast<Aead>(std::stoi(v));
    else if (k == "info") c.info = unhex(v);
    else if (k == "skEm" || k == "skE") c.skE = unhex(v);
    else if (k == "pkEm") c.pkE = unhex(v);
    else if (k == "skRm" || k == "skR") c.skR = unhex(v);
    else if (k == "pkRm" || k == "pkR") c.pkR = unhex(v);
    else if (k == "enc") c.enc = unhex(v);
    else if (k == "shared_secret") c.shared_secret = unhex(v);
    else if (k == "key") c.key = unhex(v);
    else if (k == "base_nonce") c.base_nonce = unhex(v);
    else if (k == "exporter_secret") c.exporter_secret = unhex(v);
    else if (k == "seq") c.messages.push_back({.seq = std::stoull(v)});
    else if (k == "aad") {
      // The generated file numbers its messages by order.
      if (c.messages.empty() || !c.messages.back().ct.empty())
        c.messages.push_back({.seq = c.messages.empty() ? 0 : c.messages.back().seq + 1});
      // A seq line leaves ct empty, so the aad after it fills that message. Without seq lines,
      // once message 0 has its ct the next aad opens message 1.
      c.messages.back().aad = unhex(v);
    } else if (k == "pt") c.messages.back().pt = unhex(v);
    else if (k == "ct") c.messages.back().ct = unhex(v);
    else if (k == "exporter_context") c.exports.push_back({.context = unhex(v)});
    else if (k == "L") c.exports.back().len = std::stoul(v);
    else if (k == "exported_value") c.exports.back().value = unhex(v);
  }
  return cases;
}

std::vector<Case> allCases() {
  auto cases = load("rfc9180_base.txt");
  auto generated = load("vectors.txt");
  cases.insert(cases.end(), generated.begin(), generated.end());
  return cases;
}

// The loops in the next two tests would pass on an empty list; this test makes sure there is
// something for them to check.
TEST(Hpke, KnownAnswersFile) {
  auto cases = allCases();
  // Two suites from the RFC, three from the other implementation.
  ASSERT_EQ(cases.size(), 5u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.messages.empty());
    EXPECT_FALSE(c.exports.empty());
  }
}

TEST(Hpke, SenderMatchesKnownAnswers) {
  for (const auto& c : allCases()) {
    SCOPED_TRACE(c.name);
    auto s = setup_base_sender({.aead = c.aead}, c.pkR, c.info, ByteView(c.skE));
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->enc, c.enc);
    // With this KEM the encapsulation is the ephemeral public key itself, so it must also equal
    // pkE where the file gives one.
    if (!c.pkE.empty()) {
      EXPECT_EQ(s->enc, c.pkE);
    }
    if (!c.shared_secret.empty()) {
      EXPECT_EQ(s->shared_secret, c.shared_secret);
    }
    if (!c.key.empty()) {
      EXPECT_EQ(s->ctx.key(), c.key);
    }
    if (!c.base_nonce.empty()) {
      EXPECT_EQ(s->ctx.base_nonce(), c.base_nonce);
    }
    if (!c.exporter_secret.empty()) {
      EXPECT_EQ(s->ctx.exporter_secret(), c.exporter_secret);
    }
    // The RFC lists chosen sequence numbers: seal (and drop) up to each one.
    std::uint64_t seq = 0;
    for (const auto& m : c.messages) {
      // After message 2 is sealed seq is 3, so a following message 4 needs one empty seal, for
      // number 3. The nonce comes from the context's counter, so a skipped step would change every
      // later ciphertext.
      for (; seq < m.seq; ++seq) ASSERT_TRUE(s->ctx.seal({}, {}));
      auto ct = s->ctx.seal(m.aad, m.pt);
      ++seq;
      ASSERT_TRUE(ct);
      EXPECT_EQ(*ct, m.ct) << "sequence " << m.seq;
    }
    // Exported secrets do not depend on the sequence number, so they can be checked after the
    // messages.
    for (const auto& e : c.exports) EXPECT_EQ(s->ctx.export_secret(e.context, e.len), e.value);
  }
}

TEST(Hpke, ReceiverOpensKnownAnswers) {
  for (const auto& c : allCases()) {
    SCOPED_TRACE(c.name);
    auto r = setup_base_receiver({.aead = c.aead}, c.enc, c.skR, c.info);
    ASSERT_TRUE(r) << r.error().message();
    // The RFC lists chosen sequence numbers: the messages in between come
    // from a twin sender with the same ephemeral key.
    auto twin = setup_base_sender({.aead = c.aead}, c.pkR, c.info, ByteView(c.skE));
    ASSERT_TRUE(twin);
    std::uint64_t seq = 0;
    for (const auto& m : c.messages) {
      for (; seq < m.seq; ++seq) {
        auto filler = twin->ctx.seal({}, {});
        ASSERT_TRUE(filler);
        // The receiver counts as well, so the fillers must be opened in order and without a gap.
        ASSERT_TRUE(r->open({}, *filler)) << "sequence " << seq;
      }
      // The ciphertext to open comes from the file; this seal just keeps the twin's counter level
      // with the receiver's, so that later fillers carry the right number.
      ASSERT_TRUE(twin->ctx.seal({}, {}));
      auto pt = r->open(m.aad, m.ct);
      ++seq;
      ASSERT_TRUE(pt) << "sequence " << m.seq << ": " << pt.error().message();
      EXPECT_EQ(*pt, m.pt);
    }
    for (const auto& e : c.exports) EXPECT_EQ(r->export_secret(e.context, e.len), e.value);
  }
}

TEST(Hpke, RoundTripWithFreshKeys) {
  for (Aead a : {Aead::aes128_gcm, Aead::aes256_gcm, Aead::chacha20_poly1305}) {
    SCOPED_TRACE(static_cast<int>(a));
    auto kp = generate_key_pair();
    ASSERT_TRUE(kp);
    const Bytes info{1, 2, 3};
    auto s = setup_base_sender({.aead = a}, kp->public_key, info);
    ASSERT_TRUE(s);
    auto r = setup_base_receiver({.aead = a}, s->enc, kp->private_key, info);
    ASSERT_TRUE(r);
    for (int i = 0; i < 3; ++i) {
      // Lengths are 0, 100 and 200 bytes, so an empty plaintext is covered, and the aad changes
      // with each message.
      const Bytes msg(static_cast<std::size_t>(i * 100), static_cast<u8>(i));
      const Bytes aad{static_cast<u8>(i)};
      auto ct = s->ctx.seal(aad, msg);
      ASSERT_TRUE(ct);
      auto pt = r->open(aad, *ct);
      ASSERT_TRUE(pt);
      EXPECT_EQ(*pt, msg);
    }
  }
}

TEST(Hpke, Refusals) {
  auto kp = generate_key_pair();
  ASSERT_TRUE(kp);
  const Bytes info{9};
  auto s = setup_base_sender({}, kp->public_key, info);
  ASSERT_TRUE(s);
  auto ct = s->ctx.seal(Bytes{1}, Bytes{7, 7, 7});
  ASSERT_TRUE(ct);

  struct Case {
    const char* name;
    Bytes enc, info, aad, ct;
  } cases[] = {
      {"other info", s->enc, Bytes{8}, Bytes{1}, *ct},
      {"other aad", s->enc, info, Bytes{2}, *ct},
      {"flipped ciphertext", s->enc, info, Bytes{1}, [&] { Bytes b = *ct; b[0] ^= 1; return b; }()},
      {"flipped tag", s->enc, info, Bytes{1}, [&] { Bytes b = *ct; b.back() ^= 0x80; return b; }()},
      {"shorter than a tag", s->enc, info, Bytes{1}, Bytes(15, 0)},
  };
  // Each case gets a new receiver at sequence number 0, where the ciphertext was sealed, so the
  // changed field alone explains the refusal. Setup succeeds even with other info: that just leads
  // to different keys, and the mismatch shows at open. The last case has 15 bytes, one short of
  // the 16-byte tag.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = setup_base_receiver({}, c.enc, kp->private_key, c.info);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->open(c.aad, c.ct));
  }
  // A failed open does not use up the sequence number.
  auto r = setup_base_receiver({}, s->enc, kp->private_key, info);
  ASSERT_TRUE(r);
  // Both opens are for number 0. Had the failure moved the counter, the second would use the nonce
  // for number 1 and fail.
  EXPECT_FALSE(r->open(Bytes{2}, *ct));
  EXPECT_TRUE(r->open(Bytes{1}, *ct));

  // Keys of the wrong size, a small-order share, and suites this code does not speak.
  EXPECT_FALSE(setup_base_sender({}, Bytes(31, 1), info));
  EXPECT_FALSE(setup_base_receiver({}, Bytes(32, 0), kp->private_key, info));
  EXPECT_FALSE(setup_base_receiver({}, s->enc, Bytes(16, 1), info));
  // Each of these three calls changes one id of the default suite and keeps a valid key, so that
  // id is the reason for the refusal.
  EXPECT_FALSE(setup_base_sender({.kem = 0x0010}, kp->public_key, info));
  EXPECT_FALSE(setup_base_sender({.kdf = 0x0002}, kp->public_key, info));
  EXPECT_FALSE(setup_base_sender({.aead = static_cast<Aead>(0xffff)}, kp->public_key, info));
  // The same kind of question asked without keys: the two calls differ in the AEAD id alone.
  EXPECT_FALSE(supported(kKemX25519Sha256, kKdfHkdfSha256, 0xffff));
  EXPECT_TRUE(supported(kKemX25519Sha256, kKdfHkdfSha256, 3));
}

}  // namespace
}  // namespace zv::tls13::hpke
