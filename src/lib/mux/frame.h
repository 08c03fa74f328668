// The multiplexer's wire frame: a 9-byte header (type, stream id, payload
// length, all little-endian) followed by the payload. Pure functions over
// bytes; the session does the I/O.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "runtime/conn.h"
#include "runtime/error.h"

namespace zv::mux {

enum class FrameType : std::uint8_t {
  open = 0,    // payload: the target text
  data = 1,    // payload: stream bytes
  fin = 2,     // the sender writes no more on the stream
  reset = 3,   // the stream is aborted
  ping = 4,    // stream 0; answered with a pong
  credit = 5,  // payload: 32-bit increment of the peer's send credit
  pong = 6,    // stream 0
};

inline constexpr std::size_t kHeaderSize = 9;
inline constexpr std::uint32_t kMaxPayload = 32768;
inline constexpr std::int64_t kInitialCredit = 1 << 20;
inline constexpr std::size_t kMaxBuffered = 1 << 20;
inline constexpr std::size_t kCreditThreshold = 256 << 10;
inline constexpr std::int64_t kMaxCredit = 4 << 20;
inline constexpr std::int64_t kMaxStreams = 4096;

// The type is kept as a raw byte: frames of unknown types are valid on the
// wire (read whole and ignored).
struct FrameHeader {
  std::uint8_t type = 0;
  std::uint32_t stream_id = 0;
  std::uint32_t length = 0;

  bool operator==(const FrameHeader&) const = default;
};

using HeaderBytes = std::array<std::byte, kHeaderSize>;

// The header as sent. The length must not exceed kMaxPayload; only its low
// two bytes can then be non-zero.
HeaderBytes encode_header(const FrameHeader& h);
HeaderBytes encode_header(FrameType t, std::uint32_t stream_id, std::uint32_t length);

// Decodes a header from at least kHeaderSize bytes. A length above
// kMaxPayload is an error ("mux: oversized frame (N bytes)").
Result<FrameHeader> decode_header(ConstBytes in);

// A whole frame: header and payload in one buffer (tests and tools).
std::vector<std::byte> encode_frame(std::uint8_t type, std::uint32_t stream_id, ConstBytes payload);

// Decoding a frame from the front of a byte sequence.
struct FrameView {
  FrameHeader header;
  ConstBytes payload;  // points into the input
};
enum class DecodeStatus { ok, need_more, oversized };
struct Decoded {
  DecodeStatus status = DecodeStatus::need_more;
  FrameView frame;
  std::size_t consumed = 0;  // bytes of input the frame took (ok only)
};
Decoded decode_frame(ConstBytes in);

// Credit payloads: a 32-bit little-endian increment. A payload shorter than
// four bytes carries none; extra bytes are ignored.
std::array<std::byte, 4> encode_credit(std::uint32_t increment);
std::optional<std::uint32_t> decode_credit(ConstBytes payload);

}  // namespace zv::mux
