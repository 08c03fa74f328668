/*
 * Converts lengths, headers and nonces to and from big-endian bytes, keeping no state.
 */
#include "lib/obfs/frame.h"

namespace zv::obfs {

namespace {

std::size_t be16(ConstBytes b) {
  return (static_cast<std::size_t>(b[0]) << 8) | static_cast<std::size_t>(b[1]);
}

}  // namespace

Error frame_too_big() { return Error("obfs: frame too big"); }
Error malformed_stream() { return Error("obfs: malformed stream"); }

Nonce frame_nonce(std::uint64_t seq) {
  Nonce n{};
  // Fills bytes 4 to 11: seq 258 sets n[10] = 1 and n[11] = 2, the rest zero.
  for (int i = 0; i < 8; ++i) n[4 + i] = static_cast<std::uint8_t>(seq >> (56 - 8 * i));
  return n;
}

Result<InnerHeader> inner_header(std::uint8_t type, std::size_t n) {
  if (n > kMaxPayload) return fail(frame_too_big());
  std::size_t d = n + 3;
  return InnerHeader{std::byte(d >> 8), std::byte(d & 0xff), std::byte(type), std::byte(n >> 8),
                     std::byte(n & 0xff)};
}

std::array<std::byte, kLengthSize> length_prefix(std::size_t sealed_len) {
  return {std::byte(sealed_len >> 8), std::byte(sealed_len & 0xff)};
}

Result<std::optional<std::size_t>> next_sealed_length(ConstBytes buffered) {
  if (buffered.size() < kLengthSize) return std::nullopt;
  std::size_t s = be16(buffered);
  // Checked before waiting for more input, so an oversized length fails once its two bytes are in.
  if (s > kMaxSealed) return fail(frame_too_big());
  if (buffered.size() - kLengthSize < s) return std::nullopt;
  return s;
}

Result<Plain> parse_plaintext(ConstBytes plain) {
  if (plain.size() < 2) return fail(malformed_stream());
  std::size_t d = be16(plain);
  // d of at least 3 guarantees that the type and payload length exist. With 10 bytes, d = 6 and n
  // = 3, the payload is bytes 5 to 7 and the last two are ignored.
  if (d > plain.size() - 2 || d < 3) return fail(malformed_stream());
  std::size_t n = be16(plain.subspan(3, 2));
  if (n > d - 3) return fail(malformed_stream());
  return Plain{static_cast<std::uint8_t>(plain[2]), 5, n};
}

}  // namespace zv::obfs
