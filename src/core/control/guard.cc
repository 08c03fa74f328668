/*
 * Decides from a request's head whether the control API accepts it, and how large its body may be.
 * The Host check covers every path; the origin, fetch-site and method checks apply only under
 * /v1/. The first failed check fills reject and ends the decision, while an accepted request
 * leaves with a body limit and the response headers to add.
 */
#include "core/control/guard.h"

#include <algorithm>

#include "runtime/tcp.h"

namespace zv {

const std::set<std::string>& postOnlyPaths() {
  // Matched as exact paths. A new route that changes state has to be listed here to be held to
  // POST.
  static const std::set<std::string> paths = {
      "/v1/connect", "/v1/disconnect", "/v1/quit", "/v1/authenticate", "/v1/set_mode",
      "/v1/select_node", "/v1/rules/update", "/v1/acct/login", "/v1/acct/register",
      "/v1/acct/send_captcha", "/v1/acct/send_register_captcha", "/v1/acct/send_login_captcha",
      "/v1/acct/reset", "/v1/acct/logout", "/v1/acct/node_latency", "/v1/acct/checkin",
      "/v1/acct/bind_invite", "/v1/acct/buy_balance", "/v1/acct/create_order", "/v1/acct/open_pay",
      "/v1/acct/password", "/v1/acct/ticket", "/v1/acct/ticket/reply", "/v1/support-screenshot",
      "/v1/elevate", "/v1/socks5", "/v1/update/download", "/v1/update/apply", "/v1/open_site",
      "/v1/acct/support-chat/send", "/v1/acct/support-chat/read", "/v1/acct/support-chat/guest/read",
  };
  return paths;
}

ControlGuard::ControlGuard(const std::string& control_addr) {
  allowed_.push_back(control_addr);
  if (auto hp = split_host_port(control_addr); hp && !hp->port.empty()) {
    // For a control address with port 8080 this also admits localhost:8080 and both loopback
    // literals. Without a port only the address itself is allowed.
    for (const char* h : {"127.0.0.1", "localhost", "[::1]"}) allowed_.push_back(std::string(h) + ":" + hp->port);
  }
}

HeadDecision ControlGuard::check(const HttpRequest& req) const {
  HeadDecision d;
  auto refuse = [&](int status, std::string_view msg) {
    HttpResponse r;
    r.text(status, msg);
    d.reject = std::move(r);
    return d;
  };
  std::string host = req.header("host");
  std::string lowered = host;
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // A page whose own name resolves to loopback still sends that name as Host, so it is turned away
  // here.
  if (std::find(allowed_.begin(), allowed_.end(), lowered) == allowed_.end())
    return refuse(403, "forbidden host");

  d.body_limit = kPageLimit;
  if (req.path.starts_with("/v1/")) {
    if (req.has_header("origin") && req.header("origin") != "http://" + host)
      return refuse(403, "forbidden origin");
    std::string site = req.header("sec-fetch-site");
    // The values same-origin and none pass, and so does an absent header.
    if (site == "cross-site" || site == "same-site") return refuse(403, "forbidden");
    if (postOnlyPaths().count(req.path) && req.method != "POST") {
      refuse(405, "method not allowed");
      // refuse has already stored the response in d, and its returned copy is ignored, so the
      // Allow header is added to d itself.
      d.reject->set_header("Allow", "POST");
      return d;
    }
    // Chat messages carry pictures, a guest's as well as a member's.
    const bool chatSend =
        req.path == "/v1/acct/support-chat/send" || req.path == "/v1/acct/support-chat/guest/send";
    d.body_limit = chatSend ? kChatSendLimit : kAPILimit;
  }
  d.headers = {{"X-Content-Type-Options", "nosniff"}, {"X-Frame-Options", "DENY"}};
  return d;
}

}  // namespace zv
