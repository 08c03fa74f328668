/*
 * Turns protected records into application bytes and back once the handshake is over. Each
 * direction has its own secret and cipher, and a KeyUpdate replaces both together for that
 * direction. Incoming handshake bytes gather in messages_ until a message is complete, so one
 * message may span several records. Records must be opened and sent in order, since the ciphers
 * advance with them.
 */
#include "lib/tls13/traffic.h"

#include <string>

#include "lib/tls13/key_schedule.h"

namespace zv::tls13 {

ApplicationTraffic::ApplicationTraffic(CipherSuite s, Bytes client_secret, Bytes server_secret, RecordCipher reader,
                                       RecordCipher writer)
    : suite_(s),
      client_secret_(std::move(client_secret)),
      server_secret_(std::move(server_secret)),
      reader_(std::move(reader)),
      writer_(std::move(writer)) {}

// Each secret is derived from the one before it, so this must run exactly once per KeyUpdate
// received, or the two ends drift apart.
Result<void> ApplicationTraffic::next_reader_keys() {
  server_secret_ = next_traffic_secret(suite_, server_secret_);
  return reader_.rekey(traffic_keys(suite_, server_secret_));
}

Result<ApplicationTraffic::Incoming> ApplicationTraffic::on_record(std::span<u8> record) {
  if (closed_) return fail("tls: record after close_notify");
  if (!record.empty() && record[0] == static_cast<u8>(ContentType::change_cipher_spec))
    return fail("tls: change_cipher_spec after the handshake");
  auto opened = reader_.open(record);
  if (!opened) return std::unexpected(opened.error());
  Incoming in;
  switch (opened->type) {
    case ContentType::application_data:
      // A handshake message split over records may not be interleaved with other record types, so
      // leftover bytes in messages_ make this an error.
      if (!messages_.empty()) return fail("tls: application data inside a handshake message");
      in.data = opened->content;  // may be empty: a padding-only record
      return in;
    case ContentType::alert: {
      auto a = parse_alert(opened->content);
      if (!a) return std::unexpected(a.error());
      // Only close_notify is a clean end of stream. Any other alert becomes an error, and closed_
      // makes any later record fail.
      if (a->description == static_cast<u8>(AlertDescription::close_notify)) {
        closed_ = true;
        in.closed = true;
        return in;
      }
      return fail("tls: server sent alert " + std::to_string(a->description));
    }
    case ContentType::handshake:
      break;
    default:
      return fail("tls: unexpected record after the handshake");
  }
  messages_.add(opened->content);
  for (;;) {
    auto m = messages_.next();
    if (!m) return std::unexpected(m.error());
    // No complete message is left; a partial one stays in messages_ for the next record.
    if (!*m) break;
    switch ((*m)->type) {
      case HandshakeType::new_session_ticket:
        // This client never resumes; a well-formed ticket is dropped.
        if (auto ok = check_new_session_ticket((*m)->body); !ok) return std::unexpected(ok.error());
        break;
      case HandshakeType::key_update: {
        auto request = parse_key_update((*m)->body);
        if (!request) return std::unexpected(request.error());
        // The new keys start with the next record, so nothing may follow here.
        if (!messages_.empty()) return fail("tls: handshake message spans a key change");
        if (auto r = next_reader_keys(); !r) return std::unexpected(r.error());
        // The answer asks for no update in return, otherwise the two ends would keep answering
        // each other. It changes our sending keys too, so to_send must go out before anything
        // sealed later.
        if (*request) {
          auto answer = update_keys(false);
          if (!answer) return std::unexpected(answer.error());
          put(in.to_send, *answer);
        }
        break;
      }
      default:
        return fail("tls: unexpected handshake message " + std::to_string(static_cast<unsigned>((*m)->type)) +
                    " after the handshake");
    }
  }
  return in;
}

// Splits data into full records and a remainder: with 16384 bytes per record, 40000 bytes become
// 16384, 16384 and 7232. The reserve counts overhead for 40000 / 16384 + 1 = 3 records. Empty data
// still yields one empty record, because the loop body runs before its test.
Result<Bytes> ApplicationTraffic::seal(ByteView data) {
  Bytes out;
  out.reserve(data.size() + (data.size() / kMaxPlaintext + 1) * RecordCipher::sealed_size(0, 0));
  do {
    const std::size_t n = std::min(data.size(), kMaxPlaintext);
    auto rec = writer_.seal(ContentType::application_data, data.first(n));
    if (!rec) return std::unexpected(rec.error());
    put(out, *rec);
    data = data.subspan(n);
  } while (!data.empty());
  return out;
}

Result<Bytes> ApplicationTraffic::close_notify() {
  return writer_.seal(ContentType::alert, encode_alert(AlertLevel::warning, AlertDescription::close_notify));
}

Result<Bytes> ApplicationTraffic::update_keys(bool request_peer_update) {
  // The KeyUpdate itself must be sealed under the old keys, as the peer switches only after
  // reading it; hence the rekey comes afterwards.
  auto rec = writer_.seal(ContentType::handshake, encode_key_update(request_peer_update));
  if (!rec) return rec;
  client_secret_ = next_traffic_secret(suite_, client_secret_);
  if (auto r = writer_.rekey(traffic_keys(suite_, client_secret_)); !r) return std::unexpected(r.error());
  return rec;
}

}  // namespace zv::tls13
