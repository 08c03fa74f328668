#include "lib/tls13/client_handshake.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "lib/tls13/ech.h"
#include "lib/tls13/key_schedule.h"
#include "lib/tls13/signature.h"

namespace zv::tls13 {
namespace {

// The legacy_session_id of a ClientHello message, which the server echoes.
ByteView hello_session_id(ByteView client_hello) {
  constexpr std::size_t at = kHandshakeHeaderLen + 2 + 32;
  if (client_hello.size() <= at || client_hello.size() < at + 1 + client_hello[at]) return {};
  return client_hello.subspan(at + 1, client_hello[at]);
}

// The cipher suite list and the extension block of a ClientHello message
// (both without their length fields).
struct HelloFields {
  ByteView suites;
  ByteView extensions;
};
std::optional<HelloFields> hello_fields(ByteView m) {
  std::size_t at = kHandshakeHeaderLen + 2 + 32;
  auto vec = [&](std::size_t len_bytes) -> std::optional<ByteView> {
    if (m.size() < at + len_bytes) return std::nullopt;
    const std::size_t len = len_bytes == 1 ? m[at] : get_u16(&m[at]);
    at += len_bytes;
    if (m.size() < at + len) return std::nullopt;
    at += len;
    return m.subspan(at - len, len);
  };
  HelloFields f;
  auto sid = vec(1);
  auto suites = vec(2);
  auto compression = vec(1);
  auto exts = vec(2);
  if (!sid || !suites || !compression) return std::nullopt;
  f.suites = *suites;
  if (exts) f.extensions = *exts;
  return f;
}

bool hello_offers_suite(ByteView client_hello, std::uint16_t code) {
  const auto f = hello_fields(client_hello);
  if (!f) return false;
  for (std::size_t i = 0; i + 1 < f->suites.size(); i += 2)
    if (get_u16(&f->suites[i]) == code) return true;
  return false;
}

bool hello_offers_alpn(ByteView client_hello, std::string_view name) {
  const auto f = hello_fields(client_hello);
  if (!f) return false;
  auto exts = parse_extensions(f->extensions);
  if (!exts) return false;
  for (const auto& e : *exts) {
    if (e.type != ext::alpn || e.data.size() < 2) continue;
    ByteView list = e.data.subspan(2);
    while (!list.empty() && list.size() >= 1u + list[0]) {
      if (std::string_view(reinterpret_cast<const char*>(list.data() + 1), list[0]) == name) return true;
      list = list.subspan(1u + list[0]);
    }
  }
  return false;
}

// The groups a hello lists in supported_groups.
std::vector<std::uint16_t> hello_groups(const ClientHelloParts& p) {
  std::vector<std::uint16_t> out;
  for (const auto& e : p.extensions) {
    if (e.type != ext::supported_groups || e.data.size() < 2) continue;
    for (std::size_t i = 2; i + 1 < e.data.size(); i += 2) out.push_back(static_cast<std::uint16_t>(get_u16(&e.data[i])));
  }
  return out;
}

// A handshake message in plaintext records.
Result<Bytes> plain_records(ByteView message) {
  Bytes out;
  for (ByteView rest = message; !rest.empty();) {
    const std::size_t n = std::min(rest.size(), kMaxPlaintext);
    auto rec = encode_plain_record(ContentType::handshake, rest.first(n));
    if (!rec) return std::unexpected(rec.error());
    put(out, *rec);
    rest = rest.subspan(n);
  }
  return out;
}

std::unexpected<Error> unexpected_message(HandshakeType t) {
  return fail("tls: unexpected handshake message " + std::to_string(static_cast<unsigned>(t)));
}

}  // namespace

ClientHandshake::ClientHandshake(Bytes client_hello, std::vector<KeyShare> shares, CertificateCheck check)
    : client_hello_(std::move(client_hello)), shares_(std::move(shares)), check_(std::move(check)) {}

ClientHandshake::ClientHandshake(Bytes client_hello, X25519Key key, CertificateCheck check)
    : client_hello_(std::move(client_hello)), check_(std::move(check)) {
  shares_.push_back(KeyShare::x25519(std::move(key)));
}

void ClientHandshake::offer_ech(Bytes inner_hello, std::string real_name, std::string public_name,
                                CertificateCheck public_check, std::shared_ptr<ech::Sealer> sealer) {
  ech_sealer_ = std::move(sealer);
  ech_inner_ = std::move(inner_hello);
  ech_real_name_ = std::move(real_name);
  ech_public_name_ = std::move(public_name);
  ech_public_check_ = std::move(public_check);
  ech_status_ = EchStatus::offered;
}

Result<Bytes> ClientHandshake::on_record(std::span<u8> record) {
  if (state_ == State::done) return fail("tls: handshake already complete");
  if (record.size() < kHeaderLen) return fail("tls: short record");
  const auto type = static_cast<ContentType>(record[0]);
  ByteView content;
  ContentType inner = type;
  if (type == ContentType::change_cipher_spec) {
    // Middlebox compatibility: a single 0x01 byte, ignored during the handshake.
    if (record.size() != kHeaderLen + 1 || record[kHeaderLen] != 1) return fail("tls: bad change_cipher_spec");
    return Bytes{};
  }
  if (!reader_) {
    // Before ServerHello nothing is protected yet.
    content = ByteView(record).subspan(kHeaderLen);
  } else {
    if (type != ContentType::application_data) return fail("tls: unprotected record after server hello");
    auto opened = reader_->open(record);
    if (!opened) return std::unexpected(opened.error());
    inner = opened->type;
    content = opened->content;
  }
  if (inner == ContentType::alert) {
    auto a = parse_alert(content);
    if (!a) return std::unexpected(a.error());
    return fail("tls: server sent alert " + std::to_string(a->description));
  }
  if (inner != ContentType::handshake) return fail("tls: unexpected record during handshake");
  messages_.add(content);
  Bytes out;
  for (;;) {
    auto m = messages_.next();
    if (!m) return std::unexpected(m.error());
    if (!*m) break;
    const bool had_keys = reader_.has_value();
    const bool had_retried = retried_;
    auto sent = on_message(**m);
    if (!sent) return std::unexpected(sent.error());
    put(out, *sent);
    if (had_retried != retried_ && !messages_.empty()) return fail("tls: handshake data after a hello retry request");
    // Keys change only on a record boundary: nothing may follow in this one.
    if ((had_keys != reader_.has_value() || state_ == State::done) && !messages_.empty())
      return fail("tls: handshake message spans a key change");
    if (state_ == State::done) break;
  }
  return out;
}

Result<Bytes> ClientHandshake::on_hello_retry(const HandshakeMessage& m, const ServerHello& hrr) {
  if (!retry_allowed_) return fail("tls: server sent a HelloRetryRequest, which this client refuses");
  if (retried_) return fail("tls: server sent a second HelloRetryRequest");
  retried_ = true;
  const auto suite = static_cast<std::uint16_t>(hrr.suite);
  if (!hello_offers_suite(client_hello_, suite))
    return fail("tls: server chose cipher suite " + std::to_string(suite) + " that was not offered");
  const ByteView sid = hello_session_id(client_hello_);
  if (!std::equal(sid.begin(), sid.end(), hrr.session_id.begin(), hrr.session_id.end()))
    return fail("tls: server hello does not echo the session id");
  auto outer = decode_client_hello(client_hello_);
  if (!outer) return std::unexpected(outer.error());
  const auto groups = hello_groups(*outer);
  if (std::find(groups.begin(), groups.end(), hrr.group) == groups.end())
    return fail("tls: server asked for key share group " + std::to_string(hrr.group) + " that was not offered");
  if (std::any_of(shares_.begin(), shares_.end(), [&](const KeyShare& k) { return k.group() == hrr.group; }))
    return fail("tls: server asked for a key share of group " + std::to_string(hrr.group) + " that was sent");
  if (hrr.ech_confirmation && ech_status_ != EchStatus::offered)
    return fail("tls: unexpected ECH extension in a hello retry request");
  auto share = KeyShare::generate(hrr.group);
  if (!share) return fail_wrap("tls: key share for the retry", share.error());
  const Bytes public_share = share->public_share();
  shares_.clear();
  shares_.push_back(std::move(*share));
  retry_suite_ = hrr.suite;
  apply_hello_retry(*outer, hrr.group, public_share, hrr.cookie);

  Bytes second;  // what goes on the wire
  if (ech_status_ == EchStatus::offered) {
    bool accepted = false;
    if (hrr.ech_confirmation && ech_sealer_) {
      auto want = ech::hrr_accept_confirmation(hrr.suite, ech_inner_, m.raw);
      if (!want) return std::unexpected(want.error());
      accepted = *want == *hrr.ech_confirmation;
    }
    if (accepted) {
      // The server answers the inner hellos: the second one is sealed with
      // the same context and starts the rest of the transcript.
      auto inner = decode_client_hello(ech_inner_);
      if (!inner) return std::unexpected(inner.error());
      apply_hello_retry(*inner, hrr.group, public_share, hrr.cookie);
      auto offer = ech::reseal(*ech_sealer_, std::move(*inner), std::move(*outer));
      if (!offer) return std::unexpected(offer.error());
      transcript_.emplace(hrr.suite);
      transcript_->update(message_hash(hrr.suite, ech_inner_));
      transcript_->update(m.raw);
      ech_inner1_ = std::move(ech_inner_);
      hello_retry_.assign(m.raw.begin(), m.raw.end());
      ech_inner_ = std::move(offer->inner_hello);
      ech_retry_accepted_ = true;
      second = std::move(offer->outer_hello);
      client_hello_ = second;
    } else {
      // Rejected: the outer hellos go on, the first offer copied unchanged.
      ech_status_ = EchStatus::rejected;
      ech_inner_.clear();
    }
  }
  if (second.empty()) {
    transcript_.emplace(hrr.suite);
    transcript_->update(message_hash(hrr.suite, client_hello_));
    transcript_->update(m.raw);
    client_hello_ = encode_client_hello(*outer);
    second = client_hello_;
  }
  return plain_records(second);
}

Result<void> ClientHandshake::on_server_hello(const HandshakeMessage& m) {
  auto sh = parse_server_hello(m.body);
  if (!sh) return std::unexpected(sh.error());
  if (retried_ && sh->suite != retry_suite_)
    return fail("tls: server changed its cipher suite after the hello retry request");
  const auto suite = static_cast<std::uint16_t>(sh->suite);
  if (!hello_offers_suite(client_hello_, suite))
    return fail("tls: server chose cipher suite " + std::to_string(suite) + " that was not offered");
  const ByteView sid = hello_session_id(client_hello_);
  if (!std::equal(sid.begin(), sid.end(), sh->session_id.begin(), sh->session_id.end()))
    return fail("tls: server hello does not echo the session id");
  const auto share = std::find_if(shares_.begin(), shares_.end(),
                                  [&](const KeyShare& k) { return k.group() == sh->group; });
  if (share == shares_.end()) return fail("tls: server chose a key share group that was not offered");
  if (ech_retry_accepted_) {
    // The retry request accepted the inner hello; the server hello must too.
    if (!ech::accepted(sh->suite, ech_inner1_, hello_retry_, ech_inner_, m.raw))
      return fail("tls: ECH accepted in the hello retry request but not in the server hello");
    ech_status_ = EchStatus::accepted;
    client_hello_ = std::move(ech_inner_);
    ech_inner_.clear();
    if (!hello_offers_suite(client_hello_, suite))
      return fail("tls: server chose cipher suite " + std::to_string(suite) + " that was not offered");
  } else if (ech_status_ == EchStatus::offered) {
    // Accepted, the inner hello is the one the server answered: it starts
    // the transcript and its offers are what the server may choose from.
    if (ech::accepted(sh->suite, ech_inner_, m.raw)) {
      ech_status_ = EchStatus::accepted;
      client_hello_ = std::move(ech_inner_);
      if (!hello_offers_suite(client_hello_, suite))
        return fail("tls: server chose cipher suite " + std::to_string(suite) + " that was not offered");
    } else {
      ech_status_ = EchStatus::rejected;
    }
    ech_inner_.clear();
  }
  auto shared = share->shared_secret(sh->key_exchange);
  if (!shared) return std::unexpected(shared.error());
  group_ = sh->group;
  // The other shares are of no further use.
  shares_.clear();
  suite_ = sh->suite;
  // After a retry the transcript already holds the first hello's hash and
  // the request.
  if (!transcript_) transcript_.emplace(suite_);
  transcript_->update(client_hello_);
  transcript_->update(m.raw);
  schedule_.emplace(suite_);
  schedule_->enter_handshake(*shared, transcript_->current());
  auto r = RecordCipher::create(suite_, traffic_keys(suite_, schedule_->server_handshake_secret()),
                                RecordCipher::Dir::open);
  auto w = RecordCipher::create(suite_, traffic_keys(suite_, schedule_->client_handshake_secret()),
                                RecordCipher::Dir::seal);
  if (!r) return std::unexpected(r.error());
  if (!w) return std::unexpected(w.error());
  reader_.emplace(std::move(*r));
  writer_.emplace(std::move(*w));
  return {};
}

Result<Bytes> ClientHandshake::on_message(const HandshakeMessage& m) {
  switch (state_) {
    case State::server_hello: {
      if (m.type != HandshakeType::server_hello) return unexpected_message(m.type);
      auto sh = parse_server_hello(m.body);
      if (!sh) return std::unexpected(sh.error());
      if (sh->hello_retry) return on_hello_retry(m, *sh);
      if (auto r = on_server_hello(m); !r) return std::unexpected(r.error());
      state_ = State::encrypted_extensions;
      return Bytes{};
    }
    case State::encrypted_extensions: {
      if (m.type != HandshakeType::encrypted_extensions) return unexpected_message(m.type);
      auto ee = parse_encrypted_extensions(m.body);
      if (!ee) return std::unexpected(ee.error());
      if (ee->alpn && !hello_offers_alpn(client_hello_, *ee->alpn))
        return fail("tls: server chose ALPN protocol " + *ee->alpn + " that was not offered");
      alpn_ = ee->alpn;
      if (ech_status_ == EchStatus::rejected) {
        // The server's current configurations, trusted only once the
        // handshake proves the server holds the public name's key.
        if (m.body.size() >= 2) {
          auto exts = parse_extensions(m.body.subspan(2));
          if (exts)
            for (const auto& e : *exts)
              if (e.type == ech::kExtension) ech_retry_configs_ = Bytes(e.data.begin(), e.data.end());
        }
      }
      transcript_->update(m.raw);
      state_ = State::certificate;
      return Bytes{};
    }
    case State::certificate: {
      // No client certificates: a CertificateRequest is as unexpected as a PSK.
      if (m.type != HandshakeType::certificate) return unexpected_message(m.type);
      auto c = parse_certificate(m.body);
      if (!c) return std::unexpected(c.error());
      if (!c->request_context.empty() || c->entries.empty()) return fail("tls: bad server certificate message");
      if (ech_status_ == EchStatus::rejected) {
        if (auto ok = ech_public_check_(*c); !ok)
          return fail_wrap("tls: ECH rejected: the server answered for " + ech_public_name_ + " instead of " +
                               ech_real_name_,
                           ok.error());
      } else if (auto ok = check_(*c); !ok) {
        return std::unexpected(ok.error());
      }
      certificate_ = std::move(*c);
      transcript_->update(m.raw);
      state_ = State::certificate_verify;
      return Bytes{};
    }
    case State::certificate_verify: {
      if (m.type != HandshakeType::certificate_verify) return unexpected_message(m.type);
      auto cv = parse_certificate_verify(m.body);
      if (!cv) return std::unexpected(cv.error());
      if (auto ok = verify_certificate_verify(certificate_.entries[0].data, cv->scheme, cv->signature,
                                              transcript_->current());
          !ok)
        return std::unexpected(ok.error());
      transcript_->update(m.raw);
      state_ = State::finished;
      return Bytes{};
    }
    case State::finished: {
      if (m.type != HandshakeType::finished) return unexpected_message(m.type);
      auto vd = parse_finished(m.body, suite_info(suite_).hash_len);
      if (!vd) return std::unexpected(vd.error());
      const Bytes want = finished_verify_data(suite_, schedule_->server_handshake_secret(), transcript_->current());
      if (*vd != want) return fail("tls: server finished does not verify");
      if (ech_status_ == EchStatus::rejected)
        return fail("tls: ECH rejected: the server answered for " + ech_public_name_ + " instead of " +
                    ech_real_name_ + (ech_retry_configs_ ? " and sent new ECH configurations" : ""));
      transcript_->update(m.raw);
      schedule_->enter_application(transcript_->current());
      const Bytes ours =
          finished_verify_data(suite_, schedule_->client_handshake_secret(), transcript_->current());
      auto sent = writer_->seal(ContentType::handshake, encode_handshake(HandshakeType::finished, ours));
      if (!sent) return std::unexpected(sent.error());
      if (auto r = reader_->rekey(traffic_keys(suite_, schedule_->server_application_secret())); !r)
        return std::unexpected(r.error());
      if (auto r = writer_->rekey(traffic_keys(suite_, schedule_->client_application_secret())); !r)
        return std::unexpected(r.error());
      state_ = State::done;
      return sent;
    }
    case State::done:
      break;
  }
  return unexpected_message(m.type);
}

}  // namespace zv::tls13
