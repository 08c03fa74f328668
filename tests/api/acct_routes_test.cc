/*
 * Drives the account routes in process: a test posts JSON to a Router, the handlers work on a
 * control record, and its account client talks to a sandbox backend over a loopback server. The
 * server's handler notes each request before the backend answers it, so a test can check the
 * reply, the stored configuration and the backend traffic together. Rig's start has to finish
 * before the first post, because the client needs the server's address. Steps within a test build
 * on each other: the token, password and cookie left by one post are what the next one works with.
 */
#include "core/control/acct_routes.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <set>

#include "core/api/client.h"
#include "core/api/discovery.h"
#include "core/settings/settings.h"
#include "loopback.h"
#include "sandbox/backend.h"
#include "testing/testing.h"

namespace zv {
namespace {

using nlohmann::json;
using testing::Loopback;

// The account routes over a control record wired to a loopback sandbox
// backend, with the sealed cache in a temporary folder.
struct Rig {
  // Members are destroyed in reverse order, so the folder outlives the control record that keeps
  // files in it, and the backend outlives the server that calls its handler.
  testing::TempDir dir;
  sandbox::Backend backend;
  std::unique_ptr<Loopback> srv;
  std::unique_ptr<control> c;
  Router router;
  std::string last;  // the last reply's body
  // Read by the save hook on each save, so a test can break and repair the cache halfway through.
  bool cacheFails = false;
  // What reached the backend, in order.
  struct Seen {
    std::string method, path;      // path relative to "/api/"
    bool cookie = false;           // the jar client carries the captcha session
    std::string token;             // the bearer token, empty without one
    json body;                     // null when no body came
  };
  // In order of arrival. The request table clears it before each step, so index i is that step's
  // i-th call.
  std::vector<Seen> seen;

  // Sets up the backend only. The server and the control record need an executor, which start
  // takes from the running coroutine.
  explicit Rig(sandbox::Backend::Options o = {}) : backend(o) {}

  // The order matters: the server comes first because its URL goes into the configuration, then
  // the control record, its client and its save hook, and the routes last because they are handed
  // the finished record.
  Task<void> start() {
    auto ex = co_await asio::this_coro::executor;
    // The handler keeps a pointer to this Rig, so the Rig must stay in place until the server has
    // stopped.
    srv = co_await Loopback::start(
        [this, inner = backend.handler()](const HttpRequest& req, HttpResponse& w) -> Task<void> {
          // Dropping 5 characters turns "/api/login" into "login". The min keeps substr from
          // throwing on a path shorter than that, which is recorded as empty. Parsing runs without
          // exceptions, so a malformed body is recorded as a discarded value and the backend still
          // gets to answer the request.
          std::string auth = req.header("authorization");
          seen.push_back({req.method, req.path.substr(std::min<std::size_t>(5, req.path.size())),
                          req.has_header("cookie"), auth.starts_with("Bearer ") ? auth.substr(7) : "",
                          req.body.empty() ? json() : json::parse(req.body, nullptr, false)});
          // Runs after the record is made, so a request the backend refuses is counted too.
          co_await inner(req, w);
        });
    Config cfg;
    cfg.DeviceID = "zv-00112233445566778899aabbccddeeff";
    cfg.APIURL = srv->url("/api");
    c = std::make_unique<control>(ex, dir / "zorvane-client.json", cfg);
    c->acct = newAcctClient(cfg.APIURL);
    auto cache = dir / "cache.bin";
    // Replaces the save step with one that writes to the temporary folder or fails on demand. The
    // path is captured by value because the local variable ends with start, while the hook lives
    // on in the control record.
    c->saveAPIState = [this, cache](const Config& cfg) -> Result<void> {
      if (cacheFails) return fail("api cache: disk full");
      return saveAPIStateAt(cache, cfg);
    };
    addAcctRoutes(router, *c);
  }
  Task<void> stop() { co_await srv->stop(); }

  // Posts body to a route and returns the reply's JSON.
  Task<json> post(std::string path, json body = json::object()) {
    // Calls the router directly, without a socket. The reply must be 200 even for a refusal, since
    // routes report failure through "ok" in the body, and it must end in a newline.
    HttpRequest req;
    req.method = "POST";
    req.path = path;
    req.target = path;
    req.body = body.dump();
    HttpResponse w;
    co_await router.serve(req, w);
    EXPECT_EQ(w.status, 200) << path;
    EXPECT_TRUE(w.body.ends_with("\n")) << path;
    // The raw text is kept because json sorts object keys, which would hide the order the route
    // wrote them in.
    last = w.body;
    co_return json::parse(w.body, nullptr, false);
  }

