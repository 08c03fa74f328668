/*
 * Checks the obfs frame format from its smallest pieces up to whole streams. On the wire a frame
 * is a two-byte length and a sealed block, which opens to a record length, a type, a payload
 * length and the payload. The first tests take the nonce, the header, the length scan and the
 * parser one by one, and the later ones run FrameWriter and FrameReader over complete frames.
 * Writer and reader each count from 0 and use the count as the nonce, so frames open only in the
 * order they were sealed.
 */
#include "lib/obfs/frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "lib/obfs/codec.h"
#include "test_util.h"

namespace zv::obfs {
namespace {

using namespace test;

// Copies the bytes, so the result stays valid whatever happens to the buffer behind the span.
std::string str(ConstBytes b) { return std::string(as_string(b)); }

TEST(ObfsFrame, NonceIsFourZerosAndBigEndianSequence) {
  struct Case {
    std::uint64_t seq;
    std::string want;
  } cases[] = {
      {0, "000000000000000000000000"},
      {1, "000000000000000000000001"},
      {256, "000000000000000000000100"},
      {0x0102030405060708ULL, "000000000102030405060708"},
      {~0ULL, "00000000ffffffffffffffff"},
  };
  for (const auto& c : cases) {
    auto n = frame_nonce(c.seq);
    EXPECT_EQ(hex(n), c.want) << c.seq;
  }
}

// The header is the record length, the type and the payload length, both lengths big-endian. The
// record length counts the type and the second length too, so it is the payload plus 3: for 1463
// bytes, 05ba is 1466 and 05b7 is 1463. A payload of 32768 is the largest accepted.
TEST(ObfsFrame, InnerHeader) {
  struct Case {
    std::uint8_t type;
    std::size_t n;
    std::string want;  // hex, or empty for "too big"
  } cases[] = {
      {0, 0, "0003000000"},
      {1, 64, "0043010040"},
      {2, 1463, "05ba0205b7"},
      {0, 32768, "8003008000"},
      {0, 32769, ""},
      {1, 65535, ""},
  };
  for (const auto& c : cases) {
    auto h = inner_header(c.type, c.n);
    if (c.want.empty()) {
      ASSERT_FALSE(h) << c.n;
      EXPECT_EQ(h.error().message(), "obfs: frame too big");
      continue;
    }
    ASSERT_TRUE(h) << c.n;
    std::string got;
    for (auto b : *h) got += static_cast<char>(b);
    EXPECT_EQ(hex(std::span(reinterpret_cast<const std::uint8_t*>(got.data()), got.size())), c.want);
  }
  // The outer length takes 2 bytes, the header 5 and the tag 16, so a full frame is 32768 + 23
  // bytes.
  EXPECT_EQ(wire_size(32768), 32791u);
}

// The scan only reads the length and checks whether the block has arrived. The limit of 32800
// leaves 11 bytes beyond a full frame's block of 5 + 32768 + 16 = 32789.
TEST(ObfsFrame, NextSealedLength) {
  struct Case {
    std::string name;
    std::string input;
    std::optional<std::size_t> want;  // nullopt: need more
    // A length over the limit fails as soon as its two bytes are there. The cases give no body, so
    // a reader need not buffer one before it refuses.
    bool too_big = false;
  } cases[] = {
      {"empty", "", std::nullopt},
      {"one length byte", std::string(1, '\0'), std::nullopt},
      {"length only", be16(5), std::nullopt},
      {"block short by one", be16(5) + "abcd", std::nullopt},
      {"whole frame", be16(5) + "abcde", 5},
      {"whole frame and more", be16(5) + "abcdefgh", 5},
      {"zero length", be16(0), 0},
      {"largest accepted, partial", be16(32800) + "x", std::nullopt},
      {"largest accepted, whole", be16(32800) + std::string(32800, 'x'), 32800},
      {"one over the limit", be16(32801), std::nullopt, true},
      {"maximum u16", be16(65535), std::nullopt, true},
  };
  for (const auto& c : cases) {
    auto r = next_sealed_length(as_bytes(c.input));
    if (c.too_big) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), "obfs: frame too big") << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name;
    // A complete block of length 0 and a need for more bytes are different answers, which is why
    // the result is an optional and not a plain number.
    EXPECT_EQ(*r, c.want) << c.name;
  }
}

