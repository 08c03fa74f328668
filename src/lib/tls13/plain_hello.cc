/*
 * Builds a standard ClientHello with a fresh X25519 key, random and session id. The extension
 * bodies are collected in ClientHelloParts in a fixed order and encoded once; parts, bytes and
 * private key are returned together, since the key is needed again when the server's share
 * arrives. is_ip_literal decides whether the name goes out.
 */
#include "lib/tls13/plain_hello.h"

#include <arpa/inet.h>
#include <openssl/rand.h>

#include <string>

#include "lib/tls13/handshake.h"
#include "lib/tls13/signature.h"

namespace zv::tls13 {

// One pair of brackets is stripped first, so "[::1]" is tested as "::1". The size check keeps
// front and back off an empty view, and the copy gives inet_pton the terminated string it needs.
bool is_ip_literal(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string h(host);
  unsigned char out[16];
  return inet_pton(AF_INET, h.c_str(), out) == 1 || inet_pton(AF_INET6, h.c_str(), out) == 1;
}

Result<PlainHello> plain_client_hello(std::string_view server_name, std::span<const std::string_view> alpn) {
  auto key = X25519Key::generate();
  if (!key) return std::unexpected(key.error());
  ClientHelloParts p;
  // A 32-byte session id puts servers in middlebox compatibility mode, the
  // shape every browser's hello has.
  p.session_id.resize(32);
  if (RAND_bytes(p.random.data(), static_cast<int>(p.random.size())) != 1 ||
      RAND_bytes(p.session_id.data(), static_cast<int>(p.session_id.size())) != 1)
    return fail("tls: no random bytes");
  p.cipher_suites = {static_cast<std::uint16_t>(CipherSuite::aes128_gcm_sha256),
                     static_cast<std::uint16_t>(CipherSuite::aes256_gcm_sha384),
                     static_cast<std::uint16_t>(CipherSuite::chacha20_poly1305_sha256)};
  const std::uint16_t groups[] = {kGroupX25519};
  // The schemes verify_certificate_verify checks, then the PKCS #1 ones,
  // which a TLS 1.3 server never signs with but which sign most chains.
  const std::uint16_t schemes[] = {scheme::ecdsa_secp256r1_sha256,
                                   scheme::rsa_pss_rsae_sha256,
                                   scheme::ecdsa_secp384r1_sha384,
                                   scheme::rsa_pss_rsae_sha384,
                                   scheme::ecdsa_secp521r1_sha512,
                                   scheme::rsa_pss_rsae_sha512,
                                   scheme::ed25519,
                                   0x0401,
                                   0x0501,
                                   0x0601};
  const std::uint16_t versions[] = {kTls13};
  // A key share may only name a group that supported_groups lists too, so this array and groups
  // must change together.
  const ext_body::KeyShareEntry shares[] = {
      {kGroupX25519, Bytes(key->public_key().begin(), key->public_key().end())}};
  const u8 psk_dhe_ke[] = {1};
  // An empty name or an IP literal leaves the extension out altogether; it is not sent empty.
  if (!server_name.empty() && !is_ip_literal(server_name))
    p.extensions.push_back({ext::server_name, ext_body::server_name(server_name)});
  p.extensions.push_back({ext::supported_groups, ext_body::supported_groups(groups)});
  p.extensions.push_back({ext::signature_algorithms, ext_body::signature_algorithms(schemes)});
  if (!alpn.empty()) p.extensions.push_back({ext::alpn, ext_body::alpn(alpn)});
  p.extensions.push_back({ext::supported_versions, ext_body::supported_versions(versions)});
  p.extensions.push_back({ext::psk_key_exchange_modes, ext_body::psk_key_exchange_modes(psk_dhe_ke)});
  p.extensions.push_back({ext::key_share, ext_body::key_share(shares)});
  // Encoding must come before the return, which moves p away.
  Bytes message = encode_client_hello(p);
  return PlainHello{std::move(p), std::move(message), std::move(*key)};
}

}  // namespace zv::tls13
