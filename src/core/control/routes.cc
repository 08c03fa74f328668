#include "core/control/routes.h"

#include <unistd.h>

#include "core/control/envelope.h"
#include "core/control/gui.h"
#include "core/settings/settings.h"
#include "core/version.h"
#include "runtime/process.h"

namespace zv {

HttpHandler statusHandler(control& c) {
  return [&c](const HttpRequest&, HttpResponse& w) -> Task<void> {
    Config cfg = c.config();
    std::string api_route, api_message;
    bool api_offline;
    long long retry_at = 0;
    {
      std::lock_guard lock(c.apiMu);
      api_route = c.apiRoute;
      api_offline = c.apiOffline;
      if (api_offline) api_message = kAPIConnecting;
      if (api_offline && c.apiRetryAt)
        retry_at = std::chrono::duration_cast<std::chrono::seconds>(c.apiRetryAt->time_since_epoch()).count();
    }
    std::string kicked, reason;
    {
      std::lock_guard lock(c.kickMu);
      kicked = c.kickMsg;
    }
    {
      std::lock_guard lock(c.accessMu);
      reason = c.disconnectMessage;
    }
    std::string api_url = cfg.APIURL;
    while (!api_url.empty() && api_url.back() == '/') api_url.pop_back();

    ojson o = ojson::object();
    o["mode"] = cfg.Mode;
    o["selected_node"] = cfg.SelectedNode;
    o["socks_addr"] = cfg.SocksAddr;
    o["dns_upstream"] = cfg.DnsUpstream;
    o["allow_lan"] = !cfg.BlockLAN;
    o["bypass_china"] = !cfg.ProxyChina;
    o["api_url"] = api_url;
    o["api_route"] = api_route;
    o["api_connecting"] = api_offline;
    o["api_message"] = api_message;
    o["api_retry_at"] = retry_at;
    o["api_email"] = cfg.APIEmail;
    o["app_version"] = clientVersion();
    o["app_brand"] = settings().brand_folder;
    o["process_id"] = static_cast<long long>(::getpid());
    o["elevated"] = is_elevated();
    o["control_url"] = "http://" + cfg.ControlAddr;
    o["kicked"] = kicked;
    o["disconnect_reason"] = reason;
    o["is_mobile"] = false;
    writeJSON(w, o);
    co_return;
  };
}

Router buildRoutes(control& c) {
  Router r;
  r.handle("/v1/status", statusHandler(c));
  r.handle("/", guiHandler(distFiles()));
  return r;
}

}  // namespace zv
