// The relay's half of REALITY, for loopback relays in tests and the
// sandbox: open a client's session id with the relay's private key, and
// make the certificate that proves the relay to that client.
#pragma once

#include <array>

#include "lib/reality/seal.h"

namespace zv::reality {

struct OpenedHello {
  std::array<u8, 16> plain{};  // version, zero, time, short id
  AuthKey auth_key{};
};

// hello: a ClientHello message (handshake header included) with a sealed
// 32-byte session id and an X25519 key share (alone, or as the last 32
// bytes of an X25519MLKEM768 share). Fails when the seal does not open:
// the hello is not from a client of this relay key.
Result<OpenedHello> open_client_hello(ByteView hello, ByteView relay_private);

// A self-signed certificate for the Ed25519 key of seed (32 bytes) and
// server_name whose signature field is HMAC-SHA512(auth key, public key),
// in DER.
Result<Bytes> proof_certificate(const AuthKey& auth_key, ByteView ed25519_seed, std::string_view server_name);

}  // namespace zv::reality
