// The control server's request guard: keeps other web sites and other hosts
// away from the loopback control API.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "core/control/http_server.h"

namespace zv {

// The state-changing control paths: only POST reaches them.
const std::set<std::string>& postOnlyPaths();

class ControlGuard {
 public:
  explicit ControlGuard(const std::string& control_addr);
  const std::vector<std::string>& allowedHosts() const { return allowed_; }
  // Decides on the request header alone.
  HeadDecision check(const HttpRequest& head) const;

  static constexpr std::size_t kChatSendLimit = 1'024'000;
  static constexpr std::size_t kAPILimit = 65'536;
  // Pages take no bodies; this only bounds what a client can make us buffer.
  static constexpr std::size_t kPageLimit = 1'024'000;

 private:
  std::vector<std::string> allowed_;
};

}  // namespace zv
