#include "core/control/control.h"

#include "core/control/socks5.h"
#include "runtime/log.h"

namespace zv {

control::control(Executor e, std::filesystem::path cfg_path, Config cfg)
    : ex(std::move(e)), cfgPath(std::move(cfg_path)), cfg_(std::move(cfg)) {}

Config control::config() const {
  std::lock_guard lock(cfgMu_);
  return cfg_;
}

void control::updateConfig(const std::function<void(Config&)>& fn) {
  std::lock_guard lock(cfgMu_);
  fn(cfg_);
}

void control::saveClientConfig() {
  Config c = config();
  if (auto r = writeConfigFile(cfgPath, c, legacyKeys.any() ? &legacyKeys : nullptr); !r)
    logf("save client config: %v", r.error());
}

void control::saveConfig() {
  saveClientConfig();
  if (!saveAPIState) return;
  if (auto r = saveAPIState(config()); !r) logf("api cache: state write failed: %v", r.error());
}

void control::closeProxyListeners() {
  socks5Stop(*this);
  std::vector<std::shared_ptr<TcpListener>> lns;
  {
    std::lock_guard lock(proxyMu);
    lns.swap(proxyListeners);
  }
  for (auto& l : lns) l->close();
}

}  // namespace zv
