// The checks a TCPClient makes of its endpoint and TLS settings before it
// dials anything: MCP/1 speaks only to an HTTPS origin, always verifies the
// server's certificate, and never offers an ECH list whose cover name is the
// very name it hides.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.h"

namespace zv::mcp {

// The TLS settings of the connections to the endpoint.
struct TLSOptions {
  enum class Version { tls12, tls13 };
  std::string server_name;  // empty: the endpoint's host
  Version min_version = Version::tls12;
  // Off only by mistake: every client refuses it.
  bool verify_certificates = true;
  // Decoded ECH configuration list (DecodeECHConfigList); empty: no ECH.
  std::vector<std::uint8_t> ech_config_list;
  std::string root_pem;  // trust anchors replacing the system store; empty: system
};

// The parts of an accepted endpoint URL.
struct Endpoint {
  std::string url;   // as given
  std::string host;  // without brackets
  std::string port;  // "443" when the URL has none
};

// url must be "https://host[:port]" with an optional "/" after it: scheme
// https (any case), a non-empty host (a name or a bracketed IPv6 address),
// an optional port of 1 to 65535, no user information, no path but "/", no
// query and no fragment. Anything else: "MCP/1 requires an HTTPS endpoint
// without a path or credentials".
Result<Endpoint> checkEndpoint(std::string_view url);

// The TLS settings the client works with: tls must be given and verify
// certificates ("MCP/1 requires server certificate verification"); an ECH
// list must pass validateECHForHost against the server name (the settings',
// else the endpoint host), whose error is returned. The result is a copy
// with TLS 1.3 as the minimum and the server name filled in.
Result<TLSOptions> checkTLSOptions(const TLSOptions* tls, const Endpoint& endpoint);

struct clientSettings {
  Endpoint endpoint;
  TLSOptions tls;
};

// Both checks in the order a client makes them.
Result<clientSettings> checkClientSettings(std::string_view url, const TLSOptions* tls);

}  // namespace zv::mcp
