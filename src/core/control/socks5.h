// The extra SOCKS5 listener and its HTTP proxy, meant for other programs,
// and their control route /v1/socks5.
#pragma once

#include <string>
#include <string_view>

#include "core/control/control.h"
#include "core/control/envelope.h"
#include "core/control/http.h"

namespace zv {

// Only a loopback address on an unprivileged port: the extra pair must never
// be reachable from the LAN. The error text is the user-facing sentence.
Result<void> validSocks5Addr(std::string_view addr);
// The port of host:port, 0 when it cannot be split off or parsed.
int portOf(std::string_view addr);
// The configured extra HTTP proxy address, or its default.
std::string socks5HTTPAddr(const Config& cfg);

// enabled, addr, port, http_addr, http_port, running, http_running.
ojson socks5State(control& c);
// Opens whichever extra listener is not open yet and serves it on c.tasks.
Result<void> socks5Start(control& c);
// Closes both extra listeners; connections already accepted go on.
void socks5Stop(control& c);
// POST /v1/socks5.
HttpHandler socks5Handler(control& c);

}  // namespace zv
