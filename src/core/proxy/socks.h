// The local SOCKS5 proxy: CONNECT only, no authentication.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "runtime/conn.h"
#include "runtime/tasks.h"
#include "runtime/tcp.h"

namespace zv {

class exchanger;
struct stats;

// Reply codes the server sends.
inline constexpr std::uint8_t kSocksSucceeded = 0x00;
inline constexpr std::uint8_t kSocksConnRefused = 0x05;  // any route failure
inline constexpr std::uint8_t kSocksCmdNotSupported = 0x07;
inline constexpr std::uint8_t kSocksAddrNotSupported = 0x08;

// Every reply: version, code, reserved, IPv4 type, zero address and port.
std::array<std::byte, 10> socksReply(std::uint8_t code);
// The host text of an address of type 1 (4 bytes) or 4 (16 bytes; an
// IPv4-mapped address in dotted form).
std::string socksIPHost(std::span<const std::byte> addr);

// Accept loop; every connection runs on a task of `tasks`. Ends when the
// listener is closed.
Task<void> serveSocks(std::shared_ptr<TcpListener> ln, std::shared_ptr<exchanger> ex, std::shared_ptr<stats> st,
                      TaskGroup& tasks);
// Serves one client from greeting to the end of its relay.
Task<void> socksHandleConn(std::shared_ptr<Conn> client, std::shared_ptr<exchanger> ex, std::shared_ptr<stats> st);

}  // namespace zv
