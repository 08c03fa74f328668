/*
 * Provides the digests, checksums, key derivation and ciphers that the VMess header and body code
 * build on. The one-shot functions keep no state between calls, while Cfb and Aead own a library
 * context and are moved, with the source left empty. An Aead is keyed once for one direction and
 * then takes a fresh nonce per message; AES-128-GCM runs on GnuTLS and ChaCha20-Poly1305 on
 * OpenSSL behind the same interface, so each method branches on which handle is set.
 */
#include "lib/vmess/crypto.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstring>
#include <stdexcept>
#include <utility>

namespace zv::vmess {

namespace {

// Reports the oldest entry in OpenSSL's error queue and drops the rest, so that a later failure
// does not pick up a stale one.
Error openssl_error(std::string_view what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  char buf[256] = "unknown error";
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  return Error(std::string(what) + ": " + buf);
}

// A non-negative rc means the library call succeeded but wrote a different length than expected,
// as seal() checks.
Error gnutls_error(std::string_view what, int rc) {
  return Error(std::string(what) + ": " + (rc < 0 ? gnutls_strerror(rc) : "short output"));
}

struct MdCtx {
  MdCtx() : ctx(EVP_MD_CTX_new()) {
    if (!ctx) throw std::bad_alloc();
  }
  ~MdCtx() { EVP_MD_CTX_free(ctx); }
  EVP_MD_CTX* ctx;
};

// One level of the nested HMAC: SHA-256 at level 0, HMAC keyed with
// keys[level - 1] over the level below otherwise.
using Digest = std::array<u8, 32>;
// Each level calls the one below twice, for HMAC's inner and outer pass, so level 3 with keys of
// at most 64 bytes costs 8 SHA-256 runs. Keep the paths short.
Digest nested_hash(std::span<const ByteView> keys, std::size_t level, ByteView msg) {
  if (level == 0) return sha256(msg);
  constexpr std::size_t kBlock = 64;  // SHA-256's block size, inherited by every level
  std::array<u8, kBlock> k{};
  ByteView key = keys[level - 1];
  // As in plain HMAC, a long key is first hashed, but with the level below rather than bare
  // SHA-256. A shorter key is padded by the zeros already in k.
  if (key.size() > kBlock) {
    auto d = nested_hash(keys, level - 1, key);
    std::memcpy(k.data(), d.data(), d.size());
  } else {
    std::memcpy(k.data(), key.data(), key.size());
  }
  // One buffer serves both passes: the inner needs 64 + msg.size() bytes, the outer 64 + 32. A
  // 16-byte message therefore gets 96 bytes, not 80.
  std::vector<u8> buf(kBlock + std::max<std::size_t>(msg.size(), 32));
  for (std::size_t i = 0; i < kBlock; ++i) buf[i] = k[i] ^ 0x36;
  std::memcpy(buf.data() + kBlock, msg.data(), msg.size());
  auto inner = nested_hash(keys, level - 1, ByteView(buf.data(), kBlock + msg.size()));
  // Overwrites the inner pad, which is no longer needed once inner has been computed.
  for (std::size_t i = 0; i < kBlock; ++i) buf[i] = k[i] ^ 0x5c;
  std::memcpy(buf.data() + kBlock, inner.data(), inner.size());
  return nested_hash(keys, level - 1, ByteView(buf.data(), kBlock + inner.size()));
}

}  // namespace

// Hashes the parts as one concatenated message, with no separators: "ab","c" and "a","bc" give the
// same digest.
Block md5(std::initializer_list<ByteView> parts) {
  MdCtx c;
  EVP_DigestInit_ex(c.ctx, EVP_md5(), nullptr);
  for (auto p : parts) EVP_DigestUpdate(c.ctx, p.data(), p.size());
  Block out{};
  unsigned int n = 0;
  EVP_DigestFinal_ex(c.ctx, out.data(), &n);
  return out;
}

std::array<u8, 32> sha256(ByteView data) {
  std::array<u8, 32> out{};
  SHA256(data.data(), data.size(), out.data());
  return out;
}

Block hmac_md5(ByteView key, ByteView data) {
  Block out{};
  unsigned int n = 0;
  HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &n);
  return out;
}

// The XOR comes before the multiplication, which is what sets FNV-1a apart from FNV-1. Empty input
// returns the starting value.
std::uint32_t fnv1a32(ByteView data) {
  std::uint32_t h = 0x811c9dc5u;
  for (u8 b : data) {
    h ^= b;
    h *= 0x01000193u;
  }
  return h;
}

// The reflected CRC-32 of zlib and Ethernet. The table is built on the first call, and C++ makes
// that initialization thread-safe. Empty input gives 0, as the two inversions cancel out.
std::uint32_t crc32(ByteView data) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xffffffffu;
  for (u8 b : data) c = table[(c ^ b) & 0xff] ^ (c >> 8);
  return c ^ 0xffffffffu;
}

