#include "lib/tls13/hpke.h"

#include <openssl/evp.h>

#include <limits>
#include <memory>

#include "lib/tls13/key_schedule.h"
#include "lib/tls13/x25519.h"

namespace zv::tls13::hpke {

namespace {

// HKDF-SHA256 is the hash of the SHA-256 suites of the key schedule.
constexpr CipherSuite kSha256 = CipherSuite::aes128_gcm_sha256;
constexpr std::size_t kNh = 32;       // HKDF-SHA256 output
constexpr std::size_t kNsecret = 32;  // DHKEM(X25519) shared secret
constexpr std::size_t kNn = 12;
constexpr std::size_t kTag = 16;

const EVP_CIPHER* cipher_of(Aead a) {
  switch (a) {
    case Aead::aes128_gcm: return EVP_aes_128_gcm();
    case Aead::aes256_gcm: return EVP_aes_256_gcm();
    case Aead::chacha20_poly1305: return EVP_chacha20_poly1305();
  }
  return nullptr;
}

std::size_t key_len(Aead a) { return a == Aead::aes128_gcm ? 16 : 32; }

Bytes kem_suite_id() {
  Bytes id;
  put(id, view("KEM"));
  put_u16(id, kKemX25519Sha256);
  return id;
}

Bytes hpke_suite_id(const Suite& s) {
  Bytes id;
  put(id, view("HPKE"));
  put_u16(id, s.kem);
  put_u16(id, s.kdf);
  put_u16(id, static_cast<unsigned>(s.aead));
  return id;
}

Bytes labeled_extract(ByteView suite_id, ByteView salt, std::string_view label, ByteView ikm) {
  Bytes in;
  put(in, view("HPKE-v1"));
  put(in, suite_id);
  put(in, view(label));
  put(in, ikm);
  return hkdf_extract(kSha256, salt, in);
}

Bytes labeled_expand(ByteView suite_id, ByteView prk, std::string_view label, ByteView info, std::size_t len) {
  Bytes in;
  put_u16(in, static_cast<unsigned>(len));
  put(in, view("HPKE-v1"));
  put(in, suite_id);
  put(in, view(label));
  put(in, info);
  return hkdf_expand(kSha256, prk, in, len);
}

// DHKEM's ExtractAndExpand.
Bytes kem_shared_secret(ByteView dh, ByteView enc, ByteView receiver_public) {
  const Bytes id = kem_suite_id();
  Bytes kem_context;
  put(kem_context, enc);
  put(kem_context, receiver_public);
  const Bytes prk = labeled_extract(id, {}, "eae_prk", dh);
  return labeled_expand(id, prk, "shared_secret", kem_context, kNsecret);
}

Result<void> check_suite(const Suite& s) {
  if (!supported(s.kem, s.kdf, static_cast<std::uint16_t>(s.aead))) return fail("hpke: unsupported suite");
  return {};
}

}  // namespace

struct ContextBuilder {
  // KeySchedule for mode_base: no PSK, no PSK id.
  static Context build(const Suite& s, ByteView shared_secret, ByteView info) {
    const Bytes id = hpke_suite_id(s);
    const Bytes psk_id_hash = labeled_extract(id, {}, "psk_id_hash", {});
    const Bytes info_hash = labeled_extract(id, {}, "info_hash", info);
    Bytes ctx;
    put_u8(ctx, 0);  // mode_base
    put(ctx, psk_id_hash);
    put(ctx, info_hash);
    const Bytes secret = labeled_extract(id, shared_secret, "secret", {});
    Context c;
    c.suite_ = s;
    c.key_ = labeled_expand(id, secret, "key", ctx, key_len(s.aead));
    c.base_nonce_ = labeled_expand(id, secret, "base_nonce", ctx, kNn);
    c.exporter_secret_ = labeled_expand(id, secret, "exp", ctx, kNh);
    return c;
  }
};

bool supported(std::uint16_t kem, std::uint16_t kdf, std::uint16_t aead) {
  return kem == kKemX25519Sha256 && kdf == kKdfHkdfSha256 &&
         (aead == static_cast<std::uint16_t>(Aead::aes128_gcm) ||
          aead == static_cast<std::uint16_t>(Aead::aes256_gcm) ||
          aead == static_cast<std::uint16_t>(Aead::chacha20_poly1305));
}

Bytes Context::nonce() const {
  Bytes n = base_nonce_;
  for (std::size_t i = 0; i < 8; ++i) n[kNn - 1 - i] ^= static_cast<u8>(seq_ >> (8 * i));
  return n;
}

Result<Bytes> Context::seal(ByteView aad, ByteView plaintext) {
  if (seq_ == std::numeric_limits<std::uint64_t>::max()) return fail("hpke: message limit reached");
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> c(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  const Bytes n = nonce();
  Bytes out(plaintext.size() + kTag);
  int len = 0, fin = 0;
  if (!c || EVP_EncryptInit_ex(c.get(), cipher_of(suite_.aead), nullptr, key_.data(), n.data()) != 1 ||
      (!aad.empty() && EVP_EncryptUpdate(c.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) ||
      EVP_EncryptUpdate(c.get(), out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(c.get(), out.data() + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_AEAD_GET_TAG, kTag, out.data() + plaintext.size()) != 1)
    return fail("hpke: seal failed");
  ++seq_;
  return out;
}

Result<Bytes> Context::open(ByteView aad, ByteView ciphertext) {
  if (ciphertext.size() < kTag) return fail("hpke: ciphertext too short");
  if (seq_ == std::numeric_limits<std::uint64_t>::max()) return fail("hpke: message limit reached");
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> c(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  const Bytes n = nonce();
  const std::size_t body = ciphertext.size() - kTag;
  Bytes out(body);
  Bytes tag(ciphertext.begin() + static_cast<std::ptrdiff_t>(body), ciphertext.end());
  int len = 0, fin = 0;
  if (!c || EVP_DecryptInit_ex(c.get(), cipher_of(suite_.aead), nullptr, key_.data(), n.data()) != 1 ||
      (!aad.empty() && EVP_DecryptUpdate(c.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) ||
      EVP_DecryptUpdate(c.get(), out.data(), &len, ciphertext.data(), static_cast<int>(body)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_AEAD_SET_TAG, kTag, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(c.get(), out.data() + len, &fin) != 1)
    return fail("hpke: open failed");
  ++seq_;
  return out;
}

Bytes Context::export_secret(ByteView exporter_context, std::size_t len) const {
  return labeled_expand(hpke_suite_id(suite_), exporter_secret_, "sec", exporter_context, len);
}

Result<SenderSetup> setup_base_sender(Suite suite, ByteView receiver_public, ByteView info,
                                      std::optional<ByteView> ephemeral_private) {
  if (auto r = check_suite(suite); !r) return std::unexpected(r.error());
  if (receiver_public.size() != 32) return fail("hpke: receiver key must be 32 bytes");
  auto eph = ephemeral_private ? X25519Key::from_private(*ephemeral_private) : X25519Key::generate();
  if (!eph) return fail_wrap("hpke: ephemeral key", eph.error());
  auto dh = eph->shared_secret(receiver_public);
  if (!dh) return fail_wrap("hpke: encapsulation", dh.error());
  Bytes enc(eph->public_key().begin(), eph->public_key().end());
  Bytes shared = kem_shared_secret(*dh, enc, receiver_public);
  Context ctx = ContextBuilder::build(suite, shared, info);
  return SenderSetup{.enc = std::move(enc), .ctx = std::move(ctx), .shared_secret = std::move(shared)};
}

Result<Context> setup_base_receiver(Suite suite, ByteView enc, ByteView receiver_private, ByteView info) {
  if (auto r = check_suite(suite); !r) return std::unexpected(r.error());
  auto key = X25519Key::from_private(receiver_private);
  if (!key) return fail_wrap("hpke: receiver key", key.error());
  auto dh = key->shared_secret(enc);
  if (!dh) return fail_wrap("hpke: decapsulation", dh.error());
  const Bytes shared = kem_shared_secret(*dh, enc, key->public_key());
  return ContextBuilder::build(suite, shared, info);
}

Result<KeyPair> generate_key_pair() {
  auto k = X25519Key::generate();
  if (!k) return std::unexpected(k.error());
  auto priv = k->private_key();
  if (!priv) return std::unexpected(priv.error());
  return KeyPair{.private_key = *priv, .public_key = k->public_key()};
}

}  // namespace zv::tls13::hpke
