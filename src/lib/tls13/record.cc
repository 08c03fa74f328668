/*
 * Frames, seals and opens TLS 1.3 records in memory. Incoming bytes go through decode_record,
 * which tells how much to consume, and protected records go on to RecordCipher::open; outgoing
 * ones come from encode_plain_record or seal. A RecordCipher serves one direction and keeps its
 * key context, IV and sequence number between calls, so records must be handled once each and in
 * wire order. rekey installs a new key and restarts the count.
 */
#include "lib/tls13/record.h"

#include <openssl/evp.h>

#include <string>
#include <utility>

namespace zv::tls13 {
namespace {

// The range matches the four ContentType values, so a byte that passes can be cast to the enum.
bool known_type(u8 t) { return t >= 20 && t <= 23; }

}  // namespace

// Header errors are reported once five bytes are there, without waiting for the payload. A header
// with length 32 needs 37 bytes in buf; with 36 the result is still empty. The fragment is a view
// into buf, which must outlive it.
Result<std::optional<RawRecord>> decode_record(ByteView buf) {
  if (buf.size() < kHeaderLen) return std::optional<RawRecord>{};
  const u8 type = buf[0];
  if (!known_type(type)) return fail("tls: unexpected record type " + std::to_string(type));
  // The version is ignored by TLS 1.3 but a major other than 3 means the
  // peer does not speak TLS at all.
  if (buf[1] != 3) return fail("tls: not a TLS record");
  const std::size_t len = get_u16(&buf[3]);
  const auto ct = static_cast<ContentType>(type);
  const std::size_t limit = ct == ContentType::application_data ? kMaxCiphertext : kMaxPlaintext;
  if (len > limit) return fail("tls: record overflow");
  if (len == 0 && ct != ContentType::application_data) return fail("tls: empty record fragment");
  if (buf.size() < kHeaderLen + len) return std::optional<RawRecord>{};
  return std::optional<RawRecord>{RawRecord{ct, buf.subspan(kHeaderLen, len), kHeaderLen + len}};
}

void write_header(u8 out[kHeaderLen], ContentType type, std::size_t length) {
  out[0] = static_cast<u8>(type);
  out[1] = kLegacyVersion >> 8;
  out[2] = kLegacyVersion & 0xff;
  out[3] = static_cast<u8>(length >> 8);
  out[4] = static_cast<u8>(length);
}

Result<Bytes> encode_plain_record(ContentType type, ByteView fragment) {
  if (fragment.size() > kMaxPlaintext) return fail("tls: record overflow");
  Bytes out(kHeaderLen);
  write_header(out.data(), type, fragment.size());
  put(out, fragment);
  return out;
}

// The sequence number is XORed in big-endian order, right-aligned: for 0x0102, n[11] takes 02 and
// n[10] takes 01. iv must hold at least 12 bytes.
std::array<u8, 12> record_nonce(ByteView iv, std::uint64_t seq) {
  std::array<u8, 12> n{};
  for (std::size_t i = 0; i < 12; ++i) n[i] = iv[i];
  for (int i = 0; i < 8; ++i) n[11 - i] ^= static_cast<u8>(seq >> (8 * i));
  return n;
}

Result<RecordCipher> RecordCipher::create(CipherSuite s, const TrafficKeys& keys, Dir dir) {
  RecordCipher c(s, dir);
  c.ctx_ = EVP_CIPHER_CTX_new();
  if (!c.ctx_) return fail("tls: out of memory");
  // c already owns the context, so a failed rekey frees it on return.
  if (auto r = c.rekey(keys); !r) return std::unexpected(r.error());
  return c;
}

RecordCipher::RecordCipher(RecordCipher&& o) noexcept
    : suite_(o.suite_),
      dir_(o.dir_),
      ctx_(std::exchange(o.ctx_, nullptr)),
      iv_(std::move(o.iv_)),
      seq_(o.seq_),
      exhausted_(o.exhausted_) {}

RecordCipher& RecordCipher::operator=(RecordCipher&& o) noexcept {
  std::swap(suite_, o.suite_);
  std::swap(dir_, o.dir_);
  std::swap(ctx_, o.ctx_);
  std::swap(iv_, o.iv_);
  std::swap(seq_, o.seq_);
  std::swap(exhausted_, o.exhausted_);
  return *this;
}

RecordCipher::~RecordCipher() { EVP_CIPHER_CTX_free(ctx_); }

Result<void> RecordCipher::rekey(const TrafficKeys& keys) {
  const auto& info = suite_info(suite_);
  // OpenSSL gets only a bare pointer to the key and reads the cipher's key length from it, so the
  // size must be checked first.
  if (keys.key.size() != info.key_len || keys.iv.size() != SuiteInfo::kIvLen)
    return fail("tls: bad traffic key size");
  // The key is bound once; each record only sets its nonce.
  const int enc = dir_ == Dir::seal ? 1 : 0;
  // The cipher is chosen first because the IV length can only be set on a context that has one;
  // the key follows in a call of its own.
  if (EVP_CipherInit_ex(ctx_, info.cipher, nullptr, nullptr, nullptr, enc) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_CipherInit_ex(ctx_, nullptr, nullptr, keys.key.data(), nullptr, enc) != 1)
    return fail("tls: cannot set up record cipher");
  iv_ = keys.iv;
  // Counting from zero again is sound only with a fresh key; the same keys again would repeat
  // nonces.
  seq_ = 0;
  exhausted_ = false;
  return {};
}

Result<std::array<u8, 12>> RecordCipher::next_nonce() {
  // Reusing a nonce would break the AEAD; a key must be replaced first.
  if (exhausted_) return fail("tls: record sequence number exhausted");
  auto n = record_nonce(iv_, seq_);
  // The last number, 2^64 - 1, is still used; the increment then wraps to 0 and blocks further
  // calls until rekey.
  if (++seq_ == 0) exhausted_ = true;
  return n;
}

// For 5 bytes of content and 3 of padding, inner is 9, the header says 25 with the 16-byte tag,
// and the whole record is 30 bytes.
Result<Bytes> RecordCipher::seal(ContentType type, ByteView content, std::size_t padding) {
  if (content.size() + padding > kMaxPlaintext) return fail("tls: record overflow");
  auto nonce = next_nonce();
  if (!nonce) return std::unexpected(nonce.error());
  const std::size_t inner = content.size() + 1 + padding;
  Bytes out(sealed_size(content.size(), padding), 0);
  // The header is authenticated as additional data, so it must be final, tag length included,
  // before encryption starts.
  write_header(out.data(), ContentType::application_data, inner + SuiteInfo::kTagLen);
  u8* body = out.data() + kHeaderLen;
  std::copy(content.begin(), content.end(), body);
  body[content.size()] = static_cast<u8>(type);  // padding zeros follow, already in place
  int len = 0;
  // Null cipher and key keep the ones rekey bound and change only the nonce. The update with a
  // null output feeds the header in as additional data; the next one encrypts body in place.
  if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce->data(), 1) != 1 ||
      EVP_CipherUpdate(ctx_, nullptr, &len, out.data(), kHeaderLen) != 1 ||
      EVP_CipherUpdate(ctx_, body, &len, body, static_cast<int>(inner)) != 1 ||
      EVP_CipherFinal_ex(ctx_, body + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, SuiteInfo::kTagLen, body + inner) != 1)
    return fail("tls: record seal failed");
  return out;
}

