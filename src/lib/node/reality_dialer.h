// A node's REALITY route: connections to a destination through the node's
// REALITY relay (VLESS with the vision flow inside a TLS 1.3 session that
// shows a browser's hello and checks the relay's proof instead of a
// certificate chain). The exchanger makes one per direct node whose routes
// carry a relay and dials VMess through it.
#pragma once

#include <atomic>
#include <optional>
#include <string>

#include <boost/asio/ip/address.hpp>

#include "lib/protocol/records.h"
#include "lib/reality/config.h"
#include "lib/reality/seal.h"
#include "runtime/async_mutex.h"
#include "runtime/conn.h"
#include "runtime/context.h"

namespace zv::node {

// "26.7.28" -> {26, 7, 28}: three dot-separated numbers of 0 to 255.
Result<reality::Version> parseRealityVersion(std::string_view text);

class RealityDialer {
 public:
  // Made, not started: the relay's settings are checked on the first dial.
  explicit RealityDialer(protocol::RealityRelay config, reality::Version version = reality::kDefaultVersion);

  // A connection to destination (host:port) through the relay. Dials are
  // serialised; the settings are (re)checked when the bind address changed.
  Task<Result<ConnPtr>> Dial(Context ctx, std::string destination);
  // Later dials fail with the closed-connection error.
  void Close();

  const protocol::RealityRelay& config() const { return config_; }

 private:
  Result<void> start(std::optional<asio::ip::address> bind);

  protocol::RealityRelay config_;
  reality::Version version_;
  AsyncMutex mu_;
  std::optional<reality::ClientConfig> engine_;  // guarded by mu_
  std::optional<asio::ip::address> bindIP_;      // guarded by mu_
  std::atomic<bool> closed_{false};
};

}  // namespace zv::node
