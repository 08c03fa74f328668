// The application phase of a TLS 1.3 connection as a pure codec: records in,
// application bytes out, with what the protocol asks on the way handled
// here (NewSessionTicket dropped, KeyUpdate answered and applied, empty
// records skipped, alerts turned into end of stream or an error), and
// application bytes sealed into records of at most 2^14 bytes.
#pragma once

#include "lib/tls13/handshake.h"
#include "lib/tls13/record.h"

namespace zv::tls13 {

class ApplicationTraffic {
 public:
  // The ciphers and secrets the handshake ended with.
  ApplicationTraffic(CipherSuite s, Bytes client_secret, Bytes server_secret, RecordCipher reader,
                     RecordCipher writer);

  struct Incoming {
    std::span<u8> data;  // application bytes, a view into the record
    bool closed = false;  // the server sent close_notify
    Bytes to_send;        // records to write now (a KeyUpdate answer)
  };
  // One record as decode_record framed it; opened in place.
  Result<Incoming> on_record(std::span<u8> record);

  // Application bytes as one or more records.
  Result<Bytes> seal(ByteView data);
  Result<Bytes> close_notify();
  // A KeyUpdate of our own; our sending keys change after it.
  Result<Bytes> update_keys(bool request_peer_update);

 private:
  Result<void> next_reader_keys();
  CipherSuite suite_;
  Bytes client_secret_, server_secret_;
  RecordCipher reader_, writer_;
  HandshakeReader messages_;
  bool closed_ = false;
};

}  // namespace zv::tls13