// The record length must be at least 3, must fit in the plaintext and must hold the payload it
// announces. Bytes past the payload or the record are ignored: a record of 6 with a payload length
// of 1 and "abc" after it yields just "a".
TEST(ObfsFrame, ParsePlaintext) {
  struct Case {
    std::string name;
    std::string plain;
    bool ok;
    std::uint8_t type = 0;
    std::string payload;
  } cases[] = {
      {"empty", "", false},
      {"one byte", std::string(1, '\0'), false},
      {"inner length only", be16(0), false},
      {"inner length below 3", be16(2) + std::string("\0\0", 2), false},
      {"inner length past the end", be16(4) + std::string("\0\0\0", 3), false},
      {"payload longer than the record", be16(3) + std::string("\0", 1) + be16(1), false},
      {"empty data", plaintext(0, ""), true, 0, ""},
      {"data", plaintext(0, "hello"), true, 0, "hello"},
      {"cover", plaintext(1, std::string(64, '\0')), true, 1, std::string(64, '\0')},
      {"unknown type is the reader's business", plaintext(7, "x"), true, 7, "x"},
      {"extra bytes ignored", plaintext(0, "abc", "TRAILING"), true, 0, "abc"},
      {"record longer than its payload", be16(6) + std::string("\0", 1) + be16(1) + "abc", true, 0, "a"},
  };
  for (const auto& c : cases) {
    auto r = parse_plaintext(as_bytes(c.plain));
    if (!c.ok) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), "obfs: malformed stream") << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->type, c.type) << c.name;
    // The parser returns a position in the plaintext and copies nothing, so the caller must keep
    // the buffer for as long as it uses the payload.
    EXPECT_EQ(c.plain.substr(r->offset, r->size), c.payload) << c.name;
  }
}

FrameWriter writer(const Key& k) { return FrameWriter(Aead::create(k, Aead::Mode::seal).value()); }
FrameReader reader(const Key& k) { return FrameReader(Aead::create(k, Aead::Mode::open).value()); }

TEST(ObfsCodec, WriterSealsWithSequenceNoncesAndOnePiecePerFrame) {
  auto key = key_of(1);
  auto w = writer(key);
  std::string a = "hel", b = "lo";
  ConstBytes parts[] = {as_bytes(a), as_bytes(b)};
  // The parts are joined into one payload, and the last argument is their total size.
  auto f0 = w.seal(kData, parts, 5);
  ASSERT_TRUE(f0);
  std::string frame0 = str(*f0);
  ASSERT_EQ(frame0.size(), wire_size(5));
  // The prefix counts the header, the payload and the tag but not itself: 26 here, for a frame of
  // 28 bytes.
  EXPECT_EQ(frame0.substr(0, 2), be16(5 + 5 + 16));
  // Byte-identical to an independent sealing under nonce 0.
  EXPECT_EQ(frame0, wire_frame(key, 0, plaintext(0, "hello")));
  auto f1 = w.seal(kCover, {}, 0);
  ASSERT_TRUE(f1);
  std::string frame1 = str(*f1);
  // A frame without payload still uses up a sequence number. It opens under nonce 1 and not under
  // 0, so the writer moved on after the first frame.
  EXPECT_EQ(open_block(key, 1, frame1.substr(2)), plaintext(1, ""));
  EXPECT_FALSE(open_block(key, 0, frame1.substr(2)));
  EXPECT_EQ(w.seq(), 2u);
  // A payload over the limit takes no sequence number.
  std::string big(32769, 'x');
  ConstBytes one[] = {as_bytes(big)};
  auto r = w.seal(kData, one, big.size());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "obfs: frame too big");
  EXPECT_EQ(w.seq(), 2u);
}

// Feeds the reader in slices of the given size and collects frames.
struct Collected {
  std::vector<std::pair<int, std::string>> frames;
  std::optional<std::string> error;
};
// Takes the frames the reader already holds and adds bytes only when next() has none to give. It
// stops at the first error, or once the wire is used up; a frame cut short at the end is therefore
// no error and is just absent from the result.
Collected feed(FrameReader& r, const std::string& wire, std::size_t slice) {
  Collected out;
  std::size_t pos = 0;
  for (;;) {
    auto f = r.next();
    if (!f) {
      out.error = f.error().message();
      return out;
    }
    if (*f) {
      // The payload is copied out before the reader is called again.
      out.frames.emplace_back((*f)->type, str((*f)->payload));
      continue;
    }
    if (pos == wire.size()) return out;
    auto space = r.space();
    // With no space, n would be 0 and the loop would go round without moving on, so the reader
    // must have room whenever it asks for more.
    EXPECT_FALSE(space.empty());
    std::size_t n = std::min({slice, space.size(), wire.size() - pos});
    std::memcpy(space.data(), wire.data() + pos, n);
    // Only the bytes really copied are committed; the space may be larger than the slice or what
    // is left of the wire.
    r.commit(n);
    pos += n;
  }
}

