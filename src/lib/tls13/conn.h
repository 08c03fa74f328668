// A TLS 1.3 client connection over any Conn (TCP, a relay stream, a test
// pipe): the handshake driven by ClientHandshake, then application bytes in
// and out through ApplicationTraffic. The ClientHello comes from the caller
// as encoded bytes, so a hello rewritten after encoding (REALITY fills its
// session id last) goes out exactly as given.
//
// Threading: as for every Conn, one read and one write at a time on the
// connection's executor; reads and writes share the record state without a
// lock, so that executor must not run them on two threads at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/tls13/client_handshake.h"
#include "lib/tls13/traffic.h"
#include "runtime/async_mutex.h"
#include "runtime/conn.h"
#include "runtime/context.h"

namespace zv::tls13 {

class TlsClientConn final : public Conn {
 public:
  // Writes client_hello (the whole handshake message, as ClientHandshake
  // takes it), reads and checks the server's flight, and answers with our
  // Finished. key is the X25519 share the hello carries; check decides on
  // the server's certificate. On failure inner is closed.
  static Task<Result<std::unique_ptr<TlsClientConn>>> handshake(ConnPtr inner, Bytes client_hello,
                                                                X25519Key key,
                                                                ClientHandshake::CertificateCheck check);
  // The same within ctx: its end closes the carrier, and its error is the
  // handshake's.
  static Task<Result<std::unique_ptr<TlsClientConn>>> handshake(const Context& ctx, ConnPtr inner,
                                                                Bytes client_hello, X25519Key key,
                                                                ClientHandshake::CertificateCheck check);
  // The same with the private halves of every key share the hello carries
  // (a browser-shaped hello offers several groups).
  static Task<Result<std::unique_ptr<TlsClientConn>>> handshake(const Context& ctx, ConnPtr inner,
                                                                Bytes client_hello, std::vector<KeyShare> shares,
                                                                ClientHandshake::CertificateCheck check);
  // The same for a hello that offers Encrypted Client Hello: client_hello is
  // the outer hello, and ech what ClientHandshake::offer_ech takes.
  // A HelloRetryRequest is answered on this path (sealer: the offer's
  // state for the second hello).
  struct EchOffer {
    Bytes inner_hello;
    std::string real_name, public_name;
    ClientHandshake::CertificateCheck public_check;
    std::shared_ptr<ech::Sealer> sealer;
  };
  static Task<Result<std::unique_ptr<TlsClientConn>>> handshake(const Context& ctx, ConnPtr inner,
                                                                Bytes client_hello, std::vector<KeyShare> shares,
                                                                ClientHandshake::CertificateCheck check,
                                                                EchOffer ech);
  // For an ordinary server (not REALITY): the same as the shares overload,
  // answering a HelloRetryRequest with a second hello.
  static Task<Result<std::unique_ptr<TlsClientConn>>> handshake_allowing_retry(
      const Context& ctx, ConnPtr inner, Bytes client_hello, std::vector<KeyShare> shares,
      ClientHandshake::CertificateCheck check);

  ~TlsClientConn() override;

  Executor get_executor() override;
  // Decrypted application bytes; records already read are drained before
  // the carrier is read again. A close_notify is the end of stream.
  Task<Result<std::size_t>> read_some(zv::Bytes buf) override;
  // With on, a read_some returns the data of one record at most: a reader
  // that may leave TLS after any record (VLESS vision) must not have the
  // raw bytes behind that record taken for the next record and consumed.
  void set_one_record_per_read(bool on) { one_record_per_read_ = on; }
  using Conn::write;
  // The buffers sealed in records of at most 2^14 bytes, small pieces of a
  // gather list sharing records.
  Task<Result<void>> write(std::span<const ConstBytes> bufs) override;
  // Sends close_notify, then ends the carrier's sending side.
  Task<Result<void>> close_write() override;
  void close() override;
  void set_read_deadline(TimePoint t) override;
  void set_write_deadline(TimePoint t) override;
  std::string local_address() const override;
  std::string remote_address() const override;

