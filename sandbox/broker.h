// The relay broker as the sandbox plays it: JSON-RPC over HTTP POST at "/",
// and GET /v1/info as its health probe. Users live in memory; tokens are
// signed with a key made at start, so the bridge can tell a forged or altered
// token from one this broker issued.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/control/http.h"
#include "lib/protocol/records.h"

namespace zv::sandbox {

// Error texts of rejected tokens, as a real broker words them: the client
// asks for a new token when it sees "invalid token" or "expired".
inline constexpr std::string_view kErrInvalidToken = "invalid token";
inline constexpr std::string_view kErrExpiredToken = "token expired";
inline constexpr std::string_view kErrBadSecret = "invalid uid or secret";

class Broker {
 public:
  struct Options {
    // Lifetime of issued tokens; a negative value issues expired tokens
    // (tests of the client's renewal).
    std::chrono::seconds token_ttl = std::chrono::hours(1);
    std::vector<protocol::NodeDescriptor> nodes = default_nodes();
  };
  static std::vector<protocol::NodeDescriptor> default_nodes();

  Broker();
  explicit Broker(Options opts);

  HttpHandler handler();

  // The route every authenticated caller gets (exit and bridges).
  void set_route(protocol::RouteResponse route);
  void set_token_ttl(std::chrono::seconds ttl);

  // Whether a token was issued here to a known user and is still valid; the
  // error carries kErrInvalidToken or kErrExpiredToken.
  Result<void> check_token(const protocol::Token& t) const;

  std::uint64_t registrations() const;
  std::uint64_t authentications() const { return auths_.load(); }

 private:
  Result<nlohmann::ordered_json> call(const std::string& method, const nlohmann::ordered_json& params);
  Result<protocol::AuthResponse> authenticate(const protocol::AuthRequest& req);
  protocol::Signature sign(const protocol::Token& t) const;

  mutable std::mutex mu_;
  Options opts_;
  std::map<std::uint64_t, std::string> users_;  // uid -> secret
  std::uint64_t next_uid_ = 1000;
  protocol::RouteResponse route_;
  std::string key_;  // HMAC key of token signatures
  std::atomic<std::uint64_t> auths_{0};
};

}  // namespace zv::sandbox
