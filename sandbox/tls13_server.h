// The server half of a TLS 1.3 handshake for the sandbox's REALITY relay,
// built from the client engine's own pieces. A REALITY relay signs with its
// Ed25519 proof certificate whatever signature schemes the hello lists (no
// browser lists Ed25519), which a general-purpose TLS library refuses to do.
// Sans I/O: bytes in, records out. One suite (TLS_AES_128_GCM_SHA256, which
// every browser offers), a HelloRetryRequest only when asked to, no
// tickets, no client certificates.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/tls13/bytes.h"
#include "lib/tls13/ech.h"
#include "runtime/error.h"

namespace zv::sandbox {

using tls13::Bytes;
using tls13::ByteView;

class Tls13Server {
 public:
  struct Options {
    // Groups in the server's order of preference; the first one the client
    // sent a share for is used.
    std::vector<std::uint16_t> groups;
    // Encrypted Client Hello: the keys of the configurations this server
    // holds, and the configuration list it sends back when a hello's offer
    // does not open (empty: none).
    std::vector<tls13::ech::ServerKey> ech_keys;
    Bytes ech_retry_configs;
    // Application protocols in the server's order; the first the client
    // offers is chosen.
    std::vector<std::string> alpn;
    // A hello without a share of the first group of `groups` that lists it
    // among its supported groups is asked again (a HelloRetryRequest),
    // with this cookie when set.
    bool hello_retry = false;
    Bytes retry_cookie;
  };
  // A certificate chain (end-entity first, DER) and its P-256 key (PEM),
  // signing with ecdsa_secp256r1_sha256.
  struct Identity {
    std::vector<Bytes> chain;
    std::string key_pem;
  };

  // hello_record: one whole record holding the ClientHello. Returns the
  // server and its first flight (ServerHello, then the encrypted
  // EncryptedExtensions, Certificate, CertificateVerify and Finished).
  static Result<std::pair<std::unique_ptr<Tls13Server>, Bytes>> accept(ByteView hello_record, Bytes cert_der,
                                                                        ByteView ed25519_seed, Options opts);
  // An ordinary server with a CA-issued certificate.
  static Result<std::pair<std::unique_ptr<Tls13Server>, Bytes>> accept(ByteView hello_record, const Identity& id,
                                                                        Options opts);
  ~Tls13Server();

  // After a HelloRetryRequest (the bytes accept returned) the client's
  // second hello is read from what feed gave: nothing while more is
  // needed, else the first flight.
  bool awaiting_second_hello() const;
  Result<std::optional<Bytes>> second_hello();
  bool retried() const;

  // Whether the hello offered ECH and whether the offer opened; the server
  // name of the hello answered (the inner one when accepted).
  bool ech_offered() const;
  bool ech_accepted() const;
  const std::string& server_name() const;
  const std::optional<std::string>& alpn() const;

  // Bytes from the client.
  void feed(ByteView bytes);
  // The next piece of application data: nothing while more input is
  // needed, an empty one once the client sent close_notify. The client's
  // Finished is checked on the way.
  Result<std::optional<Bytes>> next();
  bool established() const;
  // Application data as records of at most 2^14 bytes.
  Result<Bytes> seal(ByteView plain);
  Bytes close_notify();
  // What came in and was not opened (for a switch to raw bytes).
  Bytes take_input();
  std::uint16_t group() const;

  struct State;
  // For the handshake code in the source file.
  static std::unique_ptr<Tls13Server> make_empty();
  State& state() { return *s_; }

 private:
  Tls13Server() = default;
  std::unique_ptr<State> s_;
};

}  // namespace zv::sandbox
