/*
 * Does the relay's side of the key proof. open_client_hello finds the client's X25519 share,
 * derives the auth key from it with the relay's private key, and decrypts the session id, which
 * works just when both sides hold the same key. proof_certificate then uses that auth key to build
 * a short-lived certificate that carries an HMAC in place of its signature. The client recomputes
 * this HMAC from the certificate's public key, so both functions must work with the auth key of
 * the same hello.
 */
#include "lib/reality/relay.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>
#include <string>

#include "lib/tls13/handshake.h"

namespace zv::reality {
namespace {

constexpr std::uint16_t kGroupX25519MLKEM768 = 0x11ec;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

std::unexpected<Error> bad_hello(std::string_view why) { return fail("reality: bad ClientHello: " + std::string(why)); }

// The client's X25519 public value from the hello's key_share.
Result<std::array<u8, 32>> client_share(ByteView hello) {
  // After the header: version 2, random 32, session id.
  std::size_t i = 4 + 2 + 32;
  // The offset may already be past the end after a length was added, so size >= i is tested before
  // subtracting.
  auto need = [&](std::size_t n) { return hello.size() >= i && hello.size() - i >= n; };
  if (!need(1)) return bad_hello("truncated");
  i += 1 + hello[i];
  if (!need(2)) return bad_hello("truncated");
  i += 2 + tls13::get_u16(&hello[i]);  // cipher suites
  if (!need(1)) return bad_hello("truncated");
  i += 1 + hello[i];  // compression methods
  if (!need(2)) return bad_hello("no extensions");
  const std::size_t ext_len = tls13::get_u16(&hello[i]);
  i += 2;
  if (!need(ext_len)) return bad_hello("truncated");
  auto exts = tls13::parse_extensions(hello.subspan(i, ext_len));
  if (!exts) return std::unexpected(exts.error());
  for (const auto& e : *exts) {
    if (e.type != tls13::ext::key_share) continue;
    // A key_share too short for its own list length ends the search and is reported as a missing
    // share.
    if (e.data.size() < 2) break;
    ByteView shares = e.data.subspan(2);
    while (shares.size() >= 4) {
      const std::uint16_t group = static_cast<std::uint16_t>(tls13::get_u16(shares.data()));
      const std::size_t len = tls13::get_u16(shares.data() + 2);
      if (shares.size() - 4 < len) break;
      const ByteView key = shares.subspan(4, len);
      std::array<u8, 32> out{};
      // The hybrid share is the 1184-byte ML-KEM-768 key followed by the 32-byte X25519 value,
      // 1216 in all. The last 32 bytes are therefore the X25519 value in both cases, and the first
      // matching share is used.
      if ((group == tls13::kGroupX25519 && len == 32) || (group == kGroupX25519MLKEM768 && len == 1184 + 32)) {
        std::copy(key.end() - 32, key.end(), out.begin());
        return out;
      }
      shares = shares.subspan(4 + len);
    }
  }
  return bad_hello("no X25519 key share");
}

}  // namespace

Result<OpenedHello> open_client_hello(ByteView hello, ByteView relay_private) {
  // Header 4, version 2, random 32 and the length byte put the session id at offset 39, so a hello
  // needs at least 71 bytes. That test comes first because the others read up to hello[38].
  if (hello.size() < 39 + 32 || hello[0] != 1 || tls13::get_u24(&hello[1]) != hello.size() - 4 || hello[38] != 32)
    return bad_hello("no 32-byte session id");
  auto share = client_share(hello);
  if (!share) return std::unexpected(share.error());
  auto relay_key = tls13::X25519Key::from_private(relay_private);
  if (!relay_key) return fail_wrap("reality", relay_key.error());
  // The random starts at offset 6, after the header and version. It feeds the key derivation, and
  // its tail serves as the nonce below.
  std::array<u8, 32> random{};
  std::copy_n(hello.begin() + 6, random.size(), random.begin());
  // The agreement is symmetric: the relay's private key with the client's
  // share gives the client's secret.
  auto auth = derive_auth_key(*relay_key, *share, random);
  if (!auth) return std::unexpected(auth.error());
  OpenedHello out;
  out.auth_key = *auth;

  // The additional data is the whole hello with the session id zeroed, since the id holds the
  // ciphertext and cannot cover itself. A changed byte elsewhere in the hello makes the tag fail.
  // The zeroing is done on a copy because sealed still views the original bytes.
  Bytes aad(hello.begin(), hello.end());
  std::fill_n(aad.begin() + 39, 32, 0);
  const ByteView sealed = hello.subspan(39, 32);
  // The last 12 bytes of the random, 20 to 31, the usual GCM nonce size.
  const ByteView nonce = ByteView(random).subspan(20);
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The order matters: the nonce length is set before key and nonce, the additional data goes in
  // before the ciphertext, and the tag is set before the final call. The sealed id is 16 bytes of
  // ciphertext and a 16-byte tag. The plaintext is written before the tag is verified, so out may
  // be returned only when the whole chain succeeds.
  const bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) == 1 &&
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, out.auth_key.data(), nonce.data()) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
      EVP_DecryptUpdate(ctx.get(), out.plain.data(), &len, sealed.data(), 16) == 1 && len == 16 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, const_cast<u8*>(sealed.data() + 16)) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), out.plain.data() + 16, &len) == 1;
  if (!ok) return fail("reality: session id does not open with this key");
  return out;
}

