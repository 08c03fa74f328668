// TLS 1.3 handshake messages as pure codecs: the 4-byte message framing
// (messages split over records or packed several to a record), and the
// messages a client receives: ServerHello (and HelloRetryRequest),
// EncryptedExtensions, Certificate, CertificateVerify, Finished,
// NewSessionTicket and KeyUpdate.
#pragma once

#include <array>
#include <optional>
#include <string>

#include "lib/tls13/bytes.h"
#include "lib/tls13/suite.h"
#include "runtime/error.h"

namespace zv::tls13 {

enum class HandshakeType : u8 {
  client_hello = 1,
  server_hello = 2,
  new_session_ticket = 4,
  end_of_early_data = 5,
  encrypted_extensions = 8,
  certificate = 11,
  certificate_request = 13,
  certificate_verify = 15,
  finished = 20,
  key_update = 24,
  message_hash = 254,
};

namespace ext {
inline constexpr std::uint16_t server_name = 0;
inline constexpr std::uint16_t supported_groups = 10;
inline constexpr std::uint16_t signature_algorithms = 13;
inline constexpr std::uint16_t alpn = 16;
inline constexpr std::uint16_t pre_shared_key = 41;
inline constexpr std::uint16_t early_data = 42;
inline constexpr std::uint16_t supported_versions = 43;
inline constexpr std::uint16_t cookie = 44;
inline constexpr std::uint16_t psk_key_exchange_modes = 45;
inline constexpr std::uint16_t key_share = 51;
}  // namespace ext

inline constexpr std::uint16_t kTls13 = 0x0304;
inline constexpr std::size_t kHandshakeHeaderLen = 4;
// Far above any real certificate chain; bounds what a peer makes us buffer.
inline constexpr std::size_t kMaxHandshakeMessage = 1 << 18;

struct HandshakeMessage {
  HandshakeType type;
  ByteView body;  // after the 4-byte header
  ByteView raw;   // header and body: what the transcript hashes
};

// A handshake message with its header.
Bytes encode_handshake(HandshakeType type, ByteView body);

// Cuts the handshake stream into messages whatever the record boundaries.
class HandshakeReader {
 public:
  // Appends the content of one handshake record.
  void add(ByteView fragment);
  // The next whole message, nothing while one is still incomplete, or an
  // error for an oversized message. The views stay valid until the next
  // add or next.
  Result<std::optional<HandshakeMessage>> next();
  // True when no part of a message is pending. Keys change only on message
  // boundaries, so a partial message at a key change is an error.
  bool empty() const { return pos_ == buf_.size(); }

 private:
  Bytes buf_;
  std::size_t pos_ = 0;
};

struct Extension {
  std::uint16_t type;
  ByteView data;
};
// An extension block (the bytes after its 2-byte length), with duplicates
// refused.
Result<std::vector<Extension>> parse_extensions(ByteView block);

// SHA-256("HelloRetryRequest"): the random that marks a ServerHello as a
// HelloRetryRequest.
extern const std::array<u8, 32> kHelloRetryRandom;

struct ServerHello {
  std::array<u8, 32> random{};
  Bytes session_id;  // the echo of ours
  CipherSuite suite = CipherSuite::aes128_gcm_sha256;
  bool hello_retry = false;
  std::uint16_t group = 0;  // key_share: the server's group, or for a retry the one it asks for
  Bytes key_exchange;       // the server's share; empty for a retry
  Bytes cookie;             // a retry's cookie, if any
  // A retry's encrypted_client_hello extension: the 8-byte signal of a
  // server that accepted the inner hello.
  std::optional<Bytes> ech_confirmation;
};
Result<ServerHello> parse_server_hello(ByteView body);

struct EncryptedExtensions {
  std::optional<std::string> alpn;
  std::vector<std::uint16_t> types;  // every extension present, in order
};
Result<EncryptedExtensions> parse_encrypted_extensions(ByteView body);

struct CertificateEntry {
  Bytes data;        // a DER certificate
  Bytes extensions;  // the entry's raw extension block
};
struct Certificate {
  Bytes request_context;
  std::vector<CertificateEntry> entries;  // the end-entity certificate first
};
Result<Certificate> parse_certificate(ByteView body);

struct CertificateVerify {
  std::uint16_t scheme = 0;
  Bytes signature;
};
Result<CertificateVerify> parse_certificate_verify(ByteView body);
// The content a server's CertificateVerify signs over the transcript hash.
Bytes certificate_verify_content(ByteView transcript_hash);

// Finished: verify_data of the suite's hash length.
Result<Bytes> parse_finished(ByteView body, std::size_t hash_len);

// Checks a NewSessionTicket's structure; the client does not resume, so the
// ticket itself is dropped.
Result<void> check_new_session_ticket(ByteView body);

// KeyUpdate: whether the peer asks us to update our sending keys too.
Result<bool> parse_key_update(ByteView body);
Bytes encode_key_update(bool request_update);

}  // namespace zv::tls13
