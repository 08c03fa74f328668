// A user-space TCP/IP stack (lwIP) for the global-mode device: raw IPv4 and
// IPv6 packets go in, the stack's packets come out through a callback, and
// every TCP connection to any address and port is accepted and handed to the
// application as a Conn, with the addresses the program used. UDP datagrams
// to any address reach a callback; replies are sent from any address.
//
// Threading: lwIP has no locks. The stack lives on one strand (its
// executor); every call, every callback and every flow operation happens
// there. Flows' close() and Netstack::close() may be called from any thread
// (they post). lwIP keeps its state in globals, so one Netstack at a time
// exists in a process.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/strand.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "runtime/conn.h"
#include "runtime/io.h"

namespace zv::netstack {

struct Endpoint {
  asio::ip::address address;
  std::uint16_t port = 0;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};
// "1.2.3.4:80", "[2001:db8::1]:443"
std::string to_string(const Endpoint& e);

// One accepted TCP connection. source() is the program's end, destination()
// the address it connected to (the stack answers as that address). Reads
// give the window back to the program only as the application consumes
// them; writes wait for room in the stack's send buffer.
class TcpFlow : public Conn {
 public:
  virtual Endpoint source() const = 0;
  virtual Endpoint destination() const = 0;
  // Ends the connection with a reset instead of an orderly close.
  virtual void abort() = 0;
};

struct Datagram {
  Endpoint source;
  Endpoint destination;
  std::string payload;
};

struct Options {
  // The stack's own address; packets to every other address are accepted
  // too.
  asio::ip::address_v4 address = asio::ip::make_address_v4("10.111.222.1");
  unsigned prefix = 24;
  unsigned mtu = 1400;
  // Handshakes in progress plus connections not yet handed over, over all
  // ports; SYNs beyond it are dropped (the program retries).
  unsigned max_pending = 4096;
  // Bytes written to flows and not yet acknowledged by the programs, over
  // all flows: each flow may have an equal share queued, at least
  // min_flow_send and at most the stack's send buffer, so one bulk flow
  // gets the whole buffer and a thousand share a bounded amount of memory.
  std::size_t send_budget = 16u << 20;
  std::size_t min_flow_send = 8u << 10;
};

class Netstack {
 public:
  // Receives every packet the stack sends, on the stack's strand; the bytes
  // are valid only during the call.
  using PacketSink = std::function<void(ConstBytes packet)>;
  using TcpHandler = std::function<void(std::unique_ptr<TcpFlow>)>;
  using UdpHandler = std::function<void(Datagram)>;

  // Starts the stack on a strand of ex. Fails when another stack exists.
  static Result<std::shared_ptr<Netstack>> create(Executor ex, Options opt, PacketSink out);
  virtual ~Netstack() = default;

  virtual Executor get_executor() = 0;
  // Handlers for new TCP connections and for UDP datagrams. Without a TCP
  // handler, connection attempts are refused with a reset; without a UDP
  // handler, datagrams are dropped.
  virtual void set_tcp_handler(TcpHandler h) = 0;
  virtual void set_udp_handler(UdpHandler h) = 0;
  // One IP packet from the device (copied). Packets that are not IPv4 or
  // IPv6, not TCP or UDP, or fail their checksums are dropped.
  virtual void input(ConstBytes packet) = 0;
  // Sends a UDP datagram from any address and port to the program at to.
  virtual Result<void> send_udp(const Endpoint& from, const Endpoint& to, ConstBytes payload) = 0;
  // Resets every connection and stops the stack. Idempotent, thread-safe.
  virtual void close() = 0;
};

}  // namespace zv::netstack