Result<Bytes> proof_certificate(const AuthKey& auth_key, ByteView ed25519_seed, std::string_view server_name) {
  // The seed is the raw Ed25519 private key and must be 32 bytes; another length gives a null key
  // and the error below.
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, ed25519_seed.data(), ed25519_seed.size()));
  if (!key) return fail("reality: bad Ed25519 seed");
  std::array<u8, 32> pub{};
  std::size_t pub_len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &pub_len) != 1) return fail("reality: bad Ed25519 key");
  std::array<u8, 64> mac{};
  unsigned mac_len = 0;
  // The MAC covers the raw 32-byte public key, the same bytes the client extracts from the
  // certificate, so both sides hash equal input.
  if (!HMAC(EVP_sha512(), auth_key.data(), static_cast<int>(auth_key.size()), pub.data(), pub.size(), mac.data(),
            &mac_len))
    return fail("reality: HMAC-SHA512 failed");

  std::unique_ptr<X509, X509Free> x(X509_new());
  const std::string name(server_name);
  // Validity runs from one hour ago to 24 hours ahead, so a clock up to an hour behind still falls
  // inside it. Each step runs only if the one before it succeeded.
  bool ok = x && X509_set_version(x.get(), X509_VERSION_3) == 1 &&
            ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(x.get()), 24 * 3600) != nullptr;
  X509_NAME* subject = ok ? X509_get_subject_name(x.get()) : nullptr;
  // The length -1 makes OpenSSL read up to the NUL, which is why server_name was copied into a
  // std::string. Issuer and subject are the same name. Ed25519 takes no separate digest, hence the
  // null argument to X509_sign, which also fills in the algorithm fields.
  ok = ok && subject &&
       X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()),
                                  -1, -1, 0) == 1 &&
       X509_set_issuer_name(x.get(), subject) == 1 && X509_set_pubkey(x.get(), key.get()) == 1 &&
       X509_sign(x.get(), key.get(), nullptr) > 0;
  if (!ok) return fail("reality: cannot build the certificate");
  // The signature field carries the proof instead of a signature.
  const ASN1_BIT_STRING* sig = nullptr;
  X509_get0_signature(&sig, nullptr, x.get());
  // This must follow X509_sign, which would overwrite the proof. The 64-byte MAC is as long as an
  // Ed25519 signature, so the field keeps its usual size. The const is cast away because the
  // getter returns a read-only pointer into the certificate.
  if (!sig || ASN1_BIT_STRING_set(const_cast<ASN1_BIT_STRING*>(sig), mac.data(), static_cast<int>(mac.size())) != 1)
    return fail("reality: cannot build the certificate");
  unsigned char* der = nullptr;
  // With der null, i2d_X509 allocates the buffer itself. The bytes are copied into out, and the
  // buffer goes back through OPENSSL_free.
  const int der_len = i2d_X509(x.get(), &der);
  if (der_len <= 0) return fail("reality: cannot encode the certificate");
  Bytes out(der, der + der_len);
  OPENSSL_free(der);
  return out;
}

}  // namespace zv::reality
