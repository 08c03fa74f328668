// The client side of a full TLS 1.3 handshake (X25519 or X25519MLKEM768,
// no PSK) as a pure
// state machine: it takes the server's records one at a time and returns
// what to send. The connection owns the socket; it writes the ClientHello
// it built, then feeds records until done() and takes the application
// ciphers. Certificate acceptance is the caller's rule (a REALITY check or
// a chain check); CertificateVerify and both Finished are checked here.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/tls13/ech.h"
#include "lib/tls13/handshake.h"
#include "lib/tls13/key_schedule.h"
#include "lib/tls13/key_share.h"
#include "lib/tls13/record.h"
#include "lib/tls13/x25519.h"

namespace zv::tls13 {

class ClientHandshake {
 public:
  using CertificateCheck = std::function<Result<void>(const Certificate&)>;

  // client_hello: the whole ClientHello message (header included) as sent;
  // shares: the private halves of the key shares it carries, one per
  // group. The server's choice among them decides which is used.
  ClientHandshake(Bytes client_hello, std::vector<KeyShare> shares, CertificateCheck check);
  // A hello that carries one X25519 share.
  ClientHandshake(Bytes client_hello, X25519Key key, CertificateCheck check);

  // One record as decode_record framed it (header included); it is opened
  // in place. Returns the records to send now, often none.
  Result<Bytes> on_record(std::span<u8> record);

  // Encrypted Client Hello: the hello given above is the outer one, inner
  // the hello it seals (see ech.h). The server's answer decides which one
  // the transcript starts with. Rejected, the certificate must be good for
  // the public name (public_check), and once the server has proved itself
  // the handshake fails with an error naming both names; fresh
  // configurations it sent are kept.
  enum class EchStatus { not_offered, offered, accepted, rejected };
  // sealer: what a second offer after a HelloRetryRequest needs (without
  // it a retry request ends an ECH handshake).
  void offer_ech(Bytes inner_hello, std::string real_name, std::string public_name, CertificateCheck public_check,
                 std::shared_ptr<ech::Sealer> sealer = nullptr);
  EchStatus ech_status() const { return ech_status_; }
  const std::optional<Bytes>& ech_retry_configs() const { return ech_retry_configs_; }

  // Answers a HelloRetryRequest with a second hello (a new key share of the
  // group asked for, the cookie), instead of ending the handshake. Off for
  // REALITY, whose server never asks.
  void allow_hello_retry() { retry_allowed_ = true; }
  bool retried() const { return retried_; }

  bool done() const { return state_ == State::done; }
  // After the ServerHello: the key share group the server chose.
  std::uint16_t group() const { return group_; }
  CipherSuite suite() const { return suite_; }
  const std::optional<std::string>& alpn() const { return alpn_; }
  const Certificate& certificate() const { return certificate_; }
  const std::optional<KeySchedule>& schedule() const { return schedule_; }
  // After done(): the application traffic ciphers.
  RecordCipher take_reader() { return std::move(*reader_); }
  RecordCipher take_writer() { return std::move(*writer_); }

 private:
  enum class State { server_hello, encrypted_extensions, certificate, certificate_verify, finished, done };
  Result<void> on_server_hello(const HandshakeMessage& m);
  Result<Bytes> on_hello_retry(const HandshakeMessage& m, const ServerHello& hrr);
  Result<Bytes> on_message(const HandshakeMessage& m);

  Bytes client_hello_;
  std::vector<KeyShare> shares_;
  std::uint16_t group_ = 0;
  CertificateCheck check_;
  State state_ = State::server_hello;
  CipherSuite suite_ = CipherSuite::aes128_gcm_sha256;
  std::optional<Transcript> transcript_;
  std::optional<KeySchedule> schedule_;
  std::optional<RecordCipher> reader_, writer_;
  HandshakeReader messages_;
  std::optional<std::string> alpn_;
  Certificate certificate_;
  EchStatus ech_status_ = EchStatus::not_offered;
  Bytes ech_inner_;
  std::string ech_real_name_, ech_public_name_;
  CertificateCheck ech_public_check_;
  std::optional<Bytes> ech_retry_configs_;
  std::shared_ptr<ech::Sealer> ech_sealer_;
  bool retry_allowed_ = false, retried_ = false;
  CipherSuite retry_suite_ = CipherSuite::aes128_gcm_sha256;
  // An ECH offer the retry request accepted: the server hello must confirm
  // it over the first inner hello, the request and the second inner hello.
  bool ech_retry_accepted_ = false;
  Bytes ech_inner1_, hello_retry_;
};

}  // namespace zv::tls13
