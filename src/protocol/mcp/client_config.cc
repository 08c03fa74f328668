/*
 * Turns a raw URL and the caller's TLS settings into the checked pair a client dials with, or into
 * the first error found. The endpoint is split first because its host becomes the server name when
 * the settings have none, and the ECH check needs that final name. The caller's settings are never
 * modified; the changes go into a copy.
 */
#include "protocol/mcp/client_config.h"

#include <boost/asio/ip/address.hpp>
#include <charconv>

#include "protocol/mcp/ech.h"
#include "runtime/text.h"

namespace zv::mcp {

namespace {

// Letters, digits and the few marks host names and IPv4 literals use; the
// URL must not smuggle anything else into the name the TLS layer checks.
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_';
}

bool valid_port(std::string_view p) {
  if (p.empty() || p.size() > 5) return false;
  // from_chars takes neither sign nor blanks, and the end test refuses trailing characters as in
  // "80a". Five digits can still exceed the range, so 65536 falls to the last test.
  unsigned v = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
  return ec == std::errc{} && end == p.data() + p.size() && v >= 1 && v <= 65535;
}

}  // namespace

Result<Endpoint> checkEndpoint(std::string_view url) {
  auto refuse = [] { return fail("MCP/1 requires an HTTPS endpoint without a path or credentials"); };
  constexpr std::string_view kScheme = "https://";
  if (url.size() < kScheme.size() || !equal_fold(url.substr(0, kScheme.size()), kScheme)) return refuse();
  std::string_view rest = url.substr(kScheme.size());
  const auto end = rest.find_first_of("/?#");
  // Without a delimiter end is npos, and substr then takes all of rest.
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  if (!tail.empty() && tail != "/") return refuse();  // a path, a query or a fragment
  if (authority.find('@') != std::string_view::npos) return refuse();

  Endpoint ep{std::string(url), {}, "443"};
  std::string_view port;
  bool has_port = false;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return refuse();
    ep.host = std::string(authority.substr(1, close - 1));
    boost::system::error_code ec;
    (void)boost::asio::ip::make_address_v6(ep.host, ec);
    // The address parser accepts a zone such as "fe80::1%eth0", which is refused here.
    if (ec || ep.host.find('%') != std::string::npos) return refuse();
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return refuse();
      port = after.substr(1);
      has_port = true;
    }
  } else {
    // An IPv6 address without brackets fails as well: "fe80::1" splits into host "fe80" and port
    // ":1", which is no number.
    const auto colon = authority.find(':');
    ep.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      has_port = true;
    }
    for (char c : ep.host)
      if (!is_name_char(c)) return refuse();
  }
  if (ep.host.empty()) return refuse();
  // has_port tells "host:" from "host": the first has an empty port and is refused, the second
  // keeps 443.
  if (has_port) {
    if (!valid_port(port)) return refuse();
    ep.port = std::string(port);
  }
  return ep;
}

Result<TLSOptions> checkTLSOptions(const TLSOptions* tls, const Endpoint& endpoint) {
  if (tls == nullptr || !tls->verify_certificates) return fail("MCP/1 requires server certificate verification");
  TLSOptions out = *tls;
  // Must come before the ECH check, which would otherwise compare the cover name with an empty
  // host.
  if (out.server_name.empty()) out.server_name = endpoint.host;
  if (!out.ech_config_list.empty()) {
    if (auto ok = validateECHForHost(out.ech_config_list, out.server_name); !ok) return fail(ok.error());
  }
  out.min_version = TLSOptions::Version::tls13;
  return out;
}

Result<clientSettings> checkClientSettings(std::string_view url, const TLSOptions* tls) {
  auto ep = checkEndpoint(url);
  if (!ep) return fail(ep.error());
  auto t = checkTLSOptions(tls, *ep);
  if (!t) return fail(t.error());
  return clientSettings{std::move(*ep), std::move(*t)};
}

}  // namespace zv::mcp
