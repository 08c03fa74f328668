/*
 * Wraps OpenSSL for the link: key pairs and shared secrets, derivation of the two direction keys,
 * and sealing and opening with a cipher context that keeps its key between messages. A shared
 * secret from x25519_shared goes into derive_link_keys, and each resulting key can then set up an
 * Aead for one direction and one mode. OpenSSL failures come back as error results, and OpenSSL
 * objects are released by their owners, on the error paths too.
 */
#include "lib/obfs/crypto.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <utility>

namespace zv::obfs {

namespace {

Error openssl_error(std::string_view what) {
  // Takes the oldest queued error for the message and drops the rest, so that leftovers do not
  // turn up in a later, unrelated failure.
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  char buf[256] = "unknown error";
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  return Error(std::string(what) + ": " + buf);
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct KdfFree {
  void operator()(EVP_KDF* p) const { EVP_KDF_free(p); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};

}  // namespace

Result<Aead> Aead::create(const Key& key, Mode mode) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return fail(openssl_error("chacha20poly1305"));
  // Sets cipher and key but no nonce; seal and open supply one for each message and leave the key
  // in place.
  int ok = mode == Mode::seal ? EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr)
                              : EVP_DecryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr);
  if (ok != 1) {
    // No Aead owns the context yet, so it has to be freed by hand here.
    EVP_CIPHER_CTX_free(ctx);
    return fail(openssl_error("chacha20poly1305"));
  }
  return Aead(ctx, mode);
}

// The source is left with a null context, which its destructor skips. A moved-from Aead may be
// destroyed or assigned to, but must not seal or open.
Aead::Aead(Aead&& o) noexcept : ctx_(std::exchange(o.ctx_, nullptr)), mode_(o.mode_) {}
Aead& Aead::operator=(Aead&& o) noexcept {
  // Without this test a self-move would free the context and then keep the pointer to it.
  if (this != &o) {
    if (ctx_) EVP_CIPHER_CTX_free(ctx_);
    ctx_ = std::exchange(o.ctx_, nullptr);
    mode_ = o.mode_;
  }
  return *this;
}
Aead::~Aead() {
  if (ctx_) EVP_CIPHER_CTX_free(ctx_);
}

Result<void> Aead::seal(const Nonce& nonce, std::span<const ConstBytes> pieces, Bytes out) {
  if (mode_ != Mode::seal) return fail("chacha20poly1305: not a sealing cipher");
  std::size_t total = 0;
  for (auto p : pieces) total += p.size();
  // The size must match exactly: pieces of 5 and 100 bytes need 121. Checking it up front keeps
  // the writes below inside out, and catches a caller whose stated length differs from its pieces.
  if (out.size() != total + kTagSize) return fail("chacha20poly1305: bad output size");
  // The key stays set; only the nonce changes per frame.
  if (EVP_EncryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data()) != 1)
    return fail(openssl_error("chacha20poly1305"));
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  for (auto p : pieces) {
    // An empty piece adds nothing and may have a null data pointer.
    if (p.empty()) continue;
    int len = 0;
    if (EVP_EncryptUpdate(ctx_, dst, &len, reinterpret_cast<const unsigned char*>(p.data()),
                          static_cast<int>(p.size())) != 1)
      return fail(openssl_error("chacha20poly1305"));
    dst += len;
  }
  int len = 0;
  // The tag can be read only after the final step, and it goes right behind the ciphertext.
  if (EVP_EncryptFinal_ex(ctx_, dst, &len) != 1) return fail(openssl_error("chacha20poly1305"));
  dst += len;
  if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kTagSize, dst) != 1)
    return fail(openssl_error("chacha20poly1305"));
  return {};
}

