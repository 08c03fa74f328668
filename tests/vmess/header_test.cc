// The header codec against fixed vectors derived independently from the
// protocol definition (gen_vectors.py), and the parsing rules as tables.
#include "lib/vmess/header.h"

#include <gtest/gtest.h>

#include "lib/vmess/chunk.h"
#include "runtime/format.h"

namespace zv::vmess {
namespace {

// Two digits make one byte; an odd digit at the end is dropped without notice. std::stoi throws on
// a pair that does not start with a hex digit, so a mistyped vector stops the test.
std::vector<u8> unhex(std::string_view h) {
  std::vector<u8> out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<u8>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}
std::string hex(ByteView b) { return hex_encode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size())); }
// The text must hold at least N bytes, because copy_n takes N elements without looking at the
// vector's length.
template <std::size_t N>
std::array<u8, N> arr(std::string_view h) {
  auto v = unhex(h);
  std::array<u8, N> a{};
  std::copy_n(v.begin(), N, a.begin());
  return a;
}

// The inputs gen_vectors.py uses.
const Uuid kUuid = arr<16>("b831381d63244d53ad4f8cda48b30811");
// Counts up from first, so seq(0x10) is 10, 11, ... 1f. Key and IV get different runs, so a swap
// of the two shows up in the encoded bytes.
Block seq(u8 first) {
  Block b{};
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<u8>(first + i);
  return b;
}
const Block kReqKey = seq(0x10), kReqIv = seq(0x40);
// The byte a response has to repeat in first place. check_response compares against it through the
// session keys.
constexpr u8 kRespV = 0xa7;
// A fixed clock: the auth ID and the legacy sealing both depend on the time, so the vectors hold
// for this second only.
constexpr std::int64_t kTime = 1700000000;

constexpr char kRequestPlain[] =
    "01404142434445464748494a4b4c4d4e4f101112131415161718191a1b1c1d1e1fa70533000101bb020b6578616d706c652e636f6deeddccf6"
    "4862f9";
// The first 16 bytes are the auth ID, which AeadSealingMatchesVector also checks alone, so a
// mismatch there can be told from one in the sealed parts.
constexpr char kAeadWire[] =
    "4774fe5cc901ea4f81f2159909767a364d73c33466911f8a93282b025d933fadb44b0908070605040302addae631aa99a5107c277120eb2fc9"
    "0f3b9f06470744e95ced2007b7482e598d1b24e5b702308d17a75ab553a959e3684b2a19fdbc141a42552851eba374de44c6a48c66643383e4"
    "28f6048b";
constexpr char kLegacyWire[] =
    "cb4c98431253a6f41d16adc57e6d355018b076a9fe74682ca531794bde6bc6f05653441fc5f5104dde33f7cf07e45d3869b2a40dddc31f7066"
    "03b44beee7fdbd5075d271465eb67f3a0208cf";
constexpr char kAeadResponse[] = "e4438ff2276c6eaacebbc77c04bdca45e6c3a53fdcfad767d327bb6e199bf74b743fe7e5be94";
constexpr char kLegacyResponse[] = "945826c0";

// The header keeps only a pointer to the keys, so they must outlive it; callers hold them in a
// local variable. The padding is set by hand to make the encoding repeatable.
RequestHeader vector_header(const SessionKeys& keys) {
  RequestHeader h;
  h.keys = &keys;
  h.security = kSecAes128Gcm;
  h.target = *parse_target("example.com:443");
  h.padding = {0xee, 0xdd, 0xcc};
  return h;
}

TEST(Security, NamesMapToBytes) {
  struct Row {
    const char* name;
    int byte;  // -1: refused
  };
  // Case does not matter. An empty name and "auto" both give 4, the same as ChaCha20, and "zero"
  // shares 5 with "none".
  for (auto [name, byte] : {Row{"", 4}, Row{"auto", 4}, Row{"AUTO", 4}, Row{"chacha20", 4},
                            Row{"chacha20-poly1305", 4}, Row{"aes-128-gcm", 3}, Row{"AES-128-GCM", 3},
                            Row{"none", 5}, Row{"zero", 5}, Row{"Zero", 5}, Row{"aes-128-cfb", -1},
                            Row{"rc4", -1}}) {
    auto r = parse_security(name);
    if (byte < 0) {
      ASSERT_FALSE(r) << name;
      EXPECT_EQ(r.error().message(), format("vmess: unknown security %q", name));
    } else {
      ASSERT_TRUE(r) << name;
      EXPECT_EQ(*r, byte) << name;
    }
  }
}

