/*
 * Handles Encrypted Client Hello for both ends of a TLS 1.3 connection. A client parses a
 * configuration list, chooses an entry, seals its inner hello into an outer one, and later looks
 * for the acceptance signal in the server's random. A server finds the ECH extension, opens the
 * payload back into the same inner hello, and computes that signal itself. Both ends must arrive
 * at identical bytes for the HPKE info, the additional data and the transcript, so the encoding
 * and opening functions mirror each other. After a HelloRetryRequest the second hello has to go
 * through the HPKE context that served the first, which is why that context is handed back to the
 * caller.
 */
#include "lib/tls13/ech.h"

#include <algorithm>

#include "lib/tls13/handshake.h"
#include "lib/tls13/key_schedule.h"

namespace zv::tls13::ech {

namespace {

constexpr std::uint16_t kExtServerName = 0;
constexpr std::uint16_t kExtOuterExtensions = 0xfd00;
// ClientHello and ServerHello both start with legacy_version and then the random, so this one
// offset serves either message.
constexpr std::size_t kRandomAt = kHandshakeHeaderLen + 2;  // after legacy_version

// A bounds-checked reader over one buffer.
struct Reader {
  // A read that runs past the end clears ok and leaves at where it was; from then on reads yield 0
  // or an empty view. Callers can therefore make a run of reads and test ok once, but a loop on
  // left() must also stop on failure, since a failed reader no longer advances.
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
  // If the length itself can't be read it comes back as 0, and take then sees ok already cleared,
  // so the failure isn't mistaken for an empty vector.
  ByteView vec8() { return take(u8v()); }
  ByteView vec16() { return take(u16v()); }
};

// The HPKE info binds the keys to one exact configuration. It uses the raw entry, version and
// length fields included, because a single differing byte gives the two ends different keys.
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
// Offsets count from legacy_version. With all vectors empty, session_id_at is 34, extensions_at is
// 38 and end is 40. Bytes after end are not an error here: a decrypted inner hello has its padding
// there, and open_payload checks it.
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

// The pointer goes into the vector, so adding an extension invalidates it. Returns null when the
// type is absent.
OwnedExtension* find(std::vector<OwnedExtension>& exts, std::uint16_t type) {
  auto it = std::find_if(exts.begin(), exts.end(), [&](const OwnedExtension& e) { return e.type == type; });
  return it == exts.end() ? nullptr : &*it;
}

// The size depends only on the lengths of enc and payload, so a zeroed payload and the sealed one
// of equal length give hellos of the same layout. seal_into relies on this.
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

// A malformed entry fails the whole list, while an entry of another version or with an unknown
// mandatory extension is just skipped. If nothing remains that is an error as well, so a
// successful result holds at least one configuration.
Result<std::vector<Config>> parse_config_list(ByteView list) {
  Reader outer{list};
  ByteView all = outer.vec16();
  if (!outer.ok || outer.left() != 0 || all.empty()) return fail(std::string(kErrConfigList));
  std::vector<Config> out;
  Reader r{all};
  while (r.left() > 0) {
    // Taken before the version is read, so that raw covers the complete entry as info_for needs
    // it.
    const std::size_t start = r.at;
    const unsigned version = r.u16v();
    ByteView contents = r.vec16();
    if (!r.ok) return fail(std::string(kErrConfigList));
    // The contents were already consumed, so the reader stands at the next entry.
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
    // Each suite is a u16 KDF and a u16 AEAD, hence the multiple of 4: 8 bytes make two pairs.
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

// The list's order is the preference: the first configuration with a supported suite wins, and
// within it the first such suite. Keys that are not 32 bytes long, the size of an X25519 public
// key, are passed over.
std::optional<Choice> choose(const std::vector<Config>& configs) {
  for (const auto& c : configs) {
    if (c.public_key.size() != 32) continue;
    for (const auto& [kdf, aead] : c.suites)
      if (hpke::supported(c.kem, kdf, aead))
        return Choice{c, hpke::Suite{.kem = c.kem, .kdf = kdf, .aead = static_cast<hpke::Aead>(aead)}};
  }
  return std::nullopt;
}

namespace {

// The inner hello as the transcript sees it (with the outer's session id)
// and as it is sealed: without session id, padded.
std::pair<Bytes, Bytes> encode_inner(const Choice& choice, ClientHelloParts inner, const Bytes& outer_session_id) {
  inner.session_id = outer_session_id;
  Bytes transcript_form = encode_client_hello(inner);
  // The sealed form leaves the session id out, and the server copies it back from the outer hello.
  // Both ends then hash the same transcript_form.
  inner.session_id.clear();
  Bytes encoded = encode_client_hello(inner);
  // Only the body is sealed; the server puts a new handshake header in front after opening.
  encoded.erase(encoded.begin(), encoded.begin() + kHandshakeHeaderLen);

  // Padding hides the real name's length: up to the configuration's longest
  // name, then to a multiple of 32.
  std::size_t pad = 0;
  // The 5 bytes before the name are the list length (2), the name type (1) and the name length
  // (2). With a maximum of 64, an 11-byte name gets 53 bytes of padding.
  if (const auto* sni = find(inner.extensions, kExtServerName); sni && sni->data.size() >= 5) {
    const std::size_t name_len = sni->data.size() - 5;
    pad = choice.config.maximum_name_length > name_len ? choice.config.maximum_name_length - name_len : 0;
  } else {
    // Without a server name, the padding also stands in for the extension's own 9 bytes: 4 of type
    // and length, and the 5 in front of the name.
    pad = std::size_t{choice.config.maximum_name_length} + 9;
  }
  // A body of 200 bytes with pad 53 makes 253; 252 % 32 is 28, so 3 more bytes bring it to 256. A
  // total that is already a multiple of 32 gets nothing added.
  pad += 31 - ((encoded.size() + pad - 1) % 32);
  encoded.resize(encoded.size() + pad, 0);
  return {std::move(transcript_form), std::move(encoded)};
}

// Seals encoded into outer's ECH extension (added when missing), the outer
// hello with a zeroed payload of the same length as additional data.
Result<Bytes> seal_into(const Choice& choice, hpke::Context& ctx, ByteView enc, ByteView encoded,
                        ClientHelloParts& outer) {
  // An ECH extension already present is overwritten in place, which keeps the outer hello's
  // extension order.
  OwnedExtension* ext = find(outer.extensions, kExtension);
  if (!ext) {
    outer.extensions.push_back({kExtension, {}});
    ext = &outer.extensions.back();
  }
  // The extra 16 bytes are room for the AEAD tag. The placeholder must be exactly as long as the
  // sealed payload, because the enclosing length fields are part of the additional data: 256
  // encoded bytes need 272 zeros.
  const Bytes zeros(encoded.size() + 16, 0);
  ext->data = outer_extension(choice, enc, zeros);
  Bytes outer_msg = encode_client_hello(outer);
  // The additional data is the body without the handshake header, the same bytes open_payload
  // rebuilds by zeroing the payload it received.
  const ByteView aad = ByteView(outer_msg).subspan(kHandshakeHeaderLen);
  auto payload = ctx.seal(aad, encoded);
  if (!payload) return fail_wrap("tls: ECH", payload.error());
  ext->data = outer_extension(choice, enc, *payload);
  return encode_client_hello(outer);
}

}  // namespace

Result<Offer> seal(const Choice& choice, ClientHelloParts inner, ClientHelloParts outer,
                   std::optional<ByteView> ephemeral_private) {
  Offer offer;
  auto [transcript_form, encoded] = encode_inner(choice, std::move(inner), outer.session_id);
  offer.inner_hello = std::move(transcript_form);
  auto setup = hpke::setup_base_sender(choice.suite, choice.config.public_key, info_for(choice.config),
                                       ephemeral_private);
  if (!setup) return fail_wrap("tls: ECH", setup.error());
  auto sealed = seal_into(choice, setup->ctx, setup->enc, encoded, outer);
  if (!sealed) return std::unexpected(sealed.error());
  offer.outer_hello = std::move(*sealed);
  offer.public_name = choice.config.public_name;
  // Moved only after the first hello is sealed. An HPKE context counts its messages, so the second
  // hello must continue from this state.
  offer.sealer = std::make_shared<Sealer>(Sealer{choice, std::move(setup->ctx)});
  return offer;
}

// Builds the second hello after a HelloRetryRequest with the context kept from seal, which it
// advances. No new key is set up, so enc is sent empty, as open_second demands. The returned offer
// has no sealer of its own.
Result<Offer> reseal(Sealer& sealer, ClientHelloParts inner, ClientHelloParts outer) {
  Offer offer;
  auto [transcript_form, encoded] = encode_inner(sealer.choice, std::move(inner), outer.session_id);
  offer.inner_hello = std::move(transcript_form);
  auto sealed = seal_into(sealer.choice, sealer.ctx, {}, encoded, outer);
  if (!sealed) return std::unexpected(sealed.error());
  offer.outer_hello = std::move(*sealed);
  offer.public_name = sealer.choice.config.public_name;
  return offer;
}

namespace {

// Gives an empty view when the message is too short to hold a random.
ByteView random_of(ByteView hello) {
  return hello.size() >= kRandomAt + 32 ? hello.subspan(kRandomAt, 32) : ByteView{};
}

// The signal over a transcript that ends with server_hello, whose random's
// last 8 bytes are zeroed for it.
Bytes confirmation(CipherSuite suite, ByteView inner_random, Transcript& t, ByteView server_hello) {
  // Works on a copy, as the caller's message must keep its random. The signal can't cover itself,
  // so its place is zeroed before hashing; a server can therefore compute it whatever those bytes
  // hold at the time.
  Bytes sh(server_hello.begin(), server_hello.end());
  if (sh.size() >= kRandomAt + 32)
    std::fill(sh.begin() + kRandomAt + 32 - kConfirmationLen, sh.begin() + kRandomAt + 32, 0);
  t.update(sh);
  // The key comes from the inner hello's random, which is sent only in encrypted form, so
  // producing the signal takes having opened the payload.
  const Bytes prk = hkdf_extract(suite, {}, inner_random);
  return expand_label(suite, prk, "ech accept confirmation", t.current(), kConfirmationLen);
}

// The length test comes first because confirmation accepts a short message, which must count as
// not accepted.
bool matches(ByteView want, ByteView server_hello) {
  if (server_hello.size() < kRandomAt + 32) return false;
  const ByteView got = server_hello.subspan(kRandomAt + 32 - kConfirmationLen, kConfirmationLen);
  return std::equal(want.begin(), want.end(), got.begin(), got.end());
}

}  // namespace

Bytes accept_confirmation(CipherSuite suite, ByteView inner_hello, ByteView server_hello) {
  Transcript t(suite);
  t.update(inner_hello);
  return confirmation(suite, random_of(inner_hello), t, server_hello);
}

bool accepted(CipherSuite suite, ByteView inner_hello, ByteView server_hello) {
  return matches(accept_confirmation(suite, inner_hello, server_hello), server_hello);
}

// The form after a retry. As in the TLS 1.3 transcript, the first hello is replaced by its hash,
// and the messages go in the order they were sent. The random is that of the second inner hello.
Bytes accept_confirmation(CipherSuite suite, ByteView inner1, ByteView hello_retry, ByteView inner2,
                          ByteView server_hello) {
  Transcript t(suite);
  t.update(message_hash(suite, inner1));
  t.update(hello_retry);
  t.update(inner2);
  return confirmation(suite, random_of(inner2), t, server_hello);
}

bool accepted(CipherSuite suite, ByteView inner1, ByteView hello_retry, ByteView inner2, ByteView server_hello) {
  return matches(accept_confirmation(suite, inner1, hello_retry, inner2, server_hello), server_hello);
}

Result<Bytes> hrr_accept_confirmation(CipherSuite suite, ByteView inner1, ByteView hello_retry) {
  // Find the ECH extension's payload in the request and zero it.
  Bytes hrr(hello_retry.begin(), hello_retry.end());
  // Must precede the subspan below, whose offset may not lie beyond the buffer.
  if (hrr.size() < kHandshakeHeaderLen) return fail("tls: bad hello retry request");
  Reader r{ByteView(hrr).subspan(kHandshakeHeaderLen)};
  r.take(2 + 32);
  r.vec8();   // session id
  r.take(3);  // suite, compression
  Reader x{r.vec16()};
  if (!r.ok) return fail("tls: bad hello retry request");
  bool found = false;
  while (x.ok && x.left() > 0) {
    const unsigned type = x.u16v();
    ByteView data = x.vec16();
    if (!x.ok) break;
    if (type != kExtension) continue;
    if (data.size() != kConfirmationLen) return fail("tls: bad ECH extension in hello retry request");
    // data is a view into the copy hrr, so the pointer difference is the offset to zero there.
    const std::size_t at = static_cast<std::size_t>(data.data() - hrr.data());
    std::fill(hrr.begin() + static_cast<std::ptrdiff_t>(at),
              hrr.begin() + static_cast<std::ptrdiff_t>(at + kConfirmationLen), 0);
    found = true;
  }
  if (!x.ok || !found) return fail("tls: hello retry request without ECH extension");
  Transcript t(suite);
  t.update(message_hash(suite, inner1));
  t.update(hrr);
  // The second inner hello doesn't exist yet at this point, so the first one's random is the key.
  // The separate label keeps this signal distinct from the ServerHello's.
  const Bytes prk = hkdf_extract(suite, {}, random_of(inner1));
  return expand_label(suite, prk, "hrr ech accept confirmation", t.current(), kConfirmationLen);
}

namespace {

// The outer ECH extension of a ClientHello body, and where its payload sits.
struct OuterExtension {
  std::uint16_t kdf = 0, aead = 0;
  u8 config_id = 0;
  // Views into the hello they were parsed from, usable only as long as its bytes are. open_payload
  // also derives the payload's offset from this pointer.
  ByteView enc, payload;
};
// An absent extension gives an empty optional, a malformed one an error; open_first turns the
// former into a plain handshake with the outer hello.
Result<std::optional<OuterExtension>> find_outer_extension(ByteView body, const HelloLayout& l) {
  Reader r{body, l.extensions_at + 2};
  while (r.ok && r.left() > 0) {
    const unsigned type = r.u16v();
    ByteView data = r.vec16();
    if (!r.ok) return fail("tls: bad client hello");
    if (type != kExtension) continue;
    Reader e{data};
    if (e.u8v() != kOuter) return fail("tls: ECH extension of the inner type in an outer hello");
    OuterExtension o;
    o.kdf = static_cast<std::uint16_t>(e.u16v());
    o.aead = static_cast<std::uint16_t>(e.u16v());
    o.config_id = static_cast<u8>(e.u8v());
    o.enc = e.vec16();
    o.payload = e.vec16();
    // An empty enc is let through, since a second hello has none.
    if (!e.ok || e.left() != 0 || o.payload.empty()) return fail("tls: bad ECH extension");
    return std::optional<OuterExtension>{o};
  }
  if (!r.ok) return fail("tls: bad client hello");
  return std::optional<OuterExtension>{};
}

// The inner hello inside body's payload: nothing when it does not open (a
// rejection), an error when it opens to something that is not an inner
// hello of ours.
Result<std::optional<Bytes>> open_payload(ByteView body, const HelloLayout& l, ByteView payload,
                                          hpke::Context& ctx) {
  // payload must be a view into body, as its position is found by pointer difference. Zeroing it
  // restores the additional data the client sealed with.
  Bytes aad(body.begin(), body.end());
  const std::size_t payload_at = static_cast<std::size_t>(payload.data() - body.data());
  std::fill(aad.begin() + static_cast<std::ptrdiff_t>(payload_at),
            aad.begin() + static_cast<std::ptrdiff_t>(payload_at + payload.size()), 0);
  auto encoded = ctx.open(aad, payload);
  if (!encoded) return std::optional<Bytes>{};
  auto il = layout(*encoded);
  // No padding length is sent: the hello's own length fields tell where it ends, and the remainder
  // must be zeros. From 256 bytes with a 200-byte hello, 56 are checked and then cut off.
  if (!il || !std::all_of(encoded->begin() + static_cast<std::ptrdiff_t>(il->end), encoded->end(),
                          [](u8 b) { return b == 0; }))
    return fail("tls: bad ECH inner hello");
  encoded->resize(il->end);
  if ((*encoded)[il->session_id_at] != 0) return fail("tls: bad ECH inner hello");
  // Back to a whole hello: the outer's session id, and a check that it is
  // an inner hello of ours (no compressed extensions).
  Bytes inner;
  // Splices three pieces: everything before the inner session id, the outer's session id with its
  // length byte, and what follows the inner's zero length byte. With a 32-byte outer id these are
  // 34 bytes, 33 bytes, and the rest from offset 35.
  put(inner, ByteView(*encoded).first(il->session_id_at));
  put(inner, body.subspan(l.session_id_at, 1u + body[l.session_id_at]));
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

}  // namespace

// An empty optional means carry on with the outer hello: no ECH extension, no fitting key, or a
// payload that doesn't open. An error is kept for malformed hellos and should end the handshake.
Result<std::optional<Opened>> open_first(ByteView outer_hello, const std::vector<ServerKey>& keys) {
  if (outer_hello.size() < kHandshakeHeaderLen) return fail("tls: short client hello");
  const ByteView body = outer_hello.subspan(kHandshakeHeaderLen);
  auto l = layout(body);
  if (!l) return fail("tls: bad client hello");
  auto ext = find_outer_extension(body, *l);
  if (!ext) return std::unexpected(ext.error());
  if (!*ext) return std::optional<Opened>{};
  const OuterExtension& o = **ext;
  // The one-byte config_id alone is a weak match, so the suite must also be one that the
  // configuration lists. The first fitting key is the only one tried.
  const auto key = std::find_if(keys.begin(), keys.end(), [&](const ServerKey& k) {
    return k.config.config_id == o.config_id &&
           std::find(k.config.suites.begin(), k.config.suites.end(), std::pair{o.kdf, o.aead}) !=
               k.config.suites.end();
  });
  // Not one of ours (a stale configuration, or GREASE): answer the outer.
  if (key == keys.end() || !hpke::supported(key->config.kem, o.kdf, o.aead)) return std::optional<Opened>{};
  const hpke::Suite suite{.kem = key->config.kem, .kdf = o.kdf, .aead = static_cast<hpke::Aead>(o.aead)};
  auto ctx = hpke::setup_base_receiver(suite, o.enc, key->private_key, info_for(key->config));
  // A payload that does not open is a rejection too: the server answers
  // the outer hello and offers its current configurations.
  if (!ctx) return std::optional<Opened>{};
  // Shared with the result, because open_second has to continue with the very context that opened
  // the first payload.
  auto shared = std::make_shared<hpke::Context>(std::move(*ctx));
  auto inner = open_payload(body, *l, o.payload, *shared);
  if (!inner) return std::unexpected(inner.error());
  if (!*inner) return std::optional<Opened>{};
  return std::optional<Opened>{Opened{std::move(**inner), std::move(shared), o.config_id, o.kdf, o.aead}};
}

// Drops the HPKE context, so a caller that may send a HelloRetryRequest needs open_first instead.
Result<std::optional<Bytes>> open_outer(ByteView outer_hello, const std::vector<ServerKey>& keys) {
  auto opened = open_first(outer_hello, keys);
  if (!opened) return std::unexpected(opened.error());
  if (!*opened) return std::optional<Bytes>{};
  return std::optional<Bytes>{std::move((*opened)->inner_hello)};
}

// Having accepted ECH on the first hello, the server can't fall back to the outer one, so cases
// that open_first reports as an empty optional are errors here.
Result<Bytes> open_second(ByteView outer_hello, Opened& first) {
  if (outer_hello.size() < kHandshakeHeaderLen) return fail("tls: short client hello");
  const ByteView body = outer_hello.subspan(kHandshakeHeaderLen);
  auto l = layout(body);
  if (!l) return fail("tls: bad client hello");
  auto ext = find_outer_extension(body, *l);
  if (!ext) return std::unexpected(ext.error());
  if (!*ext) return fail("tls: second client hello without ECH extension");
  const OuterExtension& o = **ext;
  if (o.config_id != first.config_id || o.kdf != first.kdf || o.aead != first.aead || !o.enc.empty())
    return fail("tls: second ECH offer changed its configuration or sent a key");
  auto inner = open_payload(body, *l, o.payload, *first.ctx);
  if (!inner) return std::unexpected(inner.error());
  if (!*inner) return fail("tls: second ECH offer does not open");
  // Replaces the first inner hello, so a caller that needs it for the retry transcript must take
  // it beforehand. The copy has to come before the move on the next line.
  first.inner_hello = **inner;
  return std::move(**inner);
}

// Writes one entry in the layout parse_config_list reads. An empty key, suite list or name would
// be refused there, and the name must fit a one-byte length, 255 at most. A 32-byte key, one suite
// and an 11-byte name make 58 bytes of contents and a 62-byte entry.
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

// Joins finished entries under one u16 total length: a single 62-byte entry gives 64 bytes. No
// entries at all give a zero length, which parse_config_list rejects.
Bytes encode_config_list(std::span<const Bytes> configs) {
  Bytes all;
  for (const auto& c : configs) put(all, c);
  Bytes out;
  put_u16(out, static_cast<unsigned>(all.size()));
  put(out, all);
  return out;
}

}  // namespace zv::tls13::ech
