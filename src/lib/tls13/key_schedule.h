// The TLS 1.3 key schedule: HKDF over the suite's hash, the labelled
// expansions, the secrets of each stage, traffic keys, Finished and
// KeyUpdate. Pure functions over bytes; the handshake driver feeds them the
// transcript hashes.
#pragma once

#include "lib/tls13/bytes.h"
#include "lib/tls13/suite.h"

struct evp_md_ctx_st;

namespace zv::tls13 {

Bytes hkdf_extract(CipherSuite s, ByteView salt, ByteView ikm);
Bytes hkdf_expand(CipherSuite s, ByteView prk, ByteView info, std::size_t len);
// HKDF-Expand-Label: the label gains the "tls13 " prefix here.
Bytes expand_label(CipherSuite s, ByteView secret, std::string_view label, ByteView context,
                   std::size_t len);
// Derive-Secret with the transcript already hashed.
Bytes derive_secret(CipherSuite s, ByteView secret, std::string_view label, ByteView transcript_hash);
Bytes hash(CipherSuite s, ByteView data);
// After a HelloRetryRequest the first ClientHello stands in the transcript
// as this synthetic message_hash message over its hash.
Bytes message_hash(CipherSuite s, ByteView client_hello);

struct TrafficKeys {
  Bytes key;  // the suite's key length
  Bytes iv;   // 12 bytes
};
TrafficKeys traffic_keys(CipherSuite s, ByteView traffic_secret);
// verify_data of a Finished sent under base_key (a handshake traffic secret)
// over the transcript hash up to the message before it.
Bytes finished_verify_data(CipherSuite s, ByteView base_key, ByteView transcript_hash);
// The traffic secret that follows a KeyUpdate.
Bytes next_traffic_secret(CipherSuite s, ByteView secret);

// The running transcript hash of the handshake messages.
class Transcript {
 public:
  explicit Transcript(CipherSuite s);
  Transcript(Transcript&&) noexcept;
  Transcript& operator=(Transcript&&) noexcept;
  Transcript(const Transcript&) = delete;
  Transcript& operator=(const Transcript&) = delete;
  ~Transcript();
  void update(ByteView handshake_message);
  // The hash of everything so far; the transcript goes on.
  Bytes current() const;

 private:
  evp_md_ctx_st* ctx_ = nullptr;
};

// The secrets of one full handshake without a PSK, stage by stage.
class KeySchedule {
 public:
  explicit KeySchedule(CipherSuite s);
  CipherSuite suite() const { return suite_; }

  // After ServerHello: the (EC)DHE shared secret and Hash(ClientHello..ServerHello).
  void enter_handshake(ByteView shared_secret, ByteView hello_hash);
  // After the server's Finished: Hash(ClientHello..server Finished).
  void enter_application(ByteView server_finished_hash);

  const Bytes& early_secret() const { return early_; }
  const Bytes& handshake_secret() const { return handshake_; }
  const Bytes& master_secret() const { return master_; }
  const Bytes& client_handshake_secret() const { return c_hs_; }
  const Bytes& server_handshake_secret() const { return s_hs_; }
  const Bytes& client_application_secret() const { return c_ap_; }
  const Bytes& server_application_secret() const { return s_ap_; }

 private:
  CipherSuite suite_;
  Bytes early_, handshake_, master_;
  Bytes c_hs_, s_hs_, c_ap_, s_ap_;
};

}  // namespace zv::tls13
