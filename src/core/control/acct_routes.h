// The control-API routes for signing in and the account profile: they
// translate the pages' small JSON requests into backend calls through the
// account client, keep the token and e-mail in the configuration (persisted
// with the sealed API cache) and answer in the control envelope.
#pragma once

#include <string>

#include "core/control/control.h"
#include "core/control/http.h"

namespace zv {

inline constexpr const char* kKickedMsg = "账号已在其他设备登录，本机已断开连接并退出登录";
inline constexpr const char* kSessionExpired = "登录已过期，请重新登录";
inline constexpr const char* kNotSignedIn = "未登录";

// Adds /v1/acct/{login,register,send_captcha,send_register_captcha,
// send_login_captcha,auth_config,reset,logout,me,password}.
void addAcctRoutes(Router& r, control& c);

// The token was revoked by the backend (signed in elsewhere): disconnect,
// sign out, save, and leave msg for the status route.
Task<void> kickOut(control& c, std::string msg);

HttpHandler acctLoginHandler(control& c);
HttpHandler acctRegisterHandler(control& c);
HttpHandler acctSendCaptchaHandler(control& c);
HttpHandler acctSendRegisterCaptchaHandler(control& c);
HttpHandler acctSendLoginCaptchaHandler(control& c);
HttpHandler acctAuthConfigHandler(control& c);
HttpHandler acctResetHandler(control& c);
HttpHandler acctLogoutHandler(control& c);
HttpHandler acctMeHandler(control& c);
HttpHandler acctPasswordHandler(control& c);

}  // namespace zv
