/*
 * Drives ApplicationTraffic, the record handling that follows a handshake, by feeding it sealed
 * records and by opening what it seals. The RFC 8448 trace supplies exact bytes for both
 * directions, while the remaining tests play the server with ciphers made from the same two
 * secrets. Each cipher counts its records to form nonces, so records must be opened in the order
 * they were sealed. A fresh client is built for each test, and for each case of the refusal table,
 * so both ends start at the first record.
 */
#include "lib/tls13/traffic.h"

#include <gtest/gtest.h>

#include "lib/tls13/key_schedule.h"
#include "tls13/rfc8448.h"

namespace zv::tls13 {
namespace {

using rfc8448::unhex;
constexpr auto kSuite = CipherSuite::aes128_gcm_sha256;

// Expands the secret into key and IV for one direction. The new cipher starts at sequence number
// zero, so it matches a peer only from the first record under that secret.
RecordCipher cipher(ByteView secret, RecordCipher::Dir dir) {
  return std::move(*RecordCipher::create(kSuite, traffic_keys(kSuite, secret), dir));
}

// Our side after the RFC 8448 handshake.
ApplicationTraffic rfc8448_client() {
  const Bytes c = unhex(rfc8448::kClientApSecret), s = unhex(rfc8448::kServerApSecret);
  // The client opens with the server's secret and seals with its own. The secrets themselves go in
  // too, since a key update derives the next ones from them.
  return ApplicationTraffic(kSuite, c, s, cipher(s, RecordCipher::Dir::open), cipher(c, RecordCipher::Dir::seal));
}

Bytes zero_to_49() {
  Bytes b;
  // 0x31 is 49 and the bound is inclusive, giving 50 bytes.
  for (int i = 0; i <= 0x31; ++i) b.push_back(static_cast<u8>(i));
  return b;
}

TEST(Traffic, Rfc8448ServerRecords) {
  auto t = rfc8448_client();
  Bytes ticket = unhex(rfc8448::kServerTicketRecord);
  // The ticket yields nothing for the caller, yet it uses up a sequence number. The application
  // record after it decrypts only if this one was processed first.
  auto a = t.on_record(ticket);
  ASSERT_TRUE(a.has_value()) << a.error().message();
  EXPECT_TRUE(a->data.empty());
  EXPECT_TRUE(a->to_send.empty());
  Bytes app = unhex(rfc8448::kServerAppRecord);
  auto b = t.on_record(app);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(Bytes(b->data.begin(), b->data.end()), zero_to_49());
  Bytes bye = unhex(rfc8448::kServerAlertRecord);
  auto c = t.on_record(bye);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  // An orderly close is a successful result with closed set, not an error.
  EXPECT_TRUE(c->closed);
  Bytes more = unhex(rfc8448::kServerAppRecord);
  EXPECT_FALSE(t.on_record(more).has_value());
}

TEST(Traffic, Rfc8448ClientRecords) {
  auto t = rfc8448_client();
  // Sealing has no random input, since the nonce comes from the IV and the sequence number, so
  // whole records can be compared. The alert below matches only as the second record sent.
  EXPECT_EQ(*t.seal(zero_to_49()), unhex(rfc8448::kClientAppRecord));
  EXPECT_EQ(*t.close_notify(), unhex(rfc8448::kClientAlertRecord));
}

TEST(Traffic, SealSplitsAtRecordLimit) {
  auto t = rfc8448_client();
  // With a limit of 16,384 bytes this is 32,773 bytes: two full records and one of 5 bytes.
  const Bytes data(2 * kMaxPlaintext + 5, 0x61);
  auto wire = t.seal(data);
  ASSERT_TRUE(wire.has_value());
  // One cipher opens all the records, so a record out of order or with a repeated sequence number
  // would fail to decrypt.
  auto server = cipher(unhex(rfc8448::kClientApSecret), RecordCipher::Dir::open);
  Bytes got;
  std::size_t records = 0;
  Bytes buf = *wire;
  std::size_t at = 0;
  while (at < buf.size()) {
    auto framed = decode_record(ByteView(buf).subspan(at));
    ASSERT_TRUE(framed.has_value() && framed->has_value());
    const std::size_t n = (*framed)->wire_size;
    // The span covers the header as well as the body, because TLS 1.3 authenticates the record
    // header as additional data.
    auto o = server.open(std::span<u8>(buf).subspan(at, n));
    ASSERT_TRUE(o.has_value());
    put(got, o->content);
    at += n;
    ++records;
  }
  EXPECT_EQ(records, 3u);
  EXPECT_EQ(got, data);
}

// A server peer for the key update exchange, holding both directions.
struct Server {
  // The secrets must stay declared before the ciphers: members are initialised in declaration
  // order, and out and in read s and c.
  Bytes c = unhex(rfc8448::kClientApSecret), s = unhex(rfc8448::kServerApSecret);
  RecordCipher out = cipher(s, RecordCipher::Dir::seal);
  RecordCipher in = cipher(c, RecordCipher::Dir::open);
};

TEST(Traffic, AnswersAndAppliesKeyUpdate) {
  auto t = rfc8448_client();
  Server srv;
  // The server updates its keys and asks us to update ours.
  Bytes ku = *srv.out.seal(ContentType::handshake, encode_key_update(true));
  auto r = t.on_record(ku);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_FALSE(r->to_send.empty());
  // Our answer goes under the old keys and says update_not_requested.
  auto answer = srv.in.open(r->to_send);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(Bytes(answer->content.begin(), answer->content.end()), encode_key_update(false));

  // Both directions now run on the next secrets.
  srv.s = next_traffic_secret(kSuite, srv.s);
  // Rekeying also restarts the sequence numbers. The new secret replaces the old in srv.s because
  // each generation is derived from the one before.
  ASSERT_TRUE(srv.out.rekey(traffic_keys(kSuite, srv.s)).has_value());
  srv.c = next_traffic_secret(kSuite, srv.c);
  // This has to wait until the answer has been opened above, as that record was still sealed under
  // the old client key.
  ASSERT_TRUE(srv.in.rekey(traffic_keys(kSuite, srv.c)).has_value());
  Bytes down = *srv.out.seal(ContentType::application_data, Bytes{'o', 'k'});
  auto d = t.on_record(down);
  ASSERT_TRUE(d.has_value()) << d.error().message();
  EXPECT_EQ(Bytes(d->data.begin(), d->data.end()), (Bytes{'o', 'k'}));
  // The record before this proved the client's receiving keys; this one proves that its sending
  // keys moved as well.
  Bytes up = *t.seal(Bytes{'h', 'i'});
  auto u = srv.in.open(up);
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(Bytes(u->content.begin(), u->content.end()), (Bytes{'h', 'i'}));
}

// Without a request only the server's sending keys change. If such updates were answered, two
// peers could keep answering each other.
TEST(Traffic, KeyUpdateWithoutRequestIsNotAnswered) {
  auto t = rfc8448_client();
  Server srv;
  Bytes ku = *srv.out.seal(ContentType::handshake, encode_key_update(false));
  auto r = t.on_record(ku);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->to_send.empty());
}

TEST(Traffic, RefusesBadPostHandshakeRecords) {
  struct Case {
    const char* name;
    ContentType type;
    Bytes content;
    std::string_view message;
  };
  // Each message is valid alone. The first one changes the keys, so a second in the same record
  // would still be under the old ones.
  Bytes ku_then_more = encode_key_update(false);
  put(ku_then_more, encode_key_update(false));
  const Case cases[] = {
      {"fatal alert", ContentType::alert, {2, 40}, "tls: server sent alert 40"},
      {"second server hello", ContentType::handshake, encode_handshake(HandshakeType::server_hello, Bytes{1}),
       "tls: unexpected handshake message 2 after the handshake"},
      {"bad key update", ContentType::handshake, encode_handshake(HandshakeType::key_update, Bytes{5}),
       "tls: malformed key update"},
      {"message after key update", ContentType::handshake, ku_then_more,
       "tls: handshake message spans a key change"},
      {"bad ticket", ContentType::handshake, encode_handshake(HandshakeType::new_session_ticket, Bytes{0, 0}),
       "tls: malformed new session ticket"},
  };
  for (const auto& c : cases) {
    // Client and server are renewed together so that their sequence numbers agree. The records
    // then decrypt properly and the refusal comes from their content.
    auto t = rfc8448_client();
    Server srv;
    Bytes rec = *srv.out.seal(c.type, c.content);
    auto r = t.on_record(rec);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
}

// TLS 1.3 allows application data records without content, so one must be neither an error nor
// taken for the end of the stream.
TEST(Traffic, SkipsEmptyRecords) {
  auto t = rfc8448_client();
  Server srv;
  Bytes empty = *srv.out.seal(ContentType::application_data, {}, 30);
  auto r = t.on_record(empty);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->data.empty());
  EXPECT_FALSE(r->closed);
}

}  // namespace
}  // namespace zv::tls13
