// Sealing and opening whole frames, without I/O: the writer turns a payload
// into the bytes of one frame; the reader takes raw input as it arrives and
// yields frames. Both count their direction's sequence.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "lib/obfs/crypto.h"
#include "lib/obfs/frame.h"

namespace zv::obfs {

class FrameWriter {
 public:
  explicit FrameWriter(Aead sealer);

  // The complete frame of the given type carrying the concatenation of
  // pieces (n bytes in all), valid until the next call. A payload over
  // kMaxPayload fails with "obfs: frame too big" and uses no sequence number.
  Result<ConstBytes> seal(std::uint8_t type, std::span<const ConstBytes> pieces, std::size_t n);
  std::uint64_t seq() const { return seq_; }

 private:
  Aead aead_;
  std::uint64_t seq_ = 0;
  std::vector<std::byte> buf_;
};

class FrameReader {
 public:
  explicit FrameReader(Aead opener);

  // Free space to receive raw input into; never empty while no whole frame
  // is buffered. Invalidates payloads returned earlier.
  Bytes space();
  void commit(std::size_t n);

  struct Frame {
    std::uint8_t type;
    ConstBytes payload;  // valid until the next call of next() or space()
  };
  // The next frame, nothing while more input is needed, or an error
  // ("obfs: frame too big", "obfs: decrypt seq=%d: %w", "obfs: malformed
  // stream"). After an error the reader is out of step and must be dropped.
  Result<std::optional<Frame>> next();

  std::uint64_t seq() const { return seq_; }
  // Raw bytes of a frame not yet complete.
  std::size_t pending() const { return end_ - start_; }

 private:
  Aead aead_;
  std::uint64_t seq_ = 0;
  std::vector<std::byte> buf_;
  std::size_t start_ = 0, end_ = 0;
};

}  // namespace zv::obfs
