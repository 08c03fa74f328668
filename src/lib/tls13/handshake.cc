#include "lib/tls13/handshake.h"

#include <algorithm>

namespace zv::tls13 {
namespace {

// Bounds-checked reads over one message; every failure is a decode error.
class Reader {
 public:
  explicit Reader(ByteView b) : b_(b) {}
  bool u8v(u8& v) {
    if (left() < 1) return false;
    v = b_[pos_++];
    return true;
  }
  bool u16(std::uint16_t& v) {
    if (left() < 2) return false;
    v = static_cast<std::uint16_t>(get_u16(&b_[pos_]));
    pos_ += 2;
    return true;
  }
  bool u32(std::uint32_t& v) {
    if (left() < 4) return false;
    v = (std::uint32_t{b_[pos_]} << 24) | (std::uint32_t{b_[pos_ + 1]} << 16) |
        (std::uint32_t{b_[pos_ + 2]} << 8) | b_[pos_ + 3];
    pos_ += 4;
    return true;
  }
  bool bytes(std::size_t n, ByteView& out) {
    if (left() < n) return false;
    out = b_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  // A vector with a 1-, 2- or 3-byte length prefix.
  bool vec(int prefix, ByteView& out) {
    std::size_t n = 0;
    if (left() < static_cast<std::size_t>(prefix)) return false;
    for (int i = 0; i < prefix; ++i) n = (n << 8) | b_[pos_++];
    return bytes(n, out);
  }
  std::size_t left() const { return b_.size() - pos_; }
  bool done() const { return left() == 0; }

 private:
  ByteView b_;
  std::size_t pos_ = 0;
};

Bytes copy(ByteView v) { return Bytes(v.begin(), v.end()); }

std::unexpected<Error> decode_error(std::string_view what) {
  return fail("tls: malformed " + std::string(what));
}

}  // namespace

const std::array<u8, 32> kHelloRetryRandom = {
    0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c, 0x02, 0x1e, 0x65, 0xb8, 0x91,
    0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb, 0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};

Bytes encode_handshake(HandshakeType type, ByteView body) {
  Bytes out;
  out.reserve(kHandshakeHeaderLen + body.size());
  put_u8(out, static_cast<unsigned>(type));
  put_u24(out, body.size());
  put(out, body);
  return out;
}

void HandshakeReader::add(ByteView fragment) {
  // Drop what was consumed before growing, so the buffer stays small.
  if (pos_ > 0) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
    pos_ = 0;
  }
  put(buf_, fragment);
}

Result<std::optional<HandshakeMessage>> HandshakeReader::next() {
  const std::size_t avail = buf_.size() - pos_;
  if (avail < kHandshakeHeaderLen) return std::optional<HandshakeMessage>{};
  const u8* p = buf_.data() + pos_;
  const std::size_t len = get_u24(p + 1);
  if (len > kMaxHandshakeMessage) return fail("tls: handshake message too large");
  if (avail < kHandshakeHeaderLen + len) return std::optional<HandshakeMessage>{};
  HandshakeMessage m{static_cast<HandshakeType>(p[0]), ByteView(p + kHandshakeHeaderLen, len),
                     ByteView(p, kHandshakeHeaderLen + len)};
  pos_ += kHandshakeHeaderLen + len;
  return std::optional<HandshakeMessage>{m};
}

Result<std::vector<Extension>> parse_extensions(ByteView block) {
  std::vector<Extension> out;
  Reader r(block);
  while (!r.done()) {
    Extension e{};
    if (!r.u16(e.type) || !r.vec(2, e.data)) return decode_error("extensions");
    for (const auto& seen : out)
      if (seen.type == e.type) return fail("tls: duplicate extension " + std::to_string(e.type));
    out.push_back(e);
  }
  return out;
}

Result<ServerHello> parse_server_hello(ByteView body) {
  Reader r(body);
  ServerHello sh;
  std::uint16_t legacy_version = 0, suite = 0;
  ByteView random, session_id, exts;
  u8 compression = 0;
  if (!r.u16(legacy_version) || !r.bytes(32, random) || !r.vec(1, session_id) || !r.u16(suite) ||
      !r.u8v(compression) || !r.vec(2, exts) || !r.done() || session_id.size() > 32)
    return decode_error("server hello");
  std::copy(random.begin(), random.end(), sh.random.begin());
  sh.session_id = copy(session_id);
  sh.hello_retry = sh.random == kHelloRetryRandom;
  if (legacy_version != 0x0303 || compression != 0) return fail("tls: illegal server hello");
  auto list = parse_extensions(exts);
  if (!list) return std::unexpected(list.error());

  bool version_seen = false, share_seen = false;
  for (const auto& e : *list) {
    Reader x(e.data);
    switch (e.type) {
      case ext::supported_versions: {
        std::uint16_t v = 0;
        if (!x.u16(v) || !x.done()) return decode_error("supported_versions");
        if (v != kTls13) return fail("tls: server chose a version other than TLS 1.3");
        version_seen = true;
        break;
      }
      case ext::key_share: {
        if (!x.u16(sh.group)) return decode_error("key_share");
        if (!sh.hello_retry) {
          ByteView share;
          if (!x.vec(2, share) || share.empty()) return decode_error("key_share");
          sh.key_exchange = copy(share);
        }
        if (!x.done()) return decode_error("key_share");
        share_seen = true;
        break;
      }
      case ext::cookie: {
        ByteView c;
        if (!sh.hello_retry || !x.vec(2, c) || c.empty() || !x.done()) return decode_error("cookie");
        sh.cookie = copy(c);
        break;
      }
      case 0xfe0d: {  // encrypted_client_hello, only in a retry
        ByteView c;
        if (!sh.hello_retry) return fail("tls: unsupported extension 65037 in server hello");
        if (!x.bytes(8, c) || !x.done()) return decode_error("encrypted_client_hello");
        sh.ech_confirmation = copy(c);
        break;
      }
      case ext::pre_shared_key:
        // We never offer a PSK, so the server cannot pick one.
        return fail("tls: server selected a pre-shared key that was not offered");
      default:
        return fail("tls: unsupported extension " + std::to_string(e.type) + " in server hello");
    }
  }
  // Without supported_versions the server speaks TLS 1.2 or older.
  if (!version_seen) return fail("tls: server does not support TLS 1.3");
  const auto cs = suite_from_code(suite);
  if (!cs) return fail("tls: server chose cipher suite " + std::to_string(suite) + " that was not offered");
  sh.suite = *cs;
  if (!share_seen && !sh.hello_retry) return fail("tls: server hello without key share");
  return sh;
}

Result<EncryptedExtensions> parse_encrypted_extensions(ByteView body) {
  Reader r(body);
  ByteView exts;
  if (!r.vec(2, exts) || !r.done()) return decode_error("encrypted extensions");
  auto list = parse_extensions(exts);
  if (!list) return std::unexpected(list.error());
  EncryptedExtensions ee;
  for (const auto& e : *list) {
    ee.types.push_back(e.type);
    if (e.type != ext::alpn) continue;
    // The server names exactly one of the protocols we offered.
    Reader x(e.data);
    ByteView names, name;
    if (!x.vec(2, names) || !x.done()) return decode_error("alpn");
    Reader n(names);
    if (!n.vec(1, name) || name.empty() || !n.done()) return decode_error("alpn");
    ee.alpn = std::string(name.begin(), name.end());
  }
  return ee;
}

Result<Certificate> parse_certificate(ByteView body) {
  Reader r(body);
  ByteView context, list;
  if (!r.vec(1, context) || !r.vec(3, list) || !r.done()) return decode_error("certificate");
  Certificate c;
  c.request_context = copy(context);
  Reader l(list);
  while (!l.done()) {
    ByteView data, exts;
    if (!l.vec(3, data) || data.empty() || !l.vec(2, exts)) return decode_error("certificate entry");
    c.entries.push_back({copy(data), copy(exts)});
  }
  return c;
}

Result<CertificateVerify> parse_certificate_verify(ByteView body) {
  Reader r(body);
  CertificateVerify cv;
  ByteView sig;
  if (!r.u16(cv.scheme) || !r.vec(2, sig) || sig.empty() || !r.done())
    return decode_error("certificate verify");
  cv.signature = copy(sig);
  return cv;
}

Bytes certificate_verify_content(ByteView transcript_hash) {
  static constexpr std::string_view kContext = "TLS 1.3, server CertificateVerify";
  Bytes out(64, 0x20);
  put(out, view(kContext));
  put_u8(out, 0);
  put(out, transcript_hash);
  return out;
}

Result<Bytes> parse_finished(ByteView body, std::size_t hash_len) {
  if (body.size() != hash_len) return decode_error("finished");
  return copy(body);
}

Result<void> check_new_session_ticket(ByteView body) {
  Reader r(body);
  std::uint32_t lifetime = 0, age_add = 0;
  ByteView nonce, ticket, exts;
  if (!r.u32(lifetime) || !r.u32(age_add) || !r.vec(1, nonce) || !r.vec(2, ticket) || ticket.empty() ||
      !r.vec(2, exts) || !r.done())
    return decode_error("new session ticket");
  if (auto list = parse_extensions(exts); !list) return std::unexpected(list.error());
  return {};
}

Result<bool> parse_key_update(ByteView body) {
  if (body.size() != 1 || body[0] > 1) return decode_error("key update");
  return body[0] == 1;
}

Bytes encode_key_update(bool request_update) {
  const u8 b = request_update ? 1 : 0;
  return encode_handshake(HandshakeType::key_update, ByteView(&b, 1));
}

}  // namespace zv::tls13
