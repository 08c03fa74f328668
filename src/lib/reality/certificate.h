// The REALITY relay's proof of key: instead of a certificate chain, the
// relay answers with a throw-away Ed25519 certificate whose signature field
// holds HMAC-SHA512(auth key, the certificate's Ed25519 public key). Only a
// relay that opened our session id knows the auth key, so anything else
// (the real site behind the relay, or a man in the middle) is refused.
#pragma once

#include "lib/reality/seal.h"
#include "lib/tls13/client_handshake.h"

namespace zv::reality {

inline constexpr std::string_view kNotRealityServer = "reality: server is not a REALITY server for this key";

// der: the end-entity certificate.
Result<void> check_certificate(ByteView der, const AuthKey& auth_key);
// The first entry of the server's Certificate message.
Result<void> check_certificate(const tls13::Certificate& cert, const AuthKey& auth_key);

// The check to hand to the TLS 1.3 client handshake.
tls13::ClientHandshake::CertificateCheck certificate_check(const AuthKey& auth_key);

}  // namespace zv::reality