  std::optional<apiCache> cache() {
    // A load error and a missing file both come back as nullopt. Loading is not a pure read
    // either: an invalid file is deleted and an unreadable one moved aside.
    auto r = loadAPICache(dir / "cache.bin");
    return r ? *r : std::nullopt;
  }
};

// Follows one account from sign-up through a password change to sign-out. Each part needs the
// session or password the part before it left behind.
TEST(AcctRoutes, RegisterProfilePasswordAndSignOut) {
  Rig rig;
  testing::run<void>([&]() -> Task<void> {
    co_await rig.start();
    const std::string email = "new@zorvane.test";
    json who = {{"email", email}};
    auto sent = co_await rig.post("/v1/acct/send_register_captcha", who);
    EXPECT_EQ(sent["ok"], true);
    EXPECT_EQ(sent["data"]["sent"], true);
    // The code is asked of the sandbox itself, in place of reading a mail, and only after the send
    // route has run.
    json reg = {{"email", email}, {"password", "first-pass"}, {"captcha", rig.backend.captchaFor(email, "register")},
                {"invite_code", ""}};
    auto r = co_await rig.post("/v1/acct/register", reg);
    // The ASSERT macros of GoogleTest leave with a plain return, which a coroutine may not
    // contain, hence the CO_ variant.
    CO_ASSERT_TRUE(r["ok"] == true);
    EXPECT_EQ(r["data"]["auto_login"], true);
    std::string token = rig.c->config().APIToken;
    CO_ASSERT_TRUE(!token.empty());
    EXPECT_EQ(rig.c->config().APIEmail, email);
    // Persisted in the sealed cache, never in the plain configuration file.
    auto cached = rig.cache();
    CO_ASSERT_TRUE(cached.has_value());
    EXPECT_EQ(cached->Token, token);
    // Searches the whole text for the token's value, so it would be found under whatever key it
    // was written.
    EXPECT_EQ(testing::read_file(rig.dir / "zorvane-client.json").find(token), std::string::npos);

    auto me = co_await rig.post("/v1/acct/me");
    CO_ASSERT_TRUE(me["ok"] == true);
    EXPECT_EQ(me["data"]["user"]["email"], email);
    std::vector<std::string> keys;
    // Parsed again as ordered_json, which keeps the order of the text. With plain json the list
    // would start with "balance" instead of "id".
    auto user = nlohmann::ordered_json::parse(rig.last)["data"]["user"];
    for (auto it = user.begin(); it != user.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "email", "nickname", "expire_time", "is_vip", "balance",
                                               "expire_time_vip", "has_time", "checked_today", "invite_bound",
                                               "rebate_enabled", "first_discount", "first_discount_set"}));

    json wrong = {{"password", "nope"}, {"new_password", "second-pass"}};
    // A wrong current password names the field at fault and must leave the session alone, because
    // the correct change below still needs it.
    auto bad = co_await rig.post("/v1/acct/password", wrong);
    EXPECT_EQ(bad["ok"], false);
    EXPECT_EQ(bad["field"], std::string("password"));
    json change = {{"password", "first-pass"}, {"new_password", "second-pass"}};
    auto changed = co_await rig.post("/v1/acct/password", change);
    EXPECT_EQ(changed["data"]["auto_logout"], true);
    // The password change ends the session on this side too: the token is cleared while the email
    // stays.
    EXPECT_EQ(rig.c->config().APIToken, std::string());
    EXPECT_EQ(rig.c->config().APIEmail, email);  // kept for the sign-in form

    auto out = co_await rig.post("/v1/acct/me");
    EXPECT_EQ(out["msg"], std::string("未登录"));

    json login = {{"email", email}, {"password", "first-pass"}};
    // The old password being refused shows that the change reached the backend and not just the
    // local state.
    auto old = co_await rig.post("/v1/acct/login", login);
    EXPECT_EQ(old["ok"], false);
    EXPECT_EQ(old["msg"], std::string("邮箱或密码错误"));
    EXPECT_EQ(old["field"], std::string("password"));
    login["password"] = "second-pass";
    auto in = co_await rig.post("/v1/acct/login", login);
    CO_ASSERT_TRUE(in["ok"] == true);
    EXPECT_EQ(in["data"]["user"]["email"], email);

    // Counted relative to this point, so the check does not depend on what earlier steps sent.
    int before = rig.backend.hits("logout");
    auto bye = co_await rig.post("/v1/acct/logout");
    EXPECT_EQ(bye["ok"], true);
    EXPECT_TRUE(bye["data"].is_null());
    EXPECT_EQ(rig.backend.hits("logout"), before + 1);
    EXPECT_EQ(rig.c->config().APIToken, std::string());
    // Signed out: no backend call, still a success.
    auto again = co_await rig.post("/v1/acct/logout");
    EXPECT_EQ(again["ok"], true);
    EXPECT_EQ(rig.backend.hits("logout"), before + 1);
    co_await rig.stop();
  });
}

