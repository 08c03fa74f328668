#include "lib/reality/seal.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include "lib/tls13/key_schedule.h"

namespace zv::reality {
namespace {

// Handshake header 4, legacy version 2, random 32, session id length 1.
constexpr std::size_t kRandomAt = 6;
constexpr std::size_t kSessionIdLenAt = 38;
constexpr std::size_t kSessionIdAt = 39;
constexpr std::size_t kSessionIdLen = 32;
constexpr std::string_view kInfo = "REALITY";

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

Result<std::array<u8, 32>> aes256_gcm_seal(const AuthKey& key, ByteView nonce, const std::array<u8, 16>& plain,
                                           ByteView aad) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  std::array<u8, 32> out{};
  int len = 0;
  const bool ok =
      ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) == 1 &&
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) == 1 &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
      EVP_EncryptUpdate(ctx.get(), out.data(), &len, plain.data(), static_cast<int>(plain.size())) == 1 &&
      len == 16 && EVP_EncryptFinal_ex(ctx.get(), out.data() + 16, &len) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + 16) == 1;
  if (!ok) return fail("reality: session id sealing failed");
  return out;
}

}  // namespace

std::array<u8, 16> session_id_plain(const Version& version, std::uint32_t unix_time, const ShortId& short_id) {
  std::array<u8, 16> p{};
  std::copy(version.begin(), version.end(), p.begin());
  p[3] = 0;
  p[4] = static_cast<u8>(unix_time >> 24);
  p[5] = static_cast<u8>(unix_time >> 16);
  p[6] = static_cast<u8>(unix_time >> 8);
  p[7] = static_cast<u8>(unix_time);
  std::copy(short_id.begin(), short_id.end(), p.begin() + 8);
  return p;
}

Result<AuthKey> derive_auth_key(const tls13::X25519Key& share, const PublicKey& relay_key,
                                const std::array<u8, 32>& random) {
  auto shared = share.shared_secret(relay_key);
  if (!shared) return fail_wrap("reality", shared.error());
  // HKDF-SHA256; the suite only names the hash.
  constexpr auto kSha256 = tls13::CipherSuite::aes128_gcm_sha256;
  const Bytes prk = tls13::hkdf_extract(kSha256, ByteView(random).first(20), *shared);
  const Bytes okm = tls13::hkdf_expand(kSha256, prk, tls13::view(kInfo), 32);
  if (okm.size() != 32) return fail("reality: auth key derivation failed");
  AuthKey key{};
  std::copy(okm.begin(), okm.end(), key.begin());
  return key;
}

Result<SealedHello> seal_client_hello(ByteView hello, const tls13::X25519Key& share, const PublicKey& relay_key,
                                      const std::array<u8, 16>& plain) {
  if (hello.size() < kSessionIdAt + kSessionIdLen || hello[0] != 1 ||
      tls13::get_u24(&hello[1]) != hello.size() - 4)
    return fail("reality: not a ClientHello message");
  if (hello[kSessionIdLenAt] != kSessionIdLen) return fail("reality: the ClientHello needs a 32-byte session id");
  SealedHello out;
  out.hello.assign(hello.begin(), hello.end());
  std::fill_n(out.hello.begin() + kSessionIdAt, kSessionIdLen, 0);
  std::array<u8, 32> random{};
  std::copy_n(hello.begin() + kRandomAt, random.size(), random.begin());
  auto key = derive_auth_key(share, relay_key, random);
  if (!key) return std::unexpected(key.error());
  out.auth_key = *key;
  auto sealed = aes256_gcm_seal(out.auth_key, ByteView(random).subspan(20), plain, out.hello);
  if (!sealed) return std::unexpected(sealed.error());
  std::copy(sealed->begin(), sealed->end(), out.hello.begin() + kSessionIdAt);
  return out;
}

}  // namespace zv::reality
