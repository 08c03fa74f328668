// Padding records of MCP/1 version "2": both directions of a padded tunnel
// are cut into records of
//
//   data length D (u16 BE, 1..16384) | padding length P (u16 BE, 0..48) |
//   D data bytes | P zero bytes
//
// so the sizes seen on the wire do not mirror the sizes of the tunnelled
// writes. Pure codecs: the tunnel stream owns the request and response
// bodies and does the I/O.
//
// How the stream drives them:
//   upload:   while (!data.empty()) co_await body.write(writer.record(data));
//             (one record per write; a record never exceeds kMaxPadRecord)
//   download: for (;;) {
//               auto n = reader.read(out);          // error: drop the stream
//               if (!n || *n > 0) return n;
//               auto got = co_await body.read_some(reader.space());
//               // end of body: an error when reader.mid_record()
//               reader.commit(*got);
//             }
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "runtime/conn.h"
#include "runtime/error.h"

namespace zv::mcp {

inline constexpr std::size_t kPadHeaderSize = 4;
inline constexpr std::size_t kMaxPadData = 16384;
inline constexpr std::size_t kMaxPadding = 48;
inline constexpr std::size_t kMaxPadRecord = kPadHeaderSize + kMaxPadData + kMaxPadding;  // 16436

// Gives the padding length of the next record, 0..kMaxPadding (larger values
// are clamped).
using PadLengthSource = std::function<std::size_t()>;

// The padding length source of real tunnels: uniform over 0..48 from a
// per-thread non-cryptographic generator. Padding hides sizes, not content,
// so predictability costs nothing here.
std::size_t random_pad_length();

class padWriter {
 public:
  explicit padWriter(PadLengthSource pad = random_pad_length);

  // The next record: takes up to kMaxPadData bytes from the front of data
  // (advancing it) and returns the whole record, valid until the next call.
  // data must not be empty.
  ConstBytes record(ConstBytes& data);

 private:
  PadLengthSource pad_;
  std::vector<std::byte> buf_;
};

class padReader {
 public:
  padReader();

  // Room to receive raw input into, and the count of bytes received there.
  // space() is never empty while read() asks for more input.
  Bytes space();
  void commit(std::size_t n);
  // Copies as much of in as there is room for; returns the count taken.
  std::size_t feed(ConstBytes in);

  // Copies tunnel data into out (non-empty) and returns the count; 0 when
  // more input is needed. Data of a record is handed out as it arrives. A
  // header with D = 0, D > 16384 or P > 48 fails with "mcp: invalid padding
  // record", after which the reader is out of step and must be dropped.
  Result<std::size_t> read(Bytes out);

  // True when the input stops inside a record (a truncated tunnel) rather
  // than at a record boundary.
  bool mid_record() const;

 private:
  std::vector<std::byte> buf_;  // raw input not yet consumed: [start_, end_)
  std::size_t start_ = 0, end_ = 0;
  bool in_record_ = false;  // a header has been taken
  std::size_t unread_ = 0;  // data bytes of the current record not yet read
  std::size_t skip_ = 0;    // padding bytes of the current record still to drop
};

}  // namespace zv::mcp
