// TLS in front of a plain-HTTP sandbox service: terminates TLS with the
// sandbox certificate and forwards the bytes to the service's own loopback
// listener. The server name the client asked for (SNI) decides which
// "reachability" switch applies, so one backend can play several hosts
// (primary API, gateway) that tests take down separately.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "runtime/tcp.h"
#include "sandbox/pki.h"

namespace zv::sandbox {

class TlsFront {
 public:
  // Whether a connection for the given server name (empty without SNI) is
  // refused: it is closed right after the TCP accept, as an unreachable host
  // looks to a client.
  using DownFn = std::function<bool(const std::string& server_name)>;

  static Result<std::unique_ptr<TlsFront>> start(Executor ex, const Pki& pki, std::unique_ptr<TcpListener> ln,
                                                 std::string upstream, DownFn down);
  ~TlsFront();

  void close();
  std::string address() const { return addr_; }
  // The port number of the front.
  int port() const;

  nlohmann::ordered_json stats() const;

  struct State;

 private:
  TlsFront() = default;
  std::shared_ptr<State> s_;
  std::string addr_;
};

}  // namespace zv::sandbox