// What each account route asks of the backend: method, path, which client
// (the jar client carries the captcha session cookie, the plain one never
// does), token and body keys.
TEST(AcctRoutes, BackendRequestTable) {
  // One expected backend request. With none, the request must carry no bearer token; with stored,
  // it must carry the configuration's token from before or after the step. Body keys are compared
  // as an exact set, so an extra key fails as well as a missing one.
  struct Want {
    std::string method, path;
    bool jar;
    enum { none, stored } token;
    std::set<std::string> keys;  // empty with no body
  };
  // The body is a function and not a value because captcha codes exist only once earlier steps
  // have run; it is called right before the post.
  struct Step {
    const char* route;
    std::function<json(Rig&)> body;
    std::vector<Want> calls;
  };
  const std::string email = "table@zorvane.test";
  // The hardware address is expected only on a machine where one is found, so the table holds on
  // hosts without it as well.
  const std::set<std::string> loginKeys = [] {
    std::set<std::string> k = {"email", "password", "captcha", "platform", "device_id", "endpoint_on_connect"};
    if (!loginInterfaceMAC().empty()) k.insert("mac_address");
    return k;
  }();
  // Wraps a fixed body as a function that ignores the rig, to fit Step.
  auto plain = [](json j) { return [j](Rig&) { return j; }; };
  // The order is part of the test. Registering creates the account with "first-pass", the password
  // step changes it to "second-pass" and signs out, the login uses that new password, and logout
  // leaves the reset to run without a token.
  std::vector<Step> steps = {
      {"/v1/acct/send_register_captcha", plain({{"email", email}}),
       {{"POST", "send_register_captcha", true, Want::none, {"email"}}}},
      {"/v1/acct/register",
       [&](Rig& r) {
         // One post leads to three backend calls: the sign-up with the session cookie, a login
         // without captcha or device id on the plain client, and a profile read with the new
         // token.
         return json{{"email", email}, {"password", "first-pass"},
                     {"captcha", r.backend.captchaFor(email, "register")}, {"invite_code", ""}};
       },
       {{"POST", "register", true, Want::none, {"email", "password", "captcha", "dist_code", "invite_code"}},
        {"POST", "login", false, Want::none, {"email", "password", "platform", "endpoint_on_connect"}},
        {"GET", "user/info", false, Want::stored, {}}}},  // the session check
      {"/v1/acct/auth_config", plain(json::object()), {{"GET", "auth_config", false, Want::none, {}}}},
      {"/v1/acct/me", plain(json::object()), {{"GET", "user/info", false, Want::stored, {}}}},
      {"/v1/acct/password", plain({{"password", "first-pass"}, {"new_password", "second-pass"}}),
       {{"POST", "user/password", false, Want::stored, {"password", "new_password"}}}},
      {"/v1/acct/send_login_captcha", plain({{"email", email}}),
       {{"POST", "send_login_captcha", true, Want::none, {"email"}}}},
      {"/v1/acct/login",
       [&](Rig& r) {
         // The captcha's session cookie ties this login to the jar client, unlike the automatic
         // login after a registration.
         return json{{"email", email}, {"password", "second-pass"}, {"captcha", r.backend.captchaFor(email, "login")}};
       },
       {{"POST", "login", true, Want::none, loginKeys}, {"GET", "user/info", false, Want::stored, {}}}},
      {"/v1/acct/logout", plain(json::object()), {{"GET", "logout", false, Want::stored, {}}}},
      {"/v1/acct/send_captcha", plain({{"email", email}}),
       {{"POST", "send_reset_captcha", true, Want::none, {"email"}}}},
      {"/v1/acct/reset",
       [&](Rig& r) {
         return json{{"email", email}, {"captcha", r.backend.captchaFor(email, "reset")}, {"password", "third-pass"}};
       },
       {{"POST", "reset", true, Want::none, {"email", "captcha", "password"}}}},
  };
  Rig rig;
  testing::run<void>([&]() -> Task<void> {
    co_await rig.start();
    // The captcha session cookie comes with the first code sent; from then
    // on the jar client carries it.
    json primer = {{"email", "primer@zorvane.test"}};
    (void)co_await rig.post("/v1/acct/send_register_captcha", primer);
    for (const auto& step : steps) {
      // Cleared before the post, so the primer's call and late ones from the previous step are not
      // counted here.
      rig.seen.clear();
      // Taken before the post because password and logout wipe the token they have just used.
      std::string tokenBefore = rig.c->config().APIToken;
      auto r = co_await rig.post(step.route, step.body(rig));
      EXPECT_EQ(r["ok"], true) << step.route << ": " << rig.last;
      // A sign-in also starts the session check in the background: wait
      // until the backend has seen nothing new for a while.
      for (std::size_t n = rig.seen.size();;) {
        // Ends once 100 ms pass without a new request. A login that shows 1 call after the post
        // and 2 after the first wait takes a second wait, sees 2 again and stops.
        co_await sleep_for(100ms);
        if (rig.seen.size() == n) break;
        n = rig.seen.size();
      }
      std::string tokenAfter = rig.c->config().APIToken;
      // Stops at a wrong count, since the loop below indexes both lists together and the later
      // steps rely on the state this one should have left.
      if (rig.seen.size() != step.calls.size()) {
        std::string got;
        for (const auto& x : rig.seen) got += " " + x.method + " " + x.path;
        ADD_FAILURE() << step.route << ": " << rig.seen.size() << " backend calls:" << got;
        break;
      }
      for (std::size_t i = 0; i < step.calls.size(); ++i) {
        const auto& want = step.calls[i];
        const auto& got = rig.seen[i];
        std::string where = std::string(step.route) + " call " + std::to_string(i);
        EXPECT_EQ(got.method, want.method) << where;
        EXPECT_EQ(got.path, want.path) << where;
        EXPECT_EQ(got.cookie, want.jar) << where;
        if (want.token == Want::none) {
          EXPECT_EQ(got.token, "") << where;
        } else {
          // The stored token; a sign-in's profile read uses the new one.
          EXPECT_FALSE(got.token.empty()) << where;
          // Both values are allowed so that one rule fits all steps: a logout leaves tokenAfter
          // empty, and a login starts with tokenBefore empty. The check above keeps an empty token
          // from matching the empty one.
          EXPECT_TRUE(got.token == tokenBefore || got.token == tokenAfter) << where;
        }
        // Stays empty for a request without a body, which matches an empty set in the table.
        // Values are left out because captcha codes differ from run to run.
        std::set<std::string> keys;
        if (got.body.is_object())
          for (auto it = got.body.begin(); it != got.body.end(); ++it) keys.insert(it.key());
        EXPECT_EQ(keys, want.keys) << where << ": " << got.body.dump();
        if (got.body.contains("platform")) {
          EXPECT_EQ(got.body["platform"], "mac") << where;
          EXPECT_EQ(got.body["endpoint_on_connect"], 1) << where;
        }
        if (got.body.contains("device_id")) { EXPECT_EQ(got.body["device_id"], rig.c->config().DeviceID) << where; }
      }
    }
    co_await rig.stop();
  });
}

