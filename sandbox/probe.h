// The outside services a client checks a node with, played on loopback: a
// what-is-my-IP service (JSON with the caller's address) and a
// connectivity check (204 at /generate_204), over HTTPS with the sandbox's
// certificate, and the what-is-my-IP service over plain HTTP as well.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "runtime/tcp.h"
#include "sandbox/pki.h"

namespace zv::sandbox {

class Probe {
 public:
  // Serves on the two listeners: https_ln with TLS (the Pki's server
  // certificate), http_ln in the clear.
  static Result<std::unique_ptr<Probe>> start(Executor ex, const Pki& pki, std::unique_ptr<TcpListener> https_ln,
                                              std::unique_ptr<TcpListener> http_ln);
  ~Probe();

  // Closes the listeners and every open connection. Thread-safe, idempotent.
  void close();

  // https_ip ("https://127.0.0.1:P/"), https_204 (".../generate_204"),
  // http_ip ("127.0.0.1:Q", the address the client's test_ip_addr takes).
  nlohmann::ordered_json endpoints() const;

  // Switches: the what-is-my-IP answer becomes 503, the 204 becomes 503.
  void set_ip_down(bool on) { ip_down_ = on; }
  bool ip_down() const { return ip_down_; }
  void set_204_down(bool on) { down_204_ = on; }
  bool down_204() const { return down_204_; }

  nlohmann::ordered_json stats() const;

  struct State;

 private:
  Probe() = default;
  std::shared_ptr<State> s_;
  std::atomic<bool> ip_down_{false}, down_204_{false};
  std::string https_addr_, http_addr_;
};

}  // namespace zv::sandbox