// The label sits at index 0 and so keys the innermost HMAC; the last path entry keys the
// outermost. The key argument is the message being hashed, not an HMAC key. Swapping path entries
// changes the result.
std::array<u8, 32> kdf(ByteView key, std::initializer_list<ByteView> path) {
  std::vector<ByteView> keys;
  keys.reserve(path.size() + 1);
  keys.push_back(view("VMess AEAD KDF"));
  keys.insert(keys.end(), path.begin(), path.end());
  return nested_hash(keys, keys.size(), key);
}

// ECB on exactly one block: EVP_EncryptUpdate already delivers the whole output, so no final call
// follows.
Block aes128_encrypt_block(const Block& key, const Block& in) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) throw std::bad_alloc();
  Block out{};
  int n = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// The context keeps its position in the stream, so the IV is given once and later apply() calls
// carry on from there.
Cfb::Cfb(const Block& key, const Block& iv, Dir dir) : ctx_(EVP_CIPHER_CTX_new()) {
  if (!ctx_) throw std::bad_alloc();
  EVP_CipherInit_ex(ctx_, EVP_aes_128_cfb128(), nullptr, key.data(), iv.data(), dir == Dir::encrypt ? 1 : 0);
}
Cfb::Cfb(Cfb&& o) noexcept : ctx_(std::exchange(o.ctx_, nullptr)) {}
Cfb& Cfb::operator=(Cfb&& o) noexcept {
  if (this != &o) {
    if (ctx_) EVP_CIPHER_CTX_free(ctx_);
    ctx_ = std::exchange(o.ctx_, nullptr);
  }
  return *this;
}
Cfb::~Cfb() {
  if (ctx_) EVP_CIPHER_CTX_free(ctx_);
}
// Works in place and keeps the length. Applying 5 bytes and then 11 gives the same result as 16 at
// once, provided the pieces come in stream order.
void Cfb::apply(std::span<u8> data) {
  int n = 0;
  EVP_CipherUpdate(ctx_, data.data(), &n, data.data(), static_cast<int>(data.size()));
}

// The GnuTLS handle works both ways, so for GCM the direction is enforced by the dir_ checks in
// seal() and open_to().
Result<Aead> Aead::create(Kind kind, ByteView key, Dir dir) {
  std::size_t want = kind == Kind::aes128gcm ? 16 : 32;
  if (key.size() != want) return fail("vmess: bad body key size");
  Aead a(dir);
  if (kind == Kind::aes128gcm) {
    gnutls_datum_t k{const_cast<u8*>(key.data()), static_cast<unsigned>(key.size())};
    gnutls_aead_cipher_hd_t h = nullptr;
    if (int rc = gnutls_aead_cipher_init(&h, GNUTLS_CIPHER_AES_128_GCM, &k); rc < 0)
      return fail(gnutls_error("aead", rc));
    // Stored only after a successful init, so on the error path above the destructor finds nothing
    // to free.
    a.gcm_ = h;
    return a;
  }
  a.ctx_ = EVP_CIPHER_CTX_new();
  if (!a.ctx_) return fail(openssl_error("aead"));
  if (EVP_CipherInit_ex(a.ctx_, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr, dir == Dir::seal ? 1 : 0) != 1)
    return fail(openssl_error("aead"));
  return a;
}

// Clears each handle as it frees it, so a repeated call does nothing.
void Aead::release() {
  if (ctx_) EVP_CIPHER_CTX_free(std::exchange(ctx_, nullptr));
  if (gcm_) gnutls_aead_cipher_deinit(std::exchange(gcm_, nullptr));
}

Aead::Aead(Aead&& o) noexcept
    : ctx_(std::exchange(o.ctx_, nullptr)), gcm_(std::exchange(o.gcm_, nullptr)), dir_(o.dir_) {}
Aead& Aead::operator=(Aead&& o) noexcept {
  // Without this test a self-move would free the very handles it is about to take over.
  if (this != &o) {
    release();
    ctx_ = std::exchange(o.ctx_, nullptr);
    gcm_ = std::exchange(o.gcm_, nullptr);
    dir_ = o.dir_;
  }
  return *this;
}
Aead::~Aead() { release(); }

