/*
 * Assembles the control API's route table and answers two of its routes itself, the status report
 * and the rules update. Each handler is a coroutine lambda holding a reference to the control
 * record, so that record must outlive the router. The status report reads its sources one after
 * another, each under its own protection, so its parts may describe slightly different moments.
 * The other handlers come from sibling modules, either by name or through functions that add a
 * group of routes to the same router.
 */
#include "core/control/routes.h"

#include <unistd.h>

#include "core/api/client.h"
#include "core/account/nodes.h"
#include "core/control/acct_proxy.h"
#include "core/control/acct_routes.h"
#include "core/control/nodechoice.h"
#include "core/control/node_routes.h"
#include "core/control/session.h"
#include "core/control/shop_routes.h"
#include "core/control/envelope.h"
#include "core/control/gui.h"
#include "core/control/socks5.h"
#include "core/control/support_chat.h"
#include "core/control/update_routes.h"
#include "core/exchanger/exchanger.h"
#include "core/proxy/stats.h"
#include "lib/china/china.h"
#include "core/settings/settings.h"
#include "core/version.h"
#include "runtime/process.h"

namespace zv {

HttpHandler statusHandler(control& c) {
  return [&c](const HttpRequest&, HttpResponse& w) -> Task<void> {
    Config cfg = c.config();
    std::string api_route, api_message, api_url = cfg.APIURL;
    bool api_offline;
    long long retry_at = 0;
    {
      // These fields are copied together so that address, route and offline state belong to one
      // moment. The block ends before the co_await below, because a lock_guard must not stay held
      // while the coroutine is suspended.
      std::lock_guard lock(c.apiMu);
      if (c.acct) api_url = c.acct->currentBase();
      api_route = c.apiRoute;
      api_offline = c.apiOffline;
      if (api_offline) api_message = kAPIConnecting;
      // Whole seconds since the clock's epoch, cut down: 1500 ms gives 1. A value of 0 means the
      // API is reachable or no retry time is set.
      if (api_offline && c.apiRetryAt)
        retry_at = std::chrono::duration_cast<std::chrono::seconds>(c.apiRetryAt->time_since_epoch()).count();
    }
    std::string kicked, reason;
    kicked = kickedMsg(c);
    reason = disconnectReason(c);
    ojson connected = ojson::object();
    if (c.exch) connected = co_await c.exch->status();
    while (!api_url.empty() && api_url.back() == '/') api_url.pop_back();

    ojson o = ojson::object();
    o["connected"] = std::move(connected);
    o["usage"] = c.st ? c.st->snapshot() : ojson::object();
    o["mode"] = cfg.Mode;
    // The exchanger's own config decides what is reported as selected; the stored config is the
    // fallback without one.
    o["selected_node"] = c.exch ? c.exch->currentCfg().SelectedNode : cfg.SelectedNode;
    o["socks_addr"] = cfg.SocksAddr;
    o["socks5"] = socks5State(c);
    o["dns_upstream"] = cfg.DnsUpstream;
    // Reported as the inverse of the stored setting, like bypass_china below: BlockLAN true gives
    // allow_lan false.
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
    o["rules"] = ojson::parse(china::info_json(china::CurrentInfo()));
    o["kicked"] = kicked;
    o["disconnect_reason"] = reason;
    o["is_mobile"] = false;
    writeJSON(w, o);
    co_return;
  };
}

HttpHandler rulesUpdateHandler(control& c) {
  return [&c](const HttpRequest& r, HttpResponse& w) -> Task<void> {
    // Derived from the request's context, with two minutes as the upper limit for the whole
    // update.
    auto ctx = r.ctx.with_timeout(std::chrono::seconds(120));
    const auto& st = settings();
    // Named: g++ 12 destroys braced temporaries of a co_await expression twice.
    china::Sources sources{st.china_domain_sources, st.china_ip_sources};
    std::string dir = c.rulesDir;
    auto res = co_await china::Update(ctx, dir, sources);
    ojson o;
    if (!res) {
      o["ok"] = false;
      o["msg"] = res.error().message();
    } else {
      o["ok"] = true;
      o["changed"] = *res;
    }
    // Filled after success and failure alike, so a failed update still tells the caller which
    // rules are in force.
    o["rules"] = ojson::parse(china::info_json(china::CurrentInfo()));
    writeJSON(w, o);
  };
}

Router buildRoutes(control& c) {
  Router r;
  r.handle("/v1/status", statusHandler(c));
  r.handle("/v1/connect", connectHandler(c));
  r.handle("/v1/disconnect", disconnectHandler(c));
  r.handle("/v1/quit", quitHandler(c));
  r.handle("/v1/authenticate", authHandler(c));
  r.handle("/v1/set_mode", setModeHandler(c));
  r.handle("/v1/nodes", nodesHandler(c));
  r.handle("/v1/select_node", selectNodeHandler(c));
  r.handle("/v1/elevate", elevateHandler(c));
  r.handle("/v1/socks5", socks5Handler(c));
  r.handle("/v1/rules/update", rulesUpdateHandler(c));
  addAcctRoutes(r, c);
  addShopRoutes(r, c);
  addAcctProxyRoutes(r, c);
  addSupportChatRoutes(r, c);
  addUpdateRoutes(r, c);
  addNodeRoutes(r, c);
  r.handle("/v1/acct/nodes", acctNodesHandler(c));
  r.handle("/v1/acct/node_latency", nodeLatencyHandler(c));
  r.handle("/", guiHandler(distFiles()));
  return r;
}

}  // namespace zv
