/*
 * Checks record framing and record protection, first against the RFC 8448 trace and then with
 * round trips and damaged input. Sealing is deterministic for a given key, IV and sequence number,
 * so the trace records can be compared byte for byte. A cipher works in one direction and counts
 * its records, so sealer and opener must handle the same records in the same order. The tests lean
 * on that state to show which steps advance or reset the counter.
 */
#include "lib/tls13/record.h"

#include <gtest/gtest.h>

#include <functional>

#include "tls13/rfc8448.h"

namespace zv::tls13 {
namespace {

using rfc8448::unhex;
constexpr auto kSuite = CipherSuite::aes128_gcm_sha256;

TrafficKeys keys_of(std::string_view key, std::string_view iv) { return {unhex(key), unhex(iv)}; }

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. The result is
// dereferenced either way, so callers must pass keys that fit the suite.
RecordCipher cipher(const TrafficKeys& k, RecordCipher::Dir dir, CipherSuite s = kSuite) {
  auto c = RecordCipher::create(s, k, dir);
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

// Drops the five-byte record header, because the transcript hashes handshake messages and not the
// records around them.
Bytes server_hello() {
  Bytes rec = unhex(rfc8448::kServerHelloRecord);
  return Bytes(rec.begin() + 5, rec.end());
}

// 50 bytes, 0x00 to 0x31, the application data used in the trace.
Bytes zero_to_49() {
  Bytes b;
  for (int i = 0; i <= 0x31; ++i) b.push_back(static_cast<u8>(i));
  return b;
}

TEST(Record, OpensRfc8448ServerFlight) {
  Bytes wire = unhex(rfc8448::kServerFlightRecord);
  // Five bytes of header, 657 of content, one for the inner content type and 16 of tag make 679.
  ASSERT_EQ(wire.size(), 679u);
  auto framed = decode_record(wire);
  ASSERT_TRUE(framed.has_value() && framed->has_value());
  EXPECT_EQ((*framed)->type, ContentType::application_data);
  EXPECT_EQ((*framed)->wire_size, wire.size());

  auto rc = cipher(keys_of(rfc8448::kServerHsKey, rfc8448::kServerHsIv), RecordCipher::Dir::open);
  auto opened = rc.open(wire);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EXPECT_EQ(opened->type, ContentType::handshake);
  ASSERT_EQ(opened->content.size(), 657u);
  const Bytes flight(opened->content.begin(), opened->content.end());
  const Bytes ee = unhex(rfc8448::kEncryptedExtensions);
  const Bytes cv = unhex(rfc8448::kCertificateVerify);
  const Bytes fin = unhex(rfc8448::kServerFinished);
  // EncryptedExtensions comes first and Finished last, with CertificateVerify just before it. The
  // Certificate in between is not compared here; the transcript hash below covers it.
  EXPECT_TRUE(std::equal(ee.begin(), ee.end(), flight.begin()));
  EXPECT_TRUE(std::equal(fin.begin(), fin.end(), flight.end() - fin.size()));
  EXPECT_TRUE(std::equal(cv.begin(), cv.end(), flight.end() - fin.size() - cv.size()));

  // The decrypted flight completes the trace's transcript, and its
  // Finished is the one the key schedule computes.
  Transcript t(kSuite);
  t.update(unhex(rfc8448::kClientHello));
  t.update(server_hello());
  // The server's Finished covers the transcript up to but not including itself. The flight
  // therefore goes in without its last message, and that message is added only after the check.
  t.update(ByteView(flight).first(flight.size() - fin.size()));
  EXPECT_EQ(finished_verify_data(kSuite, unhex(rfc8448::kServerHsSecret), t.current()),
            unhex(rfc8448::kServerVerifyData));
  t.update(fin);
  EXPECT_EQ(t.current(), unhex(rfc8448::kServerFinishedHash));
  // One record was opened, so the next one will use number 1.
  EXPECT_EQ(rc.sequence(), 1u);
}

TEST(Record, SealsRfc8448ClientRecords) {
  auto hs = cipher(keys_of(rfc8448::kClientHsKey, rfc8448::kClientHsIv), RecordCipher::Dir::seal);
  auto fin = hs.seal(ContentType::handshake, unhex(rfc8448::kClientFinished));
  ASSERT_TRUE(fin.has_value());
  EXPECT_EQ(*fin, unhex(rfc8448::kClientFinishedRecord));

  // The application keys get a cipher of their own, which starts again at sequence number 0
  // however many handshake records went before.
  auto app = cipher(keys_of(rfc8448::kClientApKey, rfc8448::kClientApIv), RecordCipher::Dir::seal);
  auto data = app.seal(ContentType::application_data, zero_to_49());
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(*data, unhex(rfc8448::kClientAppRecord));
  // The second record of the direction uses sequence number 1.
  auto alert = app.seal(ContentType::alert, encode_alert(AlertLevel::warning, AlertDescription::close_notify));
  ASSERT_TRUE(alert.has_value());
  EXPECT_EQ(*alert, unhex(rfc8448::kClientAlertRecord));
}

TEST(Record, OpensRfc8448ServerApplicationData) {
  auto app = cipher(keys_of(rfc8448::kServerApKey, rfc8448::kServerApIv), RecordCipher::Dir::open);
  // The ticket came first under these keys and took sequence number 0.
  Bytes ticket = unhex(rfc8448::kServerTicketRecord);
  // This call also moves the opener to number 1, which the application data record needs. Without
  // it the nonce would be wrong and the second open would fail.
  auto t = app.open(ticket);
  ASSERT_TRUE(t.has_value()) << t.error().message();
  EXPECT_EQ(t->type, ContentType::handshake);
  EXPECT_EQ(t->content[0], 4);  // new_session_ticket
  Bytes wire = unhex(rfc8448::kServerAppRecord);
  auto opened = app.open(wire);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EXPECT_EQ(opened->type, ContentType::application_data);
  EXPECT_EQ(Bytes(opened->content.begin(), opened->content.end()), zero_to_49());
}

TEST(Record, Nonce) {
  // The sequence number is XORed, as eight big-endian bytes, into the last eight of the 12 IV
  // bytes, so 5d313eb2 stays in front in each case. For 0x0102030405060708 the fifth byte is 67
  // xor 01 = 66 and the last is 30 xor 08 = 38. The largest number inverts all eight bytes.
  const Bytes iv = unhex(rfc8448::kServerHsIv);
  struct Case {
    std::uint64_t seq;
    std::string_view want;
  };
  const Case cases[] = {
      {0, "5d313eb2671276ee13000b30"},
      {1, "5d313eb2671276ee13000b31"},
      {0x0102030405060708, "5d313eb2661075ea16060c38"},
      {~std::uint64_t{0}, "5d313eb298ed8911ecfff4cf"},
  };
  for (const auto& c : cases) {
    const auto n = record_nonce(iv, c.seq);
    EXPECT_EQ(Bytes(n.begin(), n.end()), unhex(c.want)) << c.seq;
  }
}

// Writes the length big-endian: 16385 is 0x4001 and becomes 0x40, 0x01. No body is added, so a
// header that promises bytes makes an incomplete record.
Bytes header(u8 type, u8 major, std::size_t len) {
  return Bytes{type, major, 3, static_cast<u8>(len >> 8), static_cast<u8>(len)};
}

TEST(Record, DecodeLimits) {
  struct Case {
    const char* name;
    Bytes buf;
    // need_more is a success that holds no record yet, while error is a failure. A caller reading
    // from a socket has to keep the two apart, since only the first is worth reading more for.
    enum { record, need_more, error } want;
    std::string_view message;
  };
  auto with_body = [](Bytes h, std::size_t n) {
    h.resize(h.size() + n, 0);
    return h;
  };
  // Application data (type 23) may be 256 bytes longer than the other types, 16640 against 16384,
  // to leave room for the protection overhead. The cases over the limit carry only a header, so
  // the refusal must come before the body arrives. "HTTP/" is exactly five bytes and is read as a
  // header whose type is 'H', 72.
  const Case cases[] = {
      {"short header", Bytes{22, 3, 3}, Case::need_more, ""},
      {"header only", header(22, 3, 10), Case::need_more, ""},
      {"partial body", with_body(header(23, 3, 100), 99), Case::need_more, ""},
      {"whole", with_body(header(22, 3, 4), 4), Case::record, ""},
      {"plaintext at limit", with_body(header(22, 3, 16384), 16384), Case::record, ""},
      {"plaintext over limit", header(22, 3, 16385), Case::error, "tls: record overflow"},
      {"ciphertext at limit", with_body(header(23, 3, 16384 + 256), 16384 + 256), Case::record, ""},
      {"ciphertext over limit", header(23, 3, 16384 + 257), Case::error, "tls: record overflow"},
      {"unknown type", header(24, 3, 1), Case::error, "tls: unexpected record type 24"},
      {"not tls", Bytes{'H', 'T', 'T', 'P', '/'}, Case::error, "tls: unexpected record type 72"},
      {"wrong major", header(22, 2, 1), Case::error, "tls: not a TLS record"},
      {"empty handshake", header(22, 3, 0), Case::error, "tls: empty record fragment"},
      {"empty alert", header(21, 3, 0), Case::error, "tls: empty record fragment"},
  };
  for (const auto& c : cases) {
    auto r = decode_record(c.buf);
    switch (c.want) {
      case Case::record:
        ASSERT_TRUE(r.has_value() && r->has_value()) << c.name;
        EXPECT_EQ((*r)->wire_size, c.buf.size()) << c.name;
        break;
      case Case::need_more:
        ASSERT_TRUE(r.has_value()) << c.name;
        EXPECT_FALSE(r->has_value()) << c.name;
        break;
      case Case::error:
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().message(), c.message) << c.name;
        break;
    }
  }
}

TEST(Record, DecodeTakesFirstOfSeveral) {
  Bytes buf = header(22, 3, 2);
  put(buf, Bytes{1, 2});
  put(buf, header(23, 3, 1));
  auto r = decode_record(buf);
  ASSERT_TRUE(r.has_value() && r->has_value());
  // Five bytes of header and two of body. wire_size tells the caller how far to advance to reach
  // the next record, which is left untouched here.
  EXPECT_EQ((*r)->wire_size, 7u);
  EXPECT_EQ(Bytes((*r)->fragment.begin(), (*r)->fragment.end()), (Bytes{1, 2}));
}

TEST(Record, RoundTripEverySuiteWithPadding) {
  for (CipherSuite s : {CipherSuite::aes128_gcm_sha256, CipherSuite::aes256_gcm_sha384,
                        CipherSuite::chacha20_poly1305_sha256}) {
    // The secret has to be as long as the suite's hash, 48 bytes for SHA-384 and 32 for the other
    // two.
    const TrafficKeys k = traffic_keys(s, Bytes(suite_info(s).hash_len, 7));
    // One pair serves all the cases of a suite, so the sequence numbers of both ends must stay in
    // step over five records. A case that fails to open would upset the ones after it.
    auto sealer = cipher(k, RecordCipher::Dir::seal, s);
    auto opener = cipher(k, RecordCipher::Dir::open, s);
    struct Case {
      std::size_t n, padding;
      ContentType type;
    };
    // Covers an empty record, which still carries its inner type byte, and both ways to reach the
    // limit exactly: content alone, and content with padding. With 100 bytes of padding the opener
    // has to step back over the zeros to find the type.
    const Case cases[] = {{0, 0, ContentType::application_data},
                          {5, 0, ContentType::handshake},
                          {5, 100, ContentType::alert},
                          {kMaxPlaintext, 0, ContentType::application_data},
                          {kMaxPlaintext - 10, 10, ContentType::application_data}};
    for (const auto& c : cases) {
      Bytes content(c.n);
      for (std::size_t i = 0; i < c.n; ++i) content[i] = static_cast<u8>(i * 31 + 1);
      auto rec = sealer.seal(c.type, content, c.padding);
      ASSERT_TRUE(rec.has_value());
      // The size is header, content, type byte, padding and tag: 5 + 5 + 1 + 100 + 16 = 127 for
      // the padded alert.
      EXPECT_EQ(rec->size(), RecordCipher::sealed_size(c.n, c.padding));
      auto framed = decode_record(*rec);
      ASSERT_TRUE(framed.has_value() && framed->has_value()) << c.n;
      auto opened = opener.open(*rec);
      ASSERT_TRUE(opened.has_value()) << opened.error().message();
      EXPECT_EQ(opened->type, c.type);
      EXPECT_EQ(Bytes(opened->content.begin(), opened->content.end()), content);
    }
  }
}

TEST(Record, RejectsBadRecords) {
  const TrafficKeys k = traffic_keys(kSuite, Bytes(32, 9));
  struct Case {
    const char* name;
    // Builds the wire record from a fresh sealer.
    std::function<Bytes(RecordCipher&)> make;
    int records_before;  // records the opener consumes first
    std::string_view message;
  };
  auto sealed = [](RecordCipher& s, ContentType t, Bytes content, std::size_t pad) {
    return *s.seal(t, content, pad);
  };
  // In the first case type 0 and 20 bytes of padding give 21 zero bytes. The record authenticates,
  // but the search for the last non-zero byte, which would be the type, finds none.
  const Case cases[] = {
      {"all-zero inner plaintext",
       [&](RecordCipher& s) { return sealed(s, static_cast<ContentType>(0), {}, 20); }, 0,
       "tls: protected record without content type"},
      {"flipped tag",
       [&](RecordCipher& s) {
         Bytes r = sealed(s, ContentType::application_data, {1, 2, 3}, 0);
         // The tag is the last 16 bytes, so this damages the tag and leaves the ciphertext alone.
         r.back() ^= 1;
         return r;
       },
       0, "tls: bad record mac"},
      {"flipped ciphertext",
       [&](RecordCipher& s) {
         Bytes r = sealed(s, ContentType::application_data, {1, 2, 3}, 0);
         // The first byte after the header belongs to the ciphertext. The error is the same as for
         // a bad tag, so it does not tell which part was wrong.
         r[kHeaderLen] ^= 0x80;
         return r;
       },
       0, "tls: bad record mac"},
      {"header not authentic",
       [&](RecordCipher& s) {
         Bytes r = sealed(s, ContentType::application_data, {1, 2, 3}, 0);
         r[2] = 1;  // the legacy version is part of the additional data
         return r;
       },
       0, "tls: bad record mac"},
      {"out of sequence", [&](RecordCipher& s) { return sealed(s, ContentType::handshake, {1}, 0); }, 1,
       "tls: bad record mac"},
      {"too short for a tag", [&](RecordCipher&) {
         // 16 bytes could hold a tag but not the inner type byte that even an empty record has, so
         // 17 is the least a protected record can carry.
         Bytes r = header(23, 3, 16);
         r.resize(r.size() + 16);
         return r;
       }, 0,
       "tls: bad record mac"},
      {"plaintext record", [&](RecordCipher&) { return Bytes{22, 3, 3, 0, 1, 1}; }, 0,
       "tls: unexpected plaintext record"},
      {"inner change_cipher_spec",
       [&](RecordCipher& s) { return sealed(s, ContentType::change_cipher_spec, {1}, 0); }, 0,
       "tls: unexpected inner content type 20"},
  };
  for (const auto& c : cases) {
    auto sealer = cipher(k, RecordCipher::Dir::seal);
    auto opener = cipher(k, RecordCipher::Dir::open);
    // The record is made by a fresh sealer and so carries sequence number 0, which matches an
    // opener that has read nothing.
    Bytes wire = c.make(sealer);
    // Each pass seals with a new cipher at number 0, so only the first such record can open and
    // records_before may be 0 or 1. With 1 the opener then expects number 1, and the record made
    // above with number 0 fails its tag.
    for (int i = 0; i < c.records_before; ++i) {
      auto other = cipher(k, RecordCipher::Dir::seal);
      Bytes r = *other.seal(ContentType::handshake, Bytes{0});
      ASSERT_TRUE(opener.open(r).has_value()) << c.name;
    }
    auto r = opener.open(wire);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
}

TEST(Record, SealRefusesOversizedContent) {
  // One byte too many is refused, and so is full content with one byte of padding, because padding
  // counts towards the same limit. Records sent in the clear have that limit too.
  auto s = cipher(traffic_keys(kSuite, Bytes(32, 1)), RecordCipher::Dir::seal);
  EXPECT_FALSE(s.seal(ContentType::application_data, Bytes(kMaxPlaintext + 1)).has_value());
  EXPECT_FALSE(s.seal(ContentType::application_data, Bytes(kMaxPlaintext), 1).has_value());
  EXPECT_FALSE(encode_plain_record(ContentType::handshake, Bytes(kMaxPlaintext + 1)).has_value());
  // A refused record consumes no sequence number.
  EXPECT_EQ(s.sequence(), 0u);
}

TEST(Record, RekeyRestartsSequence) {
  const TrafficKeys a = traffic_keys(kSuite, Bytes(32, 1));
  const TrafficKeys b = traffic_keys(kSuite, Bytes(32, 2));
  auto s = cipher(a, RecordCipher::Dir::seal);
  auto o = cipher(a, RecordCipher::Dir::open);
  Bytes r1 = *s.seal(ContentType::application_data, Bytes{1});
  // Moves both ends to sequence number 1 before the rekey; otherwise the zero checked below would
  // prove nothing.
  ASSERT_TRUE(o.open(r1).has_value());
  ASSERT_TRUE(s.rekey(b).has_value());
  ASSERT_TRUE(o.rekey(b).has_value());
  EXPECT_EQ(s.sequence(), 0u);
  Bytes r2 = *s.seal(ContentType::application_data, Bytes{2});
  // Opens only if the opener too has taken the new keys and gone back to 0. Both ends must rekey
  // at the same point in the stream.
  auto opened = o.open(r2);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->content[0], 2);
  // The 12-byte IV is the right length, so the refusal comes from the key: AES-128 needs 16 bytes,
  // not 5.
  EXPECT_FALSE(o.rekey(TrafficKeys{Bytes(5), Bytes(12)}).has_value());
}

TEST(Record, Alerts) {
  auto a = parse_alert(Bytes{2, 40});
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->level, AlertLevel::fatal);
  EXPECT_EQ(a->description, 40);
  // An alert is exactly two bytes, so empty, one-byte and three-byte bodies fail. The last has the
  // right length, but its level is 3, where only 1 (warning) and 2 (fatal) exist.
  for (const Bytes& bad : {Bytes{}, Bytes{2}, Bytes{2, 40, 0}, Bytes{3, 0}})
    EXPECT_FALSE(parse_alert(bad).has_value());
  EXPECT_EQ(encode_alert(AlertLevel::fatal, AlertDescription::decrypt_error), (Bytes{2, 51}));
}

}  // namespace
}  // namespace zv::tls13
