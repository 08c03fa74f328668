// The TLS 1.3 record layer as a pure codec: the 5-byte record header with
// its size limits, and record protection (the inner plaintext with its real
// content type and zero padding, sealed under the suite's AEAD with the
// per-record nonce and the header as additional data). The connection owns
// the socket and calls these; nothing here waits.
#pragma once

#include <optional>

#include "lib/tls13/bytes.h"
#include "lib/tls13/key_schedule.h"
#include "runtime/error.h"

struct evp_cipher_ctx_st;

namespace zv::tls13 {

enum class ContentType : u8 {
  change_cipher_spec = 20,
  alert = 21,
  handshake = 22,
  application_data = 23,
};

inline constexpr std::size_t kHeaderLen = 5;
inline constexpr std::size_t kMaxPlaintext = 1 << 14;
// A protected record may grow by the content type, padding and tag.
inline constexpr std::size_t kMaxCiphertext = kMaxPlaintext + 256;
inline constexpr std::uint16_t kLegacyVersion = 0x0303;

// One record as it lies in the read buffer.
struct RawRecord {
  ContentType type;
  ByteView fragment;      // the payload after the header
  std::size_t wire_size;  // header plus payload: what to consume
};

// The first record in buf. Nothing (an empty optional) while buf holds
// less than a whole record; an error when the header cannot start a valid
// TLS 1.3 record (unknown type, not TLS, over the size limit, or an empty
// handshake or alert fragment).
Result<std::optional<RawRecord>> decode_record(ByteView buf);

// The header of a record with the given payload length.
void write_header(u8 out[kHeaderLen], ContentType type, std::size_t length);
// A whole unprotected record (the ClientHello, or CCS in compatibility mode).
Result<Bytes> encode_plain_record(ContentType type, ByteView fragment);

// The per-record nonce: the IV with the 64-bit sequence number XORed into
// its last eight bytes.
std::array<u8, 12> record_nonce(ByteView iv, std::uint64_t seq);

// AEAD protection of one direction; the sequence number starts at zero and
// restarts with every new key.
class RecordCipher {
 public:
  enum class Dir { seal, open };
  static Result<RecordCipher> create(CipherSuite s, const TrafficKeys& keys, Dir dir);
  RecordCipher(RecordCipher&&) noexcept;
  RecordCipher& operator=(RecordCipher&&) noexcept;
  RecordCipher(const RecordCipher&) = delete;
  RecordCipher& operator=(const RecordCipher&) = delete;
  ~RecordCipher();

  // Room a protected record of n content bytes and the padding takes.
  static std::size_t sealed_size(std::size_t n, std::size_t padding) {
    return kHeaderLen + n + 1 + padding + SuiteInfo::kTagLen;
  }
  // A whole protected record carrying content of the given type, followed
  // by padding zero bytes. content plus padding may not exceed 2^14.
  Result<Bytes> seal(ContentType type, ByteView content, std::size_t padding = 0);

  struct Opened {
    ContentType type;  // the inner, real content type
    std::span<u8> content;
  };
  // Opens a protected record (header included, as decode_record framed it)
  // in place; the content is a view into record.
  Result<Opened> open(std::span<u8> record);

  // Switches to new keys (after the handshake or a KeyUpdate).
  Result<void> rekey(const TrafficKeys& keys);
  std::uint64_t sequence() const { return seq_; }

 private:
  RecordCipher(CipherSuite s, Dir dir) : suite_(s), dir_(dir) {}
  Result<std::array<u8, 12>> next_nonce();
  CipherSuite suite_;
  Dir dir_;
  evp_cipher_ctx_st* ctx_ = nullptr;
  Bytes iv_;
  std::uint64_t seq_ = 0;
  bool exhausted_ = false;
};

enum class AlertLevel : u8 { warning = 1, fatal = 2 };
// The alert descriptions the client sends or tells apart.
enum class AlertDescription : u8 {
  close_notify = 0,
  unexpected_message = 10,
  bad_record_mac = 20,
  record_overflow = 22,
  handshake_failure = 40,
  bad_certificate = 42,
  illegal_parameter = 47,
  decode_error = 50,
  decrypt_error = 51,
  protocol_version = 70,
  internal_error = 80,
  user_canceled = 90,
  missing_extension = 109,
  unsupported_extension = 110,
  unrecognized_name = 112,
  no_application_protocol = 120,
};
struct Alert {
  AlertLevel level;
  u8 description;  // kept raw: a peer may send any code
};
Result<Alert> parse_alert(ByteView body);
Bytes encode_alert(AlertLevel level, AlertDescription d);

}  // namespace zv::tls13