// Short blocks, OpenSSL failures and wrong tags all give the same authentication error; only use
// in the wrong mode is reported differently.
Result<std::size_t> Aead::open(const Nonce& nonce, Bytes block) {
  static const Error auth_failed("chacha20poly1305: message authentication failed");
  if (mode_ != Mode::open) return fail("chacha20poly1305: not an opening cipher");
  if (block.size() < kTagSize) return fail(auth_failed);
  std::size_t n = block.size() - kTagSize;
  auto* p = reinterpret_cast<unsigned char*>(block.data());
  // The expected tag is read from the last 16 bytes of block and set before the final step, which
  // compares it.
  if (EVP_DecryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kTagSize, p + n) != 1) {
    ERR_clear_error();
    return fail(auth_failed);
  }
  int len = 0;
  // Decrypts over the ciphertext before the tag has been checked, so the contents of block count
  // only once this function has returned n. A block that is just a tag skips this step and is
  // still authenticated below.
  if (n > 0 && EVP_DecryptUpdate(ctx_, p, &len, p, static_cast<int>(n)) != 1) {
    ERR_clear_error();
    return fail(auth_failed);
  }
  int fin = 0;
  if (EVP_DecryptFinal_ex(ctx_, p + len, &fin) != 1) {
    ERR_clear_error();
    return fail(auth_failed);
  }
  return n;
}

Result<Key> x25519_public(const Key& priv) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pk(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
  if (!pk) return fail(openssl_error("x25519"));
  Key pub{};
  std::size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(pk.get(), pub.data(), &len) != 1 || len != pub.size())
    return fail(openssl_error("x25519"));
  return pub;
}

Result<KeyPair> x25519_generate() {
  KeyPair kp{};
  if (RAND_bytes(kp.priv.data(), static_cast<int>(kp.priv.size())) != 1) return fail(openssl_error("random"));
  // Clamps the scalar: the low three bits are cleared, the top bit is cleared and the one below it
  // set. A last byte of 0xff becomes 0x7f, and 0x00 becomes 0x40.
  kp.priv[0] &= 248;
  kp.priv[31] &= 127;
  kp.priv[31] |= 64;
  auto pub = x25519_public(kp.priv);
  if (!pub) return fail(pub.error());
  kp.pub = *pub;
  return kp;
}

Result<Key> x25519_shared(const Key& priv, const Key& peer) {
  static const Error low_order("bad input point: low order point");
  std::unique_ptr<EVP_PKEY, PkeyFree> mine(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
  std::unique_ptr<EVP_PKEY, PkeyFree> theirs(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size()));
  if (!mine || !theirs) return fail(openssl_error("x25519"));
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(mine.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), theirs.get()) != 1)
    return fail(openssl_error("x25519"));
  Key out{};
  std::size_t len = out.size();
  // OpenSSL refuses an all-zero result itself; the check below keeps that
  // guarantee whatever the provider does.
  if (EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1) {
    ERR_clear_error();
    return fail(low_order);
  }
  // ORs the bytes together, so acc is zero only when the whole secret is; the loop has no early
  // exit that depends on the secret.
  unsigned char acc = 0;
  for (auto b : out) acc |= b;
  if (len != out.size() || acc == 0) return fail(low_order);
  return out;
}

Result<Key> hkdf_sha3_256(std::span<const std::uint8_t> secret, std::string_view salt, std::string_view info) {
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return fail(openssl_error("hkdf"));
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return fail(openssl_error("hkdf"));
  // A writable array because the parameter constructor takes a non-const pointer; the const_casts
  // below are there for the same reason, as the derivation only reads its inputs. The length 0
  // makes OpenSSL measure the string itself.
  char digest[] = "SHA3-256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(secret.data()),
                                        secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
      OSSL_PARAM_construct_end(),
  };
  Key out{};
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) return fail(openssl_error("hkdf"));
  return out;
}

Result<LinkKeys> derive_link_keys(const Key& shared) {
  // The two info strings give separate keys from one secret. They are needed because the frame
  // counters of both directions start at 0, so a shared key would meet the same nonce twice. Both
  // ends must use the same strings and order.
  auto a = hkdf_sha3_256(shared, kSalt, "a to b");
  if (!a) return fail(a.error());
  auto b = hkdf_sha3_256(shared, kSalt, "b to a");
  if (!b) return fail(b.error());
  return LinkKeys{*a, *b};
}

}  // namespace zv::obfs
