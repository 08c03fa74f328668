#include "lib/vless/vision_padder.h"

#include <algorithm>
#include <vector>

namespace zv::vless {
namespace {

constexpr std::size_t kReadBuffer = 8192;

// The pieces a peer's buffers would hold: at most kReadBuffer each, and a
// piece too big for one block (kVisionBlockLimit or more) cut in two at its
// last application-data record start, or in the middle when there is none
// at a usable place.
std::vector<ByteView> pieces(ByteView data) {
  static constexpr u8 kAppData[3] = {0x17, 0x03, 0x03};
  std::vector<ByteView> out;
  for (std::size_t at = 0; at < data.size(); at += kReadBuffer) {
    ByteView p = data.subspan(at, std::min(kReadBuffer, data.size() - at));
    if (p.size() < kVisionBlockLimit) {
      out.push_back(p);
      continue;
    }
    auto last = std::find_end(p.begin(), p.end(), std::begin(kAppData), std::end(kAppData));
    std::size_t cut = last == p.end() ? p.size() : static_cast<std::size_t>(last - p.begin());
    if (last == p.end() || cut < kVisionFirstHeaderLen || cut > kVisionBlockLimit) cut = kReadBuffer / 2;
    out.push_back(p.first(cut));
    out.push_back(p.subspan(cut));
  }
  return out;
}

}  // namespace

VisionPadder::VisionPadder(const UserId& id, bool allow_direct, Random random, PaddingSeed seed)
    : id_(id), allow_direct_(allow_direct), random_(std::move(random)), seed_(seed) {}

Result<void> VisionPadder::block(Bytes& out, VisionCommand command, ByteView content, bool long_padding) {
  const std::size_t pad = vision_padding_length(content.size(), long_padding, seed_, random_());
  auto r = encode_vision_block(out, id_sent_ ? nullptr : &id_, command, content, pad);
  id_sent_ = true;
  return r;
}

Result<VisionPadder::Output> VisionPadder::write(ByteView data, TlsSniffer& sniffer) {
  Output o;
  // The sniffer counts read buffers, before any cut for block size.
  for (std::size_t at = 0; at < data.size() && sniffer.filtering(); at += kReadBuffer)
    sniffer.observe(data.subspan(at, std::min(kReadBuffer, data.size() - at)));
  if (!padding_) {
    o.data.assign(data.begin(), data.end());
    return o;
  }
  if (data.empty()) {
    if (auto r = block(o.data, VisionCommand::padding_continue, {}, true); !r) return std::unexpected(r.error());
    return o;
  }
  const std::vector<ByteView> parts = pieces(data);
  const bool direct = allow_direct_ && sniffer.direct_allowed();
  const VisionCommand last_command = direct ? VisionCommand::padding_direct : VisionCommand::padding_end;
  const bool complete = is_complete_app_data(data);
  bool long_padding = sniffer.is_tls();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const ByteView p = parts[i];
    const bool last = i + 1 == parts.size();
    if (sniffer.is_tls() && complete && starts_app_data(p)) {
      // The inner handshake is over: this write ends padding.
      if (direct) o.switch_to_direct = true;
      if (auto r = block(o.data, last ? last_command : VisionCommand::padding_continue, p, true); !r)
        return std::unexpected(r.error());
      padding_ = false;
      long_padding = false;
      continue;
    }
    if (!sniffer.is_tls12_or_above() && sniffer.packets_to_filter() <= 1) {
      // Not TLS 1.2+ inside: end early, and the rest of the write goes as
      // it is.
      padding_ = false;
      if (auto r = block(o.data, VisionCommand::padding_end, p, long_padding); !r) return std::unexpected(r.error());
      for (std::size_t j = i + 1; j < parts.size(); ++j) o.data.insert(o.data.end(), parts[j].begin(), parts[j].end());
      break;
    }
    const VisionCommand command = last && !padding_ ? last_command : VisionCommand::padding_continue;
    if (auto r = block(o.data, command, p, long_padding); !r) return std::unexpected(r.error());
  }
  return o;
}

}  // namespace zv::vless