// Legacy account keys stay in the file only while the cache cannot hold the
// account, and then follow the live sign-in there.
TEST(AcctRoutes, LegacyKeysLiveInTheFileOnlyWhileTheCacheFails) {
  Rig rig;
  testing::run<void>([&]() -> Task<void> {
    co_await rig.start();
    // Reads the disk on each call, so it shows what a restart would find and not the state in
    // memory.
    auto file = [&] { return json::parse(testing::read_file(rig.dir / "zorvane-client.json")); };
    // "-" stands for an absent key, which keeps it apart from a key stored with an empty value.
    auto keys = [&] {
      json f = file();
      return std::vector<std::string>{f.value("api_url", "-"), f.value("api_token", "-"), f.value("api_email", "-")};
    };
    const std::string email = "demo@zorvane.test";
    json login = {{"email", email}, {"password", "demo-pass-1"}};

    // Migration failed at start: the file is the keys' only home.
    rig.cacheFails = true;
    // The three values are URL, token and email, the same order that keys() returns.
    rig.c->keepLegacyKeys({"https://old.example/api", "old-token", "old@example.org"});
    auto in = co_await rig.post("/v1/acct/login", login);
    CO_ASSERT_TRUE(in["ok"] == true);
    const std::string token = rig.c->config().APIToken;
    // Token and email follow the new sign-in while the URL keeps its old value, although the
    // running configuration points at the loopback server.
    EXPECT_EQ(keys(), (std::vector<std::string>{"https://old.example/api", token, email}));
    co_await rig.post("/v1/acct/logout");
    EXPECT_EQ(keys(), (std::vector<std::string>{"https://old.example/api", "-", "-"}));  // not undone by a restart

    // The cache works again: the next save moves the account there and the
    // file never holds the keys again.
    rig.cacheFails = false;
    in = co_await rig.post("/v1/acct/login", login);
    CO_ASSERT_TRUE(in["ok"] == true);
    // One successful save is enough: the keys leave the file, and the control record forgets that
    // it was keeping them.
    EXPECT_EQ(keys(), (std::vector<std::string>{"-", "-", "-"}));
    EXPECT_FALSE(rig.c->keptLegacyKeys().has_value());
    EXPECT_EQ(rig.cache()->Token, rig.c->config().APIToken);
    // With the cache failing again, the sign-out must not bring the keys back, since no kept set
    // remains to be written.
    rig.cacheFails = true;
    co_await rig.post("/v1/acct/logout");
    EXPECT_EQ(keys(), (std::vector<std::string>{"-", "-", "-"}));
    co_await rig.stop();
  });
}

