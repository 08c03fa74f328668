/*
 * Turns a VMess session's parameters into header bytes and reads the server's answer, with no I/O
 * and no state kept between calls. User input first goes through the parsers. A request is then
 * encoded as plaintext by encode_request and wrapped by either seal_aead_header or
 * seal_legacy_header, both keyed with the command key. The response is opened with keys that
 * derive_keys computes from the request's own key and IV, so its aead flag has to match the
 * sealing that was used. An AEAD response takes two steps, length and then header, a legacy one a
 * single step, and check_response judges the plaintext of either.
 */
#include "lib/vmess/header.h"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>

#include "runtime/format.h"
#include "runtime/tcp.h"

namespace zv::vmess {

namespace {

// Big-endian bytes of v: index 0 gets the top byte through a shift of 56, so 1 becomes seven zero
// bytes and then 01. The cast to unsigned makes the shift well defined for negative times too.
std::array<u8, 8> be64(std::int64_t v) {
  std::array<u8, 8> b{};
  for (int i = 0; i < 8; ++i) b[i] = static_cast<u8>(static_cast<std::uint64_t>(v) >> (8 * (7 - i)));
  return b;
}

Block first16(const std::array<u8, 32>& d) {
  Block b{};
  std::copy_n(d.begin(), 16, b.begin());
  return b;
}

Aead::Nonce first12(const std::array<u8, 32>& d) {
  Aead::Nonce n{};
  std::copy_n(d.begin(), 12, n.begin());
  return n;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Compares in lower case. An empty name counts as "auto" and gives ChaCha20-Poly1305, while "none"
// and "zero" share one byte. The lambda takes unsigned char because tolower is undefined for
// negative values.
Result<u8> parse_security(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower.empty() || lower == "auto" || lower == "chacha20" || lower == "chacha20-poly1305")
    return kSecChacha20Poly1305;
  if (lower == "aes-128-gcm") return kSecAes128Gcm;
  if (lower == "none" || lower == "zero") return kSecNone;
  return fail(format("vmess: unknown security %q", name));
}

// Dashes are dropped wherever they stand, so only the count of the remaining characters matters.
// Each pair of digits makes one byte: "af" gives 10 << 4 | 15, which is 0xaf.
Result<Uuid> parse_uuid(std::string_view text) {
  std::string hex;
  for (char c : text)
    if (c != '-') hex.push_back(c);
  if (hex.size() != 32) return fail(format("vmess: invalid uuid length %d", hex.size()));
  Uuid u{};
  for (std::size_t i = 0; i < 16; ++i) {
    int hi = hex_value(hex[2 * i]), lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      // When both digits of a pair are bad, the first is the one reported. A 'g' shows as U+0067
      // 'g'.
      unsigned char c = static_cast<unsigned char>(hex[hi < 0 ? 2 * i : 2 * i + 1]);
      char rune[16];
      std::snprintf(rune, sizeof rune, "U+%04X '%c'", c, c);
      return fail(Error::wrap(format("vmess: invalid uuid %q", text),
                              Error(std::string("encoding/hex: invalid byte: ") + rune)));
    }
    u[i] = static_cast<u8>(hi << 4 | lo);
  }
  return u;
}

Result<Target> parse_target(std::string_view hostport) {
  auto bad = [&](const Error& cause) {
    return fail(Error::with_cause(format("vmess: bad target %q: %s", hostport, cause.message()), cause));
  };
  auto hp = split_host_port(hostport);
  if (!hp) return bad(hp.error());
  const std::string& ps = hp->port;
  unsigned port = 0;
  auto [end, ec] = std::from_chars(ps.data(), ps.data() + ps.size(), port);
  // from_chars stops at the first character that is no digit, so the end check is what rejects
  // "80x". "65536" fits an unsigned and falls to the range check instead; 0 passes.
  if (ps.empty() || ec != std::errc() || end != ps.data() + ps.size() || port > 65535)
    return bad(Error(format("strconv.ParseUint: parsing %q: invalid syntax", ps)));
  Target t;
  t.port = static_cast<std::uint16_t>(port);
  boost::system::error_code aec;
  // A zone ("fe80::1%en0") is not an address literal here; it goes as a name.
  auto ip = hp->host.find('%') == std::string::npos ? asio::ip::make_address(hp->host, aec)
                                                     : asio::ip::address();
  // The '%' test is repeated because aec stays clear when make_address was not called. Without it
  // a zoned host would be encoded as the default address, 0.0.0.0.
  if (hp->host.find('%') == std::string::npos && !aec) {
    if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
    if (ip.is_v4()) {
      auto b = ip.to_v4().to_bytes();
      t.atyp = 1;
      t.addr.assign(reinterpret_cast<const char*>(b.data()), b.size());
    } else {
      auto b = ip.to_v6().to_bytes();
      t.atyp = 3;
      t.addr.assign(reinterpret_cast<const char*>(b.data()), b.size());
    }
    return t;
  }
  // encode_request writes the length of a name into one byte, which is where the limit of 255
  // comes from.
  if (hp->host.size() > 255) return fail("vmess: host too long");
  t.atyp = 2;
  t.addr = hp->host;
  return t;
}

Block command_key(const Uuid& uuid) { return md5({uuid, view("c48619fe-8f02-49e0-b9e9-edf763e17e21")}); }

SessionKeys derive_keys(const Block& req_key, const Block& req_iv, u8 resp_v, bool aead) {
  SessionKeys k;
  k.req_key = req_key;
  k.req_iv = req_iv;
  k.resp_v = resp_v;
  if (aead) {
    k.resp_key = first16(sha256(req_key));
    k.resp_iv = first16(sha256(req_iv));
  } else {
    k.resp_key = md5({req_key});
    k.resp_iv = md5({req_iv});
  }
  return k;
}

// The fixed fields take 41 bytes, plus one length byte when the target is a name. h.keys must be
// set, as it is dereferenced without a test.
std::vector<u8> encode_request(const RequestHeader& h) {
  std::vector<u8> out;
  out.reserve(45 + h.target.addr.size() + h.padding.size() + 4);
  out.push_back(1);
  out.insert(out.end(), h.keys->req_iv.begin(), h.keys->req_iv.end());
  out.insert(out.end(), h.keys->req_key.begin(), h.keys->req_key.end());
  out.push_back(h.keys->resp_v);
  out.push_back(kOptions);
  // Padding length sits in the high four bits and security in the low four: 5 bytes of padding
  // with security 4 give 0x54. A padding longer than 15 bytes would not fit.
  out.push_back(static_cast<u8>(h.padding.size() << 4 | (h.security & 0x0f)));
  out.push_back(0);
  out.push_back(1);  // TCP
  out.push_back(static_cast<u8>(h.target.port >> 8));
  out.push_back(static_cast<u8>(h.target.port));
  out.push_back(h.target.atyp);
  if (h.target.atyp == 2) out.push_back(static_cast<u8>(h.target.addr.size()));
  out.insert(out.end(), h.target.addr.begin(), h.target.addr.end());
  out.insert(out.end(), h.padding.begin(), h.padding.end());
  // The check covers every byte before it, padding included, so it has to be computed last.
  std::uint32_t check = fnv1a32(out);
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<u8>(check >> (8 * i)));
  return out;
}

