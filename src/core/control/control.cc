#include "core/control/control.h"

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

Result<void> control::saveConfig() {
  Config c = config();
  return writeConfigFile(cfgPath, c, legacyKeys.any() ? &legacyKeys : nullptr);
}

void control::closeProxyListeners() {
  std::vector<std::shared_ptr<TcpListener>> lns;
  {
    std::lock_guard lock(proxyMu);
    lns.swap(proxyListeners);
  }
  for (auto& l : lns) l->close();
}

}  // namespace zv
