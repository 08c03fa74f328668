#include "core/service.h"

#include <fstream>
#include <future>
#include <sstream>

#include "core/account/device.h"
#include "core/api/client.h"
#include "core/api/discovery.h"
#include "core/config/credentials.h"
#include "core/control/guard.h"
#include "core/control/routes.h"
#include "core/control/session.h"
#include "core/control/socks5.h"
#include "core/exchanger/exchanger.h"
#include "core/proxy/http_proxy.h"
#include "core/proxy/socks.h"
#include "core/proxy/stats.h"
#include "core/tun/tun_runner.h"
#include "lib/china/china.h"
#include "platform/sysproxy.h"
#include "platform/tun.h"
#include "core/settings/settings.h"
#include "runtime/command.h"
#include "runtime/log.h"
#include "runtime/process.h"

namespace zv {

namespace fs = std::filesystem;

namespace {
std::mutex g_dir_mu;

// Runs a coroutine on the service's thread and waits for it (the caller is
// another thread).
template <class F>
void runOn(Executor ex, F fn) {
  std::promise<void> done;
  asio::co_spawn(ex, fn(), [&](std::exception_ptr) { done.set_value(); });
  done.get_future().wait();
}

fs::path g_config_dir;

std::optional<std::string> readWhole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}
}  // namespace

fs::path processConfigDir() {
  std::lock_guard lock(g_dir_mu);
  return g_config_dir.empty() ? configDir() : g_config_dir;
}

