// The sandbox's MCP/1 endpoint: HTTP/2 over TLS (the sandbox certificate,
// ALPN h2), or in clear behind a front that ends TLS for it, taking CONNECT requests with Mcp-Version "2" (padded both ways)
// or "1" (plain), each authorised by a bearer grant from a set the backend
// adds to, to destinations on loopback only (or named in its hosts). Switches let tests make it
// refuse version "2", stall its answers or drop connections on a request.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "runtime/tcp.h"
#include "sandbox/pki.h"

namespace zv::sandbox {

class McpEndpoint {
 public:
  struct Options {
    bool plain_only = false;  // version "2" is answered with 400
    // Names taken as 127.0.0.1 (the sandbox's own, as its nodes resolve
    // them).
    std::vector<std::string> hosts;
    // HTTP/2 in clear (prior knowledge): the connections come already
    // decrypted from a TLS front on loopback (the ECH front).
    bool cleartext = false;
  };

  static Result<std::unique_ptr<McpEndpoint>> start(Executor ex, const Pki& pki,
                                                    std::unique_ptr<TcpListener> ln, Options opts);
  static Result<std::unique_ptr<McpEndpoint>> start(Executor ex, const Pki& pki,
                                                    std::unique_ptr<TcpListener> ln) {
    return start(std::move(ex), pki, std::move(ln), Options{});
  }
  ~McpEndpoint();

  // Closes the listener and every connection. Thread-safe, idempotent.
  void close();

  // "https://127.0.0.1:port" (for a cleartext endpoint, the address its
  // front relays to)
  std::string url() const;
  std::string address() const;

  // A grant valid until expiry (Unix seconds). Thread-safe.
  void add_grant(const std::string& token, std::int64_t expiry);
  void remove_grant(const std::string& token);

  // Test switches. Thread-safe.
  void set_plain_only(bool on);
  // Answers wait this long before they are sent (0: none).
  void set_answer_delay(Duration d);
  // Every CONNECT makes the endpoint drop the whole connection unanswered.
  void set_drop_requests(bool on);
  // Answers carry an extra header whose value is this many bytes (0: none).
  void set_answer_header_bytes(std::size_t n);

  // Connections accepted, CONNECTs by version, tunnels opened, rejections
  // (stats() adds the tunnels open now and the most that were open at once).
  std::uint64_t connections() const;
  std::uint64_t requests(std::string_view version) const;
  std::uint64_t tunnels() const;
  std::uint64_t rejected() const;
  nlohmann::ordered_json stats() const;
  nlohmann::ordered_json json() const;  // url, plain_only

  struct State;

 private:
  McpEndpoint() = default;
  std::shared_ptr<State> s_;
};

}  // namespace zv::sandbox