Result<void> Aead::seal(const Nonce& nonce, ByteView aad, std::span<const ConstBytes> pieces, std::span<u8> out) {
  std::size_t total = 0;
  for (auto p : pieces) total += p.size();
  if (dir_ != Dir::seal || out.size() != total + kTag) return fail("aead: bad seal call");
  if (gcm_) {
    // Up to 8 pieces are described on the stack; only longer lists cost an allocation.
    std::array<giovec_t, 8> iov;
    std::vector<giovec_t> many;
    giovec_t* v = iov.data();
    if (pieces.size() > iov.size()) {
      many.resize(pieces.size());
      v = many.data();
    }
    int count = 0;
    for (auto p : pieces)
      if (!p.empty()) v[count++] = giovec_t{const_cast<std::byte*>(p.data()), p.size()};
    giovec_t ad{const_cast<u8*>(aad.data()), aad.size()};
    // In and out: the room available going in, the bytes written coming back, which must be
    // ciphertext plus tag.
    std::size_t out_len = out.size();
    if (int rc = gnutls_aead_cipher_encryptv(gcm_, nonce.data(), nonce.size(), aad.empty() ? nullptr : &ad,
                                             aad.empty() ? 0 : 1, kTag, v, count, out.data(), &out_len);
        rc < 0 || out_len != out.size())
      return fail(gnutls_error("aead", rc));
    return {};
  }
  // The key stays set; only the nonce changes per chunk.
  if (EVP_EncryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data()) != 1) return fail(openssl_error("aead"));
  int len = 0;
  // A null output pointer marks the input as associated data, which has to go in before any
  // plaintext.
  if (!aad.empty() && EVP_EncryptUpdate(ctx_, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
    return fail(openssl_error("aead"));
  u8* dst = out.data();
  for (auto p : pieces) {
    if (p.empty()) continue;
    if (EVP_EncryptUpdate(ctx_, dst, &len, reinterpret_cast<const u8*>(p.data()), static_cast<int>(p.size())) != 1)
      return fail(openssl_error("aead"));
    dst += len;
  }
  if (EVP_EncryptFinal_ex(ctx_, dst, &len) != 1) return fail(openssl_error("aead"));
  dst += len;
  // The tag exists only after the final call; it goes right behind the ciphertext.
  if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kTag, dst) != 1) return fail(openssl_error("aead"));
  return {};
}

Result<std::size_t> Aead::open(const Nonce& nonce, ByteView aad, std::span<u8> data) {
  // Must precede the subtraction below, which would wrap for data shorter than a tag.
  if (data.size() < kTag) return fail("aead: bad open call");
  return open_to(nonce, aad, data, data.first(data.size() - kTag));
}

// Use out only after success: the OpenSSL branch writes plaintext there before the tag has been
// checked. out must either start exactly at sealed or not overlap it.
Result<std::size_t> Aead::open_to(const Nonce& nonce, ByteView aad, ByteView sealed, std::span<u8> out) {
  if (dir_ != Dir::open || sealed.size() < kTag || out.size() < sealed.size() - kTag)
    return fail("aead: bad open call");
  std::size_t n = sealed.size() - kTag;
  if (gcm_) {
    int rc = 0;
    if (out.data() == sealed.data()) {
      // In place: the tag is taken from behind the ciphertext first.
      std::array<u8, kTag> tag;
      std::memcpy(tag.data(), sealed.data() + n, kTag);
      giovec_t ad{const_cast<u8*>(aad.data()), aad.size()};
      giovec_t body{out.data(), n};
      rc = gnutls_aead_cipher_decryptv2(gcm_, nonce.data(), nonce.size(), aad.empty() ? nullptr : &ad,
                                        aad.empty() ? 0 : 1, &body, 1, tag.data(), kTag);
    } else {
      std::size_t out_len = out.size();
      rc = gnutls_aead_cipher_decrypt(gcm_, nonce.data(), nonce.size(), aad.data(), aad.size(), kTag,
                                      sealed.data(), sealed.size(), out.data(), &out_len);
    }
    // Same text as the OpenSSL branch, so callers see one message whichever cipher is in use.
    if (rc == GNUTLS_E_DECRYPTION_FAILED) return fail("message authentication failed");
    if (rc < 0) return fail(gnutls_error("aead", rc));
    return n;
  }
  // The expected tag goes in with the nonce: one call into the provider
  // instead of two.
  std::array<u8, kTag> tag;
  std::memcpy(tag.data(), sealed.data() + n, kTag);
  OSSL_PARAM params[2] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag.data(), kTag),
                          OSSL_PARAM_construct_end()};
  if (EVP_DecryptInit_ex2(ctx_, nullptr, nullptr, nonce.data(), params) != 1) return fail(openssl_error("aead"));
  int len = 0;
  if (!aad.empty() && EVP_DecryptUpdate(ctx_, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
    return fail(openssl_error("aead"));
  if (n > 0 && EVP_DecryptUpdate(ctx_, out.data(), &len, sealed.data(), static_cast<int>(n)) != 1)
    return fail(openssl_error("aead"));
  u8 rest[kTag];  // AEAD finals write nothing; room in case
  // This is where the tag is compared. The queue is cleared so the mismatch does not surface in a
  // later openssl_error().
  if (EVP_DecryptFinal_ex(ctx_, rest, &len) != 1) {
    ERR_clear_error();
    return fail("message authentication failed");
  }
  return n;
}

// On failure the contents of out must not be used as key or nonce material.
Result<void> random_bytes(std::span<u8> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) return fail(openssl_error("random"));
  return {};
}

}  // namespace zv::vmess
