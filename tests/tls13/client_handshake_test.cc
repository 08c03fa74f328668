/*
 * Drives the client side of a TLS 1.3 handshake record by record, with no socket, against the
 * fixed keys and records of the RFC 8448 trace. Each test feeds server records to a fixture and
 * checks the bytes the client answers with, or the exact error text. To vary the server, the tests
 * open the recorded flight, change or cut its plaintext and seal it again under the same handshake
 * keys. The last tests build HelloRetryRequests by hand and follow the second hello that answers
 * them.
 */
#include "lib/tls13/client_handshake.h"

#include <gtest/gtest.h>

#include "tls13/rfc8448.h"

namespace zv::tls13 {
namespace {

using rfc8448::unhex;

// The bound is inclusive: 0x31 is 49, so this gives 50 bytes, the plaintext expected in both
// application data records.
Bytes zero_to_49() {
  Bytes b;
  for (int i = 0; i <= 0x31; ++i) b.push_back(static_cast<u8>(i));
  return b;
}

// The certificate callback captures this, so a Fixture must stay where it was built; a copy or
// move would leave the callback pointing at the old object.
struct Fixture {
  int certificate_checks = 0;
  // The private key has to belong to the key share inside this ClientHello, or the derived secrets
  // would not match the recorded server records.
  ClientHandshake hs{unhex(rfc8448::kClientHello), *X25519Key::from_private(unhex(rfc8448::kClientPrivate)),
                     [this](const Certificate& c) -> Result<void> {
                       ++certificate_checks;
                       if (reject_certificate) return fail("test: certificate refused");
                       EXPECT_EQ(c.entries.size(), 1u);
                       return {};
                     }};
  // Initialised after hs, which is fine because the callback reads it only when a certificate
  // arrives; tests set it before feeding records.
  bool reject_certificate = false;

