// The VMess client: one Client per dial, producing a Conn that carries one
// TCP stream to the target through a VMess server, over plain TCP, a
// caller-supplied carrier (a REALITY tunnel) and optionally TLS.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "lib/vmess/header.h"
#include "lib/vmess/tls.h"
#include "runtime/conn.h"
#include "runtime/context.h"
#include "runtime/tcp.h"

namespace zv::vmess {

// Opens the carrier to the server address (host:port).
using DialFn = std::function<Task<Result<ConnPtr>>(const Context&, const std::string&)>;

// Runs on a socket bound to a local address, before it connects; an error
// fails that attempt (global mode ties the socket to an interface here).
using SocketHook = std::function<Result<void>(tcp::socket&, const asio::ip::address& local)>;

// TCP to addr (host:port) with keep-alive, from local_ip when one is set
// (then bound_hook runs on each socket after the bind).
Task<Result<ConnPtr>> dial_tcp_from(const Context& ctx, const std::string& addr,
                                    const std::optional<std::string>& local_ip, SocketHook bound_hook = {});

struct Client {
  std::string server;    // host:port
  std::string uuid;      // the user id
  int alter_id = 0;      // 0: AEAD header; above 0: the legacy MD5 header
  std::string security;  // "", "auto", "chacha20(-poly1305)", "aes-128-gcm", "none", "zero"
  std::optional<TlsConfig> tls;
  DialFn dial;                          // empty: TCP
  std::optional<std::string> local_ip;  // source address of the TCP dial

  // Opens the carrier, sends the request header for target (host:port) and
  // returns the connection; the response header is read by the first read.
  Task<Result<ConnPtr>> Dial(const Context& ctx, std::string target) const;
};

class Conn final : public zv::Conn {
 public:
  ~Conn() override;

  Executor get_executor() override;
  // The first read decodes the response header. The server's end-of-stream
  // chunk reads as end of stream.
  Task<Result<std::size_t>> read_some(Bytes buf) override;
  // Chunks of at most 8192 bytes; several chunks leave in one carrier write.
  using zv::Conn::write;
  Task<Result<void>> write(std::span<const ConstBytes> bufs) override;
  // Sends the end-of-stream chunk; reading goes on.
  Task<Result<void>> close_write() override;
  // Sends the end-of-stream chunk when no write is in progress (giving it 100
  // milliseconds), then closes the carrier.
  void close() override;
  void set_read_deadline(TimePoint t) override;
  void set_write_deadline(TimePoint t) override;
  std::string local_address() const override;
  std::string remote_address() const override;

  struct State;

  // Sends the request header over carrier and returns the connection. Only
  // the client and tests that script a server call it directly.
  struct Setup {
    Uuid uuid{};
    u8 security = kSecChacha20Poly1305;
    bool aead = true;  // false: the legacy header
    Target target;
    std::int64_t unix_time = 0;  // 0: now
  };
  static Task<Result<std::unique_ptr<Conn>>> Handshake(std::shared_ptr<zv::Conn> carrier, Setup setup);

 private:
  explicit Conn(std::shared_ptr<State> s);
  std::shared_ptr<State> s_;
};

}  // namespace zv::vmess