TEST(Uuid, ParsesHexWithOrWithoutDashes) {
  // Dashes are ignored wherever they stand, as the last spelling with its groups of four shows.
  for (const char* text : {"b831381d-6324-4d53-ad4f-8cda48b30811", "b831381d63244d53ad4f8cda48b30811",
                           "B831381D-6324-4D53-AD4F-8CDA48B30811", "b831-381d-6324-4d53-ad4f-8cda-48b3-0811"}) {
    auto u = parse_uuid(text);
    ASSERT_TRUE(u) << text;
    EXPECT_EQ(*u, kUuid) << text;
  }
  struct Bad {
    const char* text;
    const char* message;
  };
  // The length counts digits without dashes: the first text has 35 characters, 4 of them dashes,
  // so the message says 31. A bad digit is reported with the text as it was given, dashes
  // included.
  for (auto [text, message] :
       {Bad{"b831381d-6324-4d53-ad4f-8cda48b3081", "vmess: invalid uuid length 31"},
        Bad{"", "vmess: invalid uuid length 0"},
        Bad{"b831381d-6324-4d53-ad4f-8cda48b308110", "vmess: invalid uuid length 33"},
        Bad{"g831381d-6324-4d53-ad4f-8cda48b30811",
            "vmess: invalid uuid \"g831381d-6324-4d53-ad4f-8cda48b30811\": encoding/hex: invalid byte: U+0067 'g'"}}) {
    auto u = parse_uuid(text);
    ASSERT_FALSE(u) << text;
    EXPECT_EQ(u.error().message(), message);
  }
}

TEST(Target, HostsBecomeAddressesOrNames) {
  struct Row {
    std::string in;
    u8 atyp;
    std::string addr_hex;  // or the name for atyp 2
    std::uint16_t port;
  };
  // An IPv4 address mapped into IPv6 comes out as type 1 with four bytes, not as type 3. Port 0 is
  // accepted, leading zeros are read as decimal ("007" is 7), and 255 characters is the longest
  // name allowed.
  std::vector<Row> rows = {
      {"1.2.3.4:80", 1, "01020304", 80},
      {"[::1]:443", 3, "00000000000000000000000000000001", 443},
      {"[2001:db8::5]:0", 3, "20010db8000000000000000000000005", 0},
      {"[::ffff:10.0.0.1]:65535", 1, "0a000001", 65535},
      {"example.com:8080", 2, "example.com", 8080},
      {"localhost:007", 2, "localhost", 7},
      {std::string(255, 'a') + ":1", 2, std::string(255, 'a'), 1},
  };
  for (const auto& row : rows) {
    auto t = parse_target(row.in);
    // The streamed part is evaluated only when the assertion fails, so error() is not called on a
    // good result.
    ASSERT_TRUE(t) << row.in << ": " << t.error().message();
    EXPECT_EQ(t->atyp, row.atyp) << row.in;
    EXPECT_EQ(t->port, row.port) << row.in;
    if (row.atyp == 2)
      EXPECT_EQ(t->addr, row.addr_hex);
    else
      EXPECT_EQ(hex_encode(t->addr), row.addr_hex) << row.in;
  }
}