// Covers replies that are not plain successes: input refused locally, input refused by the
// backend, a session ended elsewhere, a failing backend and an offline client.
TEST(AcctRoutes, InputChecksRefusalsAndRevokedToken) {
  Rig rig;
  const auto& o = rig.backend.options();
  testing::run<void>([&]() -> Task<void> {
    co_await rig.start();
    json empty = {{"email", o.demo_email}};
    auto missing = co_await rig.post("/v1/acct/login", empty);
    EXPECT_EQ(missing["msg"], std::string("邮箱或密码不能为空"));
    // The missing password is caught before any request is made, so the login counter is still at
    // zero.
    EXPECT_EQ(rig.backend.hits("login"), 0);

    json bad_email = {{"email", "nobody"}};
    auto refused = co_await rig.post("/v1/acct/send_captcha", bad_email);
    EXPECT_EQ(refused["ok"], false);
    EXPECT_EQ(refused["field"], std::string("email"));

    json login = {{"email", o.demo_email}, {"password", o.demo_password}};
    auto in = co_await rig.post("/v1/acct/login", login);
    CO_ASSERT_TRUE(in["ok"] == true);

    // Signed in elsewhere: this session is kicked out.
    rig.backend.revokeTokens(o.demo_email);
    // The token is still stored here, so the route asks the backend and learns of the refusal from
    // its answer. It then clears the token and leaves a message for the user.
    auto me = co_await rig.post("/v1/acct/me");
    EXPECT_EQ(me["msg"], std::string("登录已过期，请重新登录"));
    EXPECT_EQ(rig.c->config().APIToken, std::string());
    {
      // kickMsg is read under kickMu. The inner block releases the lock before the next co_await,
      // because a mutex held across a suspension could block whoever needs it in the meantime.
      std::lock_guard lock(rig.c->kickMu);
      EXPECT_EQ(rig.c->kickMsg, std::string(kKickedMsg));
    }

    // The backend fails: the account routes say so, the sign-up rules fall
    // back to all-off.
    rig.backend.setFailStatus(503);
    // The kick emptied the token. Without some value here the route would answer that nobody is
    // signed in and never reach the failing backend.
    rig.c->updateConfig([](Config& c) { c.APIToken = "t"; });
    auto down = co_await rig.post("/v1/acct/me");
    EXPECT_EQ(down["ok"], false);
    // Compares the start only, leaving the rest of the message free to change.
    EXPECT_TRUE(down["msg"].get<std::string>().starts_with("无法连接账号服务: HTTP 503")) << down.dump();
    auto rules = co_await rig.post("/v1/acct/auth_config");
    EXPECT_EQ(rules["ok"], true);
    // Compares the whole object, so the fallback holds exactly these two rules, both off.
    EXPECT_EQ(rules["data"], json({{"email_verify", false}, {"login_email_verify", false}}));
    rig.backend.setFailStatus(0);
    auto full = co_await rig.post("/v1/acct/auth_config");
    EXPECT_EQ(full["data"]["email_verify"], true);
    EXPECT_EQ(full["data"]["special_domains"], json::array());
    EXPECT_EQ(full["data"].size(), 8u);

    // Offline: the envelope marks the reply.
    rig.c->acct->unavailable = [] { return true; };
    auto offline = co_await rig.post("/v1/acct/me");
    EXPECT_EQ(offline["api_connecting"], true);
    co_await rig.stop();
  });
}

}  // namespace
}  // namespace zv
