/*
 * Builds ClientHellos with plain_client_hello and checks both the structured parts and the encoded
 * message. The tests look extensions up by type and compare them with bodies built by the ext_body
 * helpers, then vary the server name and repeat the call to see what changes.
 */
#include "lib/tls13/plain_hello.h"

#include <gtest/gtest.h>

#include "lib/tls13/handshake.h"

namespace zv::tls13 {
namespace {

// Null when the extension is absent. Shape dereferences the result directly, which relies on its
// check of the extension order just before.
const OwnedExtension* find_ext(const ClientHelloParts& p, std::uint16_t type) {
  for (const auto& e : p.extensions)
    if (e.type == type) return &e;
  return nullptr;
}

TEST(PlainHello, Shape) {
  const std::string_view protocols[] = {"h2", "http/1.1"};
  auto h = plain_client_hello("example.test", protocols);
  ASSERT_TRUE(h.has_value()) << h.error().message();
  // Ties the bytes to the parts, so what is checked on the parts below holds for the message too.
  EXPECT_EQ(h->message, encode_client_hello(h->parts));
  EXPECT_EQ(h->parts.session_id.size(), 32u);
  EXPECT_EQ(h->parts.cipher_suites, (std::vector<std::uint16_t>{0x1301, 0x1302, 0x1303}));
  std::vector<std::uint16_t> order;
  for (const auto& e : h->parts.extensions) order.push_back(e.type);
  // key_share last, where browsers put it too.
  EXPECT_EQ(order, (std::vector<std::uint16_t>{ext::server_name, ext::supported_groups,
                                               ext::signature_algorithms, ext::alpn, ext::supported_versions,
                                               ext::psk_key_exchange_modes, ext::key_share}));
  EXPECT_EQ(find_ext(h->parts, ext::server_name)->data, ext_body::server_name("example.test"));
  EXPECT_EQ(find_ext(h->parts, ext::alpn)->data, ext_body::alpn(protocols));
  const std::uint16_t tls13[] = {kTls13};
  EXPECT_EQ(find_ext(h->parts, ext::supported_versions)->data, ext_body::supported_versions(tls13));
  // The share is the public half of the key handed back.
  const ext_body::KeyShareEntry share[] = {
      {kGroupX25519, Bytes(h->key.public_key().begin(), h->key.public_key().end())}};
  EXPECT_EQ(find_ext(h->parts, ext::key_share)->data, ext_body::key_share(share));
}

TEST(PlainHello, NamesAndAlpnOptional) {
  struct Case {
    std::string_view server;
    bool sni;
  };
  // The server_name extension carries host names and not address literals, so IPv4, IPv6 with or
  // without brackets, and an empty name all leave it out.
  const Case cases[] = {
      {"localhost", true}, {"127.0.0.1", false}, {"::1", false}, {"[::1]", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.server));
    auto h = plain_client_hello(c.server);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(find_ext(h->parts, ext::server_name) != nullptr, c.sni);
    EXPECT_EQ(find_ext(h->parts, ext::alpn), nullptr);
  }
}

TEST(PlainHello, FreshEachTime) {
  auto a = plain_client_hello("localhost");
  auto b = plain_client_hello("localhost");
  ASSERT_TRUE(a && b);
  // The input is identical, so any difference comes from fresh randomness. The random, the session
  // id and the key pair each have to be new.
  EXPECT_NE(a->parts.random, b->parts.random);
  EXPECT_NE(a->parts.session_id, b->parts.session_id);
  EXPECT_NE(a->key.public_key(), b->key.public_key());
}

}  // namespace
}  // namespace zv::tls13