TEST(Target, RefusesMalformedTargets) {
  // One character over the limit. This message stands alone, without the quoted target that the
  // other refusals carry.
  auto long_name = parse_target(std::string(256, 'a') + ":1");
  ASSERT_FALSE(long_name);
  EXPECT_EQ(long_name.error().message(), "vmess: host too long");
  // The port must be plain digits up to 65535, so a sign is refused even in "+80". An IPv6 address
  // needs both brackets, since "::1:80" does not say where the address ends.
  for (std::string bad : {"example.com", "example.com:", "example.com:http", "example.com:65536", "1.2.3.4:-1",
                          "[::1:80", "::1:80", "example.com:+80"}) {
    auto t = parse_target(bad);
    ASSERT_FALSE(t) << bad;
    // rfind with position 0 matches only at the start, so this is a prefix test. The wording after
    // the prefix is left open, but a cause must be attached.
    EXPECT_EQ(t.error().message().rfind(format("vmess: bad target %q: ", bad), 0), 0u) << t.error().message();
    EXPECT_NE(t.error().cause(), nullptr) << bad;
  }
}

TEST(Kdf, MatchesNestedHmacVectors) {
  // One path element here and three below, so both a single step and deeper nesting are pinned.
  Block cmd = command_key(kUuid);
  EXPECT_EQ(hex(kdf(cmd, {view("AES Auth ID Encryption")})),
            "1415ba74ca8b3d041a8f583fb4116315c589ae7b6e81765b601aa166c62871f7");
  // A path element longer than the 64-byte block is hashed first.
  EXPECT_EQ(hex(kdf(view("key"), {view("a"), view("bb"), view(std::string(70, 'c'))})),
            "01228bf521b52efe9aab9eab70639506415e96de4029144a00bb75cddae03bf0");
}

TEST(RequestHeader, PlainHeaderMatchesVector) {
  // The last argument chooses the scheme: true for AEAD, false for the legacy response keys.
  auto keys = derive_keys(kReqKey, kReqIv, kRespV, true);
  EXPECT_EQ(hex(encode_request(vector_header(keys))), kRequestPlain);
}

TEST(RequestHeader, AeadSealingMatchesVector) {
  auto keys = derive_keys(kReqKey, kReqIv, kRespV, true);
  auto plain = encode_request(vector_header(keys));
  // All that would differ between two connections is passed in: the time, four bytes for the auth
  // ID and an eight-byte nonce. That is why sealing can be compared with a constant.
  AeadSealInput in{kTime, {1, 2, 3, 4}, {9, 8, 7, 6, 5, 4, 3, 2}};
  EXPECT_EQ(hex(auth_id(command_key(kUuid), kTime, in.auth_rand)), "4774fe5cc901ea4f81f2159909767a36");
  auto wire = seal_aead_header(command_key(kUuid), plain, in);
  ASSERT_TRUE(wire);
  // Auth ID, then the two-byte length with its 16-byte tag, the nonce, the sealed header and its
  // tag. The plain header is 60 bytes here, so the total is 118.
  EXPECT_EQ(wire->size(), 16 + 18 + 8 + plain.size() + 16);
  EXPECT_EQ(hex(*wire), kAeadWire);
}

TEST(RequestHeader, LegacySealingMatchesVector) {
  auto keys = derive_keys(kReqKey, kReqIv, kRespV, false);
  auto plain = encode_request(vector_header(keys));
  // This form has no sealed length, nonce or tag: 16 bytes of authentication and then the 60
  // encrypted header bytes, 76 in all.
  EXPECT_EQ(hex(seal_legacy_header(kUuid, command_key(kUuid), plain, kTime)), kLegacyWire);
}

TEST(ResponseHeader, AeadVectorOpensAndChecks) {
  auto keys = derive_keys(kReqKey, kReqIv, kRespV, true);
  auto wire = unhex(kAeadResponse);
  // The response opens in two steps, because the size of the second part is known only after the
  // first. The 4 counts plain bytes; the part that follows is 20 bytes long with its tag.
  auto len = open_aead_response_length(keys, std::span(wire).first(kAeadRespLenSize));
  ASSERT_TRUE(len);
  EXPECT_EQ(*len, 4);
  auto plain = open_aead_response(keys, std::span(wire).subspan(kAeadRespLenSize));
  ASSERT_TRUE(plain);
  EXPECT_EQ(hex(*plain), "a7000000");
  EXPECT_TRUE(check_response(keys, *plain));
  // Legacy (MD5-derived) response keys cannot open it.
  auto legacy_keys = derive_keys(kReqKey, kReqIv, kRespV, false);
  // Each attempt starts from its own copy, so nothing an earlier opening did to its buffer can
  // decide the outcome.
  auto w2 = unhex(kAeadResponse);
  EXPECT_FALSE(open_aead_response_length(legacy_keys, std::span(w2).first(kAeadRespLenSize)));
  // Any flipped bit fails the opening.
  auto w3 = unhex(kAeadResponse);
  w3[5] ^= 0x01;
  EXPECT_FALSE(open_aead_response_length(keys, std::span(w3).first(kAeadRespLenSize)));
}

