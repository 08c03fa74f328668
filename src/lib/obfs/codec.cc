/*
 * Builds sealed frames in one reused buffer and takes them apart again in another. On the reading
 * side the caller receives into space(), reports the byte count with commit(), and calls next()
 * until it yields nothing. Writer and reader each derive the nonce from their own counter, so
 * frames must be opened in the order they were sealed.
 */
#include "lib/obfs/codec.h"

#include <cstring>

#include "runtime/format.h"

namespace zv::obfs {

FrameWriter::FrameWriter(Aead sealer) : aead_(std::move(sealer)), buf_(kLengthSize + kMaxSealed) {}

Result<ConstBytes> FrameWriter::seal(std::uint8_t type, std::span<const ConstBytes> pieces, std::size_t n) {
  // Runs first because it rejects an oversized n before the buffer or seq_ is touched. For n = 100
  // the sealed block is 5 + 100 + 16 = 121 bytes and the frame 123.
  auto header = inner_header(type, n);
  if (!header) return fail(header.error());
  std::size_t sealed = kInnerHeaderSize + n + kTagSize;
  auto prefix = length_prefix(sealed);
  std::memcpy(buf_.data(), prefix.data(), prefix.size());

  // Header and payload are sealed straight from where they are: no staging
  // copy of the payload.
  constexpr std::size_t kInline = 8;
  ConstBytes inline_parts[kInline + 1];
  std::vector<ConstBytes> heap_parts;
  std::span<ConstBytes> parts;
  if (pieces.size() <= kInline) {
    parts = std::span(inline_parts, pieces.size() + 1);
  } else {
    heap_parts.resize(pieces.size() + 1);
    parts = heap_parts;
  }
  parts[0] = ConstBytes(*header);
  std::copy(pieces.begin(), pieces.end(), parts.begin() + 1);

  // The counter moves on even if sealing fails, so a nonce is not used again under the same key.
  auto nonce = frame_nonce(seq_++);
  if (auto r = aead_.seal(nonce, parts, Bytes(buf_).subspan(kLengthSize, sealed)); !r) return fail(r.error());
  return ConstBytes(buf_).first(kLengthSize + sealed);
}

// Room for two largest frames, so one whole frame always fits after the
// unconsumed rest is moved to the front.
FrameReader::FrameReader(Aead opener) : aead_(std::move(opener)), buf_(2 * kMaxFrameOnWire) {}

Bytes FrameReader::space() {
  if (start_ == end_) {
    start_ = end_ = 0;
  } else if (buf_.size() - start_ < kMaxFrameOnWire) {
    // Moves the rest only when a largest frame (32802 bytes) might not fit from start_: in the
    // 65604-byte buffer, start_ = 40000 leaves 25604. The ranges may overlap, hence memmove.
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  return Bytes(buf_).subspan(end_);
}

void FrameReader::commit(std::size_t n) { end_ += std::min(n, buf_.size() - end_); }

Result<std::optional<FrameReader::Frame>> FrameReader::next() {
  Bytes in = Bytes(buf_).subspan(start_, end_ - start_);
  auto s = next_sealed_length(in);
  if (!s) return fail(s.error());
  if (!*s) return std::nullopt;
  Bytes block = in.subspan(kLengthSize, **s);
  std::uint64_t seq = seq_++;  // consumed even when opening fails
  start_ += kLengthSize + **s;
  auto plain_len = aead_.open(frame_nonce(seq), block);
  if (!plain_len) return fail(Error::wrap(format("obfs: decrypt seq=%d", seq), plain_len.error()));
  ConstBytes plain = ConstBytes(block).first(*plain_len);
  auto p = parse_plaintext(plain);
  if (!p) return fail(p.error());
  return Frame{p->type, plain.subspan(p->offset, p->size)};
}

}  // namespace zv::obfs
