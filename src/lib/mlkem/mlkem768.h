// ML-KEM-768 (FIPS 203): key generation from the seeds d and z,
// encapsulation from a message m, and decapsulation with implicit
// rejection. Deterministic and free of I/O: callers draw the seeds and the
// message from a secure random source. Secret-dependent work (decryption,
// the re-encryption compare and the choice of the rejection secret) runs
// without branches or table lookups on secret values.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "runtime/error.h"

namespace zv::mlkem {

using u8 = std::uint8_t;

inline constexpr std::size_t kSeedSize = 32;
inline constexpr std::size_t kEncapsulationKeySize = 1184;
inline constexpr std::size_t kDecapsulationKeySize = 2400;
inline constexpr std::size_t kCiphertextSize = 1088;
inline constexpr std::size_t kSharedSecretSize = 32;

using Seed = std::array<u8, kSeedSize>;
using EncapsulationKey = std::array<u8, kEncapsulationKeySize>;
using Ciphertext = std::array<u8, kCiphertextSize>;
using SharedSecret = std::array<u8, kSharedSecretSize>;

// The decapsulation key, wiped when it goes.
class DecapsulationKey {
 public:
  DecapsulationKey() = default;
  DecapsulationKey(const DecapsulationKey&) = default;
  DecapsulationKey& operator=(const DecapsulationKey&) = default;
  ~DecapsulationKey();
  std::array<u8, kDecapsulationKeySize>& bytes() { return bytes_; }
  const std::array<u8, kDecapsulationKeySize>& bytes() const { return bytes_; }

 private:
  std::array<u8, kDecapsulationKeySize> bytes_{};
};

struct KeyPair {
  EncapsulationKey encapsulation_key;
  DecapsulationKey decapsulation_key;
};

struct Encapsulation {
  Ciphertext ciphertext;
  SharedSecret shared_secret;
};

// The key pair for the seeds d and z.
KeyPair generate_key(const Seed& d, const Seed& z);

// Encapsulates to a peer's key with the message m. A key of the wrong size
// or with a coefficient outside [0, q) is refused.
Result<Encapsulation> encapsulate(std::span<const u8> encapsulation_key, const Seed& m);

// The shared secret of a ciphertext; a ciphertext that does not re-encrypt
// to itself gives the implicit-rejection secret instead, indistinguishably.
// Only a ciphertext of the wrong size, or a key whose embedded hash does
// not match, is an error.
Result<SharedSecret> decapsulate(const DecapsulationKey& key, std::span<const u8> ciphertext);

}  // namespace zv::mlkem
