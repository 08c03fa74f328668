#include "protocol/mcp/ech.h"

#include <boost/asio/ip/address.hpp>

#include <array>
#include <string>

#include "runtime/text.h"

namespace zv::mcp {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string encode_base64(const std::vector<std::uint8_t>& in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t v = in[i] << 16 | in[i + 1] << 8 | in[i + 2];
    for (int k = 18; k >= 0; k -= 6) out.push_back(kAlphabet[(v >> k) & 63]);
  }
  std::size_t rest = in.size() - i;
  if (rest > 0) {
    std::uint32_t v = in[i] << 16 | (rest == 2 ? in[i + 1] << 8 : 0);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// Standard padded base64; any character outside the alphabet, a misplaced
// '=' or a length that is not a multiple of 4 fails.
bool decode_base64(std::string_view text, std::vector<std::uint8_t>& out) {
  static const auto table = [] {
    std::array<int, 256> t{};
    t.fill(-1);
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
    return t;
  }();
  if (text.size() % 4 != 0) return false;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      if (c == '=') {
        // Padding only in the last group, only at its end.
        if (i + 4 != text.size() || k < 2) return false;
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return false;
      v[k] = table[static_cast<unsigned char>(c)];
      if (v[k] < 0) return false;
    }
    std::uint32_t n = v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3];
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(n));
  }
  return true;
}

// Big-endian reads over a byte range; a read past the end sets ok to false
// and yields zeros, so a parse checks ok once per step.
struct Cursor {
  std::span<const std::uint8_t> in;
  bool ok = true;

  bool take(std::size_t n, std::span<const std::uint8_t>& out) {
    if (!ok || in.size() < n) return ok = false;
    out = in.first(n);
    in = in.subspan(n);
    return true;
  }
  std::uint32_t num(std::size_t n) {
    std::span<const std::uint8_t> b;
    if (!take(n, b)) return 0;
    std::uint32_t v = 0;
    for (auto c : b) v = v << 8 | c;
    return v;
  }
  // A block prefixed by its n-byte length.
  std::span<const std::uint8_t> block(std::size_t n) {
    std::span<const std::uint8_t> b;
    const std::size_t len = num(n);
    if (ok) take(len, b);
    return b;
  }
};

bool is_ip_literal(std::string_view s) {
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(std::string(s), ec);
  return !ec;
}

// Letters, digits and inner hyphens, labels of 1 to 63 characters, at least
// two labels, at most 253 characters.
bool is_dns_name(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  std::size_t labels = 0;
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t end = s.find('.', start);
    if (end == std::string_view::npos) end = s.size();
    std::string_view label = s.substr(start, end - start);
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      if (!alnum && c != '-') return false;
    }
    ++labels;
    start = end + 1;
  }
  return labels >= 2;
}

// The contents of a version 0xfe0d entry, which must end exactly with its
// extensions.
bool parse_contents(std::span<const std::uint8_t> body, echConfig& out) {
  Cursor c{body};
  out.config_id = static_cast<std::uint8_t>(c.num(1));
  out.kem_id = static_cast<std::uint16_t>(c.num(2));
  auto key = c.block(2);
  auto suites = c.block(2);
  (void)c.num(1);  // maximum name length
  auto name = c.block(1);
  (void)c.block(2);  // extensions
  if (!c.ok || !c.in.empty()) return false;
  if (key.empty() || suites.empty() || suites.size() % 4 != 0) return false;
  out.public_key.assign(key.begin(), key.end());
  out.public_name.assign(name.begin(), name.end());
  return !is_ip_literal(out.public_name) && is_dns_name(out.public_name);
}

}  // namespace

Result<std::vector<echConfig>> parseECHConfigList(std::span<const std::uint8_t> list) {
  auto invalid = [] { return fail("invalid ECH configuration list"); };
  Cursor c{list};
  auto entries = c.block(2);
  if (!c.ok || !c.in.empty()) return invalid();
  std::vector<echConfig> out;
  Cursor e{entries};
  while (!e.in.empty()) {
    auto start = e.in;
    const std::uint32_t version = e.num(2);
    auto body = e.block(2);
    if (!e.ok) return invalid();
    if (version != kECHVersion) continue;
    echConfig cfg;
    if (!parse_contents(body, cfg)) return invalid();
    cfg.bytes.assign(start.begin(), start.begin() + static_cast<std::ptrdiff_t>(4 + body.size()));
    out.push_back(std::move(cfg));
  }
  if (out.empty()) return invalid();
  return out;
}

Result<void> validateECHForHost(std::span<const std::uint8_t> list, std::string_view host) {
  auto configs = parseECHConfigList(list);
  if (!configs) return fail(configs.error());
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  for (const auto& cfg : *configs)
    if (equal_fold(cfg.public_name, host)) return fail("ECH public name must differ from the MCP hostname");
  return {};
}

Result<std::vector<std::uint8_t>> DecodeECHConfigList(std::string_view text) {
  auto invalid = [] { return fail("invalid ECH configuration list"); };
  std::vector<std::uint8_t> list;
  // The re-encoding check also refuses non-zero bits left over in the last
  // group, which a lenient decoder drops.
  if (!decode_base64(text, list) || encode_base64(list) != text) return invalid();
  if (list.size() < 6 || list.size() > 65537) return invalid();
  if (static_cast<std::size_t>(list[0] << 8 | list[1]) != list.size() - 2) return invalid();
  return list;
}

}  // namespace zv::mcp
