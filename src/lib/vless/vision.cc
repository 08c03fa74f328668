/*
 * Picks padding sizes, writes single blocks, and takes a run of blocks apart. VisionUnpadder keeps
 * its place in members, so a block may be split at any byte between feed calls. It goes from the
 * id through header, content and padding, then back to the header or on to ended, which is final.
 */
#include "lib/vless/vision.h"

#include <algorithm>

#include "runtime/format.h"

namespace zv::vless {

std::size_t vision_padding_length(std::size_t content_len, bool long_padding, const PaddingSeed& seed,
                                  std::uint32_t random) {
  std::int64_t len = 0;
  if (long_padding && content_len < seed.long_below) {
    const std::uint32_t r = seed.long_random ? random % seed.long_random : 0;
    // Subtracting the content hides its size in the total. With the defaults, content 200 and
    // random 1234 give 234 + 900 - 200 = 934 bytes of padding, 1134 together.
    len = std::int64_t{r} + seed.long_base - static_cast<std::int64_t>(content_len);
  } else {
    len = seed.short_random ? random % seed.short_random : 0;
  }
  // Signed, because content above the limit makes this negative; the max with 0 then keeps the
  // clamp bounds in order and the padding is 0.
  const std::int64_t room = static_cast<std::int64_t>(kVisionBlockLimit) - static_cast<std::int64_t>(content_len);
  return static_cast<std::size_t>(std::clamp<std::int64_t>(len, 0, std::max<std::int64_t>(room, 0)));
}

Result<void> encode_vision_block(Bytes& out, const UserId* id, VisionCommand command, ByteView content,
                                 std::size_t padding_len) {
  // Both lengths travel in two bytes. Checking before the first insert leaves out untouched on
  // failure.
  if (content.size() > 0xffff || padding_len > 0xffff) return fail("vless: vision block too long");
  if (id) out.insert(out.end(), id->begin(), id->end());
  const u8 header[kVisionHeaderLen] = {static_cast<u8>(command),
                                       static_cast<u8>(content.size() >> 8),
                                       static_cast<u8>(content.size()),
                                       static_cast<u8>(padding_len >> 8),
                                       static_cast<u8>(padding_len)};
  out.insert(out.end(), header, header + kVisionHeaderLen);
  out.insert(out.end(), content.begin(), content.end());
  out.insert(out.end(), padding_len, 0);
  return {};
}

Result<VisionUnpadder::Step> VisionUnpadder::feed(ByteView in, Bytes& out) {
  std::size_t i = 0;
  while (i < in.size() && state_ != State::ended) {
    switch (state_) {
      case State::id:
        // The matched bytes may have come in earlier calls, so they are restored from id_ and not
        // from in. The differing byte is not taken: used stops before it, and the caller handles
        // it as plain stream.
        if (in[i] != id_[matched_]) {
          // Not a padded stream: what matched so far was content.
          out.insert(out.end(), id_.begin(), id_.begin() + static_cast<std::ptrdiff_t>(matched_));
          state_ = State::ended;
          return Step{i, true};
        }
        ++i;
        if (++matched_ == id_.size()) state_ = State::header;
        break;
      case State::header:
        header_[header_have_++] = in[i++];
        if (header_have_ == kVisionHeaderLen) {
          header_have_ = 0;
          command_ = header_[0];
          content_left_ = std::size_t{header_[1]} << 8 | header_[2];
          padding_left_ = std::size_t{header_[3]} << 8 | header_[4];
          if (command_ > static_cast<u8>(VisionCommand::padding_direct))
            return fail(format("vless: unknown vision command %d", command_));
          state_ = State::content;
        }
        break;
      case State::content: {
        const std::size_t n = std::min(content_left_, in.size() - i);
        out.insert(out.end(), in.begin() + static_cast<std::ptrdiff_t>(i),
                   in.begin() + static_cast<std::ptrdiff_t>(i + n));
        i += n;
        content_left_ -= n;
        break;
      }
      case State::padding: {
        const std::size_t n = std::min(padding_left_, in.size() - i);
        i += n;
        padding_left_ -= n;
        break;
      }
      case State::ended:
        break;
    }
    // A block is over once its content and padding are; this also covers
    // empty content and padding right after the header.
    if (state_ == State::content && content_left_ == 0) state_ = State::padding;
    // Tested in the same pass as the change to padding, because the loop stops when in runs out: a
    // last block with no padding would otherwise not be reported as ended until more input came.
    if (state_ == State::padding && padding_left_ == 0) {
      if (command_ == static_cast<u8>(VisionCommand::padding_continue)) {
        state_ = State::header;
      } else {
        state_ = State::ended;
        end_ = static_cast<VisionCommand>(command_);
      }
    }
  }
  // Unless padding has ended, used is the full size of in.
  return Step{i, state_ == State::ended};
}

}  // namespace zv::vless
