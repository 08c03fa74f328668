#include "lib/tls13/ech.h"

#include <algorithm>

#include "lib/tls13/handshake.h"
#include "lib/tls13/key_schedule.h"

namespace zv::tls13::ech {

namespace {

constexpr std::uint16_t kExtServerName = 0;
constexpr std::uint16_t kExtOuterExtensions = 0xfd00;
constexpr std::size_t kRandomAt = kHandshakeHeaderLen + 2;  // after legacy_version

// A bounds-checked reader over one buffer.
struct Reader {
  ByteView b;
  std::size_t at = 0;
  bool ok = true;

  std::size_t left() const { return b.size() - at; }
  unsigned u8v() {
    if (!ok || left() < 1) return ok = false, 0;
    return b[at++];
  }
  unsigned u16v() {
    if (!ok || left() < 2) return ok = false, 0;
    at += 2;
    return get_u16(&b[at - 2]);
  }
  ByteView take(std::size_t n) {
    if (!ok || left() < n) return ok = false, ByteView{};
    at += n;
    return b.subspan(at - n, n);
  }
  ByteView vec8() { return take(u8v()); }
  ByteView vec16() { return take(u16v()); }
};

Bytes info_for(const Config& c) {
  Bytes info;
  put(info, view("tls ech"));
  put_u8(info, 0);
  put(info, c.raw);
  return info;
}

// The offsets of a ClientHello body's parts (body: without the handshake
// header), and where it ends.
struct HelloLayout {
  std::size_t session_id_at = 0;  // the length byte
  std::size_t extensions_at = 0;  // the u16 length
  std::size_t end = 0;
};
std::optional<HelloLayout> layout(ByteView body) {
  Reader r{body};
  r.take(2 + 32);
  HelloLayout l;
  l.session_id_at = r.at;
  r.vec8();
  r.vec16();  // cipher suites
  r.vec8();   // compression
  l.extensions_at = r.at;
  r.vec16();
  if (!r.ok) return std::nullopt;
  l.end = r.at;
  return l;
}

OwnedExtension* find(std::vector<OwnedExtension>& exts, std::uint16_t type) {
  auto it = std::find_if(exts.begin(), exts.end(), [&](const OwnedExtension& e) { return e.type == type; });
  return it == exts.end() ? nullptr : &*it;
}

Bytes outer_extension(const Choice& c, ByteView enc, ByteView payload) {
  Bytes b;
  put_u8(b, kOuter);
  put_u16(b, c.suite.kdf);
  put_u16(b, static_cast<unsigned>(c.suite.aead));
  put_u8(b, c.config.config_id);
  put_u16(b, static_cast<unsigned>(enc.size()));
  put(b, enc);
  put_u16(b, static_cast<unsigned>(payload.size()));
  put(b, payload);
  return b;
}

}  // namespace

Result<std::vector<Config>> parse_config_list(ByteView list) {
  Reader outer{list};
  ByteView all = outer.vec16();
  if (!outer.ok || outer.left() != 0 || all.empty()) return fail(std::string(kErrConfigList));
  std::vector<Config> out;
  Reader r{all};
  while (r.left() > 0) {
    const std::size_t start = r.at;
    const unsigned version = r.u16v();
    ByteView contents = r.vec16();
    if (!r.ok) return fail(std::string(kErrConfigList));
    if (version != kVersion) continue;
    Config c;
    c.raw.assign(all.begin() + static_cast<std::ptrdiff_t>(start), all.begin() + static_cast<std::ptrdiff_t>(r.at));
    Reader cr{contents};
    c.config_id = static_cast<u8>(cr.u8v());
    c.kem = static_cast<std::uint16_t>(cr.u16v());
    ByteView pk = cr.vec16();
    ByteView suites = cr.vec16();
    c.maximum_name_length = static_cast<u8>(cr.u8v());
    ByteView name = cr.vec8();
    ByteView exts = cr.vec16();
    if (!cr.ok || cr.left() != 0 || pk.empty() || suites.empty() || suites.size() % 4 != 0 || name.empty())
      return fail(std::string(kErrConfigList));
    c.public_key.assign(pk.begin(), pk.end());
    for (std::size_t i = 0; i < suites.size(); i += 4)
      c.suites.emplace_back(static_cast<std::uint16_t>(get_u16(&suites[i])),
                            static_cast<std::uint16_t>(get_u16(&suites[i + 2])));
    c.public_name.assign(reinterpret_cast<const char*>(name.data()), name.size());
    // A configuration with an extension this client must understand and
    // does not (the high bit marks those) is passed over.
    bool mandatory = false;
    Reader er{exts};
    while (er.ok && er.left() > 0) {
      const unsigned type = er.u16v();
      er.vec16();
      if (type & 0x8000) mandatory = true;
    }
    if (!er.ok) return fail(std::string(kErrConfigList));
    if (!mandatory) out.push_back(std::move(c));
  }
  if (out.empty()) return fail(std::string(kErrConfigList));
  return out;
}

std::optional<Choice> choose(const std::vector<Config>& configs) {
  for (const auto& c : configs) {
    if (c.public_key.size() != 32) continue;
    for (const auto& [kdf, aead] : c.suites)
      if (hpke::supported(c.kem, kdf, aead))
        return Choice{c, hpke::Suite{.kem = c.kem, .kdf = kdf, .aead = static_cast<hpke::Aead>(aead)}};
  }
  return std::nullopt;
}

Result<Offer> seal(const Choice& choice, ClientHelloParts inner, ClientHelloParts outer,
                   std::optional<ByteView> ephemeral_private) {
  // The inner hello as the transcript sees it has the outer's session id;
  // encoded, it has none (the server puts the outer's back).
  inner.session_id = outer.session_id;
  Offer offer;
  offer.inner_hello = encode_client_hello(inner);
  inner.session_id.clear();
  Bytes encoded = encode_client_hello(inner);
  encoded.erase(encoded.begin(), encoded.begin() + kHandshakeHeaderLen);

  // Padding hides the real name's length: up to the configuration's longest
  // name, then to a multiple of 32.
  std::size_t pad = 0;
  if (const auto* sni = find(inner.extensions, kExtServerName); sni && sni->data.size() >= 5) {
    const std::size_t name_len = sni->data.size() - 5;
    pad = choice.config.maximum_name_length > name_len ? choice.config.maximum_name_length - name_len : 0;
  } else {
    pad = std::size_t{choice.config.maximum_name_length} + 9;
  }
  pad += 31 - ((encoded.size() + pad - 1) % 32);
  encoded.resize(encoded.size() + pad, 0);

  auto setup = hpke::setup_base_sender(choice.suite, choice.config.public_key, info_for(choice.config),
                                       ephemeral_private);
  if (!setup) return fail_wrap("tls: ECH", setup.error());

  OwnedExtension* ext = find(outer.extensions, kExtension);
  if (!ext) {
    outer.extensions.push_back({kExtension, {}});
    ext = &outer.extensions.back();
  }
  const Bytes zeros(encoded.size() + 16, 0);
  ext->data = outer_extension(choice, setup->enc, zeros);
  Bytes outer_msg = encode_client_hello(outer);
  const ByteView aad = ByteView(outer_msg).subspan(kHandshakeHeaderLen);
  auto payload = setup->ctx.seal(aad, encoded);
  if (!payload) return fail_wrap("tls: ECH", payload.error());
  ext->data = outer_extension(choice, setup->enc, *payload);
  offer.outer_hello = encode_client_hello(outer);
  offer.public_name = choice.config.public_name;
  return offer;
}

Bytes accept_confirmation(CipherSuite suite, ByteView inner_hello, ByteView server_hello) {
  Bytes sh(server_hello.begin(), server_hello.end());
  if (sh.size() >= kRandomAt + 32)
    std::fill(sh.begin() + kRandomAt + 32 - kConfirmationLen, sh.begin() + kRandomAt + 32, 0);
  Transcript t(suite);
  t.update(inner_hello);
  t.update(sh);
  const ByteView inner_random =
      inner_hello.size() >= kRandomAt + 32 ? inner_hello.subspan(kRandomAt, 32) : ByteView{};
  const Bytes prk = hkdf_extract(suite, {}, inner_random);
  return expand_label(suite, prk, "ech accept confirmation", t.current(), kConfirmationLen);
}

bool accepted(CipherSuite suite, ByteView inner_hello, ByteView server_hello) {
  if (server_hello.size() < kRandomAt + 32) return false;
  const Bytes want = accept_confirmation(suite, inner_hello, server_hello);
  const ByteView got = server_hello.subspan(kRandomAt + 32 - kConfirmationLen, kConfirmationLen);
  return std::equal(want.begin(), want.end(), got.begin(), got.end());
}

Result<std::optional<Bytes>> open_outer(ByteView outer_hello, const std::vector<ServerKey>& keys) {
  if (outer_hello.size() < kHandshakeHeaderLen) return fail("tls: short client hello");
  const ByteView body = outer_hello.subspan(kHandshakeHeaderLen);
  auto l = layout(body);
  if (!l) return fail("tls: bad client hello");
  // Walk the extensions to the ECH one, keeping where its payload sits.
  Reader r{body, l->extensions_at + 2};
  while (r.ok && r.left() > 0) {
    const unsigned type = r.u16v();
    ByteView data = r.vec16();
    if (!r.ok) return fail("tls: bad client hello");
    if (type != kExtension) continue;
    Reader e{data};
    if (e.u8v() != kOuter) return fail("tls: ECH extension of the inner type in an outer hello");
    const auto kdf = static_cast<std::uint16_t>(e.u16v());
    const auto aead = static_cast<std::uint16_t>(e.u16v());
    const auto id = static_cast<u8>(e.u8v());
    ByteView enc = e.vec16();
    ByteView payload = e.vec16();
    if (!e.ok || e.left() != 0 || payload.empty()) return fail("tls: bad ECH extension");
    const auto key = std::find_if(keys.begin(), keys.end(), [&](const ServerKey& k) {
      return k.config.config_id == id &&
             std::find(k.config.suites.begin(), k.config.suites.end(), std::pair{kdf, aead}) != k.config.suites.end();
    });
    // Not one of ours (a stale configuration, or GREASE): answer the outer.
    if (key == keys.end() || !hpke::supported(key->config.kem, kdf, aead)) return std::optional<Bytes>{};
    const hpke::Suite suite{.kem = key->config.kem, .kdf = kdf, .aead = static_cast<hpke::Aead>(aead)};
    auto ctx = hpke::setup_base_receiver(suite, enc, key->private_key, info_for(key->config));
    if (!ctx) return std::optional<Bytes>{};
    Bytes aad(body.begin(), body.end());
    const std::size_t payload_at = static_cast<std::size_t>(payload.data() - body.data());
    std::fill(aad.begin() + static_cast<std::ptrdiff_t>(payload_at),
              aad.begin() + static_cast<std::ptrdiff_t>(payload_at + payload.size()), 0);
    auto encoded = ctx->open(aad, payload);
    // A payload that does not open is a rejection too: the server answers
    // the outer hello and offers its current configurations.
    if (!encoded) return std::optional<Bytes>{};
    auto il = layout(*encoded);
    if (!il || !std::all_of(encoded->begin() + static_cast<std::ptrdiff_t>(il->end), encoded->end(),
                            [](u8 b) { return b == 0; }))
      return fail("tls: bad ECH inner hello");
    encoded->resize(il->end);
    if ((*encoded)[il->session_id_at] != 0) return fail("tls: bad ECH inner hello");
    // Back to a whole hello: the outer's session id, and a check that it is
    // an inner hello of ours (no compressed extensions).
    Bytes inner;
    put(inner, ByteView(*encoded).first(il->session_id_at));
    put(inner, body.subspan(l->session_id_at, 1u + body[l->session_id_at]));
    put(inner, ByteView(*encoded).subspan(il->session_id_at + 1));
    bool inner_marked = false;
    Reader ir{ByteView(*encoded), il->extensions_at + 2};
    while (ir.ok && ir.left() > 0) {
      const unsigned t = ir.u16v();
      ByteView d = ir.vec16();
      if (t == kExtOuterExtensions) return fail("tls: compressed ECH inner hellos are not supported");
      if (t == kExtension) inner_marked = d.size() == 1 && d[0] == kInner;
    }
    if (!ir.ok || !inner_marked) return fail("tls: bad ECH inner hello");
    return std::optional<Bytes>{encode_handshake(HandshakeType::client_hello, inner)};
  }
  return std::optional<Bytes>{};
}

Bytes encode_config(u8 config_id, ByteView public_key, std::span<const std::pair<std::uint16_t, std::uint16_t>> suites,
                    u8 maximum_name_length, std::string_view public_name) {
  Bytes contents;
  put_u8(contents, config_id);
  put_u16(contents, hpke::kKemX25519Sha256);
  put_u16(contents, static_cast<unsigned>(public_key.size()));
  put(contents, public_key);
  put_u16(contents, static_cast<unsigned>(suites.size() * 4));
  for (const auto& [kdf, aead] : suites) {
    put_u16(contents, kdf);
    put_u16(contents, aead);
  }
  put_u8(contents, maximum_name_length);
  put_u8(contents, static_cast<unsigned>(public_name.size()));
  put(contents, view(public_name));
  put_u16(contents, 0);  // no extensions
  Bytes c;
  put_u16(c, kVersion);
  put_u16(c, static_cast<unsigned>(contents.size()));
  put(c, contents);
  return c;
}

Bytes encode_config_list(std::span<const Bytes> configs) {
  Bytes all;
  for (const auto& c : configs) put(all, c);
  Bytes out;
  put_u16(out, static_cast<unsigned>(all.size()));
  put(out, all);
  return out;
}

}  // namespace zv::tls13::ech
