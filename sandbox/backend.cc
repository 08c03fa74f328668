/*
 * Plays an account backend from memory, so a client can sign up, sign in, shop and chat against
 * it. The handler tries the control routes, payment pages and the signed configuration call first.
 * An /api/ call then passes the failure switch, the distributor code check, the operation table
 * and the token check before the catalogue, the shop and the account routes get their turn.
 * Sign-in stores a token that later calls resolve to an email, the key of the account map. The
 * methods that set or read state lock the mutex themselves, so the handler calls them only before
 * it takes that lock for an /api/ call.
 */
#include "sandbox/backend.h"

#include <ctime>

#include <openssl/rand.h>

#include <nlohmann/json.hpp>

#include "core/api/backend.h"
#include "core/api/gateway.h"
#include "core/settings/settings.h"
#include "core/control/envelope.h"
#include "runtime/format.h"

namespace zv::sandbox {

namespace {

constexpr const char* kSessionCookie = "zv_session";

// Gives 2n characters, two hex digits per random byte: 12 bytes make a 24-character session id, 16
// bytes a 32-character token.
std::string randomHex(std::size_t n) {
  std::string b(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(b.data()), static_cast<int>(n));
  return hex_encode(b);
}

// Each digit is one random byte modulo 10, so byte 47 gives '7'. The buffer holds 16 bytes, which
// caps the result at 16 digits however large n is.
std::string randomDigits(std::size_t n) {
  std::string out;
  unsigned char b[16];
  RAND_bytes(b, sizeof b);
  for (std::size_t i = 0; i < n && i < sizeof b; ++i) out += static_cast<char>('0' + b[i] % 10);
  return out;
}

// The code goes into the JSON envelope only; w.status is left alone. A caller that wants the HTTP
// status to carry the failure too must set it itself, as the 403 and 404 branches do. Without data
// the key is still written, as null.
void reply(HttpResponse& w, int code, std::string_view msg, ojson data = nullptr) {
  ojson env;
  env[backend::kKeyCode] = code;
  env[backend::kKeyMsg] = msg;
  env[backend::kKeyData] = std::move(data);
  writeJSON(w, env);
}

// A field name lets the client attach the message to one form input; without it the data stays
// null.
void refuse(HttpResponse& w, std::string_view msg, std::string_view field = "") {
  ojson data = nullptr;
  if (!field.empty()) data = ojson{{backend::kKeyField, field}};
  reply(w, 400, msg, std::move(data));
}

// Walks the header one "name=value" part at a time. For "a=1; zv_session=ff" the first part does
// not match, the second loses its leading space and yields "ff". A missing cookie and an empty one
// both give "".
std::string cookieValue(const HttpRequest& req, std::string_view name) {
  std::string all = req.header("cookie");
  std::string_view s = all;
  while (!s.empty()) {
    auto semi = s.find(';');
    std::string_view part = s.substr(0, semi);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    // The '=' must follow the name directly, otherwise a cookie such as zv_session2 would match on
    // its prefix. The size test keeps the index inside the part.
    if (part.starts_with(name) && part.size() > name.size() && part[name.size()] == '=')
      return std::string(part.substr(name.size() + 1));
    if (semi == std::string_view::npos) break;
    s.remove_prefix(semi + 1);
  }
  return "";
}

// A missing key and a value that is not a string both read as empty, so the routes need only one
// check for either.
std::string str(const json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Paths a signed-out page may read; a token sent with them is not checked.
bool publicPath(const std::string& path) {
  // The article constant ends in '?', while the path has its query already removed, so the mark is
  // put back for the comparison.
  return path == backend::kCombo || path == backend::kPayMethods || path == backend::kArticleList ||
         path + "?" == backend::kArticleShow;
}

}  // namespace

// The demo account is entered before the shop calls, which are handed the account map and its
// email. Registration keeps the same order: account first, then shop_.open.
Backend::Backend(Options opts) : opts_(std::move(opts)) {
  accounts_[opts_.demo_email] = Account{opts_.demo_password, "", "", next_id_++};
  shop_.open(accounts_, opts_.demo_email);
  shop_.seedDemo(accounts_, opts_.demo_email);
}

// Failure is reported through the error string, not the return value; the handler turns a
// non-empty one into a 404 envelope.
ojson Backend::shopControl(const ojson& in, std::string& error) {
  std::lock_guard lock(mu_);
  return shop_.control(accounts_, opts_.demo_email, in, error);
}

// Returns a copy, so the caller can read it after the lock is gone while new requests change the
// record. A path never called gives an empty record.
Backend::Received Backend::received(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = received_.find(path);
  return it == received_.end() ? Received{} : it->second;
}

void Backend::setAPIRoot(std::string root) {
  std::lock_guard lock(mu_);
  opts_.api_root = std::move(root);
}

void Backend::setVersionRecord(ojson record) {
  std::lock_guard lock(mu_);
  version_record_ = std::move(record);
}

// Affects only configuration calls that carry a query, and only the envelope's code. setFailStatus
// is the wider switch, changing the HTTP status of every /api/ call.
void Backend::setVersionFailure(bool fail) {
  std::lock_guard lock(mu_);
  version_fail_ = fail;
}

// The raw query string, kept even when the version call was answered with a failure.
std::string Backend::lastVersionQuery() const {
  std::lock_guard lock(mu_);
  return version_query_;
}

// Takes effect from 500 upwards; any lower value, such as 0, turns the failure off.
void Backend::setFailStatus(int status) {
  std::lock_guard lock(mu_);
  fail_status_ = status;
}

// Tokens map to emails, so finding an account's tokens means scanning all of them.
void Backend::revokeTokens(const std::string& email) {
  std::lock_guard lock(mu_);
  std::erase_if(tokens_, [&](const auto& kv) { return kv.second == email; });
}

// An empty optional leaves that flag as it is, so one can be changed without knowing the other.
// Returns false for an unknown email and creates nothing.
bool Backend::setAccess(const std::string& email, std::optional<bool> vip, std::optional<bool> has_time) {
  std::lock_guard lock(mu_);
  auto it = accounts_.find(email);
  if (it == accounts_.end()) return false;
  if (vip) it->second.vip = *vip;
  if (has_time) it->second.has_time = *has_time;
  return true;
}

bool Backend::setExpiry(const std::string& email, std::string expire_time) {
  std::lock_guard lock(mu_);
  auto it = accounts_.find(email);
  if (it == accounts_.end()) return false;
  it->second.expire_time = std::move(expire_time);
  return true;
}

// Keys are paths without the leading "/api/", plus "lambda" for function invocations. Refused
// calls count too, since counting comes before the checks.
int Backend::hits(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = hits_.find(path);
  return it == hits_.end() ? 0 : it->second;
}

// The newline separates kind from email in the key. A code that has been used is erased, so this
// then returns an empty string.
std::string Backend::captchaFor(const std::string& email, const std::string& kind) const {
  std::lock_guard lock(mu_);
  auto it = captchas_.find(kind + "\n" + email);
  return it == captchas_.end() ? std::string() : it->second.code;
}

// Signs the received request again with the local key and compares the result with the
// Authorization header. The lock is held only for the counter and for copying the root, not while
// the signature is computed.
void Backend::invoke(const HttpRequest& req, HttpResponse& w) {
  {
    std::lock_guard lock(mu_);
    hits_["lambda"]++;
  }
  auto key = awsKey();
  SigV4Input in;
  in.method = req.method;
  in.path = req.path;
  // SigV4 covers header names as well as values, so this set must equal the one the client signed;
  // one header more or less changes the signature and ends in 403.
  in.headers = {{"content-type", req.header("content-type")},
                {"host", req.header("host")},
                {"x-amz-date", req.header("x-amz-date")},
                {"x-amz-invocation-type", req.header("x-amz-invocation-type")}};
  in.payload = req.body;
  in.amzDate = req.header("x-amz-date");
  in.region = opts_.lambda_region.empty() ? settings().lambda_region : opts_.lambda_region;
  in.service = "lambda";
  if (key) in.key = *key;
  // A SigV4 timestamp, YYYYMMDDTHHMMSSZ, has exactly 16 characters. The tests short-circuit, so
  // the signature is computed only with a key and a timestamp of that length.
  if (!key || in.amzDate.size() != 16 || sigV4(in).authorization != req.header("authorization")) {
    w.status = 403;
    w.set_header("Content-Type", "application/json");
    w.body = R"({"message":"The request signature we calculated does not match the signature you provided."})";
    return;
  }
  std::string root;
  {
    std::lock_guard lock(mu_);
    root = opts_.api_root;
  }
  ojson doc{{backend::kConfigKeyRoot, root}};
  // The body is a JSON document stored as a string inside the JSON answer, so the client has to
  // parse twice.
  writeJSON(w, ojson{{"statusCode", 200}, {"body", doc.dump()}});
}

HttpHandler Backend::handler() {
  // The closure holds a bare this pointer, so the Backend must outlive the handler, and the
  // handler each task it started. There is no co_await in the body, so the mutex is never held
  // across a suspension.
  return [this](const HttpRequest& req, HttpResponse& w) -> Task<void> {
    if (req.path == "/sandbox/captcha") {
      reply(w, 200, "ok", ojson{{"captcha", captchaFor(req.query_param("email"), req.query_param("kind"))}});
      co_return;
    }
    if (req.path == "/sandbox/account") {
      std::string email = req.query_param("email");
      // An absent parameter means "leave unchanged", while "0" means false. A request with the
      // email alone therefore just reads the account.
      auto flag = [&](const char* k) -> std::optional<bool> {
        std::string v = req.query_param(k);
        if (v.empty()) return std::nullopt;
        return v == "1" || v == "true";
      };
      std::string expire = req.query_param("expire_time");
      // setAccess runs even with nothing to change, because it also proves that the account
      // exists. Without that, the accounts_[email] lookup below would create an empty account.
      if (!setAccess(email, flag("vip"), flag("has_time")) || (!expire.empty() && !setExpiry(email, expire))) {
        reply(w, 404, "no such account");
        co_return;
      }
      std::lock_guard lock(mu_);
      const auto& a = accounts_[email];
      reply(w, 200, "ok", ojson{{"email", email}, {"vip", a.vip}, {"has_time", a.has_time}, {"expire_time", a.expire_time}});
      co_return;
    }
    // POST /sandbox/version: {"record": {...}} replaces the version record,
    // {"fail": true|false} switches the refusal.
    if (req.path == "/sandbox/version") {
      json in = json::parse(req.body.empty() ? std::string("{}") : req.body, nullptr, false);
      if (!in.is_object()) in = json::object();
      // The dump and parse convert between the two JSON types.
      if (auto it = in.find("record"); it != in.end() && it->is_object()) setVersionRecord(ojson::parse(it->dump()));
      if (auto it = in.find("fail"); it != in.end() && it->is_boolean()) setVersionFailure(it->get<bool>());
      reply(w, 200, "ok");
      co_return;
    }
    if (req.path == "/sandbox/shop") {
      ojson in = ojson::parse(req.body.empty() ? std::string("{}") : req.body, nullptr, false);
      if (!in.is_object()) {
        reply(w, 400, "body: a JSON object");
        co_return;
      }
      std::string error;
      ojson state = shopControl(in, error);
      if (!error.empty())
        reply(w, 404, error);
      else
        reply(w, 200, "ok", std::move(state));
      co_return;
    }
    if (req.path == "/sandbox/received") {
      Received r = received(req.query_param("path"));
      ojson d{{"body", ojson::parse(r.body.dump())}, {"query", r.query}, {"count", r.count}};
      ojson env{{backend::kKeyCode, 200}, {backend::kKeyMsg, "ok"}, {backend::kKeyData, d}};
      // Repeats the fields beside the envelope keys, so a caller can read them at the top level or
      // under data.
      for (auto it = d.begin(); it != d.end(); ++it) env[it.key()] = it.value();
      writeJSON(w, env);
      co_return;
    }
    if (req.path.starts_with("/pay/")) {
      std::lock_guard lock(mu_);
      shop_.payPage(accounts_, req, w);
      co_return;
    }
    if (req.path == "/sandbox/revoke") {
      revokeTokens(req.query_param("email"));
      reply(w, 200, "ok");
      co_return;
    }
    if (req.path == "/sandbox/support") {
      support_.serveControl(req, w);
      co_return;
    }
    if (req.path == "/sandbox/catalogue" || req.path == "/sandbox/presence") {
      catalogue_.serveControl(req, w);
      co_return;
    }
    if (req.path.starts_with("/2015-03-31/functions/") && req.path.ends_with("/invocations")) {
      invoke(req, w);
      co_return;
    }
    if (!req.path.starts_with("/api/")) {
      w.status = 404;
      reply(w, 404, "not found");
      co_return;
    }
    // Drops the five characters of "/api/"; the path constants, the counters and the records all
    // use the rest.
    std::string path = req.path.substr(5);
    std::lock_guard lock(mu_);
    hits_[path]++;
    if (fail_status_ >= 500) {
      w.text(fail_status_, "backend failure");
      co_return;
    }
    // The discovery's fetch of the configuration document is not an account
    // call and carries no distributor code.
    if (path != backend::kConfig && req.header(backend::kHeaderDistCode).empty()) {
      w.status = 403;
      reply(w, 403, "缺少渠道码");
      co_return;
    }
    // Support chat: the actions vary, so its paths are not in the table.
    for (std::string_view prefix : {backend::kUserSupportChat, backend::kGuestSupportChat}) {
      if (!path.starts_with(prefix)) continue;
      auto& seen = received_[path];
      json chat = json::parse(req.body, nullptr, false);
      // An empty body is recorded as null, unparsable text as a plain string, anything else as
      // parsed JSON.
      seen.body = req.body.empty() ? json() : chat.is_discarded() ? json(req.body) : chat;
      seen.query = req.query;
      seen.count++;
      std::string action = path.substr(prefix.size());
      std::string token = req.header("authorization");
      token = token.starts_with(backend::kBearerPrefix) ? token.substr(backend::kBearerPrefix.size()) : "";
      if (prefix == backend::kGuestSupportChat) {
        support_.serveGuest(token, action, req, w);
        co_return;
      }
      auto it = tokens_.find(token);
      if (token.empty() || it == tokens_.end()) {
        reply(w, backend::kCodeTokenInvalid, "登录已失效");
        co_return;
      }
      support_.serveMember(it->second, action, req, w);
      co_return;
    }
    std::string target = path + (req.query.empty() ? "" : "?" + req.query);
    const backend::Operation* op = backend::findOperation(req.method, target);
    if (!op) {
      w.status = 404;
      reply(w, 404, "接口不存在");
      co_return;
    }
    json body = json::parse(req.body.empty() ? std::string("{}") : req.body, nullptr, false);
    {
      // Recorded before the token check, so calls refused for their token show up here too.
      auto& seen = received_[path];
      seen.body = req.body.empty() ? json() : body.is_discarded() ? json(req.body) : body;
      seen.query = req.query;
      seen.count++;
    }
    // Comes after the recording, which keeps what was really sent; from here on the routes can
    // count on an object.
    if (!body.is_object()) body = json::object();

    // The bearer token's account, or a 301 answer when the route needs one.
    std::string who, bearer;
    // On a public path who stays empty even if a token was sent, so the catalogue is skipped and
    // the shop sees no account.
    if (op->token && !publicPath(path)) {
      std::string auth = req.header("authorization");
      std::string token = auth.starts_with(backend::kBearerPrefix) ? auth.substr(backend::kBearerPrefix.size()) : "";
      auto it = tokens_.find(token);
      if (token.empty() || it == tokens_.end()) {
        reply(w, backend::kCodeTokenInvalid, "登录已失效");
        co_return;
      }
      who = it->second;
      bearer = token;
    }
    // Captcha codes are bound to the cookie session they were sent under.
    std::string session = cookieValue(req, kSessionCookie);
    // Writes the refusal itself, so a caller only has to return on false. A code works once:
    // success erases it, while a wrong attempt leaves it valid for another try.
    auto needCaptcha = [&](const std::string& kind, const std::string& email) -> bool {
      auto it = captchas_.find(kind + "\n" + email);
      std::string code = str(body, "captcha");
      if (code.empty()) {
        refuse(w, "请输入验证码", "captcha");
        return false;
      }
      if (it == captchas_.end() || it->second.code != code || it->second.session != session) {
        refuse(w, "验证码错误", "captcha");
        return false;
      }
      captchas_.erase(it);
      return true;
    };

    if (!who.empty()) {
      const auto& a = accounts_[who];
      Catalogue::Account acc{who, bearer, a.vip, a.has_time};
      // True means the request has been answered; false passes it on to the shop and then to the
      // routes below.
      if (catalogue_.serve(path, req, body, acc, req.header("host"), w)) co_return;
    }
    if (shop_.serve(accounts_, who, path, req, body, w)) co_return;
    if (path == backend::kConfig) {
      if (req.query.empty()) {
        reply(w, 200, "ok", ojson{{backend::kConfigKeyRoot, opts_.api_root}});
      } else {
        version_query_ = req.query;
        if (version_fail_)
          reply(w, 500, "版本服务维护中");
        else
          reply(w, 200, "ok", version_record_);
      }
    } else if (path == backend::kAuthConfig) {
      reply(w, 200, "ok",
            ojson{{"email_verify", opts_.register_captcha},
                  {"login_email_verify", opts_.login_captcha},
                  {"bonus_days", 1},
                  {"special_domains", ojson::array()},
                  {"special_register_days", 0},
                  {"special_bonus_days", 0},
                  {"special_invitee_days", 0},
                  {"special_inviter_days", 0}});
    } else if (path == backend::kSendRegisterCaptcha || path == backend::kSendLoginCaptcha ||
               path == backend::kSendResetCaptcha) {
      std::string email = str(body, "email");
      if (email.find('@') == std::string::npos) {
        refuse(w, "邮箱格式不正确", "email");
        co_return;
      }
      std::string kind = path == backend::kSendRegisterCaptcha ? "register"
                         : path == backend::kSendLoginCaptcha  ? "login"
                                                               : "reset";
      if (kind == "register" && accounts_.contains(email)) {
        refuse(w, "该邮箱已注册", "email");
        co_return;
      }
      if (kind != "register" && !accounts_.contains(email)) {
        refuse(w, "该邮箱未注册", "email");
        co_return;
      }
      // A known session is kept, so codes sent earlier for other purposes stay usable; a new
      // cookie would orphan them.
      if (session.empty() || !sessions_.contains(session)) {
        session = randomHex(12);
        sessions_.insert(session);
        w.set_header("Set-Cookie", format("%s=%s; Path=/; HttpOnly", kSessionCookie, session));
      }
      // One code per kind and email: sending again replaces the previous one.
      captchas_[kind + "\n" + email] = Captcha{randomDigits(6), session};
      reply(w, 200, "验证码已发送");
    } else if (path == backend::kRegister) {
      std::string email = str(body, "email");
      std::string password = str(body, "password");
      if (email.find('@') == std::string::npos) {
        refuse(w, "邮箱格式不正确", "email");
        co_return;
      }
      if (password.size() < 6) {
        refuse(w, "密码至少 6 位", "password");
        co_return;
      }
      if (accounts_.contains(email)) {
        refuse(w, "该邮箱已注册", "email");
        co_return;
      }
      // Runs after the other checks, so a bad email or a short password does not use up the code.
      if (opts_.register_captcha && !needCaptcha("register", email)) co_return;
      accounts_[email] = Account{password, str(body, "invite_code"), str(body, "dist_code"), next_id_++};
      shop_.open(accounts_, email);
      reply(w, 200, "注册成功");
    } else if (path == backend::kLogin) {
      std::string email = str(body, "email");
      auto it = accounts_.find(email);
      // An unknown email and a wrong password get the same answer.
      if (it == accounts_.end() || it->second.password != str(body, "password")) {
        refuse(w, "邮箱或密码错误", "password");
        co_return;
      }
      if (opts_.login_captcha && !needCaptcha("login", email)) co_return;
      // One session per account: a new sign-in revokes the older ones.
      std::erase_if(tokens_, [&](const auto& kv) { return kv.second == email; });
      std::string token = randomHex(16);
      tokens_[token] = email;
      reply(w, 200, "登录成功", ojson{{"token", token}});
    } else if (path == backend::kReset) {
      std::string email = str(body, "email");
      if (!accounts_.contains(email)) {
        refuse(w, "该邮箱未注册", "email");
        co_return;
      }
      if (str(body, "password").size() < 6) {
        refuse(w, "密码至少 6 位", "password");
        co_return;
      }
      // Not governed by an option, unlike the register and login captchas: a reset always needs a
      // code.
      if (!needCaptcha("reset", email)) co_return;
      accounts_[email].password = str(body, "password");
      std::erase_if(tokens_, [&](const auto& kv) { return kv.second == email; });
      reply(w, 200, "密码已重置");
    } else if (path == backend::kLogout) {
      tokens_.erase(req.header("authorization").substr(backend::kBearerPrefix.size()));
      reply(w, 200, "ok");
    } else if (path == backend::kUserInfo) {
      const auto& a = accounts_[who];
      ojson info = ojson::object();
      info["id"] = a.id;
      info["email"] = who;
      info["nickname"] = who.substr(0, who.find('@'));
      info["expire_time"] = a.expire_time;
      // Null placeholders, set before shop_.userInfo receives the object; a key it does not fill
      // is still present in the answer.
      for (const char* k : {"is_vip", "balance", "expire_time_vip"}) info[k] = nullptr;
      info["has_time"] = a.has_time ? 1 : 0;
      for (const char* k : {"checked_today", "checkin_minutes", "invite_bound", "rebate_enabled", "first_discount",
                            "first_discount_set"})
        info[k] = nullptr;
      shop_.userInfo(a, info);
      reply(w, 200, "ok", info);
    } else if (path == backend::kUserPassword) {
      auto& a = accounts_[who];
      if (str(body, "password") != a.password) {
        refuse(w, "原密码错误", "password");
        co_return;
      }
      if (str(body, "new_password").size() < 6) {
        refuse(w, "新密码至少 6 位", "new_password");
        co_return;
      }
      a.password = str(body, "new_password");
      // Signs out every session, including the one making this call. who is a copy of the email,
      // so erasing the token entries does not disturb it.
      std::erase_if(tokens_, [&](const auto& kv) { return kv.second == who; });
      reply(w, 200, "密码已修改");
    } else {
      reply(w, 501, "沙盒未实现该接口");
    }
  };
}

}  // namespace zv::sandbox