// Decryption overwrites record, so after an error its bytes are neither ciphertext nor usable
// plaintext.
Result<RecordCipher::Opened> RecordCipher::open(std::span<u8> record) {
  if (record.size() < kHeaderLen || record[0] != static_cast<u8>(ContentType::application_data))
    return fail("tls: unexpected plaintext record");
  const std::size_t sealed = record.size() - kHeaderLen;
  if (sealed > kMaxCiphertext) return fail("tls: record overflow");
  // The shortest valid payload is the tag and one content type byte.
  if (sealed < SuiteInfo::kTagLen + 1) return fail("tls: bad record mac");
  auto nonce = next_nonce();
  if (!nonce) return std::unexpected(nonce.error());
  const std::size_t inner = sealed - SuiteInfo::kTagLen;
  u8* body = record.data() + kHeaderLen;
  int len = 0;
  if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce->data(), 0) != 1 ||
      EVP_CipherUpdate(ctx_, nullptr, &len, record.data(), kHeaderLen) != 1 ||
      EVP_CipherUpdate(ctx_, body, &len, body, static_cast<int>(inner)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, SuiteInfo::kTagLen, body + inner) != 1)
    return fail("tls: record open failed");
  // This call compares the tag; the decrypted bytes in body must not be used before it succeeds.
  if (EVP_CipherFinal_ex(ctx_, body + len, &len) != 1) return fail("tls: bad record mac");
  // The ciphertext limit alone would let through 16640 - 16 = 16624 inner bytes; the plaintext
  // limit plus the type byte is 16385.
  if (inner > kMaxPlaintext + 1) return fail("tls: record overflow");
  // The real content type is the last non-zero byte; zeros after it are padding.
  std::size_t end = inner;
  while (end > 0 && body[end - 1] == 0) --end;
  // A body of 68 69 16 00 00 stops at end 3: type 0x16 (handshake) and two bytes of content. All
  // zeros leaves end at 0.
  if (end == 0) return fail("tls: protected record without content type");
  const u8 type = body[end - 1];
  if (!known_type(type) || type == static_cast<u8>(ContentType::change_cipher_spec))
    return fail("tls: unexpected inner content type " + std::to_string(type));
  return Opened{static_cast<ContentType>(type), std::span<u8>(body, end - 1)};
}

// The level must be 1 or 2, but the description passes unchecked, so callers must expect codes
// outside AlertDescription.
Result<Alert> parse_alert(ByteView body) {
  if (body.size() != 2) return fail("tls: malformed alert");
  if (body[0] != 1 && body[0] != 2) return fail("tls: malformed alert");
  return Alert{static_cast<AlertLevel>(body[0]), body[1]};
}

// This is only the two-byte body; it still needs a record around it, from encode_plain_record or
// seal with ContentType::alert.
Bytes encode_alert(AlertLevel level, AlertDescription d) {
  return Bytes{static_cast<u8>(level), static_cast<u8>(d)};
}

}  // namespace zv::tls13
