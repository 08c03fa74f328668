// Two ways in: the input as raw wire bytes (length limits, tags), or the
// input as a list of plaintexts that are sealed with the right nonces first,
// so the plaintext parser sees arbitrary bytes behind valid tags. Either way
// the input arrives in slices whose sizes the input also picks.
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib/obfs/codec.h"

namespace {

using namespace zv::obfs;

Key fixed_key() {
  Key k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return k;
}

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

// Feeds wire into a reader slice by slice and checks what comes out.
void drive(const std::vector<std::byte>& wire, const std::uint8_t* slices, std::size_t nslices) {
  FrameReader reader(Aead::create(fixed_key(), Aead::Mode::open).value());
  std::size_t pos = 0, si = 0;
  std::uint64_t frames = 0;
  for (;;) {
    auto f = reader.next();
    if (!f) return;  // the reader is spent after an error
    if (*f) {
      ++frames;
      if ((*f)->payload.size() > kMaxSealed) broken("payload larger than a frame");
      if (reader.seq() != frames) broken("sequence out of step");
      continue;
    }
    if (pos == wire.size()) return;
    auto space = reader.space();
    if (space.empty()) broken("no room while a frame is incomplete");
    std::size_t want = nslices ? 1 + slices[si++ % nslices] * 97 : wire.size();
    std::size_t n = std::min({want, space.size(), wire.size() - pos});
    std::memcpy(space.data(), wire.data() + pos, n);
    reader.commit(n);
    pos += n;
    if (reader.pending() > 2 * kMaxFrameOnWire) broken("unbounded buffering");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t mode = data[0];
  const std::size_t nslices = data[1] % 8;
  if (size < 2 + nslices) return 0;
  const std::uint8_t* slices = data + 2;
  const std::uint8_t* in = data + 2 + nslices;
  std::size_t len = size - 2 - nslices;

  std::vector<std::byte> wire;
  if (mode & 1) {
    wire.assign(reinterpret_cast<const std::byte*>(in), reinterpret_cast<const std::byte*>(in) + len);
  } else {
    // [u16 length][plaintext] ..., each sealed under the next sequence number.
    auto sealer = Aead::create(fixed_key(), Aead::Mode::seal).value();
    std::uint64_t seq = 0;
    std::size_t p = 0;
    while (p + 2 <= len) {
      std::size_t n = ((static_cast<std::size_t>(in[p]) << 8) | in[p + 1]) % 2048;
      p += 2;
      n = std::min(n, len - p);
      std::size_t sealed = n + kTagSize;
      wire.push_back(std::byte(sealed >> 8));
      wire.push_back(std::byte(sealed & 0xff));
      std::size_t at = wire.size();
      wire.resize(at + sealed);
      zv::ConstBytes piece(reinterpret_cast<const std::byte*>(in + p), n);
      if (!sealer.seal(frame_nonce(seq++), std::span(&piece, 1), std::span(wire).subspan(at, sealed))) return 0;
      p += n;
    }
  }
  drive(wire, slices, nslices);
  return 0;
}