  Result<Bytes> feed(Bytes record) { return hs.on_record(record); }
};

// The decrypted server flight, and records that carry it again under the
// server handshake keys, cut at the given sizes.
Bytes plain_flight() {
  Bytes wire = unhex(rfc8448::kServerFlightRecord);
  auto rc = RecordCipher::create(CipherSuite::aes128_gcm_sha256,
                                 {unhex(rfc8448::kServerHsKey), unhex(rfc8448::kServerHsIv)},
                                 RecordCipher::Dir::open);
  auto o = rc->open(wire);
  return Bytes(o->content.begin(), o->content.end());
}

// Each call makes a new sealing cipher whose record sequence starts over, so the records must be
// fed in order, from the first, to a handshake that has read nothing yet under these keys. The
// chunk must not be zero, or the loop would never advance. The last piece may be shorter: 10 bytes
// cut by 7 give records of 7 and 3.
std::vector<Bytes> reseal(ByteView flight, std::size_t chunk, std::size_t padding = 0) {
  auto rc = RecordCipher::create(CipherSuite::aes128_gcm_sha256,
                                 {unhex(rfc8448::kServerHsKey), unhex(rfc8448::kServerHsIv)},
                                 RecordCipher::Dir::seal);
  std::vector<Bytes> out;
  for (std::size_t at = 0; at < flight.size(); at += chunk)
    out.push_back(*rc->seal(ContentType::handshake, flight.subspan(at, std::min(chunk, flight.size() - at)), padding));
  return out;
}

TEST(ClientHandshake, CompletesRfc8448Handshake) {
  Fixture f;
  auto a = f.feed(unhex(rfc8448::kServerHelloRecord));
  ASSERT_TRUE(a.has_value()) << a.error().message();
  // The ServerHello only switches the keys; the client has nothing to send until the server's
  // Finished has been checked.
  EXPECT_TRUE(a->empty());
  EXPECT_FALSE(f.hs.done());
  auto b = f.feed(unhex(rfc8448::kServerFlightRecord));
  ASSERT_TRUE(b.has_value()) << b.error().message();
  EXPECT_EQ(*b, unhex(rfc8448::kClientFinishedRecord));
  ASSERT_TRUE(f.hs.done());
  EXPECT_EQ(f.certificate_checks, 1);
  EXPECT_EQ(f.hs.suite(), CipherSuite::aes128_gcm_sha256);
  EXPECT_FALSE(f.hs.alpn().has_value());
  EXPECT_EQ(f.hs.schedule()->master_secret(), unhex(rfc8448::kMasterSecret));

  auto writer = f.hs.take_writer();
  EXPECT_EQ(*writer.seal(ContentType::application_data, zero_to_49()), unhex(rfc8448::kClientAppRecord));
  auto reader = f.hs.take_reader();
  // The ticket has to be opened first although its content is not checked: the record number goes
  // into the nonce, and the application record is the second one under this key.
  Bytes ticket = unhex(rfc8448::kServerTicketRecord);
  ASSERT_TRUE(reader.open(ticket).has_value());
  Bytes app = unhex(rfc8448::kServerAppRecord);
  auto opened = reader.open(app);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(Bytes(opened->content.begin(), opened->content.end()), zero_to_49());
}

TEST(ClientHandshake, FlightInAnyRecordCuts) {
  const Bytes flight = plain_flight();
  struct Case {
    std::size_t chunk, padding;
  };
  // One-byte chunks split even the four-byte message headers across records, while the last case
  // puts the whole flight in one record.
  const Case cases[] = {{1, 0}, {7, 3}, {40, 0}, {300, 100}, {flight.size(), 0}};
  for (const auto& c : cases) {
    Fixture f;
    ASSERT_TRUE(f.feed(unhex(rfc8448::kServerHelloRecord)).has_value());
    // A compatibility change_cipher_spec is ignored.
    ASSERT_TRUE(f.feed(Bytes{20, 3, 3, 0, 1, 1}).has_value());
    // Output is collected over the whole flight, so the comparison also shows that the Finished is
    // sent once and nothing else goes out earlier.
    Bytes sent;
    for (auto& rec : reseal(flight, c.chunk, c.padding)) {
      auto r = f.feed(rec);
      ASSERT_TRUE(r.has_value()) << c.chunk << ": " << r.error().message();
      put(sent, *r);
    }
    EXPECT_TRUE(f.hs.done()) << c.chunk;
    EXPECT_EQ(sent, unhex(rfc8448::kClientFinishedRecord)) << c.chunk;
  }
}

// The retry is a ServerHello message marked by its special random value. After that come an empty
// session id, suite 0x1301, null compression and 12 bytes of extensions: six for
// supported_versions and six for a key_share naming group 0x17.
Bytes hello_retry_record() {
  Bytes body{3, 3};
  put(body, kHelloRetryRandom);
  put(body, Bytes{0, 0x13, 0x01, 0, 0, 12, 0, 0x2b, 0, 2, 3, 4, 0, 0x33, 0, 2, 0, 0x17});
  return *encode_plain_record(ContentType::handshake, encode_handshake(HandshakeType::server_hello, body));
}

TEST(ClientHandshake, RefusesBrokenServers) {
  const Bytes flight = plain_flight();
  // Flips one bit counted from the end, where 1 is the last byte and 0 would be out of range.
  // Sealing after the change keeps the record's tag valid, so the failure comes from the message
  // check and not from the record layer.
  auto flip_in_flight = [&](std::size_t from_end) {
    Bytes f = flight;
    f[f.size() - from_end] ^= 1;
    return reseal(f, f.size())[0];
  };
  Bytes sh_and_more = unhex(rfc8448::kServerHelloRecord);
  // Raises the low byte of the record length by four to cover the empty type 20 message appended
  // next, so that it shares the ServerHello's record.
  sh_and_more[4] += 4;
  put(sh_and_more, Bytes{20, 0, 0, 0});
  Bytes tampered_record = unhex(rfc8448::kServerFlightRecord);
  // Offset 100 is past the five-byte record header, so the change hits protected bytes and the tag
  // no longer verifies.
  tampered_record[100] ^= 1;
  struct Case {
    const char* name;
    std::vector<Bytes> records;  // fed in order; the last one fails
    bool reject_certificate;
    std::string_view message;
  };
  const Bytes sh = unhex(rfc8448::kServerHelloRecord);
  const Case cases[] = {
      {"hello retry", {hello_retry_record()}, false,
       "tls: server sent a HelloRetryRequest, which this client refuses"},
      {"alert instead of hello", {Bytes{21, 3, 3, 0, 2, 2, 40}}, false, "tls: server sent alert 40"},
      {"flight before hello", {unhex(rfc8448::kServerFlightRecord)}, false,
       "tls: unexpected record during handshake"},
      {"message after hello in its record", {sh_and_more}, false, "tls: handshake message spans a key change"},
      {"plaintext after hello", {sh, Bytes{22, 3, 3, 0, 4, 8, 0, 0, 0}}, false,
       "tls: unprotected record after server hello"},
      {"tampered record", {sh, tampered_record}, false, "tls: bad record mac"},
      {"certificate refused", {sh, unhex(rfc8448::kServerFlightRecord)}, true, "test: certificate refused"},
      // The Finished is the last 36 bytes; the signature ends just before it.
      {"bad signature", {sh, flip_in_flight(40)}, false, "tls: bad server signature"},
      {"bad finished", {sh, flip_in_flight(1)}, false, "tls: server finished does not verify"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.reject_certificate = c.reject_certificate;
    Result<Bytes> r = Bytes{};
    for (std::size_t i = 0; i < c.records.size(); ++i) {
      r = f.feed(c.records[i]);
      // Records before the last must be accepted, which pins the expected error on the last one.
      if (i + 1 < c.records.size()) {
        ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
      }
    }
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
    EXPECT_FALSE(f.hs.done()) << c.name;
  }
}

TEST(ClientHandshake, RefusesMessagesOutOfOrder) {
  // EncryptedExtensions left out: the Certificate comes first.
  Bytes flight = plain_flight();
  const std::size_t ee_len = unhex(rfc8448::kEncryptedExtensions).size();
  Bytes without_ee(flight.begin() + static_cast<std::ptrdiff_t>(ee_len), flight.end());
  Fixture f;
  ASSERT_TRUE(f.feed(unhex(rfc8448::kServerHelloRecord)).has_value());
  // The shortened flight is sealed as a valid first record, so only the message order can be
  // refused; 11 is the Certificate's type.
  auto r = f.feed(reseal(without_ee, without_ee.size())[0]);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "tls: unexpected handshake message 11");
}

// A HelloRetryRequest for the RFC 8448 hello (empty session id,
// TLS_AES_128_GCM_SHA256) asking for group, with extra extension bytes.
Bytes retry_request(std::uint16_t group, ByteView cookie, ByteView extra = {}, ByteView after = {}) {
  // Holds supported_versions with 0x0304, then a key_share header of length 2 whose body is the
  // group appended next.
  Bytes exts{0, 0x2b, 0, 2, 3, 4, 0, 0x33, 0, 2};
  put_u16(exts, group);
  // An empty cookie leaves the extension out. Otherwise the extension length counts the cookie's
  // own two-byte length too: a cookie of 6 bytes gives 8, then 6.
  if (!cookie.empty()) {
    put_u16(exts, 44);
    put_u16(exts, static_cast<unsigned>(cookie.size() + 2));
    put_u16(exts, static_cast<unsigned>(cookie.size()));
    put(exts, cookie);
  }
  // These bytes must already be encoded as whole extensions; they are counted in the extensions
  // length written below.
  put(exts, extra);
  Bytes body{3, 3};
  put(body, kHelloRetryRandom);
  put(body, Bytes{0, 0x13, 0x01, 0});
  put_u16(body, static_cast<unsigned>(exts.size()));
  put(body, exts);
  Bytes msg = encode_handshake(HandshakeType::server_hello, body);
  // Appended after the message was framed, so these bytes lie outside its length but inside the
  // same record.
  put(msg, after);
  return *encode_plain_record(ContentType::handshake, msg);
}

TEST(ClientHandshake, AnswersOneHelloRetryRequest) {
  const Bytes first = unhex(rfc8448::kClientHello);
  const Bytes cookie = {'c', 'o', 'o', 'k', 'i', 'e'};
  Fixture f;
  // Retries are off until this call; without it the client refuses the request, as the "hello
  // retry" case above shows.
  f.hs.allow_hello_retry();
  auto out = f.feed(retry_request(0x17, cookie));
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_TRUE(f.hs.retried());

  // One plaintext record holding the second hello: the first one with a
  // P-256 share in place of the X25519 one and the cookie right after it.
  auto rec = decode_record(*out);
  ASSERT_TRUE(rec && *rec);
  EXPECT_EQ((*rec)->type, ContentType::handshake);
  EXPECT_EQ((*rec)->wire_size, out->size());
  auto second = decode_client_hello((*rec)->fragment);
  auto before = decode_client_hello(first);
  ASSERT_TRUE(second && before);
  EXPECT_EQ(second->random, before->random);
  EXPECT_EQ(second->session_id, before->session_id);
  EXPECT_EQ(second->cipher_suites, before->cipher_suites);
  // The expected order comes from the first hello with the cookie type inserted after key_share,
  // so a moved, lost or added extension fails the comparison.
  std::vector<std::uint16_t> want_types, got_types;
  for (const auto& e : before->extensions) {
    want_types.push_back(e.type);
    if (e.type == kExtKeyShare) want_types.push_back(kExtCookie);
  }
  for (const auto& e : second->extensions) {
    got_types.push_back(e.type);
    if (e.type == kExtKeyShare) {
      // Two bytes of list length, four of group and share length, then the 65-byte point; the
      // group therefore starts at offset 2.
      ASSERT_EQ(e.data.size(), 2u + 4 + 65);  // one uncompressed P-256 point
      EXPECT_EQ(get_u16(&e.data[2]), 0x17u);
    }
    if (e.type == kExtCookie) {
      EXPECT_EQ(e.data, (Bytes{0, 6, 'c', 'o', 'o', 'k', 'i', 'e'}));
    }
  }
  EXPECT_EQ(got_types, want_types);

  // After it: no second request, and the server keeps its suite.
  {
    // A second fixture takes the repeated request, because f must stay in its state after one
    // retry for the suite check below.
    Fixture g;
    g.hs.allow_hello_retry();
    ASSERT_TRUE(g.feed(retry_request(0x17, {})).has_value());
    auto again = g.feed(retry_request(0x17, {}));
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message(), "tls: server sent a second HelloRetryRequest");
  }
  Bytes other_suite = unhex(rfc8448::kServerHelloRecord);
  // Offset 44 is 5 bytes of record header, 4 of message header, 2 of version, 32 of random and 1
  // for an empty session id. The assertion guards that sum before the next line turns suite 0x1301
  // into 0x1302.
  ASSERT_EQ(other_suite[44], 0x13);
  other_suite[45] = 0x02;
  auto changed = f.feed(other_suite);
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error().message(), "tls: server changed its cipher suite after the hello retry request");
}