TEST(ResponseHeader, LegacyVectorDecrypts) {
  auto keys = derive_keys(kReqKey, kReqIv, kRespV, false);
  // Four bytes in, four bytes out, with no tag. Wrong keys would therefore give other bytes
  // instead of an error, and it is the first-byte check in check_response that has to notice.
  auto plain = decrypt_legacy_response(keys, unhex(kLegacyResponse));
  EXPECT_EQ(hex(plain), "a7000000");
  EXPECT_TRUE(check_response(keys, plain));
}

TEST(ResponseHeader, ChecksTheResponseFields) {
  auto keys = derive_keys(kReqKey, kReqIv, kRespV, true);
  struct Row {
    std::vector<u8> plain;
    const char* error;  // null: accepted
  };
  // The first byte must be kRespV and the third must be zero. The second may hold another value,
  // and bytes after the fourth are accepted. Fewer than four bytes is an error even if the first
  // one is right.
  for (const auto& row : std::vector<Row>{{{0xa7, 0, 0, 0}, nullptr},
                                          {{0xa7, 5, 0, 0, 9}, nullptr},
                                          {{0xa6, 0, 0, 0}, "vmess: unexpected response header"},
                                          {{0xa7, 0, 1, 0}, "vmess: dynamic port not supported"},
                                          {{0xa7, 0, 0}, "vmess: short response header"},
                                          {{}, "vmess: short response header"}}) {
    auto r = check_response(keys, row.plain);
    if (!row.error) {
      EXPECT_TRUE(r) << hex(row.plain);
    } else {
      ASSERT_FALSE(r) << hex(row.plain);
      EXPECT_EQ(r.error().message(), row.error);
    }
  }
}

// The first two chunks ("hello", then 300 bytes of 0x5a) of each security.
TEST(Chunks, SealedChunksMatchVectors) {
  struct Row {
    u8 sec;
    const char* prefix;  // the start of the vector is enough to pin mask, nonce and key
    std::size_t size;
  };
  // An AEAD chunk adds 2 length bytes and a 16-byte tag: 5 + 18 and 300 + 18 make 341. Without
  // encryption only the length is added: 7 + 302 = 309.
  for (auto [sec, prefix, size] :
       {Row{kSecAes128Gcm, "6774ef9ffb5ce8d42cb7ba230ad457ceb7a01150deff72efb86c334bcbed304b456bf4b09350560a65c126e769d1", 341},
        Row{kSecChacha20Poly1305, "677488f18e38530ef2619dc86200fb0699d132ecce16abefb8b75d88cdad5c88615e99eaec81fad6b609c2467f", 341},
        Row{kSecNone, "676468656c6c6fefa85a5a5a", 309}}) {
    auto sealer = ChunkSealer::create(sec, kReqKey, kReqIv);
    ASSERT_TRUE(sealer);
    std::vector<u8> wire;
    // Both chunks go through one sealer, in order, since the length mask and the nonce counter
    // move on with each chunk. A new sealer for the second chunk would give different bytes.
    for (std::string data : {std::string("hello"), std::string(300, '\x5a')}) {
      std::vector<u8> out(sealer->wire_size(data.size()));
      ConstBytes piece = as_bytes(data);
      ASSERT_TRUE(sealer->seal(std::span(&piece, 1), data.size(), out));
      wire.insert(wire.end(), out.begin(), out.end());
    }
    EXPECT_EQ(wire.size(), size);
    // Each prefix reaches past the first chunk into the second, so it also covers the step from
    // one mask and nonce to the next.
    EXPECT_EQ(hex(wire).substr(0, std::string_view(prefix).size()), prefix) << int(sec);

    // The receiving side with the same key and IV reads them back.
    auto opener = ChunkOpener::create(sec, kReqKey, kReqIv);
    ASSERT_TRUE(opener);
    std::size_t at = 0;
    for (std::string want : {std::string("hello"), std::string(300, '\x5a')}) {
      // Reading a length uses up one step of the mask, so it must be called exactly once per chunk
      // and in wire order.
      auto len = opener->length(&wire[at]);
      ASSERT_TRUE(len);
      ASSERT_FALSE(len->end);
      // The size includes the tag, 21 for "hello", while open returns the plain size, 5.
      // Decryption is in place, so the text is read back from the same spot in wire.
      auto n = opener->open(std::span(wire).subspan(at + 2, len->size));
      ASSERT_TRUE(n);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(&wire[at + 2]), *n), want);
      at += 2 + len->size;
    }
  }
}

