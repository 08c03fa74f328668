/*
 * Turns the parts of a ClientHello into wire bytes and back, and reworks them for a second hello.
 * encode_client_hello writes the extensions in the order given, so the caller decides the shape of
 * the hello. The retry path edits the parts, not the bytes, and pads them last, since padding
 * measures a trial encoding; the caller encodes again afterwards. The ext_body builders return an
 * extension's body alone, as the encoder adds type and length.
 */
#include "lib/tls13/client_hello.h"

#include <algorithm>

#include "lib/tls13/handshake.h"

namespace zv::tls13 {
namespace {

// The prefix counts bytes, not entries: {29, 23} becomes 00 04 00 1d 00 17.
Bytes u16_list(std::span<const std::uint16_t> values) {
  Bytes out;
  put_u16(out, static_cast<unsigned>(values.size() * 2));
  for (auto v : values) put_u16(out, v);
  return out;
}

}  // namespace

Bytes encode_client_hello(const ClientHelloParts& parts) {
  Bytes body;
  put_u16(body, 0x0303);  // legacy_version: TLS 1.3 is negotiated in an extension
  put(body, parts.random);
  put_u8(body, static_cast<unsigned>(parts.session_id.size()));
  put(body, parts.session_id);
  put(body, u16_list(parts.cipher_suites));
  put_u8(body, 1);  // one compression method: null
  put_u8(body, 0);
  Bytes exts;
  for (const auto& e : parts.extensions) {
    put_u16(exts, e.type);
    put_u16(exts, static_cast<unsigned>(e.data.size()));
    put(exts, e.data);
  }
  put_u16(body, static_cast<unsigned>(exts.size()));
  put(body, exts);
  return encode_handshake(HandshakeType::client_hello, body);
}

// Walks the body with a cursor; a failed read clears ok and later reads return empty views, so the
// fields can be read in a row and checked once.
Result<ClientHelloParts> decode_client_hello(ByteView message) {
  auto bad = [] { return fail("tls: bad client hello"); };
  if (message.size() < kHandshakeHeaderLen || message[0] != static_cast<u8>(HandshakeType::client_hello) ||
      get_u24(&message[1]) != message.size() - kHandshakeHeaderLen)
    return bad();
  const ByteView body = message.subspan(kHandshakeHeaderLen);
  std::size_t at = 0;
  bool ok = true;
  auto take = [&](std::size_t n) {
    // at never passes the end, so the subtraction cannot wrap, and no sum with a huge n is formed.
    if (!ok || body.size() - at < n) return ok = false, ByteView{};
    at += n;
    return body.subspan(at - n, n);
  };
  auto vec = [&](std::size_t len_bytes) {
    const ByteView l = take(len_bytes);
    if (!ok) return ByteView{};
    return take(len_bytes == 1 ? l[0] : get_u16(l.data()));
  };
  ClientHelloParts p;
  take(2);  // legacy_version
  const ByteView random = take(32);
  const ByteView sid = vec(1);
  const ByteView suites = vec(2);
  // ClientHelloParts has no field for these, so they are stepped over; the encoder writes its
  // fixed null method.
  vec(1);  // compression methods
  const ByteView exts = vec(2);
  // Trailing bytes are an error too, and an odd suites length would make the loop below read past
  // the view.
  if (!ok || at != body.size() || suites.size() % 2 != 0 || sid.size() > 32) return bad();
  std::copy(random.begin(), random.end(), p.random.begin());
  p.session_id.assign(sid.begin(), sid.end());
  for (std::size_t i = 0; i < suites.size(); i += 2) p.cipher_suites.push_back(static_cast<std::uint16_t>(get_u16(&suites[i])));
  auto list = parse_extensions(exts);
  if (!list) return std::unexpected(list.error());
  for (const auto& e : *list) p.extensions.push_back({e.type, Bytes(e.data.begin(), e.data.end())});
  return p;
}

void apply_hello_retry(ClientHelloParts& parts, std::uint16_t group, ByteView share, ByteView cookie) {
  // The old padding fits the first hello only, and an old cookie must go so that the insert below
  // cannot leave two.
  std::erase_if(parts.extensions, [](const OwnedExtension& e) {
    return e.type == kExtPadding || e.type == kExtEarlyData || e.type == kExtCookie;
  });
  const ext_body::KeyShareEntry entry{group, Bytes(share.begin(), share.end())};
  auto ks = std::find_if(parts.extensions.begin(), parts.extensions.end(),
                         [](const OwnedExtension& e) { return e.type == kExtKeyShare; });
  // An existing key share keeps its place, so the order of the extensions around it does not
  // change.
  if (ks == parts.extensions.end()) ks = parts.extensions.insert(parts.extensions.end(), {kExtKeyShare, {}});
  ks->data = ext_body::key_share(std::span(&entry, 1));
  if (!cookie.empty()) {
    Bytes c;
    put_u16(c, static_cast<unsigned>(cookie.size()));
    put(c, cookie);
    // The insert may reallocate, so ks must not be used after it.
    parts.extensions.insert(ks + 1, {kExtCookie, std::move(c)});
  }
  pad_client_hello(parts);
}

void pad_client_hello(ClientHelloParts& parts) {
  const std::size_t len = encode_client_hello(parts).size();
  if (len <= 0xff || len >= 0x200) return;
  // The extension's own 4-byte header counts; a gap smaller than that gets
  // the shortest extension that still moves the hello out of the range.
  std::size_t n = 0x200 - len;
  // 507 bytes leave a gap of 5 and get 1 data byte, landing on 512; 508 leave 4, also get 1, and
  // land on 513.
  n = n >= 5 ? n - 4 : 1;
  parts.extensions.push_back({kExtPadding, Bytes(n, 0)});
}

namespace ext_body {

Bytes server_name(std::string_view host) {
  Bytes entry;
  put_u8(entry, 0);  // host_name
  put_u16(entry, static_cast<unsigned>(host.size()));
  put(entry, view(host));
  Bytes out;
  put_u16(out, static_cast<unsigned>(entry.size()));
  put(out, entry);
  return out;
}

Bytes supported_groups(std::span<const std::uint16_t> groups) { return u16_list(groups); }
Bytes signature_algorithms(std::span<const std::uint16_t> schemes) { return u16_list(schemes); }

// The length takes one byte here, unlike in u16_list: {0x0304} becomes 02 03 04.
Bytes supported_versions(std::span<const std::uint16_t> versions) {
  Bytes out;
  put_u8(out, static_cast<unsigned>(versions.size() * 2));
  for (auto v : versions) put_u16(out, v);
  return out;
}

// Two nested lengths: one 32-byte share makes a list of 36 bytes and a body of 38.
Bytes key_share(std::span<const KeyShareEntry> shares) {
  Bytes list;
  for (const auto& s : shares) {
    put_u16(list, s.group);
    put_u16(list, static_cast<unsigned>(s.key_exchange.size()));
    put(list, s.key_exchange);
  }
  Bytes out;
  put_u16(out, static_cast<unsigned>(list.size()));
  put(out, list);
  return out;
}

Bytes alpn(std::span<const std::string_view> protocols) {
  Bytes list;
  for (auto p : protocols) {
    put_u8(list, static_cast<unsigned>(p.size()));
    put(list, view(p));
  }
  Bytes out;
  put_u16(out, static_cast<unsigned>(list.size()));
  put(out, list);
  return out;
}

Bytes psk_key_exchange_modes(std::span<const u8> modes) {
  Bytes out;
  put_u8(out, static_cast<unsigned>(modes.size()));
  put(out, modes);
  return out;
}

}  // namespace ext_body
}  // namespace zv::tls13
