// System integration of the connection: the system proxy settings and the
// global-mode device. The connection control calls them through these
// interfaces; the operating system backends plug in behind them.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/io.h"

namespace zv::platform {

// The system-wide proxy settings pointing at the local proxies.
class SystemProxy {
 public:
  virtual ~SystemProxy() = default;
  virtual Task<Result<void>> set(std::string socksAddr, std::string httpAddr) = 0;
  virtual Task<Result<void>> clear(std::string socksAddr, std::string httpAddr) = 0;
};

// A running global-mode device with its routes.
class TunRunner {
 public:
  virtual ~TunRunner() = default;
  virtual std::string name() const = 0;
  // Routes traffic into the device again / withdraws the routes (the device
  // stays).
  virtual Task<Result<void>> Activate() = 0;
  virtual Task<Result<void>> Deactivate() = 0;
  virtual Task<void> Stop() = 0;
};

class GlobalMode {
 public:
  virtual ~GlobalMode() = default;
  // The IP address of the interface that carries the default route.
  virtual Task<Result<std::string>> detectPhysicalIP() = 0;
  virtual Task<Result<std::unique_ptr<TunRunner>>> startTun2Socks(std::string socksAddr, std::string dnsUpstream,
                                                                  std::string physicalIP,
                                                                  std::vector<std::string> bypass) = 0;
};

class ProxySettings;

// The backends of this build. The system proxy drives the desktop's settings
// (networksetup on macOS; GNOME or KDE on Linux) and, given a state folder,
// records what it set there until it is cleared (see recoverSystemProxy);
// global mode reports itself unavailable.
std::shared_ptr<SystemProxy> defaultSystemProxy(std::filesystem::path stateDir = {});
// The same over settings found by find (called once, on first use).
std::shared_ptr<SystemProxy> newSystemProxy(std::filesystem::path stateDir,
                                            std::function<std::unique_ptr<ProxySettings>()> find);
// Changes nothing: for a control record that is not the running service's.
std::shared_ptr<SystemProxy> noSystemProxy();
std::shared_ptr<GlobalMode> defaultGlobalMode();

inline constexpr std::string_view kErrGlobalModeUnavailable = "global mode is not available in this build";

}  // namespace zv::platform