// The CRC covers the first 12 bytes, time and random, and fills the last 4 in big-endian order,
// which completes exactly one AES block.
Block auth_id(const Block& cmd_key, std::int64_t unix_time, const std::array<u8, 4>& rand) {
  Block plain{};
  auto t = be64(unix_time);
  std::copy(t.begin(), t.end(), plain.begin());
  std::copy(rand.begin(), rand.end(), plain.begin() + 8);
  std::uint32_t c = crc32(ByteView(plain.data(), 12));
  for (int i = 0; i < 4; ++i) plain[12 + i] = static_cast<u8>(c >> (8 * (3 - i)));
  return aes128_encrypt_block(first16(kdf(cmd_key, {view("AES Auth ID Encryption")})), plain);
}

// The length of the plaintext header travels in two bytes, hence the limit of 0xffff. A 50-byte
// header gives 16 + 18 + 8 + 50 + 16 = 108 bytes, with the connection nonce at offset 34 and the
// sealed header at 42.
Result<std::vector<u8>> seal_aead_header(const Block& cmd_key, ByteView header, const AeadSealInput& in) {
  if (header.size() > 0xffff) return fail("vmess: seal header: header too long");
  Block id = auth_id(cmd_key, in.unix_time, in.auth_rand);
  std::vector<u8> out(16 + kAeadRespLenSize + 8 + header.size() + Aead::kTag);
  std::copy(id.begin(), id.end(), out.begin());
  std::copy(in.conn_nonce.begin(), in.conn_nonce.end(), out.begin() + 16 + kAeadRespLenSize);
  auto seal = [&](std::string_view key_label, std::string_view nonce_label, ByteView plain,
                  std::span<u8> dst) -> Result<void> {
    // The id and the connection nonce are part of the derivation path, so key and nonce change
    // with each header although cmd_key stays the same. The separate labels keep the length and
    // the header from sharing a key. The id is also the associated data, which ties both parts to
    // it.
    auto key = first16(kdf(cmd_key, {view(key_label), id, in.conn_nonce}));
    auto nonce = first12(kdf(cmd_key, {view(nonce_label), id, in.conn_nonce}));
    auto aead = Aead::create(Aead::Kind::aes128gcm, key, Aead::Dir::seal);
    if (!aead) return fail(aead.error());
    ConstBytes piece(reinterpret_cast<const std::byte*>(plain.data()), plain.size());
    return aead->seal(nonce, id, std::span(&piece, 1), dst);
  };
  // This is the plaintext size without the tag; the reader has to add 16 to know how much follows.
  u8 len[2] = {static_cast<u8>(header.size() >> 8), static_cast<u8>(header.size())};
  auto r = seal("VMess Header AEAD Key_Length", "VMess Header AEAD Nonce_Length", len,
                std::span(out).subspan(16, kAeadRespLenSize));
  if (r) r = seal("VMess Header AEAD Key", "VMess Header AEAD Nonce", header,
                  std::span(out).subspan(16 + kAeadRespLenSize + 8));
  if (!r) return fail(Error::wrap("vmess: seal header", r.error()));
  return out;
}

