/*
 * Guards the live configuration and writes it to disk. Readers take a copy and writers pass a
 * function that runs under the lock, so file and network work is done on copies with no
 * configuration lock held. Saving goes through the API cache first and the configuration file
 * second, and the outcome of the first step decides whether the legacy keys are carried into the
 * second.
 */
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
  // fn runs with cfgMu_ held, and the mutex is not recursive: calling config() or updateConfig()
  // from inside it would deadlock.
  fn(cfg_);
}

void control::keepLegacyKeys(LegacyAPIKeys keys) {
  std::lock_guard lock(legacyMu_);
  legacyKeys_ = std::move(keys);
}

std::optional<LegacyAPIKeys> control::keptLegacyKeys() const {
  std::lock_guard lock(legacyMu_);
  return legacyKeys_;
}

void control::saveClientConfig() {
  Config c = config();
  std::optional<LegacyAPIKeys> keep;
  {
    std::lock_guard lock(legacyMu_);
    if (legacyKeys_) {
      // The kept copy takes the live values, so a sign-out also empties the keys in the file.
      legacyKeys_->api_token = c.APIToken;
      legacyKeys_->api_email = c.APIEmail;
      keep = legacyKeys_;
    }
  }
  if (auto r = writeConfigFile(cfgPath, c, keep ? &*keep : nullptr); !r) logf("save client config: %v", r.error());
}

void control::saveConfig() {
  // The cache first: once it holds the account state, the file may drop the
  // legacy keys in the same rewrite.
  if (saveAPIState) {
    if (auto r = saveAPIState(config()); !r) {
      logf("api cache: state write failed: %v", r.error());
    } else {
      std::lock_guard lock(legacyMu_);
      legacyKeys_.reset();
    }
  }
  saveClientConfig();
}

void control::closeProxyListeners() {
  socks5Stop(*this);
  std::vector<std::shared_ptr<TcpListener>> lns;
  {
    std::lock_guard lock(proxyMu);
    // Swapped out under the lock and closed after it, so proxyMu is not held during close() and a
    // second call finds an empty list.
    lns.swap(proxyListeners);
  }
  for (auto& l : lns) l->close();
}

}  // namespace zv
