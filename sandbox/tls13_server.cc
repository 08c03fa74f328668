/*
 * Runs the server side of a TLS 1.3 handshake and its record protection purely in memory: callers
 * pass received bytes in and send the returned bytes themselves. accept answers a ClientHello with
 * the complete server flight or, if a key share is missing, with a HelloRetryRequest. In the
 * latter case the caller feeds more input and calls second_hello until it returns the flight.
 * After that, feed and next check the client's Finished and deliver data, while seal encrypts.
 * Both paths meet in answer_hello, where the order of transcript updates and secret derivations
 * must follow the order of messages on the wire.
 */
#include "sandbox/tls13_server.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <algorithm>
#include <functional>
#include <utility>

#include "lib/tls13/client_hello.h"
#include "lib/tls13/handshake.h"
#include "lib/tls13/key_schedule.h"
#include "lib/tls13/key_share.h"
#include "lib/tls13/record.h"
#include "lib/tls13/signature.h"
#include "lib/tls13/x25519.h"

namespace zv::sandbox {

using namespace tls13;

namespace {

// The one suite served: the transcript, key schedule and record ciphers are all built with it, and
// accept refuses a first hello that does not list it.
constexpr CipherSuite kSuite = CipherSuite::aes128_gcm_sha256;

// The parts of a ClientHello the server acts on. groups can name a group that has no entry in
// shares, which is the case a retry request serves. cookie is optional so that an absent one
// differs from an empty one.
struct HelloFields {
  Bytes session_id;
  std::vector<ext_body::KeyShareEntry> shares;
  bool offers_suite = false;
  std::string server_name;
  std::vector<std::string> alpn;
  bool ech = false;
  std::vector<std::uint16_t> groups;  // supported_groups
  std::optional<Bytes> cookie;
};

// Walks the message by offset, checking each length before the bytes it covers are read. The order
// is handshake header, version (2), random (32), session id, cipher suites, compression methods,
// extensions.
Result<HelloFields> read_hello(ByteView msg) {
  auto bad = [] { return fail("tls server: malformed ClientHello"); };
  if (msg.size() < kHandshakeHeaderLen + 2 + 32 + 1 || msg[0] != static_cast<u8>(HandshakeType::client_hello))
    return bad();
  HelloFields f;
  std::size_t at = kHandshakeHeaderLen + 2 + 32;
  const std::size_t sid = msg[at];
  // Asks for the session id and also the two length bytes of the suites behind it. With a 4-byte
  // handshake header at is 38, so a 32-byte id needs 73 bytes in total.
  if (at + 1 + sid + 2 > msg.size()) return bad();
  f.session_id.assign(msg.begin() + static_cast<std::ptrdiff_t>(at + 1),
                      msg.begin() + static_cast<std::ptrdiff_t>(at + 1 + sid));
  at += 1 + sid;
  const std::size_t suites = get_u16(&msg[at]);
  // The extra byte is the length of the compression methods, which is read below.
  if (at + 2 + suites + 1 > msg.size()) return bad();
  for (std::size_t i = 0; i + 1 < suites; i += 2)
    f.offers_suite |= get_u16(&msg[at + 2 + i]) == static_cast<unsigned>(kSuite);
  at += 2 + suites;
  // Skips the compression methods unread. Their length is taken from the message, so the new
  // position is checked on the next line before use.
  at += 1 + msg[at];
  if (at + 2 > msg.size()) return bad();
  const std::size_t len = get_u16(&msg[at]);
  if (at + 2 + len > msg.size()) return bad();
  auto exts = parse_extensions(msg.subspan(at + 2, len));
  if (!exts) return fail(exts.error());
  for (const auto& e : *exts) {
    if (e.type == ech::kExtension) f.ech = true;
    // Five bytes precede the name: list length (2), name type (1) and name length (2). What
    // follows is taken as one name.
    if (e.type == ext::server_name && e.data.size() >= 5)
      f.server_name.assign(reinterpret_cast<const char*>(e.data.data()) + 5, e.data.size() - 5);
    if (e.type == ext::alpn && e.data.size() >= 2) {
      ByteView l = e.data.subspan(2);
      // Each protocol is a length byte and that many characters, so 02 'h' '2' gives "h2". An
      // entry longer than the remaining list ends the loop, keeping those already read.
      while (!l.empty() && l.size() >= 1u + l[0]) {
        f.alpn.emplace_back(reinterpret_cast<const char*>(l.data()) + 1, l[0]);
        l = l.subspan(1u + l[0]);
      }
    }
    if (e.type == ext::supported_groups && e.data.size() >= 2)
      for (std::size_t i = 2; i + 1 < e.data.size(); i += 2)
        f.groups.push_back(static_cast<std::uint16_t>(get_u16(&e.data[i])));
    if (e.type == ext::cookie && e.data.size() >= 2) f.cookie = Bytes(e.data.begin() + 2, e.data.end());
    // Past this line only key_share is handled, so code for another extension belongs above it.
    if (e.type != ext::key_share || e.data.size() < 2) continue;
    ByteView list = e.data.subspan(2);
    while (list.size() >= 4) {
      const std::size_t n = get_u16(&list[2]);
      // An entry is group (2), key length (2) and the key; an X25519 share takes 4 + 32 = 36
      // bytes. One that overruns the list makes the whole hello malformed.
      if (4 + n > list.size()) return bad();
      f.shares.push_back({static_cast<std::uint16_t>(get_u16(&list[0])), Bytes(list.begin() + 4, list.begin() + 4 + static_cast<std::ptrdiff_t>(n))});
      list = list.subspan(4 + n);
    }
  }
  return f;
}

// Signs in one call and passes no digest, because Ed25519 does its own hashing over the complete
// message. The seed is the raw 32-byte private key; another size yields no key and an error.
Result<Bytes> sign_ed25519(ByteView seed, ByteView content) {
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
  if (!key) return fail("tls server: bad Ed25519 key");
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Bytes sig(64);
  std::size_t len = sig.size();
  const bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                  EVP_DigestSign(ctx, sig.data(), &len, content.data(), content.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  if (!ok) return fail("tls server: signing failed");
  sig.resize(len);
  return sig;
}

// Signs with SHA-256, which has to match the ecdsa_secp256r1_sha256 scheme announced beside the
// signature.
Result<Bytes> sign_p256(const std::string& key_pem, ByteView content) {
  BIO* bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  if (!key) return fail("tls server: bad private key");
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // This is the largest possible size. A DER-encoded ECDSA signature varies in length, so the
  // buffer is cut to len after signing.
  Bytes sig(static_cast<std::size_t>(EVP_PKEY_get_size(key)));
  std::size_t len = sig.size();
  const bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                  EVP_DigestSign(ctx, sig.data(), &len, content.data(), content.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  if (!ok) return fail("tls server: signing failed");
  sig.resize(len);
  return sig;
}

// Keeps the scheme number written into CertificateVerify together with the function that produces
// such a signature. A copy is kept across a retry, so the function must own its key and not refer
// to the caller's.
struct Signer {
  std::uint16_t scheme;
  std::function<Result<Bytes>(ByteView)> sign;
};

}  // namespace

struct Tls13Server::State {
  // Between a HelloRetryRequest and the second hello: what answering it
  // needs.
  struct Retry {
    std::vector<Bytes> chain;
    Signer signer;
    Tls13Server::Options opts;
    Bytes first_hello;  // the hello the request answered (the inner one when accepted)
    Bytes request;
    // The second hello must carry exactly one share, of this group.
    std::uint16_t group = 0;
    // Set when the first hello was an accepted ECH offer; the second one is opened with it.
    std::optional<ech::Opened> opened;
  };
  // Filled while the second hello is awaited and emptied as soon as it has been taken, whereas
  // retried stays true.
  std::optional<Retry> retry;
  bool retried = false;
  bool ech_offered = false, ech_accepted = false;
  std::string server_name;
  std::optional<std::string> alpn;
  std::uint16_t group = 0;
  std::optional<KeySchedule> schedule;
  Transcript transcript{kSuite};
  Bytes expected_finished;  // the client's Finished message
  // reader starts with the client's handshake keys and changes to its application keys once
  // Finished checks out. writer has application keys from the start, because the flight is sealed
  // with a temporary cipher. Both are empty until answer_hello succeeds, so next and seal must not
  // be called while a second hello is awaited.
  std::optional<RecordCipher> reader, writer;
  bool established = false;
  bool closed = false;
  // Received bytes not yet consumed, possibly ending in a partial record.
  Bytes input;
};

// Defined here because destroying the State needs its complete type.
Tls13Server::~Tls13Server() = default;

// The handshake itself, for either kind of identity.
Result<std::pair<std::unique_ptr<Tls13Server>, Bytes>> accept_with(ByteView hello_record,
                                                                   const std::vector<Bytes>& chain,
                                                                   const Signer& signer, Tls13Server::Options opts);

Result<std::pair<std::unique_ptr<Tls13Server>, Bytes>> Tls13Server::accept(ByteView hello_record, Bytes cert_der,
                                                                            ByteView ed25519_seed, Options opts) {
  // The argument is a view, but signing may happen much later, in second_hello, so the closure
  // gets its own copy of the seed.
  const Bytes seed(ed25519_seed.begin(), ed25519_seed.end());
  return accept_with(hello_record, {std::move(cert_der)},
                     Signer{scheme::ed25519, [seed](ByteView c) { return sign_ed25519(seed, c); }}, std::move(opts));
}

Result<std::pair<std::unique_ptr<Tls13Server>, Bytes>> Tls13Server::accept(ByteView hello_record, const Identity& id,
                                                                            Options opts) {
  // Copied for the same reason: the signer can outlive id when a retry comes in between.
  const std::string key = id.key_pem;
  return accept_with(hello_record, id.chain,
                     Signer{scheme::ecdsa_secp256r1_sha256, [key](ByteView c) { return sign_p256(key, c); }},
                     std::move(opts));
}

namespace {

// Encodes a ServerHello (or, with the retry random, a HelloRetryRequest).
Bytes server_hello(ByteView random, ByteView session_id, ByteView exts) {
  // The legacy version field stays at 3, 3 in TLS 1.3; the real version, 3, 4, travels in the
  // supported_versions extension.
  Bytes body{3, 3};
  put(body, random);
  put_u8(body, static_cast<unsigned>(session_id.size()));
  // The client's session id is echoed back unchanged, as TLS 1.3 requires.
  put(body, session_id);
  put_u16(body, static_cast<unsigned>(kSuite));
  put_u8(body, 0);
  put_u16(body, static_cast<unsigned>(exts.size()));
  put(body, exts);
  return encode_handshake(HandshakeType::server_hello, body);
}

// The length is written in 16 bits, so data must stay below 65536 bytes.
void put_extension(Bytes& exts, std::uint16_t type, ByteView data) {
  put_u16(exts, type);
  put_u16(exts, static_cast<unsigned>(data.size()));
  put(exts, data);
}

// The HelloRetryRequest's fixed random.
constexpr u8 kRetryRandom[32] = {0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c,
                                 0x02, 0x1e, 0x65, 0xb8, 0x91, 0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb,
                                 0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};

// One hello record at the front of input: its message, and how much of
// input it took.
Result<std::optional<std::pair<Bytes, std::size_t>>> hello_message(ByteView input) {
  auto rec = decode_record(input);
  if (!rec) return fail(rec.error());
  // A record that is not complete yet gives an empty optional, not an error, so that second_hello
  // can wait for more input.
  if (!*rec) return std::optional<std::pair<Bytes, std::size_t>>{};
  if ((*rec)->type != ContentType::handshake) return fail("tls server: no ClientHello record");
  return std::optional<std::pair<Bytes, std::size_t>>{
      std::pair{Bytes((*rec)->fragment.begin(), (*rec)->fragment.end()), (*rec)->wire_size}};
}

// The answer to the hello msg (the inner one when ECH was accepted): the
// ServerHello and the encrypted flight. After a retry request the
// transcript starts with the first hello's hash and the request.
Result<Bytes> answer_hello(Tls13Server::State& st, ByteView msg, const HelloFields& hello,
                           const ext_body::KeyShareEntry& chosen, const std::vector<Bytes>& chain,
                           const Signer& signer, const Tls13Server::Options& opts,
                           const Tls13Server::State::Retry* retry) {
  st.group = chosen.group;
  st.server_name = hello.server_name;
  // The server's order decides: with {h2, http/1.1} here and {http/1.1, h2} from the client, h2 is
  // taken. Without a common protocol alpn stays empty and the handshake goes on.
  for (const auto& want : opts.alpn)
    if (!st.alpn && std::find(hello.alpn.begin(), hello.alpn.end(), want) != hello.alpn.end()) st.alpn = want;
  auto key = X25519Key::generate();
  if (!key) return fail(key.error());
  mlkem::Seed m;
  if (RAND_bytes(m.data(), static_cast<int>(m.size())) != 1) return fail("tls server: no randomness");
  auto answer = answer_key_share(chosen.group, chosen.key_exchange, *key, m);
  if (!answer) return fail(answer.error());

  Bytes random(32);
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) return fail("tls server: no randomness");
  Bytes exts;
  put_extension(exts, ext::supported_versions, Bytes{3, 4});
  Bytes ks;
  put_u16(ks, chosen.group);
  put_u16(ks, static_cast<unsigned>(answer->share.size()));
  put(ks, answer->share);
  put_extension(exts, ext::key_share, ks);
  Bytes sh = server_hello(random, hello.session_id, exts);
  if (st.ech_accepted) {
    // The acceptance signal: the random's last 8 bytes, computed with them zeroed.
    constexpr std::size_t at = kHandshakeHeaderLen + 2 + 32 - ech::kConfirmationLen;
    // The signal has to be in place before sh enters the transcript below, as the client hashes
    // the bytes it receives. After a retry the signal also covers the first hello and the request.
    std::fill(sh.begin() + at, sh.begin() + at + ech::kConfirmationLen, 0);
    const Bytes conf = retry ? ech::accept_confirmation(kSuite, retry->first_hello, retry->request, msg, sh)
                             : ech::accept_confirmation(kSuite, msg, sh);
    std::copy(conf.begin(), conf.end(), sh.begin() + at);
  }

  if (retry) {
    st.transcript.update(message_hash(kSuite, retry->first_hello));
    st.transcript.update(retry->request);
  }
  st.transcript.update(msg);
  st.transcript.update(sh);
  st.schedule.emplace(kSuite);
  // The handshake secrets depend on the transcript ending exactly at the ServerHello. Deriving
  // them earlier or later would give keys the client does not have.
  st.schedule->enter_handshake(answer->shared_secret, st.transcript.current());

  Bytes flight;
  // Encodes a message, hashes it and appends it to the flight in one step, so the transcript and
  // the bytes sent cannot drift apart.
  auto add = [&](HandshakeType t, const Bytes& b) {
    const Bytes m2 = encode_handshake(t, b);
    st.transcript.update(m2);
    put(flight, m2);
  };
  Bytes ee;
  if (st.alpn) {
    Bytes list;
    put_u8(list, static_cast<unsigned>(st.alpn->size()));
    put(list, view(*st.alpn));
    Bytes alpn;
    put_u16(alpn, static_cast<unsigned>(list.size()));
    put(alpn, list);
    put_extension(ee, ext::alpn, alpn);
  }
  // Sent when the offer could not be opened, so that the client can try again with keys the server
  // holds.
  if (st.ech_offered && !st.ech_accepted && !opts.ech_retry_configs.empty())
    put_extension(ee, ech::kExtension, opts.ech_retry_configs);
  Bytes ee_body;
  // The length is present even without extensions; the body is then two zero bytes.
  put_u16(ee_body, static_cast<unsigned>(ee.size()));
  put(ee_body, ee);
  add(HandshakeType::encrypted_extensions, ee_body);
  Bytes entries;
  // Each entry is a 3-byte length, the DER certificate and an empty extension list. Entries keep
  // the order of chain, which has to start with the server's own certificate.
  for (const auto& der : chain) {
    put_u24(entries, der.size());
    put(entries, der);
    put_u16(entries, 0);
  }
  // The leading 0 is the empty request context of a certificate sent by a server.
  Bytes cert{0};
  put_u24(cert, entries.size());
  put(cert, entries);
  add(HandshakeType::certificate, cert);
  // The signature covers the transcript up to and including Certificate, so it is made after that
  // message is added and before CertificateVerify is.
  auto sig = signer.sign(certificate_verify_content(st.transcript.current()));
  if (!sig) return fail(sig.error());
  Bytes cv;
  put_u16(cv, signer.scheme);
  put_u16(cv, static_cast<unsigned>(sig->size()));
  put(cv, *sig);
  add(HandshakeType::certificate_verify, cv);
  // The argument is computed before add() runs, so the verify data covers everything up to
  // CertificateVerify but not this Finished itself.
  add(HandshakeType::finished,
      finished_verify_data(kSuite, st.schedule->server_handshake_secret(), st.transcript.current()));
  // By now the transcript includes the server's Finished, which is what the client's own Finished
  // covers. The whole message is kept, header included, for next to compare.
  st.expected_finished = encode_handshake(
      HandshakeType::finished,
      finished_verify_data(kSuite, st.schedule->client_handshake_secret(), st.transcript.current()));
  // Application secrets need the transcript only up to the server's Finished, so they are ready
  // before the client has answered.
  st.schedule->enter_application(st.transcript.current());

  auto hs_writer = RecordCipher::create(kSuite, traffic_keys(kSuite, st.schedule->server_handshake_secret()),
                                        RecordCipher::Dir::seal);
  auto hs_reader = RecordCipher::create(kSuite, traffic_keys(kSuite, st.schedule->client_handshake_secret()),
                                        RecordCipher::Dir::open);
  auto ap_writer = RecordCipher::create(kSuite, traffic_keys(kSuite, st.schedule->server_application_secret()),
                                        RecordCipher::Dir::seal);
  if (!hs_writer || !hs_reader || !ap_writer) return fail("tls server: record keys");
  auto sh_record = encode_plain_record(ContentType::handshake, sh);
  if (!sh_record) return fail(sh_record.error());
  Bytes out = std::move(*sh_record);
  // Cuts the flight at the record limit regardless of message boundaries, which TLS allows. With a
  // limit of 16384, 40000 bytes become records of 16384, 16384 and 7232.
  for (std::size_t at = 0; at < flight.size(); at += kMaxPlaintext) {
    auto r = hs_writer->seal(ContentType::handshake,
                             ByteView(flight).subspan(at, std::min(kMaxPlaintext, flight.size() - at)));
    if (!r) return fail(r.error());
    put(out, *r);
  }
  // The client's next protected record is still under handshake keys, while anything the server
  // sends after the flight uses application keys.
  st.reader.emplace(std::move(*hs_reader));
  st.writer.emplace(std::move(*ap_writer));
  return out;
}

// The server's order of groups wins over the client's order of shares. The result points into
// hello, so it is valid only as long as hello is, and is null when there is no match.
const ext_body::KeyShareEntry* choose_share(const HelloFields& hello, const Tls13Server::Options& opts) {
  for (auto g : opts.groups)
    for (const auto& s : hello.shares)
      if (s.group == g) return &s;
  return nullptr;
}

}  // namespace

Result<std::pair<std::unique_ptr<Tls13Server>, Bytes>> accept_with(ByteView hello_record,
                                                                   const std::vector<Bytes>& chain,
                                                                   const Signer& signer, Tls13Server::Options opts) {
  auto first = hello_message(hello_record);
  if (!first) return fail(first.error());
  if (!*first) return fail("tls server: no ClientHello record");
  const Bytes outer_msg = std::move((*first)->first);
  // With ECH keys, an offer that opens puts the inner hello in the outer's
  // place; one that does not leaves the outer hello to be answered.
  std::optional<ech::Opened> opened;
  if (!opts.ech_keys.empty()) {
    auto o = ech::open_first(outer_msg, opts.ech_keys);
    if (!o) return fail(o.error());
    opened = std::move(*o);
  }
  // A view into opened or outer_msg, so neither may be moved or changed while msg is in use.
  const ByteView msg = opened ? ByteView(opened->inner_hello) : ByteView(outer_msg);
  auto hello = read_hello(msg);
  if (!hello) return fail(hello.error());
  if (!hello->offers_suite) return fail("tls server: TLS_AES_128_GCM_SHA256 not offered");

  auto srv = Tls13Server::make_empty();
  Tls13Server::State& st = srv->state();
  st.ech_accepted = opened.has_value();
  // An accepted offer counts as offered even if the inner hello is not marked with the extension.
  st.ech_offered = st.ech_accepted || hello->ech;
  // The rest of the first read (the client's flight may follow its hello).
  st.input.assign(hello_record.begin() + static_cast<std::ptrdiff_t>((*first)->second), hello_record.end());

  const auto* chosen = choose_share(*hello, opts);
  if (!chosen) {
    // Asked again for our first group when the hello lists it without a share.
    const bool listed = !opts.groups.empty() &&
                        std::find(hello->groups.begin(), hello->groups.end(), opts.groups[0]) != hello->groups.end();
    // A retry helps only if the client supports the group; when it is switched off or the group is
    // not listed, the handshake ends here.
    if (!opts.hello_retry || !listed) return fail("tls server: no key share of a group we take");
    Bytes exts;
    put_extension(exts, ext::supported_versions, Bytes{3, 4});
    // In a retry request the key_share extension holds just the wanted group number, with no key.
    Bytes group;
    put_u16(group, opts.groups[0]);
    put_extension(exts, ext::key_share, group);
    if (!opts.retry_cookie.empty()) {
      Bytes c;
      put_u16(c, static_cast<unsigned>(opts.retry_cookie.size()));
      put(c, opts.retry_cookie);
      put_extension(exts, ext::cookie, c);
    }
    // Has to remain the last extension: the confirmation computed below overwrites the final bytes
    // of the message, which are these zeros.
    if (st.ech_accepted) put_extension(exts, ech::kExtension, Bytes(ech::kConfirmationLen, 0));
    Bytes hrr = server_hello(ByteView(kRetryRandom, 32), hello->session_id, exts);
    if (st.ech_accepted) {
      auto conf = ech::hrr_accept_confirmation(kSuite, msg, hrr);
      if (!conf) return fail(conf.error());
      std::copy(conf->begin(), conf->end(), hrr.end() - static_cast<std::ptrdiff_t>(ech::kConfirmationLen));
    }
    auto rec = encode_plain_record(ContentType::handshake, hrr);
    if (!rec) return fail(rec.error());
    // Braced initialisers run left to right, so msg is copied before opened, which it may point
    // into, is moved away. opts is moved here as well, which is why the group is read from r.opts
    // afterwards.
    Tls13Server::State::Retry r{chain, signer, std::move(opts), Bytes(msg.begin(), msg.end()), std::move(hrr),
                                0, std::move(opened)};
    r.group = r.opts.groups[0];
    st.retry.emplace(std::move(r));
    st.retried = true;
    return std::pair{std::move(srv), std::move(*rec)};
  }
  auto out = answer_hello(st, msg, *hello, *chosen, chain, signer, opts, nullptr);
  if (!out) return fail(out.error());
  return std::pair{std::move(srv), std::move(*out)};
}

bool Tls13Server::awaiting_second_hello() const { return s_->retry.has_value(); }
bool Tls13Server::retried() const { return s_->retried; }

// An empty optional means that the hello has not fully arrived: feed more and call again.
// Otherwise the result is the flight to send, after which next takes over.
Result<std::optional<Bytes>> Tls13Server::second_hello() {
  State& st = *s_;
  if (!st.retry) return fail("tls server: no hello retry request pending");
  // A client in compatibility mode sends a change_cipher_spec first.
  for (;;) {
    auto rec = decode_record(st.input);
    if (!rec) return fail(rec.error());
    if (!*rec) return std::optional<Bytes>{};
    if ((*rec)->type != ContentType::change_cipher_spec) break;
    // Dropped from the input for good, so a later call does not meet it again.
    st.input.erase(st.input.begin(), st.input.begin() + static_cast<std::ptrdiff_t>((*rec)->wire_size));
  }
  auto second = hello_message(st.input);
  if (!second) return fail(second.error());
  if (!*second) return std::optional<Bytes>{};
  // Takes out just the hello; records that came with it stay queued for next.
  st.input.erase(st.input.begin(), st.input.begin() + static_cast<std::ptrdiff_t>((*second)->second));
  // The pending retry is used up before the hello is judged, so after a failure below another call
  // reports that none is pending.
  State::Retry retry = std::move(*st.retry);
  st.retry.reset();
  Bytes msg = std::move((*second)->first);
  // Once the first offer was accepted the second must open as well. There is no falling back to
  // the outer hello, because the request already signalled acceptance.
  if (retry.opened) {
    auto inner = ech::open_second(msg, *retry.opened);
    if (!inner) return fail(inner.error());
    msg = std::move(*inner);
  }
  auto hello = read_hello(msg);
  if (!hello) return fail(hello.error());
  // Checked only if a cookie was sent. A hello without one compares unequal too, since the
  // optional is empty.
  if (!retry.opts.retry_cookie.empty() && hello->cookie != retry.opts.retry_cookie)
    return fail("tls server: second hello without our cookie");
  if (hello->shares.size() != 1 || hello->shares[0].group != retry.group)
    return fail("tls server: second hello without the one key share asked for");
  auto out = answer_hello(st, msg, *hello, hello->shares[0], retry.chain, retry.signer, retry.opts, &retry);
  if (!out) return fail(out.error());
  return std::optional<Bytes>{std::move(*out)};
}

// Only stores the bytes; second_hello and next decode them when called.
void Tls13Server::feed(ByteView bytes) { put(s_->input, bytes); }

bool Tls13Server::established() const { return s_->established; }
bool Tls13Server::ech_offered() const { return s_->ech_offered; }
bool Tls13Server::ech_accepted() const { return s_->ech_accepted; }
const std::string& Tls13Server::server_name() const { return s_->server_name; }
const std::optional<std::string>& Tls13Server::alpn() const { return s_->alpn; }
std::unique_ptr<Tls13Server> Tls13Server::make_empty() {
  auto srv = std::unique_ptr<Tls13Server>(new Tls13Server());
  srv->s_ = std::make_unique<State>();
  return srv;
}

std::uint16_t Tls13Server::group() const { return s_->group; }

// Returns one piece of data per call, so call it until the optional is empty, which means more
// input is needed. An optional holding empty Bytes means the peer has ended the connection, and
// later calls repeat it.
Result<std::optional<Bytes>> Tls13Server::next() {
  State& st = *s_;
  for (;;) {
    if (st.closed) return std::optional<Bytes>(Bytes());
    auto rec = decode_record(st.input);
    if (!rec) return fail(rec.error());
    if (!*rec) return std::optional<Bytes>();
    const std::size_t size = (*rec)->wire_size;
    // Copied out before the erase, because the record is decrypted from this copy after its bytes
    // have left the input.
    Bytes record(st.input.begin(), st.input.begin() + static_cast<std::ptrdiff_t>(size));
    st.input.erase(st.input.begin(), st.input.begin() + static_cast<std::ptrdiff_t>(size));
    if ((*rec)->type == ContentType::change_cipher_spec) continue;  // middlebox compatibility
    auto opened = st.reader->open(record);
    if (!opened) return fail(opened.error());
    const ByteView content(opened->content.data(), opened->content.size());
    switch (opened->type) {
      case ContentType::handshake:
        if (!st.established) {
          // Compares both length and content, so the Finished has to fill its record alone.
          if (!std::equal(content.begin(), content.end(), st.expected_finished.begin(), st.expected_finished.end()))
            return fail("tls server: client Finished does not verify");
          auto ap_reader = RecordCipher::create(
              kSuite, traffic_keys(kSuite, st.schedule->client_application_secret()), RecordCipher::Dir::open);
          if (!ap_reader) return fail(ap_reader.error());
          // The client changes keys right after its Finished, so the reader must change before the
          // next record is opened.
          st.reader.emplace(std::move(*ap_reader));
          st.established = true;
        }
        continue;  // a KeyUpdate or ticket from a client is not expected here
      case ContentType::alert:
        // Ends the connection for any alert, whatever its level or description.
        st.closed = true;
        return std::optional<Bytes>(Bytes());
      case ContentType::application_data:
        if (!st.established) return fail("tls server: data before the client's Finished");
        // Skipped because empty Bytes would tell the caller that the connection is closed.
        if (content.empty()) continue;
        return std::optional<Bytes>(Bytes(content.begin(), content.end()));
      default:
        return fail("tls server: unexpected record");
    }
  }
}

// Splits data at the record limit and returns the records joined together. Empty input produces no
// record at all.
Result<Bytes> Tls13Server::seal(ByteView plain) {
  Bytes out;
  for (std::size_t at = 0; at < plain.size(); at += kMaxPlaintext) {
    auto r = s_->writer->seal(ContentType::application_data,
                              plain.subspan(at, std::min(kMaxPlaintext, plain.size() - at)));
    if (!r) return fail(r.error());
    put(out, *r);
  }
  return out;
}

// Ends just the sending direction: closed is not set, so next can still deliver what the client
// sends. If sealing fails the result is empty.
Bytes Tls13Server::close_notify() {
  auto r = s_->writer->seal(ContentType::alert, encode_alert(AlertLevel::warning, AlertDescription::close_notify));
  return r ? *r : Bytes();
}

// Hands over the bytes not yet decoded, still as raw records, and leaves the input empty.
Bytes Tls13Server::take_input() { return std::exchange(s_->input, {}); }

}  // namespace zv::sandbox
