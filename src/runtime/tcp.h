// TCP connections and listeners behind the Conn interface.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <optional>

#include "runtime/conn.h"
#include "runtime/context.h"

namespace zv {

using tcp = asio::ip::tcp;

class TcpConn final : public Conn {
 public:
  explicit TcpConn(tcp::socket sock);
  ~TcpConn() override;

  Executor get_executor() override;
  Task<Result<std::size_t>> read_some(Bytes buf) override;
  using Conn::write;
  Task<Result<void>> write(std::span<const ConstBytes> bufs) override;
  Task<Result<void>> close_write() override;
  void close() override;
  void set_read_deadline(TimePoint t) override;
  void set_write_deadline(TimePoint t) override;
  std::string local_address() const override;
  std::string remote_address() const override;

  tcp::socket& socket() { return sock_; }

 private:
  struct Direction;
  Task<Result<void>> deadline_guarded(Direction& d, bool is_read, std::function<Task<boost::system::error_code>()> op);

  tcp::socket sock_;
  std::string local_, remote_;
  std::unique_ptr<Direction> rd_, wr_;
  std::shared_ptr<std::atomic<bool>> closed_;
};

// The socket of a connection that sets no deadlines, used directly: one
// read tried at once, waiting for readiness only when nothing is there
// (0: the peer's end of stream).
Task<Result<std::size_t>> socket_recv_some(tcp::socket& sock, Bytes buf);
// Writes all of data the same way, waiting for room only when there is none.
Task<Result<void>> socket_send_all(tcp::socket& sock, ConstBytes data);

// "host:port" splitting with IPv6 brackets ("[::1]:80").
struct HostPort {
  std::string host;
  std::string port;
};
Result<HostPort> split_host_port(std::string_view addr);
std::string join_host_port(std::string_view host, std::string_view port);
// addr when it already splits into host and port; otherwise addr with
// ":" + port, a bare IPv6 address put in brackets first ("::1" -> "[::1]:53").
std::string with_default_port(std::string_view addr, std::string_view port);
std::string endpoint_string(const tcp::endpoint& ep);

// Dials host:port, trying each resolved address in turn, within ctx.
Task<Result<std::unique_ptr<TcpConn>>> dial_tcp(const Context& ctx, std::string_view addr);

class TcpListener {
 public:
  // Opens a listener on host:port ("127.0.0.1:0" picks a port).
  static Result<std::unique_ptr<TcpListener>> listen(Executor ex, std::string_view addr);
  ~TcpListener();

  Task<Result<std::unique_ptr<TcpConn>>> accept();
  // Thread-safe; a pending accept ends with a "closed" error.
  void close();
  std::string address() const { return addr_; }
  std::uint16_t port() const { return port_; }

 private:
  explicit TcpListener(tcp::acceptor a);
  tcp::acceptor acc_;
  std::string addr_;
  std::uint16_t port_ = 0;
  std::atomic<bool> closed_{false};
};

}  // namespace zv