Result<std::unique_ptr<Service>> Start(const std::string& cfgPathArg, CaptureFn capture) {
  // 1. The configuration path and its folder.
  fs::path cfgPath = cfgPathArg.empty() ? defaultCfgPath() : fs::path(cfgPathArg);
  fs::path dir = cfgPath.parent_path();
  if (dir.empty()) dir = ".";
  {
    std::lock_guard lock(g_dir_mu);
    g_config_dir = dir;
  }
  // A client that died while connected left the desktop's proxy pointing at
  // listeners that are gone: take that back before anything else.
  platform::recoverSystemProxy(dir);

  // 2-6. Defaults, the file over them, the port offset, the legacy keys.
  Config cfg = defaultConfig();
  LegacyAPIKeys legacy;
  if (auto text = readWhole(cfgPath)) {
    if (!decodeConfig(*text, cfg)) return fail(format("bad config %s", cfgPath.string()));
    applyPortOffset(cfg);
    legacy = decodeLegacyKeys(*text);
    if (!legacy.api_url.empty()) cfg.APIURL = legacy.api_url;
    if (!legacy.api_token.empty()) cfg.APIToken = legacy.api_token;
    if (!legacy.api_email.empty()) cfg.APIEmail = legacy.api_email;
  } else {
    logf("no config file %s, starting with defaults", cfgPath.string());
  }

  std::unique_ptr<Service> svc(new Service());
  svc->rulesDir_ = dir;
  svc->work_.emplace(svc->ioc_.get_executor());
  svc->io_thread_ = std::thread([s = svc.get()] { s->ioc_.run(); });
  Executor ex = svc->ioc_.get_executor();

#if defined(__linux__)
  // Likewise routes and resolver settings of a global mode that ended with
  // the process: undone before anything else touches them.
  platform::TunSystemOptions tunOpts;
  tunOpts.stateDir = dir;
  {
    std::promise<void> done;
    asio::co_spawn(ex, platform::recoverTunState(tunOpts), [&](std::exception_ptr) { done.set_value(); });
    done.get_future().wait();
  }
#endif

  // 7. Account-API race options and the sealed cache.
  setAPICacheDir(dir);
  apiRaceOptions raceOpts = apiRaceOptionsFromEnv(apiCachePath().string());
  if (auto cached = loadAPICache(apiCachePath()); cached && *cached) {
    const apiCache& ac = **cached;
    std::string cachedBase = apiURLToBase(ac.URL);
    bool keepPrimary = raceOpts.ForceURL.empty() && automatic(raceOpts) && !raceOpts.gatewayBase.empty() &&
                       equalURL(cachedBase, raceOpts.gatewayBase);
    if (!ac.URL.empty() && !keepPrimary) cfg.APIURL = apiBaseToURL(cachedBase);
    if (!ac.Token.empty()) cfg.APIToken = ac.Token;
    if (!ac.Email.empty()) cfg.APIEmail = ac.Email;
  }
  // 8. Legacy account keys move into the cache; they stay in the file only
  // when the cache could not take them, so a sign-in is never lost.
  const LegacyAPIKeys* keep = nullptr;
  if (legacy.any()) {
    if (auto r = saveAPIState(cfg); !r) {
      logf("api cache: migration failed: %v", r.error());
      keep = &legacy;
    }
  }

  // 9. Relay credentials. Start runs on the launcher's thread, which may wait.
  {
    std::promise<void> done;
    asio::co_spawn(ex, ensureCredentials(cfg, cfgPath, keep), [&](std::exception_ptr) { done.set_value(); });
    done.get_future().wait();
  }

  // 10-11. The device identity, then the file rewritten in normal form.
  if (cfg.DeviceID.empty()) cfg.DeviceID = newDeviceID();
  cfg.DirectNode = {};
  (void)writeConfigFile(cfgPath, cfg, keep);

  // 12. The China rule lists: the cached ones now, fresh ones in the
  // background.
  auto tasks = std::make_shared<TaskGroup>(ex);
  {
    const auto& st = settings();
    china::StartAutoUpdate(*tasks, dir.string(), china::Sources{st.china_domain_sources, st.china_ip_sources},
                           process_log());
  }

  // 13-14. Counters, the exchanger and the shared record.
  svc->ctl_ = std::make_unique<control>(ex, cfgPath, cfg);
  control& ctl = *svc->ctl_;
  if (keep) ctl.keepLegacyKeys(legacy);
  ctl.capture = std::move(capture);
  ctl.rulesDir = dir.string();
  ctl.sysProxy = platform::defaultSystemProxy(dir);
#if defined(__linux__)
  // Only ever started for an administrator (see step 20 and the mode
  // route); the DNS answerer is the resolver for the configured upstream.
  ctl.globalMode = newTunGlobalMode(platform::defaultTunSystem(tunOpts));
#endif
  ctl.tasks = tasks;
  ctl.st = std::make_shared<stats>();
  ctl.exch = std::make_shared<exchanger>(process_log(), cfg);
  ctl.acct = newAcctClient(cfg.APIURL);
  ctl.saveAPIState = [](const Config& c) { return saveAPIState(c); };
  ctl.hookAPICallbacks();

  // 15. The first discovery run and the watch of the primary route.
  tasks->spawn([c = &ctl](Context) -> Task<void> { co_await c->refreshAPIBase(""); });
  {
    control::APIResolver resolve = [](Context c, apiRaceOptions o) {
      return resolveAPIBase(std::move(c), std::move(o));
    };
    tasks->spawn([c = &ctl, resolve, raceOpts](Context) -> Task<void> {
      co_await c->watchPrimaryAPI(resolve, scaled(Duration(30s)), raceOpts);
    });
  }

  // 16-17. The main proxies.
  auto openProxy = [&](const std::string& addr, const char* what, auto serve) {
    if (addr.empty()) return;
    auto pl = listenRetry(ex, addr);
    if (!pl) return;
    std::shared_ptr<TcpListener> l = std::move(*pl);
    {
      std::lock_guard lock(ctl.proxyMu);
      ctl.proxyListeners.push_back(l);
    }
    auto exch = ctl.exch;
    auto st = ctl.st;
    tasks->spawn([l, exch, st, serve, tasks = tasks.get()](Context) -> Task<void> {
      co_await serve(l, exch, st, *tasks);
    });
    logf("%s listening at %s", what, l->address());
  };
  openProxy(cfg.HTTPAddr, "http proxy", [](auto l, auto e, auto s, TaskGroup& t) { return serveHTTPProxy(l, e, s, t); });
  openProxy(cfg.SocksAddr, "socks5", [](auto l, auto e, auto s, TaskGroup& t) { return serveSocks(l, e, s, t); });

  // 18. The extra listener pair.
  if (cfg.Socks5Enabled) {
    if (auto r = socks5Start(ctl); !r) logf("socks5 proxy: %v", r.error());
  }

  // 19. The account's node list load, session watch and presence.
  startAccountTasks(ctl);

  // 20. Global mode needs the administrator; without it, smart mode in memory.
  if (cfg.Mode == "tun") {
    if (!is_elevated()) {
      logf("tun: not elevated, starting in smart mode (global routing needs administrator)");
      ctl.updateConfig([](Config& c) { c.Mode = "socks"; });
    } else {
      runOn(ex, [&ctl]() -> Task<void> {
        auto g = co_await ctl.routingMu.lock();
        co_await ctl.startTun();
      });
    }
  }

  // 21-23. Routes behind the guard, served with a 10-second header limit.
  auto router = std::make_shared<Router>(buildRoutes(ctl));
  logf("control API + GUI on http://%s", cfg.ControlAddr);
  auto guard = std::make_shared<ControlGuard>(cfg.ControlAddr);
  HttpServer::Options opts;
  opts.header_timeout = 10s;
  opts.check = [guard](const HttpRequest& h) { return guard->check(h); };
  svc->srv_ = std::make_unique<HttpServer>(
      ex, [router](const HttpRequest& req, HttpResponse& w) { return router->serve(req, w); }, opts);

  // 24. The control address.
  auto ln = listenRetry(ex, cfg.ControlAddr);
  if (!ln) {
    ctl.apiCancel();
    ctl.closeProxyListeners();
    return fail(ln.error());
  }

  // 25-26. The shutdown action and the serve task.
  Service* raw = svc.get();
  ctl.shutdown = [raw] { (void)raw->Stop(); };
  asio::co_spawn(ex, [raw, ln = std::move(*ln)]() mutable -> Task<void> {
    auto r = co_await raw->srv_->serve(std::move(ln));
    {
      std::lock_guard lock(raw->serve_mu_);
      if (!raw->serve_result_) raw->serve_result_ = std::move(r);
    }
    raw->serve_cv_.notify_all();
    raw->ctl_->apiCancel();
  }, asio::detached);
  return svc;
}

Result<void> Service::Stop() {
  Result<void> out;
  std::call_once(stop_once_, [&] {
    control* c = ctl_.get();
    c->apiCancel();
    auto disconnect = [c]() -> Task<void> { co_await c->disconnectNow(); };
    if (ioc_.get_executor().running_in_this_thread()) {
      // A request of the service itself: the disconnect finishes on its own.
      asio::co_spawn(ioc_.get_executor(), disconnect(), asio::detached);
    } else {
      runOn(ioc_.get_executor(), disconnect);
    }
    c->closeProxyListeners();
    if (c->tasks) c->tasks->stop();
    srv_->close();
  });
  return out;
}

Result<void> Service::waitServeResult() {
  std::unique_lock lock(serve_mu_);
  serve_cv_.wait(lock, [&] { return serve_result_.has_value(); });
  return *serve_result_;
}

Service::~Service() {
  (void)Stop();
  if (ctl_ && ctl_->tasks) ctl_->tasks->join();
  work_.reset();
  // Commands and other blocking work still running post their results to
  // this context: let them land before it goes.
  if (!wait_blocking_idle(5s)) logf("service: blocking work still running at shutdown");
  ioc_.stop();
  if (io_thread_.joinable()) io_thread_.join();
}

}  // namespace zv
