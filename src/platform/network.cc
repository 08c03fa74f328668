#include "platform/network.h"

#include "runtime/log.h"

namespace zv::platform {

namespace {

class LoggedSystemProxy final : public SystemProxy {
 public:
  Task<Result<void>> set(std::string socksAddr, std::string httpAddr) override {
    logf("system proxy: not managed by this build (socks %s, http %s)", socksAddr, httpAddr);
    co_return Result<void>{};
  }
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

std::shared_ptr<SystemProxy> defaultSystemProxy() { return std::make_shared<LoggedSystemProxy>(); }
std::shared_ptr<GlobalMode> defaultGlobalMode() { return std::make_shared<UnavailableGlobalMode>(); }

}  // namespace zv::platform