// The whole AES-128-GCM vector, byte for byte, pins the tag too.
TEST(Chunks, AesGcmVectorWhole) {
  constexpr char kWhole[] =
      "6774ef9ffb5ce8d42cb7ba230ad457ceb7a01150deff72efb86c334bcbed304b456bf4b09350560a65c126e769d1fd9184a06cb56b75c39e"
      "232f8c6c81387cdc99d1dd9f50cee0b7dcb19f03b4dc9ff6cc9bfc359f011a624cb00e459757a2cbf1a92f5a7f0525965c41087b0c4c9a83"
      "c6bac0088bdc82f07afa850f1b8fdef5e00c7fb3820d0b652fc764c942fd596bee9a4d4ecb3352f133d7af0e247ec00fa195c2ed465dd96b"
      "6eb7eddbb1b5071b9751989fdec18178fa7c1ac0ce1950d61d848795d90e9e7156c625eee795066af829630cfa2bfe7e4e611c0f24c7627d"
      "b6f42527324619cea59bbe99a1823f0a60a5c5eea1a4bee626ac018b3525ccd4ea6352cc3b121a69a320a4dadc9aba98e4931f7df2cb72c2"
      "29f3a28afbde7007b0ad3e97a5b817c62ba9cf5a4b039294c6640e55488b7a286501d70f54591c3e3d9a9ba6880bbe79b19398443548e0a1"
      "b287b1babd";
  auto sealer = ChunkSealer::create(kSecAes128Gcm, kReqKey, kReqIv);
  ASSERT_TRUE(sealer);
  std::vector<u8> wire;
  for (std::string data : {std::string("hello"), std::string(300, '\x5a')}) {
    std::vector<u8> out(sealer->wire_size(data.size()));
    // Split across pieces: the sealing must not depend on how the caller cut it.
    ConstBytes all = as_bytes(data);
    // For "hello" the pieces are 1, 2 and 2 bytes; for the 300 bytes they are 1, 150 and 149.
    std::vector<ConstBytes> pieces = {all.first(1), all.subspan(1, data.size() / 2), all.subspan(1 + data.size() / 2)};
    ASSERT_TRUE(sealer->seal(pieces, data.size(), out));
    wire.insert(wire.end(), out.begin(), out.end());
  }
  EXPECT_EQ(hex(wire), kWhole);
}

