/*
 * Converts frame headers, whole frames and credit payloads to bytes and back. Both directions
 * share two little-endian helpers built on shifts, so host byte order and alignment do not matter.
 * Encoders leave the length limit to the caller; decode_header enforces it, and decode_frame
 * relies on that to split one frame off the front of a buffer.
 */
#include "lib/mux/frame.h"

#include <algorithm>

#include "runtime/format.h"

namespace zv::mux {

namespace {

void put_u32(std::byte* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::byte>(v >> (8 * i));
}

std::uint32_t get_u32(const std::byte* p) {
  std::uint32_t v = 0;
  // Bytes 00 80 00 00 give 0x80 << 8 = 32768, the largest length decode_header accepts.
  for (int i = 0; i < 4; ++i) v |= std::uint32_t(std::to_integer<std::uint8_t>(p[i])) << (8 * i);
  return v;
}

}  // namespace

HeaderBytes encode_header(const FrameHeader& h) {
  HeaderBytes out;
  out[0] = static_cast<std::byte>(h.type);
  put_u32(&out[1], h.stream_id);
  put_u32(&out[5], h.length);
  return out;
}

HeaderBytes encode_header(FrameType t, std::uint32_t stream_id, std::uint32_t length) {
  return encode_header(FrameHeader{static_cast<std::uint8_t>(t), stream_id, length});
}

Result<FrameHeader> decode_header(ConstBytes in) {
  if (in.size() < kHeaderSize) return fail("mux: short frame header");
  FrameHeader h;
  h.type = std::to_integer<std::uint8_t>(in[0]);
  h.stream_id = get_u32(&in[1]);
  h.length = get_u32(&in[5]);
  if (h.length > kMaxPayload) return fail(format("mux: oversized frame (%d bytes)", h.length));
  return h;
}

std::vector<std::byte> encode_frame(std::uint8_t type, std::uint32_t stream_id, ConstBytes payload) {
  auto h = encode_header(FrameHeader{type, stream_id, static_cast<std::uint32_t>(payload.size())});
  std::vector<std::byte> out(kHeaderSize + payload.size());
  std::copy(h.begin(), h.end(), out.begin());
  std::copy(payload.begin(), payload.end(), out.begin() + kHeaderSize);
  return out;
}

Decoded decode_frame(ConstBytes in) {
  Decoded d;
  // The defaults, need_more and consumed 0, are the answer here.
  if (in.size() < kHeaderSize) return d;
  auto h = decode_header(in);
  // With the size already checked, only the length limit can fail; the error holds no header, so
  // the fields are read again.
  if (!h) {
    d.status = DecodeStatus::oversized;
    d.frame.header.type = std::to_integer<std::uint8_t>(in[0]);
    d.frame.header.stream_id = get_u32(&in[1]);
    d.frame.header.length = get_u32(&in[5]);
    return d;
  }
  // Cannot wrap, as at least a header is present. With 12 bytes and length 4, 3 < 4 means
  // need_more.
  if (in.size() - kHeaderSize < h->length) return d;
  d.status = DecodeStatus::ok;
  d.frame.header = *h;
  d.frame.payload = in.subspan(kHeaderSize, h->length);
  d.consumed = kHeaderSize + h->length;
  return d;
}

std::array<std::byte, 4> encode_credit(std::uint32_t increment) {
  std::array<std::byte, 4> out;
  put_u32(out.data(), increment);
  return out;
}

std::optional<std::uint32_t> decode_credit(ConstBytes payload) {
  // get_u32 reads four bytes without a bounds check.
  if (payload.size() < 4) return std::nullopt;
  return get_u32(payload.data());
}

}  // namespace zv::mux
