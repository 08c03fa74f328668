// The three TLS 1.3 cipher suites the engine speaks. The site behind a
// REALITY server chooses among them, so each must work end to end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

struct evp_md_st;
struct evp_cipher_st;

namespace zv::tls13 {

enum class CipherSuite : std::uint16_t {
  aes128_gcm_sha256 = 0x1301,
  aes256_gcm_sha384 = 0x1302,
  chacha20_poly1305_sha256 = 0x1303,
};

struct SuiteInfo {
  CipherSuite id;
  const evp_md_st* md;          // the suite's hash, for HKDF and transcripts
  std::size_t hash_len;         // 32 or 48
  const evp_cipher_st* cipher;  // the record AEAD
  std::size_t key_len;          // 16 or 32
  static constexpr std::size_t kIvLen = 12;
  static constexpr std::size_t kTagLen = 16;
};

// The suite of a wire code point, or none when the engine does not offer it.
std::optional<CipherSuite> suite_from_code(std::uint16_t code);
const SuiteInfo& suite_info(CipherSuite s);

}  // namespace zv::tls13
