// The server's CertificateVerify signature, checked with the public key of
// its end-entity certificate for the signature schemes the client offers.
#pragma once

#include "lib/tls13/bytes.h"
#include "runtime/error.h"

namespace zv::tls13 {

namespace scheme {
inline constexpr std::uint16_t ecdsa_secp256r1_sha256 = 0x0403;
inline constexpr std::uint16_t ecdsa_secp384r1_sha384 = 0x0503;
inline constexpr std::uint16_t ecdsa_secp521r1_sha512 = 0x0603;
inline constexpr std::uint16_t rsa_pss_rsae_sha256 = 0x0804;
inline constexpr std::uint16_t rsa_pss_rsae_sha384 = 0x0805;
inline constexpr std::uint16_t rsa_pss_rsae_sha512 = 0x0806;
inline constexpr std::uint16_t ed25519 = 0x0807;
}  // namespace scheme

// Verifies signature (made with scheme) over the CertificateVerify content
// of transcript_hash, with the key of the DER certificate cert_der.
Result<void> verify_certificate_verify(ByteView cert_der, std::uint16_t sig_scheme, ByteView signature,
                                       ByteView transcript_hash);

}  // namespace zv::tls13
