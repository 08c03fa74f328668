// The REALITY client hello: a session id that only the relay holding the
// private half of PublicKey can open, proving the hello is ours. The hello
// itself is an ordinary browser-shaped TLS 1.3 ClientHello; only its 32
// session id bytes change.
#pragma once

#include <array>
#include <cstdint>

#include "lib/reality/config.h"
#include "lib/tls13/x25519.h"

namespace zv::reality {

using AuthKey = std::array<u8, 32>;
using Version = std::array<u8, 3>;
// The core version a relay sees in the session id; relays may refuse
// clients below their minimum, so it is a setting.
inline constexpr Version kDefaultVersion = {26, 7, 28};

// The 16 plaintext bytes: version, a zero byte, Unix time (big-endian, 32
// bits) and the short id.
std::array<u8, 16> session_id_plain(const Version& version, std::uint32_t unix_time, const ShortId& short_id);

// HKDF-SHA256(X25519(share, relay key), salt = random[0..20), info
// "REALITY"), 32 bytes.
Result<AuthKey> derive_auth_key(const tls13::X25519Key& share, const PublicKey& relay_key,
                                const std::array<u8, 32>& random);

struct SealedHello {
  Bytes hello;  // the ClientHello message to send, handshake header included
  AuthKey auth_key{};
};

// hello: the whole ClientHello message (handshake header included) with a
// 32-byte session id, whose content is ignored (it is zeroed first); share:
// the X25519 key whose public half the hello's key_share carries. The
// plaintext is sealed with AES-256-GCM under the auth key, nonce
// random[20..32) and the zeroed hello as additional data, and the 32 sealed
// bytes become the session id.
Result<SealedHello> seal_client_hello(ByteView hello, const tls13::X25519Key& share, const PublicKey& relay_key,
                                      const std::array<u8, 16>& plain);

}  // namespace zv::reality
