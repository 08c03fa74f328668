// The server half of a TLS 1.3 handshake for the sandbox's REALITY relay,
// built from the client engine's own pieces. A REALITY relay signs with its
// Ed25519 proof certificate whatever signature schemes the hello lists (no
// browser lists Ed25519), which a general-purpose TLS library refuses to do.
// Sans I/O: bytes in, records out. One suite (TLS_AES_128_GCM_SHA256, which
// every browser offers), no HelloRetryRequest, no tickets, no client
// certificates.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "lib/tls13/bytes.h"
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
  };

  // hello_record: one whole record holding the ClientHello. Returns the
  // server and its first flight (ServerHello, then the encrypted
  // EncryptedExtensions, Certificate, CertificateVerify and Finished).
  static Result<std::pair<std::unique_ptr<Tls13Server>, Bytes>> accept(ByteView hello_record, Bytes cert_der,
                                                                        ByteView ed25519_seed, Options opts);
  ~Tls13Server();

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

 private:
  Tls13Server() = default;
  std::unique_ptr<State> s_;
};

}  // namespace zv::sandbox
