// Feeds arbitrary bytes to the TLS 1.3 codecs as a peer would send them:
// records framed off the stream, each opened under fixed keys (a forged tag
// fails, so the input is also sealed once to reach the inner parsing), and
// the handshake stream cut into messages handed to every parser. Any crash,
// hang or sanitizer report is a finding.
#include <cstdint>
#include <cstdlib>

#include "lib/tls13/handshake.h"
#include "lib/tls13/key_schedule.h"
#include "lib/tls13/record.h"

namespace {

using namespace zv::tls13;

#define CHECK(cond)        \
  do {                     \
    if (!(cond)) abort();  \
  } while (0)

void parse_message(const HandshakeMessage& m) {
  CHECK(m.raw.size() == m.body.size() + kHandshakeHeaderLen);
  (void)parse_server_hello(m.body);
  (void)parse_encrypted_extensions(m.body);
  (void)parse_certificate(m.body);
  (void)parse_certificate_verify(m.body);
  (void)parse_finished(m.body, 32);
  (void)check_new_session_ticket(m.body);
  (void)parse_key_update(m.body);
}

void feed_handshake(HandshakeReader& r, ByteView content) {
  r.add(content);
  for (;;) {
    auto m = r.next();
    if (!m || !*m) return;
    parse_message(**m);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const TrafficKeys keys = traffic_keys(CipherSuite::chacha20_poly1305_sha256, Bytes(32, 3));
  ByteView in(data, size);
  auto opener = RecordCipher::create(CipherSuite::chacha20_poly1305_sha256, keys, RecordCipher::Dir::open);
  CHECK(opener.has_value());
  HandshakeReader plain, inner;
  while (!in.empty()) {
    auto rec = decode_record(in);
    if (!rec || !*rec) break;
    CHECK((*rec)->wire_size <= in.size());
    CHECK((*rec)->fragment.size() + kHeaderLen == (*rec)->wire_size);
    if ((*rec)->type == ContentType::handshake) feed_handshake(plain, (*rec)->fragment);
    if ((*rec)->type == ContentType::alert) (void)parse_alert((*rec)->fragment);
    if ((*rec)->type == ContentType::application_data) {
      Bytes copy(in.begin(), in.begin() + static_cast<std::ptrdiff_t>((*rec)->wire_size));
      (void)opener->open(copy);  // almost always a bad tag; must fail cleanly
      // The fragment as the content of an authentic record: it must come
      // back whole, and then goes through the handshake parsers.
      const std::size_t padding = (*rec)->fragment.size() % 7;
      if ((*rec)->fragment.size() + padding <= kMaxPlaintext) {
        auto s = RecordCipher::create(CipherSuite::chacha20_poly1305_sha256, keys, RecordCipher::Dir::seal);
        auto o = RecordCipher::create(CipherSuite::chacha20_poly1305_sha256, keys, RecordCipher::Dir::open);
        auto sealed = s->seal(ContentType::handshake, (*rec)->fragment, padding);
        CHECK(sealed.has_value());
        auto opened = o->open(*sealed);
        CHECK(opened.has_value() && opened->type == ContentType::handshake);
        CHECK(opened->content.size() == (*rec)->fragment.size());
        feed_handshake(inner, opened->content);
      }
    }
    in = in.subspan((*rec)->wire_size);
  }
  return 0;
}
