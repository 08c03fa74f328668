/*
 * Encrypts and authenticates strings with AES-256-GCM through OpenSSL's EVP interface. Sealing and
 * opening derive the key from a secret and a context text, so what was sealed for one context does
 * not open under another. Nonce, ciphertext and tag travel in one string, and both directions must
 * agree on these offsets. The outer functions fetch the process's base secret, hand it to the
 * explicit-secret versions and wipe their copy afterwards.
 */
#include "core/api/seal.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <memory>

#include "core/settings/settings.h"

namespace zv {

namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherCtx newCtx() { return CipherCtx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free); }

const unsigned char* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

std::string gcmKey(std::string_view secret, std::string_view context) {
  std::string in;
  // Reserving the full length keeps the appends from reallocating, which would free a buffer still
  // holding the secret before the cleanse below could reach it.
  in.reserve(secret.size() + context.size());
  in.append(secret);
  in.append(context);
  std::string key(SHA256_DIGEST_LENGTH, '\0');
  SHA256(u8(in), in.size(), reinterpret_cast<unsigned char*>(key.data()));
  OPENSSL_cleanse(in.data(), in.size());
  return key;
}

Result<std::string> gcmSealWith(std::string_view secret, std::string_view plain, std::string_view context) {
  std::string key = gcmKey(secret, context);
  // GCM ciphertext is as long as its plaintext: 100 bytes of input give 128, with the nonce at 0,
  // the ciphertext at 12 and the tag at 112.
  std::string out(kGCMNonceSize + plain.size() + kGCMTagSize, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // A GCM nonce must not repeat under one key, so each call draws a fresh one, straight into the
  // front of the output.
  if (RAND_bytes(o, kGCMNonceSize) != 1) return fail("seal: no random nonce");
  auto ctx = newCtx();
  int len = 0;
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kGCMNonceSize, nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, u8(key), o) == 1 &&
            EVP_EncryptUpdate(ctx.get(), o + kGCMNonceSize, &len, u8(plain), static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), o + kGCMNonceSize + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGCMTagSize,
                                o + kGCMNonceSize + plain.size()) == 1;
  OPENSSL_cleanse(key.data(), key.size());
  if (!ok) return fail("seal: encryption failed");
  return out;
}

Result<std::string> gcmOpenWith(std::string_view secret, std::string_view sealed, std::string_view context) {
  // This also guards the unsigned subtraction below; exactly 28 bytes passes and is an empty
  // plaintext.
  if (sealed.size() < kGCMNonceSize + kGCMTagSize) return fail("ciphertext too short");
  std::string key = gcmKey(secret, context);
  std::size_t n = sealed.size() - kGCMNonceSize - kGCMTagSize;
  std::string out(n, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  std::string tag(sealed.substr(kGCMNonceSize + n));
  auto ctx = newCtx();
  int len = 0;
  // The expected tag has to be set before the final call, because that call does the comparison
  // and fails on a mismatch.
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kGCMNonceSize, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, u8(key), u8(sealed)) == 1 &&
            EVP_DecryptUpdate(ctx.get(), o, &len, u8(sealed.substr(kGCMNonceSize)), static_cast<int>(n)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGCMTagSize, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), o + len, &len) == 1;
  OPENSSL_cleanse(key.data(), key.size());
  if (!ok) {
    // The update step has already written unauthenticated plaintext here, so it is wiped before
    // the error is returned.
    OPENSSL_cleanse(out.data(), out.size());
    return fail("cipher: message authentication failed");
  }
  return out;
}

Result<std::string> gcmSeal(std::string_view plain, std::string_view context) {
  std::string secret = base_secret();
  auto r = gcmSealWith(secret, plain, context);
  OPENSSL_cleanse(secret.data(), secret.size());
  return r;
}

Result<std::string> gcmOpen(std::string_view sealed, std::string_view context) {
  std::string secret = base_secret();
  auto r = gcmOpenWith(secret, sealed, context);
  OPENSSL_cleanse(secret.data(), secret.size());
  return r;
}

Result<std::string> encryptAPICache(std::string_view plain) { return gcmSeal(plain, ""); }
Result<std::string> decryptAPICache(std::string_view sealed) { return gcmOpen(sealed, ""); }

}  // namespace zv
