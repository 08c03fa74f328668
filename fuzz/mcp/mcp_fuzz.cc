// Feeds arbitrary bytes to the pure MCP/1 pieces: the padding reader (in
// uneven pieces, checked against a plain re-parse), the padding writer (whose
// output must read back), the ECH list parser and the text checks. Any crash,
// hang or sanitizer report is a finding.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "protocol/mcp/client_config.h"
#include "protocol/mcp/ech.h"
#include "protocol/mcp/padding.h"
#include "protocol/mcp/public_target.h"

namespace {

using namespace zv;

#define CHECK(cond)        \
  do {                     \
    if (!(cond)) abort();  \
  } while (0)

// The records of in read plainly: the data up to the first bad header, and
// whether one was found.
std::vector<std::byte> plain_records(ConstBytes in, bool& bad) {
  std::vector<std::byte> out;
  bad = false;
  while (in.size() >= 4) {
    const std::size_t d = std::to_integer<std::size_t>(in[0]) << 8 | std::to_integer<std::size_t>(in[1]);
    const std::size_t p = std::to_integer<std::size_t>(in[2]) << 8 | std::to_integer<std::size_t>(in[3]);
    if (d == 0 || d > mcp::kMaxPadData || p > mcp::kMaxPadding) {
      bad = true;
      return out;
    }
    const std::size_t n = std::min(d, in.size() - 4);
    out.insert(out.end(), in.begin() + 4, in.begin() + 4 + static_cast<std::ptrdiff_t>(n));
    if (in.size() < 4 + d + p) break;
    in = in.subspan(4 + d + p);
  }
  return out;
}

void fuzz_reader(ConstBytes in) {
  mcp::padReader r;
  std::vector<std::byte> got;
  std::vector<std::byte> out(777);
  std::size_t pos = 0, step = 1;
  bool failed = false;
  while (!failed) {
    auto n = r.read(out);
    if (!n) {
      failed = true;
      break;
    }
    if (*n > 0) {
      got.insert(got.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*n));
      continue;
    }
    if (pos == in.size()) break;
    auto room = r.space();
    CHECK(!room.empty());
    const std::size_t k = std::min({room.size(), in.size() - pos, step});
    std::memcpy(room.data(), in.data() + pos, k);
    r.commit(k);
    pos += k;
    step = step * 7 % 1013 + 1;
  }
  bool bad = false;
  auto want = plain_records(in, bad);
  CHECK(failed == bad);
  CHECK(got == want);
}

void fuzz_writer(ConstBytes in) {
  std::size_t i = 0;
  mcp::padWriter w([&] { return i < in.size() ? std::to_integer<std::size_t>(in[i++]) : std::size_t{0}; });
  ConstBytes rest = in;
  std::vector<std::byte> wire;
  while (!rest.empty()) {
    auto rec = w.record(rest);
    CHECK(rec.size() <= mcp::kMaxPadRecord);
    wire.insert(wire.end(), rec.begin(), rec.end());
  }
  mcp::padReader r;
  std::vector<std::byte> got(in.size() + 1);
  std::size_t have = 0, pos = 0;
  for (;;) {
    auto n = r.read(Bytes(got).subspan(have));
    CHECK(n.has_value());
    have += *n;
    if (*n > 0) continue;
    if (pos == wire.size()) break;
    pos += r.feed(ConstBytes(wire).subspan(pos));
  }
  CHECK(have == in.size());
  CHECK(std::memcmp(got.data(), in.data(), have) == 0);
  CHECK(!r.mid_record());
}

void fuzz_ech(ConstBytes in) {
  std::span<const std::uint8_t> list(reinterpret_cast<const std::uint8_t*>(in.data()), in.size());
  auto configs = mcp::parseECHConfigList(list);
  if (!configs) return;
  CHECK(!configs->empty());
  for (const auto& c : *configs) {
    CHECK(!c.public_key.empty());
    CHECK(!c.public_name.empty() && c.public_name.size() <= 253);
    // A public name is refused as the host it equals.
    auto same = mcp::validateECHForHost(list, c.public_name);
    CHECK(!same);
  }
}

void fuzz_text(ConstBytes in) {
  std::string_view s = as_string(in);
  (void)mcp::AllowsPublicWebTarget(s);
  if (auto ep = mcp::checkEndpoint(s)) {
    CHECK(!ep->host.empty());
    CHECK(!ep->port.empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ConstBytes in(reinterpret_cast<const std::byte*>(data), size);
  fuzz_reader(in);
  fuzz_writer(in);
  fuzz_ech(in);
  fuzz_text(in);
  return 0;
}