// Only the part after the first 16 bytes is encrypted: the HMAC stays readable, and the header
// keeps its length. The same unix_time feeds both the HMAC and the IV.
std::vector<u8> seal_legacy_header(const Uuid& uuid, const Block& cmd_key, ByteView header, std::int64_t unix_time) {
  auto t = be64(unix_time);
  Block auth = hmac_md5(uuid, t);
  Block iv = md5({t, t, t, t});
  std::vector<u8> out(auth.size() + header.size());
  std::copy(auth.begin(), auth.end(), out.begin());
  std::copy(header.begin(), header.end(), out.begin() + auth.size());
  Cfb(cmd_key, iv, Cfb::Dir::encrypt).apply(std::span(out).subspan(16));
  return out;
}

// Decrypts in place, so sealed is overwritten and can't be opened a second time. Plaintext bytes
// 00 04 mean a 4-byte header, for which 20 sealed bytes follow.
Result<std::uint16_t> open_aead_response_length(const SessionKeys& k, std::span<u8> sealed) {
  auto key = first16(kdf(k.resp_key, {view("AEAD Resp Header Len Key")}));
  auto nonce = first12(kdf(k.resp_iv, {view("AEAD Resp Header Len IV")}));
  auto aead = Aead::create(Aead::Kind::aes128gcm, key, Aead::Dir::open);
  if (!aead) return fail(aead.error());
  auto n = aead->open(nonce, {}, sealed);
  if (!n) return fail(n.error());
  if (*n != 2) return fail("vmess: bad response header length");
  return static_cast<std::uint16_t>(sealed[0] << 8 | sealed[1]);
}

Result<std::vector<u8>> open_aead_response(const SessionKeys& k, std::span<u8> sealed) {
  auto key = first16(kdf(k.resp_key, {view("AEAD Resp Header Key")}));
  auto nonce = first12(kdf(k.resp_iv, {view("AEAD Resp Header IV")}));
  auto aead = Aead::create(Aead::Kind::aes128gcm, key, Aead::Dir::open);
  if (!aead) return fail(aead.error());
  auto n = aead->open(nonce, {}, sealed);
  if (!n) return fail(n.error());
  return std::vector<u8>(sealed.begin(), sealed.begin() + *n);
}

std::vector<u8> decrypt_legacy_response(const SessionKeys& k, ByteView enc) {
  std::vector<u8> out(enc.begin(), enc.end());
  Cfb(k.resp_key, k.resp_iv, Cfb::Dir::decrypt).apply(out);
  return out;
}

// The size test comes first because bytes 0 and 2 are read after it. Matching resp_v ties the
// answer to this request; bytes 1 and 3 are not examined.
Result<void> check_response(const SessionKeys& k, ByteView plain) {
  if (plain.size() < 4) return fail("vmess: short response header");
  if (plain[0] != k.resp_v) return fail("vmess: unexpected response header");
  if (plain[2] != 0) return fail("vmess: dynamic port not supported");
  return {};
}

// Any security other than AES-128-GCM takes the 32-byte route, where the second half is the MD5 of
// the first half, not of the key.
std::vector<u8> body_key(u8 security, const Block& key) {
  if (security == kSecAes128Gcm) return {key.begin(), key.end()};
  Block a = md5({key});
  Block b = md5({a});
  std::vector<u8> out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

}  // namespace zv::vmess