  // Sends a KeyUpdate and moves our sending keys on; with request_peer the
  // server is asked to move its keys too.
  Task<Result<void>> update_keys(bool request_peer);

  CipherSuite suite() const { return suite_; }
  const std::optional<std::string>& alpn() const { return alpn_; }

  // The carrier, for a layer above that writes raw bytes beside the TLS
  // stream (a VLESS vision client after it leaves TLS for its direction).
  // Valid until take_buffered.
  Conn& inner() { return *inner_; }

  // What a reader that leaves TLS for raw bytes must take over, in stream
  // order: application bytes decrypted but not yet returned by read_some,
  // then bytes read from the carrier but not yet decrypted, then the
  // carrier itself. Called on the executor with no read or write pending;
  // afterwards this connection is spent: every operation fails with a
  // "closed" error.
  struct Unwrapped {
    std::vector<std::byte> plaintext;
    std::vector<std::byte> raw;
    ConnPtr inner;
  };
  Unwrapped take_buffered();
  // The reading half of take_buffered, for a reader that leaves TLS while
  // our side still sends records: the same two byte runs, after which
  // read_some fails with a "closed" error and the caller reads inner()
  // itself; writes, close_write and inner() go on working.
  struct ReadLeftovers {
    std::vector<std::byte> plaintext;
    std::vector<std::byte> raw;
  };
  ReadLeftovers take_read_buffered();

 private:
  // What a finished handshake leaves for the application phase.
  struct Established {
    CipherSuite suite;
    std::optional<std::string> alpn;
    ApplicationTraffic traffic;
    Bytes rbuf;  // records the server sent after its Finished may be here
    std::size_t rpos, rend;
  };
  static Task<Result<Established>> run_handshake(Conn& inner, Bytes client_hello, std::vector<KeyShare> shares,
                                                 ClientHandshake::CertificateCheck check,
                                                 std::optional<EchOffer> ech = std::nullopt,
                                                 bool allow_retry = false);
  static Task<Result<std::unique_ptr<TlsClientConn>>> handshake_within(const Context& ctx, ConnPtr inner,
                                                                       Bytes client_hello,
                                                                       std::vector<KeyShare> shares,
                                                                       ClientHandshake::CertificateCheck check,
                                                                       std::optional<EchOffer> ech,
                                                                       bool allow_retry = false);
  TlsClientConn(ConnPtr inner, Established e);

  // Seals data into out_ in records of at most 2^14 bytes.
  Result<void> seal_into_out(ByteView data);
  // Writes out_ to the carrier until it is empty; the caller holds wmu_.
  Task<Result<void>> flush_locked();
  // Sends records a read produced (a KeyUpdate answer) unless a writer holds
  // the carrier, in which case its flush loop carries them along.
  Task<void> flush_from_reader();

  ConnPtr inner_;
  Executor ex_;
  std::string local_, remote_;
  CipherSuite suite_;
  std::optional<std::string> alpn_;
  ApplicationTraffic traffic_;

  // Carrier bytes: [rpos_, rend_) read but not yet decrypted.
  Bytes rbuf_;
  std::size_t rpos_ = 0, rend_ = 0;
  // Decrypted bytes [ppos_, end) not yet returned.
  Bytes plain_;
  std::size_t ppos_ = 0;
  std::optional<Error> read_err_;
  bool one_record_per_read_ = false;

  AsyncMutex wmu_;  // one writer of the carrier at a time; reads may flush too
  Bytes out_;       // sealed records in the order they were sealed
  Bytes sending_;   // the part of out_ being written now
  Bytes stage_;     // small pieces of a gather list gathered into one record
  std::optional<Error> write_err_;
  bool write_closed_ = false;
};

}  // namespace zv::tls13
