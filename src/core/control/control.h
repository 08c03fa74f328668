// The shared state of one running service: the live configuration and the
// locks and fields every request task and background task meets.
//
// Lock order, where two are held: routingMu before connMu; connMu before
// acctNodesMu, accessMu and the exchanger's lock; routingMu before s5Mu.
// cfgMu is innermost and only guards copies in and out of cfg.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/account/update.h"
#include "core/api/discovery.h"
#include "core/config/config.h"
#include "platform/network.h"
#include "runtime/async_mutex.h"
#include "runtime/context.h"
#include "runtime/event.h"
#include "runtime/tasks.h"
#include "runtime/tcp.h"

namespace zv {

class exchanger;
struct stats;
class acctClient;

// The launcher's interactive screen capture (window mode only).
using CaptureFn = std::function<Task<Result<std::string>>(Context)>;

// A connection report on its way to the account backend.
struct ConnReport {
  std::string id;  // the diagnostic id sent; empty when nothing was reported
  struct Outcome {
    Event done;  // the backend answered, or the report failed
    std::atomic<bool> accepted{false};
  };
  std::shared_ptr<Outcome> outcome;

  // The diagnostic id once the backend has accepted the report; empty when
  // nothing was sent, the backend refused it or the answer did not come
  // within the report's limit (or before ctx ended). Support can only find
  // an id the backend took, so no other id is ever shown to the user.
  Task<std::string> acceptedID(Context ctx) const;
};

// The wait before the next account-API recovery attempt after `failures`
// failed ones: the delay five times, then five delays, then fifteen.
Duration apiRecoveryGap(int failures, Duration retryDelay);

struct control {
  control(Executor ex, std::filesystem::path cfg_path, Config cfg);

  Executor ex;
  std::filesystem::path cfgPath;
  // The China rule folder (next to the configuration file).
  std::string rulesDir;

  // A consistent copy of the live configuration.
  Config config() const;
  // Changes the live configuration under its lock.
  void updateConfig(const std::function<void(Config&)>& fn);
  // Writes the account state to the API cache, then the live configuration
  // to the configuration file; failures are logged.
  void saveConfig();
  // Saves the account side of a configuration (the sealed API cache); none
  // until the account client is wired.
  std::function<Result<void>(const Config&)> saveAPIState;

  Event stop;  // reserved: nothing signals or waits on it

  AsyncMutex connMu;  // held across network calls while connecting
  std::function<void()> connCancel;
  bool connRunning = false;

  AsyncMutex routingMu;
  bool closing = false;

  // Traffic: the exchanger and the counters live as long as the service.
  std::shared_ptr<exchanger> exch;
  std::shared_ptr<stats> st;
  // Owner of the service's background tasks (proxy accept loops and their
  // connections, the connect loop, rule updates); stopped by Service::Stop.
  std::shared_ptr<TaskGroup> tasks;
  // The account backend client.
  std::shared_ptr<acctClient> acct;

  // The connect attempt in progress, if any: its cancel action.
  std::mutex pendingMu;
  std::shared_ptr<std::function<void()>> pendingConnect;

  std::mutex proxyMu;
  std::vector<std::shared_ptr<TcpListener>> proxyListeners;

  std::function<void()> shutdown;

  std::mutex acctNodesMu;
  // The account's nodes from the last catalogue fetch (acctNodesMu).
  std::vector<protocol::NodeDescriptor> acctNodes;
  // TCP connect time to "host:port" in milliseconds, -1 when unreachable;
  // null: measureNodeTCP with the global-mode bind address. Tests inject
  // latencies here.
  std::function<Task<int>(Context, std::string)> measureTCP;
  // Verifies an alternate line on its temporary exchanger; null: the node
  // HTTPS check (verifyDirectNode).
  std::function<Task<Result<void>>(exchanger&, Context)> verifyAlternate;
  // How long a dynamic node may take to become ready.
  Duration dynReadyLimit = std::chrono::seconds(20);
  // The bound of a whole connect request: catalogue, dynamic preparation,
  // probes and alternate lines together. The page waits a little longer, so
  // the answer (not the page's abort, which disconnects) ends the attempt.
  Duration connectLimit = std::chrono::seconds(90);
  // How long a connection report may take; tests shorten it.
  Duration reportLimit = std::chrono::seconds(4);

  // Presence: the node the last successful heartbeat named; presenceMu
  // serialises whole presence ticks.
  AsyncMutex presenceMu;
  std::string presenceNode;

