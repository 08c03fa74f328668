// A TLS 1.3 front that takes Encrypted Client Hello, in front of a plain
// TCP service (a VMess node's plain inbound, or an MCP/1 endpoint speaking
// HTTP/2 in clear): the sandbox's own TLS server
// with the sandbox certificate, holding the key of one ECH configuration.
// A hello whose offer opens is answered for its inner (real) name; any
// other is answered for the public name, with the current configuration
// list sent back. Relays bytes both ways once the handshake is done. Keeps
// the hello record of the latest connection as it crossed the wire, so that
// tests can look for names in it.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/tls13/ech.h"
#include "runtime/log.h"
#include "runtime/tcp.h"
#include "sandbox/pki.h"

namespace zv::sandbox {

class EchFront {
 public:
  struct Options {
    std::string upstream;  // host:port of the plain service
    std::string public_name;
    // Application protocols offered to clients, in the front's order (empty:
    // none negotiated).
    std::vector<std::string> alpn;
    LogFn log;
  };
  static Result<std::unique_ptr<EchFront>> start(Executor ex, const Pki& pki, std::unique_ptr<TcpListener> ln,
                                                 Options opts);
  ~EchFront();
  void close();

  std::string address() const { return addr_; }
  int port() const;
  // The configuration list whose key the front holds, and one of the same
  // public name whose key it does not (a list gone stale).
  const tls13::Bytes& config_list() const { return list_; }
  const tls13::Bytes& stale_config_list() const { return stale_list_; }
  // Handshakes with the offer accepted and refused, relayed connections,
  // and of the latest handshake the name answered for (the inner one when
  // the offer opened) and its hello record in hex ("outer_hello").
  nlohmann::ordered_json stats() const;

  struct State;

 private:
  EchFront() = default;
  std::shared_ptr<State> s_;
  std::string addr_;
  tls13::Bytes list_, stale_list_;
};

}  // namespace zv::sandbox
