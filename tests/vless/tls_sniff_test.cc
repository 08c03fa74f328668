/*
 * Feeds hand-built TLS records to the sniffer that decides whether a connection may switch to
 * direct mode. State builds up over successive observe() calls: a ClientHello marks the stream as
 * TLS, the ServerHello supplies version and suite, and filtering() turns false once a decision or
 * the packet limit is reached. The application data checks at the end are stateless functions.
 */
#include "lib/vless/tls_sniff.h"

#include <gtest/gtest.h>

#include "vless/tls_records.h"

namespace zv::vless {
namespace {

using namespace testdata;

TEST(TlsSniff, ServerHelloDecidesDirectMode) {
  struct Case {
    const char* what;
    std::uint16_t suite;
    bool tls13;
    bool direct;
  };
  // Direct mode needs both TLS 1.3 and a suite from 0x1301 to 0x1304; 0x1305 is refused although
  // it is used with TLS 1.3.
  const Case cases[] = {
      {"TLS 1.3 AES-128-GCM", 0x1301, true, true},
      {"TLS 1.3 AES-256-GCM", 0x1302, true, true},
      {"TLS 1.3 ChaCha20", 0x1303, true, true},
      {"TLS 1.3 AES-128-CCM", 0x1304, true, true},
      {"TLS 1.3 AES-128-CCM-8", 0x1305, true, false},
      {"TLS 1.3 unknown suite", 0x1306, true, false},
      {"TLS 1.2", 0xc02f, false, false},
  };
  for (const auto& c : cases) {
    TlsSniffer s;
    s.observe(client_hello());
    EXPECT_TRUE(s.is_tls()) << c.what;
    EXPECT_FALSE(s.is_tls12_or_above()) << c.what;
    EXPECT_TRUE(s.filtering()) << c.what;
    s.observe(server_hello(c.suite, c.tls13));
    EXPECT_TRUE(s.is_tls12_or_above()) << c.what;
    EXPECT_EQ(s.cipher(), c.suite) << c.what;
    EXPECT_EQ(s.direct_allowed(), c.direct) << c.what;
    EXPECT_FALSE(s.filtering()) << c.what;  // decided either way
  }
}

TEST(TlsSniff, ServerHelloOverTwoPackets) {
  const Bytes hello = server_hello(0x1301, true);
  // Cut inside supported_versions' neighbourhood: after the suite but before
  // the extensions, so the first packet is inconclusive.
  const std::size_t cut = 80;
  // The suite sits at offsets 76 and 77, so the first 80 bytes already reveal it. The second part
  // begins without a record header, so it only makes sense if the sniffer remembers the first.
  TlsSniffer s;
  s.observe(ByteView(hello).first(cut));
  EXPECT_TRUE(s.filtering());
  EXPECT_FALSE(s.direct_allowed());
  EXPECT_EQ(s.cipher(), 0x1301);
  s.observe(ByteView(hello).subspan(cut));
  EXPECT_TRUE(s.direct_allowed());
  EXPECT_FALSE(s.filtering());
}

TEST(TlsSniff, StopsAfterEightPackets) {
  TlsSniffer s;
  const Bytes plain = {'G', 'E', 'T', ' ', '/', ' ', 'H'};
  // Filtering is still on before the eighth packet and off right after it.
  for (int i = 0; i < 8; ++i) {
    EXPECT_TRUE(s.filtering()) << i;
    s.observe(plain);
  }
  EXPECT_FALSE(s.filtering());
  s.observe(server_hello(0x1301, true));  // too late
  EXPECT_FALSE(s.is_tls());
  EXPECT_FALSE(s.direct_allowed());
}

TEST(TlsSniff, CompleteApplicationData) {
  const Bytes one = app_data(10);
  Bytes two = one;
  const Bytes big = app_data(300);
  two.insert(two.end(), big.begin(), big.end());
  Bytes mixed = two;
  const Bytes hs = record(0x16, Bytes(4, 0));
  mixed.insert(mixed.end(), hs.begin(), hs.end());
  struct Case {
    const char* what;
    Bytes data;
    bool complete;
  };
  // The data must be whole, non-empty 0x17 records of version 3.3 up to the last byte. The header
  // cut keeps the 15-byte first record plus 3 bytes of the next.
  const Case cases[] = {
      {"one record", one, true},
      {"two records", two, true},
      {"cut body", Bytes(two.begin(), two.end() - 1), false},
      {"cut header", Bytes(two.begin(), two.begin() + static_cast<std::ptrdiff_t>(one.size()) + 3), false},
      {"a handshake record after", mixed, false},
      {"handshake record", hs, false},
      {"TLS 1.0 version", record(0x17, Bytes(3, 0), 1), false},
      {"empty record", record(0x17, {}), false},
      {"nothing", {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_complete_app_data(c.data), c.complete) << c.what;
  EXPECT_TRUE(starts_app_data(one));
  // Five bytes are just the record header, which is not enough.
  EXPECT_FALSE(starts_app_data(Bytes(one.begin(), one.begin() + 5)));
  EXPECT_FALSE(starts_app_data(hs));
}

}  // namespace
}  // namespace zv::vless
