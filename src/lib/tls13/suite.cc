/*
 * Maps wire code points to cipher suites and suites to the hash, AEAD and lengths that go with
 * them. Codes outside the three known ones give nullopt.
 */
#include "lib/tls13/suite.h"

#include <openssl/evp.h>

namespace zv::tls13 {

std::optional<CipherSuite> suite_from_code(std::uint16_t code) {
  switch (code) {
    case 0x1301: return CipherSuite::aes128_gcm_sha256;
    case 0x1302: return CipherSuite::aes256_gcm_sha384;
    case 0x1303: return CipherSuite::chacha20_poly1305_sha256;
    default: return std::nullopt;
  }
}

// Each table is built once, on first use, and lives until the program ends, so callers may keep
// the reference. hash_len and key_len differ within a suite: AES-128 pairs a 32-byte hash with a
// 16-byte key.
const SuiteInfo& suite_info(CipherSuite s) {
  // The EVP getters return static tables, so caching their pointers is safe.
  static const SuiteInfo aes128{CipherSuite::aes128_gcm_sha256, EVP_sha256(), 32, EVP_aes_128_gcm(), 16};
  static const SuiteInfo aes256{CipherSuite::aes256_gcm_sha384, EVP_sha384(), 48, EVP_aes_256_gcm(), 32};
  static const SuiteInfo chacha{CipherSuite::chacha20_poly1305_sha256, EVP_sha256(), 32,
                                EVP_chacha20_poly1305(), 32};
  switch (s) {
    case CipherSuite::aes128_gcm_sha256: return aes128;
    case CipherSuite::aes256_gcm_sha384: return aes256;
    case CipherSuite::chacha20_poly1305_sha256: return chacha;
  }
  return aes128;
}

}  // namespace zv::tls13
