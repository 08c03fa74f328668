// The account backend as the sandbox plays it, on plain HTTP under "/api/":
// accounts, captcha codes, bearer tokens (a new sign-in revokes the older
// tokens of the account), the configuration document, and the envelope and
// header rules every answer of the real backend keeps. An in-memory store;
// everything is lost when the process ends.
//
// The cloud function's Invoke endpoint (/2015-03-31/functions/<name>/
// invocations) checks the request's AWS signature against the built-in key
// pair and answers the configuration document in the proxy reply form.
//
// Sandbox-only: GET /sandbox/captcha?email=E&kind=K answers the last code
// sent to E for K ("register", "login" or "reset") in data.captcha;
// /sandbox/account?email=E&vip=0|1&has_time=0|1&expire_time=T changes what
// the account may use and until when (T as the backend writes it, UTC+08:00
// "YYYY-MM-DD hh:mm:ss"; any of the three may be left out) and answers its
// state;
// /sandbox/revoke?email=E revokes its tokens (a sign-in elsewhere); the
// node catalogue's switches and records are under /sandbox/catalogue and
// /sandbox/presence (catalogue.h); the shop's under /sandbox/shop and the
// payment pages under /pay/ (shop.h); the support chat's under
// /sandbox/support (support.h);
// GET /sandbox/received?path=P answers the last request to the "/api/" path
// P (no query): its JSON body (null without one), its query and how many
// requests reached P, as body, query and count (at the top level and in
// data).
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "core/control/http.h"
#include "sandbox/catalogue.h"
#include "sandbox/shop.h"
#include "sandbox/support.h"

namespace zv::sandbox {

class Backend {
 public:
  struct Options {
    // Announced by the configuration document ("" names the answering base).
    std::string api_root;
    bool login_captcha = false;     // sign-in needs an e-mailed code
    bool register_captcha = true;   // registration needs an e-mailed code
    // The region whose signing key the Invoke endpoint expects (empty: the
    // client's built-in region).
    std::string lambda_region;
    std::string demo_email = "demo@zorvane.test";
    std::string demo_password = "demo-pass-1";
  };

  explicit Backend(Options opts);
  Backend() : Backend(Options{}) {}

  HttpHandler handler();

  // Test controls.
  void setAPIRoot(std::string root);
  // Every later request answers this HTTP status (0: normal service).
  void setFailStatus(int status);
  // The version record "config?..." answers (versions, download and site
  // addresses, release notes); with fail set it answers a refusal instead.
  void setVersionRecord(nlohmann::ordered_json record);
  void setVersionFailure(bool fail);
  // The query of the last version request.
  std::string lastVersionQuery() const;
  // Revokes every token of the account, as a sign-in elsewhere does.
  void revokeTokens(const std::string& email);
  // How many requests reached the path (relative to "/api/", no query).
  int hits(const std::string& path) const;
  // The last captcha code sent to the address for the kind, or empty.
  std::string captchaFor(const std::string& email, const std::string& kind) const;
  const Options& options() const { return opts_; }
  // VIP and remaining time of an account (false when there is none).
  bool setAccess(const std::string& email, std::optional<bool> vip, std::optional<bool> has_time);
  // The end of the account's time credit as the account record shows it.
  bool setExpiry(const std::string& email, std::string expire_time);
  Catalogue& catalogue() { return catalogue_; }
  Support& support() { return support_; }
  // The shop's controls, as POST /sandbox/shop takes them (shop.h); error
  // is set on a failure.
  nlohmann::ordered_json shopControl(const nlohmann::ordered_json& in, std::string& error);
  // The last request to an "/api/" path (relative, no query).
  struct Received {
    nlohmann::json body;  // null without a body; the text when it is no JSON
    std::string query;
    int count = 0;
  };
  Received received(const std::string& path) const;

 private:
  struct Captcha {
    std::string code;
    std::string session;  // the cookie it was sent under
  };

  void invoke(const HttpRequest& req, HttpResponse& w);

  Options opts_;
  Catalogue catalogue_;
  mutable std::mutex mu_;
  Accounts accounts_;
  Shop shop_;
  Support support_;  // its own lock, taken inside mu_ when both are held
  std::map<std::string, Received> received_;
  std::map<std::string, std::string> tokens_;  // token -> email
  std::map<std::string, Captcha> captchas_;    // kind + "\n" + email
  std::map<std::string, int> hits_;
  std::set<std::string> sessions_;
  int fail_status_ = 0;
  nlohmann::ordered_json version_record_ = {{"version", "0.0.0"}};
  bool version_fail_ = false;
  std::string version_query_;
  int next_id_ = 1;
};

}  // namespace zv::sandbox
