/*
 * Signs users in and out and serves their profile by translating page requests into backend calls.
 * A handler typically reads the body leniently, awaits the account client, and then answers with
 * an unreachable error, a refusal or a success. The stored token and e-mail are the shared state:
 * login and registration fill them, reset, logout and kickOut empty them, and a password change
 * drops the token alone. Handlers copy the token before awaiting, because the configuration can
 * change while a call is under way.
 */
#include "core/control/acct_routes.h"

#include <nlohmann/json.hpp>

#include "core/api/backend.h"
#include "core/api/client.h"
#include "core/control/envelope.h"
#include "core/control/session.h"
#include "core/settings/settings.h"
#include "runtime/log.h"

namespace zv {

namespace {

// The page's body as an object; a body that does not decode reads as empty.
json bodyOf(const HttpRequest& req) {
  // The false argument turns parse exceptions off: malformed text gives a discarded value, which
  // is not an object and so falls through to the empty one.
  json j = json::parse(req.body, nullptr, false);
  return j.is_object() ? j : json::object();
}

// A missing key and a value of the wrong type look the same to callers: both {} and {"email": 5}
// give an empty e-mail.
std::string text(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void unreachable(HttpResponse& w, const Error& e) { writeJSON(w, jerr("无法连接账号服务: " + e.message())); }

// withField decides whether the reply's data is also searched for the name of the input field at
// fault; without it the page gets the message alone.
void refused(HttpResponse& w, const apiResp& r, bool withField = true) {
  writeJSON(w, jerr(r.msg, withField ? splitField(r.data) : ""));
}

// The backend's user record with its keys in order; absent numbers are 0,
// absent texts empty, and the two optional numbers only when sent.
ojson backendUser(const json& d) {
  // Only real JSON numbers count, so a quoted "5" reads as 0. The value is copied as JSON, which
  // keeps integers and fractions as they were sent.
  auto num = [&](const char* k) -> ojson {
    auto it = d.find(k);
    return it != d.end() && it->is_number() ? ojson(*it) : ojson(0);
  };
  auto str = [&](const char* k) { return ojson(text(d, k)); };
  ojson u = ojson::object();
  u["id"] = num("id");
  u["email"] = str("email");
  u["nickname"] = str("nickname");
  u["expire_time"] = str("expire_time");
  u["is_vip"] = num("is_vip");
  // Balance is read as text, so a reply that sent it as a number would show up here as an empty
  // string.
  u["balance"] = str("balance");
  u["expire_time_vip"] = str("expire_time_vip");
  u["has_time"] = num("has_time");
  u["checked_today"] = num("checked_today");
  // Left out when not sent, so that the page can tell an absent value from a real 0.
  if (auto it = d.find("checkin_minutes"); it != d.end() && it->is_number()) u["checkin_minutes"] = *it;
  u["invite_bound"] = num("invite_bound");
  if (auto it = d.find("rebate_enabled"); it != d.end() && it->is_number()) u["rebate_enabled"] = *it;
  u["first_discount"] = num("first_discount");
  u["first_discount_set"] = num("first_discount_set");
  return u;
}

// The one place that writes token and e-mail as a pair; two empty strings mean signed out. The
// save follows the update so that the file receives the new values.
void storeAccount(control& c, const std::string& token, const std::string& email) {
  c.updateConfig([&](Config& cfg) {
    cfg.APIToken = token;
    cfg.APIEmail = email;
  });
  c.saveConfig();
}

// Shared by the three captcha routes, which differ only in path. The view must refer to static
// text, since the handler outlives this call.
HttpHandler captchaSender(control& c, std::string_view path) {
  return [&c, path](const HttpRequest& req, HttpResponse& w) -> Task<void> {
    json in = bodyOf(req);
    json body = {{"email", text(in, "email")}};
    auto r = co_await c.acct->call(true, "POST", std::string(path), "", body);
    if (!r) {
      unreachable(w, r.error());
    } else if (r->code != backend::kCodeOK) {
      refused(w, *r);
    } else {
      writeJSON(w, jok(ojson{{"sent", true}}));
    }
  };
}

}  // namespace

// Disconnects before clearing the account, and sets the message last. The lock is taken after the
// final co_await, so kickMu is never held while the coroutine is suspended. Callers that awaited a
// reply should first confirm that the refused token is still the stored one, as acctMeHandler
// does, or a newer sign-in would be wiped.
Task<void> kickOut(control& c, std::string msg) {
  logf("session: token revoked (logged in elsewhere), disconnecting");
  co_await c.disconnectNow();
  storeAccount(c, "", "");
  std::lock_guard lock(c.kickMu);
  c.kickMsg = std::move(msg);
}

HttpHandler acctLoginHandler(control& c) {
  return [&c](const HttpRequest& req, HttpResponse& w) -> Task<void> {
    json in = bodyOf(req);
    std::string email = text(in, "email"), password = text(in, "password");
    if (email.empty() || password.empty()) {
      writeJSON(w, jerr("邮箱或密码不能为空"));
      co_return;
    }
    json body = {{"email", email},          {"password", password},   {"captcha", text(in, "captcha")},
                 {"platform", "mac"},       {"device_id", c.config().DeviceID},
                 {"endpoint_on_connect", 1}};
    // The key is left out altogether when no address was found, rather than sent empty.
    if (std::string mac = loginInterfaceMAC(); !mac.empty()) body["mac_address"] = mac;
    json data;
    auto r = co_await c.acct->call(true, "POST", std::string(backend::kLogin), "", body, &data);
    if (!r) {
      unreachable(w, r.error());
      co_return;
    }
    if (r->code != backend::kCodeOK) {
      refused(w, *r);
      co_return;
    }
    std::string token = data.is_object() ? text(data, "token") : "";
    json user = json::object();
    // The new token is passed directly because it is not in the configuration yet.
    auto info = co_await c.acct->call(false, "GET", std::string(backend::kUserInfo), token, std::nullopt, &user);
    // Stored whether or not the profile call worked. A failed profile does not undo the sign-in:
    // the page still gets a success, with a user whose numbers are 0 and texts empty.
    storeAccount(c, token, email);
    bool ok = info && info->code == backend::kCodeOK && user.is_object();
    // Tracking whether the account's access runs out starts with the
    // sign-in; the answer only matters to the session watch.
    if (ok) (void)accountAccessExpired(c, token, user);
    writeJSON(w, jok(ojson{{"user", backendUser(ok ? user : json::object())}}));
  };
}

HttpHandler acctRegisterHandler(control& c) {
  return [&c](const HttpRequest& req, HttpResponse& w) -> Task<void> {
    json in = bodyOf(req);
    std::string email = text(in, "email"), password = text(in, "password");
    json body = {{"email", email},
                 {"password", password},
                 {"captcha", text(in, "captcha")},
                 {"dist_code", settings().dist_code},
                 {"invite_code", text(in, "invite_code")}};
    auto r = co_await c.acct->call(true, "POST", std::string(backend::kRegister), "", body);
    if (!r) {
      unreachable(w, r.error());
      co_return;
    }
    if (r->code != backend::kCodeOK) {
      refused(w, *r);
      co_return;
    }
    // This second call signs the new account in. It carries no captcha, and if it fails the
    // registration still counts: the page is told auto_login false and the user signs in by hand.
    json login = {{"email", email}, {"password", password}, {"platform", "mac"}, {"endpoint_on_connect", 1}};
    json data;
    auto signin = co_await c.acct->call(false, "POST", std::string(backend::kLogin), "", login, &data);
    bool autoLogin = false;
    if (signin && signin->code == backend::kCodeOK && data.is_object()) {
      storeAccount(c, text(data, "token"), email);
      autoLogin = true;
      control* self = &c;
      // Runs detached so that the answer does not wait for the session check. It holds a bare
      // pointer, so the control object must outlive the task.
      asio::co_spawn(c.ex, [self]() -> Task<void> { co_await checkSession(*self); }, asio::detached);
    }
    writeJSON(w, jok(ojson{{"auto_login", autoLogin}}));
  };
}

HttpHandler acctSendCaptchaHandler(control& c) { return captchaSender(c, backend::kSendResetCaptcha); }
HttpHandler acctSendRegisterCaptchaHandler(control& c) { return captchaSender(c, backend::kSendRegisterCaptcha); }
HttpHandler acctSendLoginCaptchaHandler(control& c) { return captchaSender(c, backend::kSendLoginCaptcha); }

HttpHandler acctAuthConfigHandler(control& c) {
  return [&c](const HttpRequest&, HttpResponse& w) -> Task<void> {
    json d;
    auto r = co_await c.acct->call(false, "GET", std::string(backend::kAuthConfig), "", std::nullopt, &d);
    if (!r || r->code != backend::kCodeOK) {
      logf("auth config: falling back to all-off (err=%v code=%d msg=%s)",
           r ? std::string("<nil>") : r.error().message(), r ? r->code : 0, r ? r->msg : std::string());
      // A failed lookup is answered as a success with both verification flags off, and the bonus
      // and domain keys are absent from this answer. Pages must cope with both shapes.
      writeJSON(w, jok(ojson{{"email_verify", false}, {"login_email_verify", false}}));
      co_return;
    }
    if (!d.is_object()) d = json::object();
    // Requires a true boolean, so a 1 reads as false. Testing contains first also keeps d[k] from
    // inserting a null under a missing key.
    auto flag = [&](const char* k) { return d.contains(k) && d[k].is_boolean() && d[k].get<bool>(); };
    auto num = [&](const char* k) -> ojson { return d.contains(k) && d[k].is_number() ? ojson(d[k]) : ojson(0); };
    ojson domains = ojson::array();
    if (d.contains("special_domains") && d["special_domains"].is_array())
      for (const auto& x : d["special_domains"])
        if (x.is_string()) domains.push_back(x.get<std::string>());
    writeJSON(w, jok(ojson{{"email_verify", flag("email_verify")},
                           {"login_email_verify", flag("login_email_verify")},
                           {"bonus_days", num("bonus_days")},
                           {"special_domains", domains},
                           {"special_register_days", num("special_register_days")},
                           {"special_bonus_days", num("special_bonus_days")},
                           {"special_invitee_days", num("special_invitee_days")},
                           {"special_inviter_days", num("special_inviter_days")}}));
  };
}

HttpHandler acctResetHandler(control& c) {
  return [&c](const HttpRequest& req, HttpResponse& w) -> Task<void> {
    json in = bodyOf(req);
    json body = {{"email", text(in, "email")}, {"captcha", text(in, "captcha")}, {"password", text(in, "password")}};
    auto r = co_await c.acct->call(true, "POST", std::string(backend::kReset), "", body);
    if (!r) {
      unreachable(w, r.error());
      co_return;
    }
    if (r->code != backend::kCodeOK) {
      refused(w, *r);
      co_return;
    }
    // The stored sign-in is dropped after a successful reset, so the user has to sign in again
    // with the new password.
    storeAccount(c, "", "");
    writeJSON(w, jok(ojson{{"auto_login", false}}));
  };
}

HttpHandler acctLogoutHandler(control& c) {
  return [&c](const HttpRequest&, HttpResponse& w) -> Task<void> {
    std::string token = c.config().APIToken;
    // A failing backend does not stop the sign-out.
    if (!token.empty()) (void)co_await c.acct->call(false, "GET", std::string(backend::kLogout), token, std::nullopt);
    storeAccount(c, "", "");
    writeJSON(w, jok(nullptr));
  };
}

HttpHandler acctMeHandler(control& c) {
  return [&c](const HttpRequest&, HttpResponse& w) -> Task<void> {
    // This copy is compared with the stored token after the call, which is how a sign-in made in
    // the meantime is noticed.
    std::string token = c.config().APIToken;
    if (token.empty()) {
      writeJSON(w, jerr(kNotSignedIn));
      co_return;
    }
    json user = json::object();
    auto r = co_await c.acct->call(false, "GET", std::string(backend::kUserInfo), token, std::nullopt, &user);
    if (!r) {
      unreachable(w, r.error());
      co_return;
    }
    if (r->code == backend::kCodeTokenInvalid) {
      // Only the session that was refused is kicked out: a new sign-in made
      // meanwhile stays.
      if (c.config().APIToken == token) co_await kickOut(c, kKickedMsg);
      writeJSON(w, jerr(kSessionExpired));
      co_return;
    }
    if (r->code != backend::kCodeOK) {
      refused(w, *r, false);
      co_return;
    }
    writeJSON(w, jok(ojson{{"user", backendUser(user.is_object() ? user : json::object())}}));
  };
}

HttpHandler acctPasswordHandler(control& c) {
  return [&c](const HttpRequest& req, HttpResponse& w) -> Task<void> {
    std::string token = c.config().APIToken;
    if (token.empty()) {
      writeJSON(w, jerr(kNotSignedIn));
      co_return;
    }
    json in = bodyOf(req);
    json body = {{"password", text(in, "password")}, {"new_password", text(in, "new_password")}};
    auto r = co_await c.acct->call(false, "POST", std::string(backend::kUserPassword), token, body);
    if (!r) {
      unreachable(w, r.error());
      co_return;
    }
    // Only answers the page; unlike acctMeHandler it neither disconnects nor clears the stored
    // token.
    if (r->code == backend::kCodeTokenInvalid) {
      writeJSON(w, jerr(kSessionExpired));
      co_return;
    }
    if (r->code != backend::kCodeOK) {
      refused(w, *r);
      co_return;
    }
    // Clears the token but keeps APIEmail, unlike the full sign-out through storeAccount. The
    // auto_logout flag tells the page that a new sign-in is needed.
    c.updateConfig([](Config& cfg) { cfg.APIToken.clear(); });
    c.saveConfig();
    writeJSON(w, jok(ojson{{"auto_logout", true}}));
  };
}

void addAcctRoutes(Router& r, control& c) {
  r.handle("/v1/acct/login", acctLoginHandler(c));
  r.handle("/v1/acct/register", acctRegisterHandler(c));
  r.handle("/v1/acct/send_captcha", acctSendCaptchaHandler(c));
  r.handle("/v1/acct/send_register_captcha", acctSendRegisterCaptchaHandler(c));
  r.handle("/v1/acct/send_login_captcha", acctSendLoginCaptchaHandler(c));
  r.handle("/v1/acct/auth_config", acctAuthConfigHandler(c));
  r.handle("/v1/acct/reset", acctResetHandler(c));
  r.handle("/v1/acct/logout", acctLogoutHandler(c));
  r.handle("/v1/acct/me", acctMeHandler(c));
  r.handle("/v1/acct/password", acctPasswordHandler(c));
}

}  // namespace zv
