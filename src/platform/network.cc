#include "platform/network.h"

#include <mutex>
#include <optional>

#include "platform/sysproxy.h"
#include "runtime/command.h"
#include "runtime/log.h"

namespace zv::platform {

namespace fs = std::filesystem;

namespace {

// The desktop's settings behind the record that makes them crash-safe. The
// settings are found on first use; every command runs on the blocking pool.
class DesktopSystemProxy final : public SystemProxy, public std::enable_shared_from_this<DesktopSystemProxy> {
 public:
  DesktopSystemProxy(fs::path stateDir, std::function<std::unique_ptr<ProxySettings>()> find)
      : dir_(std::move(stateDir)), find_(std::move(find)) {}

  Task<Result<void>> set(std::string socksAddr, std::string httpAddr) override {
    auto self = shared_from_this();
    auto job = [self, socksAddr, httpAddr] { return self->setNow(socksAddr, httpAddr); };
    co_return co_await run_blocking(std::move(job));
  }
  Task<Result<void>> clear(std::string socksAddr, std::string httpAddr) override {
    auto self = shared_from_this();
    auto job = [self, socksAddr, httpAddr] { return self->clearNow(socksAddr, httpAddr); };
    co_return co_await run_blocking(std::move(job));
  }

 private:
  ProxySettings* settings() {
    if (!found_) {
      found_ = true;
      settings_ = find_();
      if (!settings_)
        logf("system proxy: no desktop proxy settings found (neither GNOME nor KDE), leaving them alone");
    }
    return settings_.get();
  }

  Result<void> setNow(const std::string& socksAddr, const std::string& httpAddr) {
    std::lock_guard lock(mu_);
    ProxySettings* s = settings();
    if (!s) return {};
    if (!dir_.empty()) {
      // Written before anything changes: a client that dies from here on
      // leaves enough behind for its next start to take the settings back.
      ProxyRecord rec{socksAddr, httpAddr, ""};
      auto old = readProxyRecord(dir_);
      if (old) {
        // Still ours from an earlier set: the desktop's own mode is the one
        // recorded then, not the manual mode we put in.
        rec.previousMode = old->previousMode;
        if (old->socksAddr != socksAddr || old->httpAddr != httpAddr)
          (void)s->clearOwned(old->socksAddr, old->httpAddr, "");
      } else if (auto m = s->mode()) {
        rec.previousMode = *m;
      }
      if (auto w = writeProxyRecord(dir_, rec); !w) return fail(w.error());
    }
    return s->set(socksAddr, httpAddr);
  }

  Result<void> clearNow(const std::string& socksAddr, const std::string& httpAddr) {
    std::lock_guard lock(mu_);
    ProxySettings* s = settings();
    if (!s) return {};
    std::optional<ProxyRecord> rec;
    if (!dir_.empty()) rec = readProxyRecord(dir_);
    std::string previous = rec ? rec->previousMode : "";
    auto r = s->clearOwned(socksAddr, httpAddr, previous);
    if (r && rec && (rec->socksAddr != socksAddr || rec->httpAddr != httpAddr))
      r = s->clearOwned(rec->socksAddr, rec->httpAddr, previous);
    if (r && rec) removeProxyRecord(dir_);
    return r;
  }

  const fs::path dir_;
  const std::function<std::unique_ptr<ProxySettings>()> find_;
  std::mutex mu_;  // one set or clear at a time; held on the blocking pool only
  bool found_ = false;
  std::unique_ptr<ProxySettings> settings_;
};

class NoSystemProxy final : public SystemProxy {
 public:
  Task<Result<void>> set(std::string, std::string) override { co_return Result<void>{}; }
  Task<Result<void>> clear(std::string, std::string) override { co_return Result<void>{}; }
};

class UnavailableGlobalMode final : public GlobalMode {
 public:
  Task<Result<std::string>> detectPhysicalIP() override { co_return fail(std::string(kErrGlobalModeUnavailable)); }
  Task<Result<std::unique_ptr<TunRunner>>> startTun2Socks(std::string, std::string, std::string,
                                                          std::vector<std::string>) override {
    co_return fail(std::string(kErrGlobalModeUnavailable));
  }
};

}  // namespace

std::unique_ptr<ProxySettings> desktopProxySettings() {
#if defined(__APPLE__)
  return macProxySettings();
#elif defined(__linux__)
  return linuxDesktopProxySettings();
#else
  return nullptr;
#endif
}

std::shared_ptr<SystemProxy> newSystemProxy(fs::path stateDir,
                                            std::function<std::unique_ptr<ProxySettings>()> find) {
  return std::make_shared<DesktopSystemProxy>(std::move(stateDir), std::move(find));
}

std::shared_ptr<SystemProxy> defaultSystemProxy(fs::path stateDir) {
  return newSystemProxy(std::move(stateDir), desktopProxySettings);
}
std::shared_ptr<SystemProxy> noSystemProxy() { return std::make_shared<NoSystemProxy>(); }
std::shared_ptr<GlobalMode> defaultGlobalMode() { return std::make_shared<UnavailableGlobalMode>(); }

}  // namespace zv::platform