TEST(ClientHandshake, RefusesBadHelloRetryRequests) {
  // A complete extension: type 0xfe0d, length 8 and eight bytes of data.
  const Bytes ech_ext = {0xfe, 0x0d, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8};
  const Bytes finished_msg = encode_handshake(HandshakeType::finished, Bytes(32, 0));
  struct Case {
    const char* name;
    Bytes record;
    std::string_view message;
  };
  // The error texts print groups in decimal: 0x1234 is 4660 and 0x1d is 29. The last two cases ask
  // for group 0x17, which the test above shows is accepted, so only the added bytes can cause the
  // refusal.
  const Case cases[] = {
      {"group not listed", retry_request(0x1234, {}),
       "tls: server asked for key share group 4660 that was not offered"},
      {"group whose share was sent", retry_request(0x1d, {}),
       "tls: server asked for a key share of group 29 that was sent"},
      {"ECH signal without an ECH offer", retry_request(0x17, {}, ech_ext),
       "tls: unexpected ECH extension in a hello retry request"},
      {"a message after it in its record", retry_request(0x17, {}, {}, finished_msg),
       "tls: handshake data after a hello retry request"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.hs.allow_hello_retry();
    auto r = f.feed(c.record);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
}

}  // namespace
}  // namespace zv::tls13
