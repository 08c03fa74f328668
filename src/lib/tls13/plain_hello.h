// An ordinary TLS 1.3 ClientHello for a server name: X25519, the three
// suites the engine speaks, the signature schemes it verifies, and ALPN when
// asked. A REALITY or browser-shaped hello builds its own parts instead.
#pragma once

#include <string_view>

#include "lib/tls13/client_hello.h"
#include "lib/tls13/x25519.h"
#include "runtime/error.h"

namespace zv::tls13 {

struct PlainHello {
  ClientHelloParts parts;
  Bytes message;  // encode_client_hello(parts)
  X25519Key key;  // the private half of the key share it carries
};

// server_name goes out as SNI unless it is an IP literal (which SNI may not
// carry); random, session id and key share are fresh.
Result<PlainHello> plain_client_hello(std::string_view server_name,
                                      std::span<const std::string_view> alpn = {});

// True for a dotted IPv4 or an IPv6 literal (brackets allowed).
bool is_ip_literal(std::string_view host);

}  // namespace zv::tls13
