/*
 * Turns a shared secret and transcript hashes into TLS 1.3 traffic secrets, keys and Finished
 * values, using HMAC and digests over the suite's hash. A KeySchedule moves forward in stages: the
 * constructor fills early_, enter_handshake reads it and fills handshake_, and enter_application
 * reads that and fills master_, so the calls must come in this order. A Transcript runs beside it
 * and yields hashes of the kind those calls take.
 */
#include "lib/tls13/key_schedule.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <stdexcept>
#include <utility>

namespace zv::tls13 {
namespace {

const EVP_MD* md_of(CipherSuite s) { return suite_info(s).md; }

// The buffer starts at the largest digest size and is cut to what HMAC wrote, for example 32 bytes
// for SHA-256 and 48 for SHA-384.
Bytes hmac(CipherSuite s, ByteView key, ByteView data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned len = 0;
  // Only an allocation failure makes HMAC fail; nothing can go on then.
  if (!HMAC(md_of(s), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len))
    throw std::bad_alloc();
  out.resize(len);
  return out;
}

}  // namespace

Bytes hash(CipherSuite s, ByteView data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned len = 0;
  if (!EVP_Digest(data.data(), data.size(), out.data(), &len, md_of(s), nullptr)) throw std::bad_alloc();
  out.resize(len);
  return out;
}

Bytes hkdf_extract(CipherSuite s, ByteView salt, ByteView ikm) {
  // An absent salt is a string of HashLen zeros.
  if (salt.empty()) {
    const Bytes zeros(suite_info(s).hash_len, 0);
    return hmac(s, zeros, ikm);
  }
  return hmac(s, salt, ikm);
}

// Each round's HMAC covers the previous block, info and a one-byte counter that starts at 1; t is
// empty in the first round. With a 32-byte hash and len 48, two rounds give 64 bytes, cut to 48.
// HKDF allows 255 blocks at most, so len must stay within 255 hash lengths.
Bytes hkdf_expand(CipherSuite s, ByteView prk, ByteView info, std::size_t len) {
  Bytes out;
  out.reserve(len + EVP_MAX_MD_SIZE);
  Bytes t;
  Bytes block;
  for (unsigned i = 1; out.size() < len; ++i) {
    block.clear();
    put(block, t);
    put(block, info);
    put_u8(block, i);
    t = hmac(s, prk, block);
    put(out, t);
  }
  out.resize(len);
  return out;
}

// The info string holds the output length in two bytes, then label and context, each behind a
// one-byte length. For "key" with len 16 and no context it is 00 10, 09, "tls13 key", 00. Since
// the length is part of the input, asking for another len gives unrelated bytes, not a longer or
// shorter cut of the same ones.
Bytes expand_label(CipherSuite s, ByteView secret, std::string_view label, ByteView context,
                   std::size_t len) {
  static constexpr std::string_view kPrefix = "tls13 ";
  Bytes info;
  put_u16(info, static_cast<unsigned>(len));
  put_u8(info, static_cast<unsigned>(kPrefix.size() + label.size()));
  put(info, view(kPrefix));
  put(info, view(label));
  put_u8(info, static_cast<unsigned>(context.size()));
  put(info, context);
  return hkdf_expand(s, secret, info, len);
}

// Where no messages are to be covered, transcript_hash must be the hash of the empty string, not
// an empty view.
Bytes derive_secret(CipherSuite s, ByteView secret, std::string_view label, ByteView transcript_hash) {
  return expand_label(s, secret, label, transcript_hash, suite_info(s).hash_len);
}

TrafficKeys traffic_keys(CipherSuite s, ByteView traffic_secret) {
  const auto& info = suite_info(s);
  return {expand_label(s, traffic_secret, "key", {}, info.key_len),
          expand_label(s, traffic_secret, "iv", {}, SuiteInfo::kIvLen)};
}

// The HMAC key is a separate "finished" expansion of base_key, so the traffic secret never keys
// the transcript HMAC directly.
Bytes finished_verify_data(CipherSuite s, ByteView base_key, ByteView transcript_hash) {
  const Bytes finished_key = expand_label(s, base_key, "finished", {}, suite_info(s).hash_len);
  return hmac(s, finished_key, transcript_hash);
}

Bytes next_traffic_secret(CipherSuite s, ByteView secret) {
  return expand_label(s, secret, "traffic upd", {}, suite_info(s).hash_len);
}

Transcript::Transcript(CipherSuite s) : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || !EVP_DigestInit_ex(ctx_, md_of(s), nullptr)) throw std::bad_alloc();
}
// The source is left with a null context, which the destructor accepts; such an object may only be
// assigned to or destroyed.
Transcript::Transcript(Transcript&& o) noexcept : ctx_(std::exchange(o.ctx_, nullptr)) {}
Transcript& Transcript::operator=(Transcript&& o) noexcept {
  std::swap(ctx_, o.ctx_);
  return *this;
}
Transcript::~Transcript() { EVP_MD_CTX_free(ctx_); }

// With a 32-byte hash this gives FE 00 00 20 and then the hash: a handshake header of type 254
// with a three-byte length.
Bytes message_hash(CipherSuite s, ByteView client_hello) {
  const Bytes h = hash(s, client_hello);
  Bytes m{254, 0, 0, static_cast<u8>(h.size())};
  put(m, h);
  return m;
}

// Messages must come in wire order and include their four-byte handshake headers, or the two
// peers' hashes differ.
void Transcript::update(ByteView handshake_message) {
  EVP_DigestUpdate(ctx_, handshake_message.data(), handshake_message.size());
}

Bytes Transcript::current() const {
  // Finishing a copy keeps the running context open for later messages.
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  if (!copy || !EVP_MD_CTX_copy_ex(copy, ctx_)) {
    EVP_MD_CTX_free(copy);
    throw std::bad_alloc();
  }
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned len = 0;
  EVP_DigestFinal_ex(copy, out.data(), &len);
  EVP_MD_CTX_free(copy);
  out.resize(len);
  return out;
}

// Without a PSK both inputs are zeros, so the early secret is a constant of the suite.
KeySchedule::KeySchedule(CipherSuite s) : suite_(s) {
  const Bytes zeros(suite_info(s).hash_len, 0);
  early_ = hkdf_extract(s, zeros, zeros);
}

// hello_hash must be taken before any message after ServerHello enters the transcript. The
// "derived" step stands between the two extracts, so early_ is never used as a salt itself.
void KeySchedule::enter_handshake(ByteView shared_secret, ByteView hello_hash) {
  const Bytes empty_hash = hash(suite_, {});
  const Bytes derived = derive_secret(suite_, early_, "derived", empty_hash);
  handshake_ = hkdf_extract(suite_, derived, shared_secret);
  c_hs_ = derive_secret(suite_, handshake_, "c hs traffic", hello_hash);
  s_hs_ = derive_secret(suite_, handshake_, "s hs traffic", hello_hash);
}

void KeySchedule::enter_application(ByteView server_finished_hash) {
  const Bytes empty_hash = hash(suite_, {});
  const Bytes derived = derive_secret(suite_, handshake_, "derived", empty_hash);
  // No new key material enters at this stage; zeros take the place of the shared secret, and
  // master_ rests on handshake_ alone.
  const Bytes zeros(suite_info(suite_).hash_len, 0);
  master_ = hkdf_extract(suite_, derived, zeros);
  c_ap_ = derive_secret(suite_, master_, "c ap traffic", server_finished_hash);
  s_ap_ = derive_secret(suite_, master_, "s ap traffic", server_finished_hash);
}

}  // namespace zv::tls13