TEST(Chunks, LengthLimitsAndEndMarker) {
  struct Row {
    u8 sec;
    std::size_t len;
    const char* outcome;  // "end", "ok" or the error text
  };
  // With AEAD the length includes the tag: 16 is an empty chunk and marks the end, 15 cannot even
  // hold a tag, and the limit is 8192 + 16 = 8208. Without encryption 0 is the end, 8192 the
  // limit, and 16 is ordinary data.
  for (auto [sec, len, outcome] :
       {Row{kSecAes128Gcm, 16, "end"}, Row{kSecAes128Gcm, 17, "ok"}, Row{kSecAes128Gcm, 8208, "ok"},
        Row{kSecAes128Gcm, 8209, "vmess: oversized chunk 8209"}, Row{kSecAes128Gcm, 15, "vmess: bad chunk size 15"},
        Row{kSecAes128Gcm, 0, "vmess: bad chunk size 0"}, Row{kSecChacha20Poly1305, 16, "end"},
        Row{kSecChacha20Poly1305, 65535, "vmess: oversized chunk 65535"}, Row{kSecNone, 0, "end"},
        Row{kSecNone, 1, "ok"}, Row{kSecNone, 8192, "ok"}, Row{kSecNone, 8193, "vmess: oversized chunk 8193"},
        Row{kSecNone, 16, "ok"}}) {
    // Mask the length the way a sender would: with the same stream.
    LengthMask mask(kReqIv);
    // The opener below is new and starts from the same IV, so the first mask value here is the one
    // it will remove.
    std::uint16_t wire = static_cast<std::uint16_t>(len) ^ mask.next();
    u8 b[2] = {static_cast<u8>(wire >> 8), static_cast<u8>(wire)};
    auto opener = ChunkOpener::create(sec, kReqKey, kReqIv);
    ASSERT_TRUE(opener);
    auto r = opener->length(b);
    std::string what = std::string(outcome);
    if (what == "end") {
      ASSERT_TRUE(r) << len;
      EXPECT_TRUE(r->end) << len;
    } else if (what == "ok") {
      ASSERT_TRUE(r) << len;
      EXPECT_FALSE(r->end);
      EXPECT_EQ(r->size, len);
    } else {
      ASSERT_FALSE(r) << len;
      EXPECT_EQ(r.error().message(), what);
    }
  }
}

TEST(Chunks, TamperedChunkFailsToOpen) {
  // Plain "none" is left out: it has no tag, so a changed byte could not be detected.
  for (u8 sec : {kSecAes128Gcm, kSecChacha20Poly1305}) {
    auto sealer = ChunkSealer::create(sec, kReqKey, kReqIv);
    auto opener = ChunkOpener::create(sec, kReqKey, kReqIv);
    ASSERT_TRUE(sealer && opener);
    std::string data(100, 'q');
    std::vector<u8> out(sealer->wire_size(data.size()));
    ConstBytes piece = as_bytes(data);
    ASSERT_TRUE(sealer->seal(std::span(&piece, 1), data.size(), out));
    // The 2 skips the length field and 40 lands inside the 100 encrypted bytes. The length
    // therefore still reads correctly and only open may fail.
    out[2 + 40] ^= 0x80;
    auto len = opener->length(out.data());
    ASSERT_TRUE(len);
    auto n = opener->open(std::span(out).subspan(2, len->size));
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().message().rfind("vmess: chunk decrypt: ", 0), 0u) << n.error().message();
  }
}

TEST(Chunks, NonceCarriesCounterThenIv) {
  // Twelve bytes: the counter with its high byte first, then bytes 2 to 11 of the IV. The second
  // check uses the largest 16-bit counter.
  auto n = chunk_nonce(kReqIv, 0x1234);
  EXPECT_EQ(hex(n), "1234" + hex(std::span(kReqIv).subspan(2, 10)));
  EXPECT_EQ(hex(chunk_nonce(kReqIv, 0xffff)).substr(0, 4), "ffff");
}

TEST(Keys, BodyKeysPerSecurity) {
  EXPECT_EQ(hex(body_key(kSecAes128Gcm, kReqKey)), hex(kReqKey));
  // ChaCha20 needs 32 key bytes but only 16 are given: the first half is the MD5 of the key, the
  // second half the MD5 of that first half. AES-128 uses the key as it is.
  Block a = md5({kReqKey});
  EXPECT_EQ(hex(body_key(kSecChacha20Poly1305, kReqKey)), hex(a) + hex(md5({a})));
}

}  // namespace
}  // namespace zv::vmess