TEST(ObfsCodec, ReaderRoundTripsAcrossAnySlicing) {
  auto key = key_of(9);
  // The fixed seed gives the same payloads and types on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::vector<std::pair<int, std::string>> sent;
  std::string wire;
  auto w = writer(key);
  for (std::size_t n : {0u, 1u, 100u, 32768u, 5000u, 32768u, 7u}) {
    std::string p(n, '\0');
    for (auto& c : p) c = static_cast<char>(rng());
    int type = static_cast<int>(rng() % 3);
    ConstBytes parts[] = {as_bytes(p)};
    wire += str(w.seal(static_cast<std::uint8_t>(type), parts, n).value());
    sent.emplace_back(type, p);
  }
  // Slices of 1 to 3 bytes split the length prefix and the header, 32791 is exactly one full
  // frame, and 100000 is more than the whole wire of 70805 bytes.
  for (std::size_t slice : {1u, 2u, 3u, 1000u, 32791u, 100000u}) {
    auto r = reader(key);
    auto got = feed(r, wire, slice);
    EXPECT_FALSE(got.error) << slice << ": " << got.error.value_or("");
    EXPECT_EQ(got.frames, sent) << "slice " << slice;
    // Each frame moved the sequence by one, and nothing may be left in the buffer after the last.
    EXPECT_EQ(r.seq(), sent.size());
    EXPECT_EQ(r.pending(), 0u);
  }
}

TEST(ObfsCodec, ReaderErrors) {
  auto key = key_of(3);
  std::string good = wire_frame(key, 0, plaintext(0, "ok"));
  std::string tampered = good;
  // Byte 5 lies past the two-byte length, so the frame keeps its size and only the sealed block is
  // damaged.
  tampered[5] ^= 0x01;
  // A proper frame, but sealed as the second one, while a new reader expects the first.
  std::string wrong_nonce = wire_frame(key, 1, plaintext(0, "ok"));
  // A sealed block of exactly the limit: a full payload plus 11 ignored bytes.
  std::string at_limit = wire_frame(key, 0, plaintext(0, std::string(32768, 'p'), std::string(11, 'e')));
  struct Case {
    std::string name;
    std::string wire;
    std::string error;  // empty: no error
    std::size_t frames = 0;
  } cases[] = {
      {"good", good, "", 1},
      {"tampered ciphertext", tampered,
       "obfs: decrypt seq=0: chacha20poly1305: message authentication failed"},
      {"sealed under another nonce", wrong_nonce,
       "obfs: decrypt seq=0: chacha20poly1305: message authentication failed"},
      {"shorter than a tag", be16(3) + "abc", "obfs: decrypt seq=0: chacha20poly1305: message authentication failed"},
      {"empty block", be16(0), "obfs: decrypt seq=0: chacha20poly1305: message authentication failed"},
      {"sealed length over the limit", be16(32801) + std::string(32801, 'x'), "obfs: frame too big"},
      {"sealed length at the limit", at_limit, "", 1},
      {"malformed plaintext", wire_frame(key, 0, be16(1) + "x"), "obfs: malformed stream"},
      {"good then tampered", good + [&] {
         auto second = wire_frame(key, 1, plaintext(0, "two"));
         // The last byte belongs to the tag. The frame before it is still delivered, and the error
         // names sequence 1.
         second.back() ^= 0x80;
         return second;
       }(),
       "obfs: decrypt seq=1: chacha20poly1305: message authentication failed", 1},
  };
  for (const auto& c : cases) {
    // Each case needs a new reader, since the sequence has to start at 0 for its first frame to
    // open.
    auto r = reader(key);
    auto got = feed(r, c.wire, 4096);
    EXPECT_EQ(got.error.value_or(""), c.error) << c.name;
    EXPECT_EQ(got.frames.size(), c.frames) << c.name;
  }
  // The sequence moves on past a frame that fails to open.
  auto r = reader(key);
  auto got = feed(r, tampered, 4096);
  // The number was used for the attempt, so the same reader would try its next frame under nonce
  // 1.
  EXPECT_EQ(r.seq(), 1u);
}

}  // namespace
}  // namespace zv::obfs
