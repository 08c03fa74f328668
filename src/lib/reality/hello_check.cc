/*
 * Decides whether a ClientHello comes from a client this relay should serve. check_client_hello
 * checks the framing, then the server name, then opens the session id with the relay's private key
 * and tests the version, time and short id found inside, and last looks for a usable key share.
 * The first failed check ends the work with a reason. Success yields the auth key for the proof
 * certificate together with the server name.
 */
#include "lib/reality/hello_check.h"

#include <algorithm>
#include <cstdlib>

#include "lib/tls13/handshake.h"
#include "lib/tls13/p256.h"
#include "runtime/format.h"

namespace zv::reality {
namespace {

// The hello's extensions; views into hello.
Result<std::vector<tls13::Extension>> hello_extensions(ByteView hello) {
  // Skips the handshake header (4), the version (2) and the random (32), so i is 38, the length
  // byte of the session id.
  std::size_t i = 4 + 2 + 32;
  // i is advanced by lengths from the hello before it is checked, so it may lie past the end.
  // Testing size >= i first keeps the subtraction from wrapping.
  auto need = [&](std::size_t n) { return hello.size() >= i && hello.size() - i >= n; };
  if (!need(1)) return fail("reality: truncated ClientHello");
  i += 1 + hello[i];
  if (!need(2)) return fail("reality: truncated ClientHello");
  i += 2 + tls13::get_u16(&hello[i]);
  if (!need(1)) return fail("reality: truncated ClientHello");
  i += 1 + hello[i];
  // A hello that ends after its compression methods is not an error here. It has no extensions, so
  // its server name comes out empty.
  if (!need(2)) return std::vector<tls13::Extension>();
  const std::size_t ext_len = tls13::get_u16(&hello[i]);
  i += 2;
  if (!need(ext_len)) return fail("reality: truncated ClientHello");
  return tls13::parse_extensions(hello.subspan(i, ext_len));
}

// The host name of the server_name extension; empty without one.
Result<std::string> server_name_of(const std::vector<tls13::Extension>& exts) {
  for (const auto& e : exts) {
    if (e.type != tls13::ext::server_name) continue;
    // list length, then entries of type, length, name
    ByteView list = e.data;
    if (list.size() < 2) return fail("reality: bad server_name");
    list = list.subspan(2);
    while (list.size() >= 3) {
      const std::size_t n = tls13::get_u16(&list[1]);
      if (list.size() - 3 < n) return fail("reality: bad server_name");
      // Entry type 0 is a host name, and the first one wins. Entries of other types are stepped
      // over, and a list without a host name is refused below.
      if (list[0] == 0) return std::string(list.begin() + 3, list.begin() + 3 + static_cast<std::ptrdiff_t>(n));
      list = list.subspan(3 + n);
    }
    return fail("reality: bad server_name");
  }
  return std::string();
}

// Whether the key_share holds a share of a group our TLS server answers
// (X25519 or secp256r1). OpenSSL here has no X25519MLKEM768: a hello with
// only the hybrid share would get a HelloRetryRequest, which no REALITY
// client expects.
bool has_classic_share(const std::vector<tls13::Extension>& exts) {
  for (const auto& e : exts) {
    if (e.type != tls13::ext::key_share || e.data.size() < 2) continue;
    ByteView shares = e.data.subspan(2);
    while (shares.size() >= 4) {
      const auto group = static_cast<std::uint16_t>(tls13::get_u16(shares.data()));
      const std::size_t len = tls13::get_u16(shares.data() + 2);
      if (shares.size() - 4 < len) return false;
      // The length must fit the group: 32 bytes for X25519, 65 for an uncompressed P-256 point. A
      // share of another group or length is skipped and the search goes on.
      if ((group == tls13::kGroupX25519 && len == 32) || (group == tls13::kGroupSecp256r1 && len == 65)) return true;
      shares = shares.subspan(4 + len);
    }
  }
  return false;
}

}  // namespace

Result<AcceptedHello> check_client_hello(ByteView hello, ByteView relay_private, const RelayPolicy& policy,
                                         std::int64_t now) {
  // The size test comes first because the next two read the 4-byte header. The 24-bit length
  // excludes that header, so a 200-byte message must declare 196.
  if (hello.size() < 4 || hello[0] != 1 || tls13::get_u24(&hello[1]) != hello.size() - 4)
    return fail("reality: the ClientHello is not one whole record");
  auto exts = hello_extensions(hello);
  if (!exts) return std::unexpected(exts.error());
  auto sn = server_name_of(*exts);
  if (!sn) return std::unexpected(sn.error());
  // A hello without a server name is looked up as an empty string, so it passes just when the
  // policy lists an empty name.
  if (std::find(policy.server_names.begin(), policy.server_names.end(), *sn) == policy.server_names.end())
    return fail(format("reality: server name %q not served", *sn));
  auto opened = open_client_hello(hello, relay_private);
  if (!opened) return std::unexpected(opened.error());
  // Of the 16 opened bytes, 0 to 2 are the version, 4 to 7 the client's time in big-endian order
  // and 8 to 15 the short id. Byte 3 is not examined.
  const auto& p = opened->plain;
  const Version v = {p[0], p[1], p[2]};
  if (v < policy.min_version || v > policy.max_version)
    return fail(format("reality: client version %d.%d.%d out of range", v[0], v[1], v[2]));
  // Each shifted byte is widened to 64 bits first; shifting a top byte of 0x80 or more as a 32-bit
  // int could turn the time negative.
  const std::int64_t t = std::int64_t{p[4]} << 24 | std::int64_t{p[5]} << 16 | std::int64_t{p[6]} << 8 | p[7];
  // The limit is inclusive and applies both ways: with 120 seconds, a clock 120 seconds fast or
  // slow passes and 121 is refused.
  if (std::abs(now - t) > policy.max_time_skew.count())
    return fail(format("reality: client time %d is %d s off", t, now - t));
  ShortId sid{};
  std::copy_n(p.begin() + 8, sid.size(), sid.begin());
  if (std::find(policy.short_ids.begin(), policy.short_ids.end(), sid) == policy.short_ids.end())
    return fail(format("reality: short id %s unknown",
                       hex_encode(std::string_view(reinterpret_cast<const char*>(sid.data()), sid.size()))));
  if (!has_classic_share(*exts)) return fail("reality: no X25519 or secp256r1 key share");
  return AcceptedHello{opened->auth_key, std::move(*sn)};
}

}  // namespace zv::reality
