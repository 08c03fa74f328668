// Feeds arbitrary bytes to the VLESS codecs: the request header as a relay
// reads it (what it takes re-encodes to a request that decodes the same),
// the response header as a relay would send it, and the vision unpadder with the input cut into pieces
// (the same content whatever the cuts). The input is also padded as a
// stream of writes and must unpad back to itself. Any crash, hang, sanitizer
// report or broken invariant is a finding.
#include <cstdint>
#include <cstdlib>

#include "lib/vless/header.h"
#include "lib/vless/vision.h"
#include "lib/vless/vision_padder.h"

namespace {

using namespace zv::vless;

#define CHECK(cond)        \
  do {                     \
    if (!(cond)) abort();  \
  } while (0)

constexpr UserId kId = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

struct Unpadded {
  bool error = false;
  Bytes content, rest;
  bool ended = false;
};

Unpadded unpad(ByteView in, std::size_t piece) {
  VisionUnpadder u(kId);
  Unpadded r;
  for (std::size_t at = 0; at < in.size(); at += piece) {
    ByteView p = in.subspan(at, std::min(piece, in.size() - at));
    if (r.ended) {
      r.rest.insert(r.rest.end(), p.begin(), p.end());
      continue;
    }
    auto step = u.feed(p, r.content);
    if (!step) {
      r.error = true;
      return r;
    }
    CHECK(step->used <= p.size());
    CHECK(step->ended || step->used == p.size());
    if (step->ended) {
      r.ended = true;
      r.rest.insert(r.rest.end(), p.begin() + static_cast<std::ptrdiff_t>(step->used), p.end());
    }
  }
  CHECK(r.ended == u.ended());
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView in(data, size);

  if (auto q = decode_request(in); q && *q) {
    const auto& d = **q;
    CHECK(d.size <= size);
    auto again = decode_request(in.first(d.size));
    CHECK(again && *again && (*again)->size == d.size);
    if (auto enc = encode_request(d.request)) {
      auto back = decode_request(*enc);
      CHECK(back && *back && (*back)->size == enc->size());
      const Request& b = (*back)->request;
      CHECK(b.id == d.request.id && b.flow == d.request.flow && b.command == d.request.command);
      if (b.command != Command::mux) CHECK(b.address == d.request.address && b.port == d.request.port);
    }
  }

  if (auto r = decode_response(in); r && *r) {
    CHECK((*r)->size == 2 + (*r)->addons.size());
    CHECK((*r)->size <= size);
  }

  // The same stream, whole and in small pieces.
  const Unpadded whole = unpad(in, size ? size : 1);
  const std::size_t piece = size ? 1 + data[0] % 7 : 1;
  const Unpadded cut = unpad(in, piece);
  CHECK(whole.error == cut.error);
  if (!whole.error) {
    CHECK(whole.ended == cut.ended);
    CHECK(whole.content == cut.content);
    CHECK(whole.rest == cut.rest);
  }

  // Pad the input as writes of lengths taken from it, then unpad.
  zv::vless::TlsSniffer sniffer;
  std::uint32_t draw = 0x9e3779b9u;
  VisionPadder padder(kId, true, [&] { return draw = draw * 1664525u + 1013904223u; });
  Bytes wire;
  bool first = true;
  for (std::size_t at = 0; at < size;) {
    const std::size_t n = std::min<std::size_t>(size - at, 1 + data[at] * 97u);
    auto o = padder.write(in.subspan(at, n), sniffer);
    CHECK(o);
    wire.insert(wire.end(), o->data.begin(), o->data.end());
    at += n;
    first = false;
  }
  if (!first) {
    const Unpadded back = unpad(wire, wire.size());
    CHECK(!back.error);
    Bytes all = back.content;
    all.insert(all.end(), back.rest.begin(), back.rest.end());
    CHECK(all == Bytes(in.begin(), in.end()));
  }
  return 0;
}
