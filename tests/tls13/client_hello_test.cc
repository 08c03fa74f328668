/*
 * Checks the ClientHello encoder against exact bytes. One test rebuilds the RFC 8448 message from
 * its parts and compares the whole, so the order of the suite and extension lists counts; the
 * other encodes a hello with a session id and one ALPN extension and looks at fixed offsets.
 */
#include "lib/tls13/client_hello.h"

#include <gtest/gtest.h>

#include "lib/tls13/handshake.h"
#include "tls13/rfc8448.h"

namespace zv::tls13 {
namespace {

using rfc8448::unhex;

TEST(ClientHello, RebuildsRfc8448Hello) {
  const Bytes want = unhex(rfc8448::kClientHello);
  ClientHelloParts p;
  // The random comes from the expected message itself: after the 4-byte handshake header and the
  // 2-byte version it starts at 6, and its 32 bytes end before 38.
  std::copy(want.begin() + 6, want.begin() + 38, p.random.begin());
  p.cipher_suites = {0x1301, 0x1303, 0x1302};
  const std::uint16_t groups[] = {0x001d, 0x0017, 0x0018, 0x0019, 0x0100, 0x0101, 0x0102, 0x0103, 0x0104};
  const std::uint16_t schemes[] = {0x0403, 0x0503, 0x0603, 0x0203, 0x0804, 0x0805, 0x0806, 0x0401,
                                   0x0501, 0x0601, 0x0201, 0x0402, 0x0502, 0x0602, 0x0202};
  const std::uint16_t versions[] = {kTls13};
  const ext_body::KeyShareEntry shares[] = {{0x001d, unhex(rfc8448::kClientPublic)}};
  const u8 psk_dhe_ke[] = {1};
  p.extensions = {
      {ext::server_name, ext_body::server_name("server")},
      {0xff01, Bytes{0}},  // renegotiation_info, empty
      {ext::supported_groups, ext_body::supported_groups(groups)},
      {35, {}},  // session_ticket
      {ext::key_share, ext_body::key_share(shares)},
      {ext::supported_versions, ext_body::supported_versions(versions)},
      {ext::signature_algorithms, ext_body::signature_algorithms(schemes)},
      {45, ext_body::psk_key_exchange_modes(psk_dhe_ke)},
      {28, Bytes{0x40, 0x01}},  // record_size_limit
  };
  EXPECT_EQ(encode_client_hello(p), want);
}

TEST(ClientHello, SessionIdAndAlpn) {
  ClientHelloParts p;
  p.session_id = Bytes(32, 0xee);
  p.cipher_suites = {0x1301};
  const std::string_view protocols[] = {"h2", "http/1.1"};
  p.extensions = {{ext::alpn, ext_body::alpn(protocols)}};
  const Bytes m = encode_client_hello(p);
  // header 4, version 2, random 32, then the session id.
  ASSERT_GT(m.size(), 39u + 32u);
  EXPECT_EQ(m[0], 1);
  EXPECT_EQ(get_u24(&m[1]), m.size() - 4);
  EXPECT_EQ(m[38], 32);
  EXPECT_EQ(m[39], 0xee);
  // The id fills bytes 39 to 70; the size check above keeps these indexes in range.
  EXPECT_EQ(m[70], 0xee);
  const Bytes alpn = ext_body::alpn(protocols);
  // A two-byte list length, then each name behind one length byte: (1 + 2) + (1 + 8) = 12.
  EXPECT_EQ(alpn, (Bytes{0, 12, 2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'}));
  // ALPN is the only extension here, so its body has to be the tail of the message.
  EXPECT_TRUE(std::equal(alpn.begin(), alpn.end(), m.end() - static_cast<std::ptrdiff_t>(alpn.size())));
}

}  // namespace
}  // namespace zv::tls13
