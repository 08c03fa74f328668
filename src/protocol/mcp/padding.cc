/*
 * Converts between a tunnel's plain bytes and length-prefixed, zero-padded records. The writer
 * builds one record per call in a buffer it owns. The reader collects raw input through space()
 * and commit(), and read() then steps through header, data and padding, keeping its place between
 * calls, so a record may arrive split at any byte.
 */
#include "protocol/mcp/padding.h"

#include <algorithm>
#include <cstring>
#include <random>

namespace zv::mcp {

std::size_t random_pad_length() {
  // One generator per thread, so concurrent callers need no lock.
  thread_local std::minstd_rand rng{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> dist(0, kMaxPadding);
  return dist(rng);
}

padWriter::padWriter(PadLengthSource pad) : pad_(std::move(pad)), buf_(kMaxPadRecord) {}

ConstBytes padWriter::record(ConstBytes& data) {
  const std::size_t d = std::min(data.size(), kMaxPadData);
  // The clamp keeps the record inside buf_ and below the limit the reader enforces.
  const std::size_t p = std::min(pad_(), kMaxPadding);
  // High byte first: d = 300 becomes 0x01 0x2c.
  buf_[0] = static_cast<std::byte>(d >> 8);
  buf_[1] = static_cast<std::byte>(d);
  buf_[2] = static_cast<std::byte>(p >> 8);
  buf_[3] = static_cast<std::byte>(p);
  std::memcpy(buf_.data() + kPadHeaderSize, data.data(), d);
  // The buffer is reused: earlier data must not leak into the padding.
  std::fill_n(buf_.begin() + static_cast<std::ptrdiff_t>(kPadHeaderSize + d), p, std::byte{0});
  data = data.subspan(d);
  return ConstBytes(buf_.data(), kPadHeaderSize + d + p);
}

padReader::padReader() : buf_(kMaxPadRecord) {}

Bytes padReader::space() {
  if (start_ == end_) {
    start_ = end_ = 0;
  } else if (end_ == buf_.size() && start_ > 0) {
    // The tail is moved to the front once the buffer's end is reached, so a split header can still
    // be completed. The two ranges may overlap, hence memmove.
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  return Bytes(buf_.data() + end_, buf_.size() - end_);
}

void padReader::commit(std::size_t n) { end_ += std::min(n, buf_.size() - end_); }

std::size_t padReader::feed(ConstBytes in) {
  auto room = space();
  const std::size_t n = std::min(room.size(), in.size());
  std::memcpy(room.data(), in.data(), n);
  commit(n);
  return n;
}

Result<std::size_t> padReader::read(Bytes out) {
  for (;;) {
    const std::size_t buffered = end_ - start_;
    if (!in_record_) {
      if (buffered < kPadHeaderSize) return 0;
      const std::byte* h = buf_.data() + start_;
      const std::size_t d = std::to_integer<std::size_t>(h[0]) << 8 | std::to_integer<std::size_t>(h[1]);
      const std::size_t p = std::to_integer<std::size_t>(h[2]) << 8 | std::to_integer<std::size_t>(h[3]);
      if (d == 0 || d > kMaxPadData || p > kMaxPadding) return fail("mcp: invalid padding record");
      start_ += kPadHeaderSize;
      in_record_ = true;
      unread_ = d;
      skip_ = p;
      continue;
    }
    if (unread_ > 0) {
      const std::size_t n = std::min({unread_, buffered, out.size()});
      if (n == 0) return 0;
      std::memcpy(out.data(), buf_.data() + start_, n);
      start_ += n;
      unread_ -= n;
      return n;
    }
    const std::size_t drop = std::min(skip_, buffered);
    start_ += drop;
    skip_ -= drop;
    // Padding is still owed but the input has run out. in_record_ stays set, so mid_record()
    // reports a truncated record even with an empty buffer.
    if (skip_ > 0) return 0;
    in_record_ = false;
  }
}

bool padReader::mid_record() const { return in_record_ || end_ > start_; }

}  // namespace zv::mcp
