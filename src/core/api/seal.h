// Sealing of small local secrets (the API cache, node credentials):
// AES-256-GCM with a random 12-byte nonce in front and the 16-byte tag at the
// end, keyed by SHA-256 of the 40-byte base secret followed by a context
// text, so each use gets its own key.
#pragma once

#include <string>
#include <string_view>

#include "runtime/error.h"

namespace zv {

inline constexpr std::size_t kGCMNonceSize = 12;
inline constexpr std::size_t kGCMTagSize = 16;

// The key for a context: SHA-256(secret || context).
std::string gcmKey(std::string_view secret, std::string_view context);

// nonce || ciphertext || tag, with the process's base secret.
Result<std::string> gcmSeal(std::string_view plain, std::string_view context);
// Fails with "ciphertext too short" below 28 bytes, or when authentication fails.
Result<std::string> gcmOpen(std::string_view sealed, std::string_view context);

// The same with an explicit secret.
Result<std::string> gcmSealWith(std::string_view secret, std::string_view plain, std::string_view context);
Result<std::string> gcmOpenWith(std::string_view secret, std::string_view sealed, std::string_view context);

// The API cache's sealing (the empty context).
Result<std::string> encryptAPICache(std::string_view plain);
Result<std::string> decryptAPICache(std::string_view sealed);

}  // namespace zv
