/*
 * Frames plaintext into chunks and back, for one direction of a connection. Both ends draw one
 * mask word per chunk from a stream seeded by the IV, and with an AEAD the nonce counter advances
 * per chunk too, so chunks must be handled in wire order. A reader calls length() once, waits for
 * the bytes it announces, then calls open() or open_to() once; a skipped or repeated call puts it
 * out of step with the peer.
 */
#include "lib/vmess/chunk.h"

#include "runtime/format.h"

namespace zv::vmess {

namespace {

Result<std::optional<Aead>> body_aead(u8 security, const Block& key, Aead::Dir dir) {
  switch (security) {
    case kSecNone: return std::optional<Aead>();
    case kSecAes128Gcm:
    case kSecChacha20Poly1305: {
      auto kind = security == kSecAes128Gcm ? Aead::Kind::aes128gcm : Aead::Kind::chacha20poly1305;
      auto a = Aead::create(kind, body_key(security, key), dir);
      if (!a) return fail(a.error());
      return std::optional<Aead>(std::move(*a));
    }
    default: return fail(format("vmess: bad security %d", static_cast<int>(security)));
  }
}

}  // namespace

// A count of 258 (0x0102) gives 01 02 as the first two bytes, where IV bytes 0 and 1 would
// otherwise stand.
Aead::Nonce chunk_nonce(const Block& iv, std::uint16_t count) {
  Aead::Nonce n{};
  n[0] = static_cast<u8>(count >> 8);
  n[1] = static_cast<u8>(count);
  std::copy(iv.begin() + 2, iv.begin() + 12, n.begin() + 2);
  return n;
}

Result<ChunkSealer> ChunkSealer::create(u8 security, const Block& key, const Block& iv) {
  auto a = body_aead(security, key, Aead::Dir::seal);
  if (!a) return fail(a.error());
  return ChunkSealer(LengthMask(iv), std::move(*a), iv);
}

Result<void> ChunkSealer::seal(std::span<const ConstBytes> pieces, std::size_t n, std::span<u8> out) {
  // Checked before mask_.next(), so a rejected call uses up neither a mask word nor a counter
  // value.
  if (n > kMaxChunk || out.size() != wire_size(n)) return fail("vmess: bad chunk");
  std::size_t len = n + overhead();
  std::uint16_t masked = static_cast<std::uint16_t>(len) ^ mask_.next();
  out[0] = static_cast<u8>(masked >> 8);
  out[1] = static_cast<u8>(masked);
  auto body = out.subspan(2);
  if (aead_) return aead_->seal(chunk_nonce(iv_, count_++), {}, pieces, body);
  for (auto p : pieces) {
    std::copy(p.begin(), p.end(), reinterpret_cast<std::byte*>(body.data()));
    body = body.subspan(p.size());
  }
  return {};
}

Result<ChunkOpener> ChunkOpener::create(u8 security, const Block& key, const Block& iv) {
  auto a = body_aead(security, key, Aead::Dir::open);
  if (!a) return fail(a.error());
  return ChunkOpener(LengthMask(iv), std::move(*a), iv);
}

Result<ChunkOpener::Length> ChunkOpener::length(const u8 wire[2]) {
  std::size_t len = static_cast<std::uint16_t>(wire[0] << 8 | wire[1]) ^ mask_.next();
  // The empty chunk: its length is kTag with an AEAD, 0 without.
  if (len == overhead()) return Length{true, 0};
  if (aead_ && len < Aead::kTag) return fail(format("vmess: bad chunk size %d", len));
  if (len > kMaxChunk + overhead()) return fail(format("vmess: oversized chunk %d", len));
  return Length{false, len};
}

Result<std::size_t> ChunkOpener::open(std::span<u8> chunk) {
  if (!aead_) return chunk.size();
  auto n = aead_->open(chunk_nonce(iv_, count_++), {}, chunk);
  if (!n) return fail(Error::wrap("vmess: chunk decrypt", n.error()));
  return *n;
}

Result<std::size_t> ChunkOpener::open_to(std::span<const u8> chunk, std::span<u8> out) {
  // A chunk shorter than the overhead makes plaintext_size wrap to a huge value, so it fails here
  // too.
  if (out.size() < plaintext_size(chunk.size())) return fail("vmess: bad chunk");
  if (!aead_) {
    std::copy(chunk.begin(), chunk.end(), out.begin());
    return chunk.size();
  }
  auto n = aead_->open_to(chunk_nonce(iv_, count_++), {}, chunk, out);
  if (!n) return fail(Error::wrap("vmess: chunk decrypt", n.error()));
  return *n;
}

}  // namespace zv::vmess
