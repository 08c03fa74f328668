/*
 * Registers a new user with the broker when the configuration lacks credentials, then keeps the
 * result in cfg and in the file.
 */
#include "core/config/credentials.h"

#include "lib/jrpc/client.h"
#include "runtime/log.h"

namespace zv {

namespace {
struct Registration {
  std::uint64_t uid = 0;
  std::string secret;
};
}  // namespace

Task<void> ensureCredentials(Config& cfg, const std::filesystem::path& path, const LegacyAPIKeys* keep_legacy) {
  // Half a uid and secret pair counts as none; a direct connection carries its own node and needs
  // no registration.
  if ((cfg.UID != 0 && !cfg.Secret.empty()) || !cfg.DirectNode.Address.empty()) co_return;
  jrpc::Client client(cfg.BrokerURL, std::chrono::seconds(30));
  protocol::RegisterResponse reg;
  auto r = co_await client.CallContext(Context::background(), "v1.register_user", nullptr, &reg);
  // A failure leaves cfg unchanged, so a later call tries again.
  if (!r) {
    logf("auto-register failed: %v", r.error());
    co_return;
  }
  cfg.UID = reg.UID;
  cfg.Secret = reg.Secret;
  (void)writeConfigFile(path, cfg, keep_legacy);
  logf("auto-registered as uid=%d (saved to %s)", cfg.UID, path.string());
}

}  // namespace zv
