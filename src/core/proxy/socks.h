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

// A CONNECT request (the message after the greeting) decoded from the bytes
// read so far. The request is read in exact pieces, never past its end, so
// whatever the client sends early stays for the relay.
struct SocksRequest {
  enum Status { more, ok, refused } status = more;
  std::size_t need = 0;    // more: bytes the request takes at least
  std::uint8_t code = 0;   // refused: the reply code
  std::string host;        // ok: name or address text
  std::uint16_t port = 0;  // ok
  std::size_t size = 0;    // ok: bytes the request took
};
SocksRequest socksDecodeRequest(std::span<const std::byte> in);
// Every request is at most this long: a 255-byte name with its port.
inline constexpr std::size_t kSocksMaxRequest = 4 + 1 + 255 + 2;

// Accept loop; every connection runs on a task of `tasks`. Ends when the
// listener is closed.
Task<void> serveSocks(std::shared_ptr<TcpListener> ln, std::shared_ptr<exchanger> ex, std::shared_ptr<stats> st,
                      TaskGroup& tasks);
// Serves one client from greeting to the end of its relay.
Task<void> socksHandleConn(std::shared_ptr<Conn> client, std::shared_ptr<exchanger> ex, std::shared_ptr<stats> st);

}  // namespace zv
