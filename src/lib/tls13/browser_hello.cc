#include "lib/tls13/browser_hello.h"

#include <algorithm>
#include <string>

#include "lib/tls13/handshake.h"
#include "lib/tls13/key_share.h"

namespace zv::tls13 {
namespace {

// Extension code points only browser hellos carry.
namespace bx {
inline constexpr std::uint16_t status_request = 5;
inline constexpr std::uint16_t ec_point_formats = 11;
inline constexpr std::uint16_t signed_certificate_timestamp = 18;
inline constexpr std::uint16_t extended_master_secret = 23;
inline constexpr std::uint16_t compress_certificate = 27;
inline constexpr std::uint16_t record_size_limit = 28;
inline constexpr std::uint16_t delegated_credentials = 34;
inline constexpr std::uint16_t session_ticket = 35;
inline constexpr std::uint16_t psk_key_exchange_modes = 45;
inline constexpr std::uint16_t application_settings = 0x44cd;
inline constexpr std::uint16_t trust_anchors = 0xca34;
inline constexpr std::uint16_t encrypted_client_hello = 0xfe0d;
inline constexpr std::uint16_t renegotiation_info = 0xff01;
}  // namespace bx

constexpr std::uint16_t kSecp256r1 = kGroupSecp256r1, kSecp384r1 = 0x0018, kSecp521r1 = 0x0019;
constexpr std::uint16_t kFfdhe2048 = 0x0100, kFfdhe3072 = 0x0101;
constexpr std::uint16_t kTls12 = 0x0303;

constexpr std::uint16_t kChromeKeyShares[] = {kGroupX25519MLKEM768, kGroupX25519};
constexpr std::uint16_t kSafariKeyShares[] = {kGroupX25519MLKEM768, kGroupX25519};
constexpr std::uint16_t kFirefoxKeyShares[] = {kGroupX25519MLKEM768, kGroupX25519, kSecp256r1};

// Chrome's trust anchor identifiers: the roots of its root store it asks
// the server to chain to, fixed per release.
constexpr std::string_view kChromeTrustAnchors =
    "00b80582df1302010582df1302060582df13020d0582df13020e0582df13020f0582df1302120582df1302130582df1302140883"
    "9a648c9b2d010708839a648c9b2d010808839a648c9b2d010908839a648c9b2d010a08839a648c9b2d010b08839a648c9b2d010c"
    "08839a648c9b2d010d08839a648c9b2d011208839a648c9b2d011304d679090104d679090404d679090504d679090604d6790907"
    "04d679090804d679090a04d679090b04d679090c04d679090d04d679090f";

Bytes from_hex(std::string_view h) {
  auto nibble = [](char c) { return static_cast<u8>(c <= '9' ? c - '0' : c - 'a' + 10); };
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<u8>(nibble(h[i]) << 4 | nibble(h[i + 1])));
  return out;
}

// RFC 8701 values: 0x?a?a with the same random nibble in both bytes.
struct Grease {
  std::uint16_t cipher, group, ext1, ext2, version, sigalg;
};

Grease draw_grease(const RandomFill& random) {
  u8 r[6];
  random(r);
  auto value = [](u8 b) {
    const unsigned v = (b & 0xf0u) | 0x0au;
    return static_cast<std::uint16_t>(v << 8 | v);
  };
  Grease g{value(r[0]), value(r[1]), value(r[2]), value(r[3]), value(r[4]), value(r[5])};
  // Two extensions of one type would make the hello invalid.
  if (g.ext1 == g.ext2) g.ext2 ^= 0x1010;
  return g;
}

std::size_t random_below(const RandomFill& random, std::size_t n) {
  u8 b[4];
  random(b);
  const std::uint32_t v = std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
  return v % n;
}

Bytes u8_list(std::initializer_list<std::uint16_t> values) {
  Bytes out;
  put_u8(out, static_cast<unsigned>(values.size() * 2));
  for (auto v : values) put_u16(out, v);
  return out;
}

Bytes status_request() { return Bytes{1, 0, 0, 0, 0}; }  // OCSP, no responder ids or extensions
Bytes point_formats() { return Bytes{1, 0}; }               // uncompressed only
Bytes renegotiation_info() { return Bytes{0}; }
Bytes psk_modes() { return Bytes{1, 1}; }  // psk_dhe_ke

Bytes compress_certificate(std::initializer_list<std::uint16_t> algorithms) { return u8_list(algorithms); }

Bytes alpn_h2_http11() {
  const std::string_view protocols[] = {"h2", "http/1.1"};
  return ext_body::alpn(protocols);
}

constexpr std::uint16_t kHpkeAes128Gcm = 0x0001, kHpkeChaCha20Poly1305 = 0x0003;

// A GREASE encrypted_client_hello: an outer ECH extension for a config the
// server cannot have, with HKDF-SHA256 and the given AEAD, a random config
// id, a random 32-byte encapsulated key and a random payload.
Bytes grease_ech(const RandomFill& random, std::size_t payload_len, std::uint16_t aead = kHpkeAes128Gcm) {
  Bytes out;
  put_u8(out, 0);  // outer
  put_u16(out, 0x0001);
  put_u16(out, aead);
  u8 config_id[1];
  random(config_id);
  put_u8(out, config_id[0]);
  Bytes enc(32);
  random(enc);
  put_u16(out, static_cast<unsigned>(enc.size()));
  put(out, enc);
  Bytes payload(payload_len);
  random(payload);
  put_u16(out, static_cast<unsigned>(payload.size()));
  put(out, payload);
  return out;
}

// A random inner-hello size of 128 to 224 bytes in steps of 32, plus the
// AEAD tag, as Chromium picks it.
std::size_t chrome_ech_payload(const RandomFill& random) { return 32 * (4 + random_below(random, 4)) + 16; }

Bytes key_shares(const std::vector<ext_body::KeyShareEntry>& shares, std::optional<std::uint16_t> grease) {
  std::vector<ext_body::KeyShareEntry> all;
  if (grease) all.push_back({*grease, Bytes{0}});
  all.insert(all.end(), shares.begin(), shares.end());
  return ext_body::key_share(all);
}

ClientHelloParts chrome(const BrowserHelloInput& in, const RandomFill& random) {
  const Grease g = draw_grease(random);
  ClientHelloParts p;
  p.cipher_suites = {g.cipher, 0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030,
                     0xcca9,   0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  const std::uint16_t groups[] = {g.group, kGroupX25519MLKEM768, kGroupX25519, kSecp256r1, kSecp384r1};
  const std::uint16_t sigalgs[] = {g.sigalg, 0x0904, 0x0905, 0x0906, 0x0403, 0x0804,
                                   0x0401,   0x0503, 0x0805, 0x0501, 0x0806, 0x0601};
  const std::uint16_t versions[] = {g.version, kTls13, kTls12};
  std::vector<OwnedExtension> shuffled = {
      {ext::server_name, ext_body::server_name(in.server_name)},
      {bx::extended_master_secret, {}},
      {bx::renegotiation_info, renegotiation_info()},
      {ext::supported_groups, ext_body::supported_groups(groups)},
      {bx::ec_point_formats, point_formats()},
      {bx::session_ticket, {}},
      {ext::alpn, alpn_h2_http11()},
      {bx::status_request, status_request()},
      {ext::signature_algorithms, ext_body::signature_algorithms(sigalgs)},
      {bx::signed_certificate_timestamp, {}},
      {ext::key_share, key_shares(in.key_shares, g.group)},
      {bx::psk_key_exchange_modes, psk_modes()},
      {ext::supported_versions, ext_body::supported_versions(versions)},
      {bx::compress_certificate, compress_certificate({0x0002})},
      {bx::application_settings, Bytes{0, 3, 2, 'h', '2'}},
      {bx::encrypted_client_hello, grease_ech(random, chrome_ech_payload(random))},
      {bx::trust_anchors, from_hex(kChromeTrustAnchors)},
  };
  // Chrome sends its extensions in a fresh random order on every
  // connection, between a leading empty and a trailing one-byte GREASE.
  for (std::size_t i = shuffled.size() - 1; i > 0; --i) std::swap(shuffled[i], shuffled[random_below(random, i + 1)]);
  p.extensions.push_back({g.ext1, {}});
  for (auto& e : shuffled) p.extensions.push_back(std::move(e));
  p.extensions.push_back({g.ext2, Bytes{0}});
  return p;
}

ClientHelloParts safari(const BrowserHelloInput& in, const RandomFill& random) {
  const Grease g = draw_grease(random);
  ClientHelloParts p;
  p.cipher_suites = {g.cipher, 0x1302, 0x1303, 0x1301, 0xc02c, 0xc02b, 0xcca9, 0xc030, 0xc02f, 0xcca8, 0xc00a,
                     0xc009,   0xc014, 0xc013, 0x009d, 0x009c, 0x0035, 0x002f, 0xc008, 0xc012, 0x000a};
  const std::uint16_t groups[] = {g.group, kGroupX25519MLKEM768, kGroupX25519, kSecp256r1, kSecp384r1, kSecp521r1};
  // rsa_pss_rsae_sha384 twice: Safari sends it so.
  const std::uint16_t sigalgs[] = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0805, 0x0501, 0x0806, 0x0601, 0x0201};
  const std::uint16_t versions[] = {g.version, kTls13, kTls12};
  p.extensions = {
      {g.ext1, {}},
      {ext::server_name, ext_body::server_name(in.server_name)},
      {bx::extended_master_secret, {}},
      {bx::renegotiation_info, renegotiation_info()},
      {ext::supported_groups, ext_body::supported_groups(groups)},
      {bx::ec_point_formats, point_formats()},
      {ext::alpn, alpn_h2_http11()},
      {bx::status_request, status_request()},
      {ext::signature_algorithms, ext_body::signature_algorithms(sigalgs)},
      {bx::signed_certificate_timestamp, {}},
      {ext::key_share, key_shares(in.key_shares, g.group)},
      {bx::psk_key_exchange_modes, psk_modes()},
      {ext::supported_versions, ext_body::supported_versions(versions)},
      {bx::compress_certificate, compress_certificate({0x0001})},
      {g.ext2, Bytes{0}},
  };
  return p;
}

ClientHelloParts firefox(const BrowserHelloInput& in, const RandomFill& random) {
  u8 coin[1];
  random(coin);
  const std::uint16_t aead = (coin[0] & 1) != 0 ? kHpkeChaCha20Poly1305 : kHpkeAes128Gcm;
  ClientHelloParts p;
  p.cipher_suites = {0x1301, 0x1303, 0x1302, 0xc02b, 0xc02f, 0xcca9, 0xcca8, 0xc02c,
                     0xc030, 0xc00a, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  const std::uint16_t groups[] = {kGroupX25519MLKEM768, kGroupX25519, kSecp256r1, kSecp384r1,
                                  kSecp521r1,           kFfdhe2048,   kFfdhe3072};
  const std::uint16_t sigalgs[] = {0x0403, 0x0503, 0x0603, 0x0804, 0x0805, 0x0806,
                                   0x0401, 0x0501, 0x0601, 0x0203, 0x0201};
  const std::uint16_t delegated[] = {0x0403, 0x0503, 0x0603, 0x0203};
  const std::uint16_t versions[] = {kTls13, kTls12};
  p.extensions = {
      {ext::server_name, ext_body::server_name(in.server_name)},
      {bx::extended_master_secret, {}},
      {bx::renegotiation_info, renegotiation_info()},
      {ext::supported_groups, ext_body::supported_groups(groups)},
      {bx::ec_point_formats, point_formats()},
      {bx::session_ticket, {}},
      {ext::alpn, alpn_h2_http11()},
      {bx::status_request, status_request()},
      {bx::delegated_credentials, ext_body::signature_algorithms(delegated)},
      {bx::signed_certificate_timestamp, {}},
      {ext::key_share, key_shares(in.key_shares, std::nullopt)},
      {ext::supported_versions, ext_body::supported_versions(versions)},
      {ext::signature_algorithms, ext_body::signature_algorithms(sigalgs)},
      {bx::psk_key_exchange_modes, psk_modes()},
      {bx::record_size_limit, Bytes{0x40, 0x01}},
      {bx::compress_certificate, compress_certificate({0x0001, 0x0002, 0x0003})},
      // Firefox's GREASE inner hello is always 223 bytes, plus the tag; its
      // AEAD is AES-128-GCM or ChaCha20-Poly1305, one or the other at random.
      {bx::encrypted_client_hello, grease_ech(random, 223 + 16, aead)},
  };
  return p;
}

}  // namespace

std::optional<Browser> browser_from_name(std::string_view name) {
  if (name == "chrome") return Browser::chrome;
  if (name == "safari") return Browser::safari;
  if (name == "firefox") return Browser::firefox;
  if (name == "edge") return Browser::edge;
  return std::nullopt;
}

std::span<const std::uint16_t> browser_key_share_groups(Browser b) {
  switch (b) {
    case Browser::safari:
      return kSafariKeyShares;
    case Browser::firefox:
      return kFirefoxKeyShares;
    case Browser::chrome:
    case Browser::edge:
      break;
  }
  return kChromeKeyShares;
}

Result<ClientHelloParts> browser_hello_parts(Browser b, const BrowserHelloInput& in, const RandomFill& random) {
  const auto groups = browser_key_share_groups(b);
  bool shares_match = in.key_shares.size() == groups.size();
  for (std::size_t i = 0; shares_match && i < groups.size(); ++i) shares_match = in.key_shares[i].group == groups[i];
  if (!shares_match) return fail("tls: the key shares do not match the browser's groups");
  if (in.session_id.size() > 32) return fail("tls: session id longer than 32 bytes");
  ClientHelloParts p;
  switch (b) {
    case Browser::chrome:
    case Browser::edge:
      // Edge is Chromium's network stack under another name.
      p = chrome(in, random);
      break;
    case Browser::safari:
      p = safari(in, random);
      break;
    case Browser::firefox:
      p = firefox(in, random);
      break;
  }
  p.random = in.random;
  p.session_id = in.session_id;
  pad_client_hello(p);
  return p;
}

}  // namespace zv::tls13