  // The extra SOCKS5 listener and its HTTP proxy (guarded by s5Mu).
  std::mutex s5Mu;
  std::shared_ptr<TcpListener> s5Ln;
  std::shared_ptr<TcpListener> s5HTTPLn;

  mutable std::mutex kickMu;
  std::string kickMsg;

  mutable std::mutex accessMu;
  std::string accessToken;
  bool accessWasValid = false;
  std::string disconnectMessage;

  // Account-API discovery state; never held across a network call.
  mutable std::mutex apiMu;
  std::string apiRoute;
  bool apiOffline = false;
  std::optional<std::chrono::system_clock::time_point> apiRetryAt;
  std::optional<std::chrono::system_clock::time_point> apiLastAt;

  // The completion signal of the discovery run in flight, if any.
  std::optional<Event> apiInflight;

  Context apiCtx = Context::background().child();
  void apiCancel() const { apiCtx.cancel(); }

  // Account-API discovery (apibase.cc). The resolver is resolveAPIBase in
  // the product; tests hand in their own.
  using APIResolver = std::function<Task<apiResult>(Context, apiRaceOptions)>;
  struct APIRun {
    std::string base, line;
  };
  bool apiUnavailable() const;
  Task<bool> refreshAPIBase(std::string failedBase);
  Task<bool> refreshAPIBaseWith(std::string failedBase, APIResolver resolve, Duration retryDelay,
                                apiRaceOptions o);
  Task<APIRun> runAPIRaceWith(Context ctx, APIResolver resolve, apiRaceOptions o);
  Task<void> recoverAPIBase(Context ctx, APIResolver resolve, Duration retryDelay, apiRaceOptions o);
  Task<void> watchPrimaryAPI(APIResolver resolve, Duration period, apiRaceOptions o);
  Task<void> probePrimaryAPI(Context ctx, APIResolver resolve, apiRaceOptions o);
  // Hooks the account client's callbacks to this record.
  void hookAPICallbacks();

  CaptureFn capture;  // null unless the launcher offers one

  // Legacy account keys that could not move into the API cache at start-up:
  // the file is then their only home, so every rewrite carries them, with the
  // live token and e-mail (a sign-out clears them there too), until a cache
  // write succeeds. Keys that did move are never written back: a restart
  // would read them again and undo a sign-out.
  void keepLegacyKeys(LegacyAPIKeys keys);
  std::optional<LegacyAPIKeys> keptLegacyKeys() const;

  // System integration: the system proxy and global mode (tun is the
  // running device, if any; guarded by connMu or routingMu like the mode).
  // The service installs the desktop's proxy settings; a record made
  // elsewhere leaves the desktop alone.
  std::shared_ptr<platform::SystemProxy> sysProxy = platform::noSystemProxy();
  std::shared_ptr<platform::GlobalMode> globalMode = platform::defaultGlobalMode();
  std::unique_ptr<platform::TunRunner> tun;

  // An update must be installed before connecting.
  pcUpdateState pcUpdate;

  // Stops the extra listener pair, then closes the main proxy listeners.
  void closeProxyListeners();

  // Connection control (connection.cc). The *Locked forms expect the caller
  // to hold the named lock.
  Task<std::string> connectNode(Context ctx);
  // The direct node answers through its transport.
  Task<Result<void>> verifyDirect(Context ctx);
  Task<void> disconnectNow();
  Task<void> disconnectLocked();                // routingMu held
  Task<void> disconnectConnectionLocked();      // connMu held
  Task<void> clearProxy();
  Task<void> setProxy();
  Task<void> startTun();
  Task<void> stopTun();
  Task<std::vector<std::string>> tunBypassIPs();
  void saveClientConfig();
  // Hands the live configuration to the exchanger.
  void pushConfig();

  // Node choice before a connect and its reports; the account lines plug in
  // here.
  Task<std::string> recheckSelectedNode(Context ctx);
  // Sends the report in the background; the diagnostic id, empty when
  // nothing was sent.
  Task<std::string> reportConnection(std::chrono::steady_clock::time_point start, std::string result);
  // The same, with a handle on the backend's answer.
  ConnReport sendConnectionReport(std::chrono::steady_clock::time_point start, std::string result);
  Task<bool> tryAlternateLine(Context ctx);
  // Session watch and presence heartbeat.
  void startPresenceTick();

 private:
  mutable std::mutex cfgMu_;
  mutable std::mutex legacyMu_;
  std::optional<LegacyAPIKeys> legacyKeys_;
  Config cfg_;
};

}  // namespace zv
