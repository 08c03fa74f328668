/*
 * Drives the account shop routes from page request to backend and back. Most tests use Rig: its
 * call() runs the router in-process, the handlers reach a sandbox backend over loopback HTTP, and
 * a wrapper logs what arrived, so both the reply and the outgoing request can be checked. Direct
 * talks to the sandbox without the router; Scripted swaps the sandbox for canned envelopes. Rig
 * and Scripted need start() inside a running event loop before any call. Payment links and the
 * program map outlive a test, so both fixtures clear them when destroyed.
 */
#include "core/control/shop_routes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <set>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "core/api/client.h"
#include "core/api/discovery.h"
#include "core/control/acct_proxy.h"
#include "core/control/acct_routes.h"
#include "loopback.h"
#include "runtime/command.h"
#include "sandbox/backend.h"
#include "testing/testing.h"

namespace zv {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using testing::Loopback;

// The shop and proxy routes over a control record wired to a loopback
// sandbox backend, with a fake opener standing in for the browser.
struct Rig {
  // Members are destroyed in reverse order, so the order here matters: the router goes before the
  // control record its handlers refer to, and the directory with the script and cache file goes
  // last.
  testing::TempDir dir;
  sandbox::Backend backend;
  std::unique_ptr<Loopback> srv;
  std::unique_ptr<control> c;
  Router router;
  std::string last;  // the last reply's body
  int lastStatus = 0;
  // Kept for the checks on refused methods, where the Allow header and the content type are part
  // of the answer.
  std::string lastAllow, lastType;
  // What reached the backend, in order.
  struct Seen {
    std::string method, target;  // target relative to "/api/", query included
    // Needed beside body, because an absent body and the text "null" both leave body as a null
    // value.
    bool hasBody = false;
    json body;
  };
  // Grows with each request under "/api/", so tests clear it before the step they want to count.
  std::vector<Seen> seen;

  // Redirects the browser opener to a script before any route can run, so no test starts a real
  // browser. Links left by an earlier test are dropped, since they are kept outside this object.
  Rig() {
    // Records each URL it is asked to open, one per line.
    const fs::path script = dir / "xdg-open";
    // The script appends, so the file holds every open since the Rig was built and tests compare
    // running totals. The path is in single quotes for the shell, so spaces in it do no harm.
    testing::write_file(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + (dir / "opened").string() + "'\n");
    ::chmod(script.c_str(), 0755);
    map_program("xdg-open", script.string());
    paymentLinks().clear();
  }
  // Undoes both pieces of shared state, or later tests would be sent to a script in a deleted
  // directory and would find old links.
  ~Rig() {
    clear_program_map();
    paymentLinks().clear();
  }

  // The order is fixed by what each step needs: the server picks its port first, the config takes
  // its URL from that, the control record is built from the config, and the routes are bound to
  // the record.
  Task<void> start() {
    auto ex = co_await asio::this_coro::executor;
    srv = co_await Loopback::start(
        [this, inner = backend.handler()](const HttpRequest& req, HttpResponse& w) -> Task<void> {
          // Dropping 5 characters removes "/api/", so "/api/user/orders" is logged as
          // "user/orders". Parsing runs without exceptions: a malformed body is logged as a
          // discarded value and doesn't break the handler.
          if (req.path.starts_with("/api/"))
            seen.push_back({req.method, req.path.substr(5) + (req.query.empty() ? "" : "?" + req.query),
                            !req.body.empty(), req.body.empty() ? json() : json::parse(req.body, nullptr, false)});
          // Called after the logging, so requests the backend refuses or fails are counted too.
          co_await inner(req, w);
        });
    Config cfg;
    cfg.DeviceID = "zv-00112233445566778899aabbccddeeff";
    cfg.APIURL = srv->url("/api");
    c = std::make_unique<control>(ex, dir / "zorvane-client.json", cfg);
    c->acct = newAcctClient(cfg.APIURL);
    auto cache = dir / "cache.bin";
    // Writes to the file that cache() reads, which lets a test compare the saved state with the
    // one in memory.
    c->saveAPIState = [cache](const Config& cfg) -> Result<void> { return saveAPIStateAt(cache, cfg); };
    addAcctRoutes(router, *c);
    addShopRoutes(router, *c);
    addAcctProxyRoutes(router, *c);
  }
  Task<void> stop() { co_await srv->stop(); }

  // Runs the router directly, so only the leg to the backend uses a socket. The reply is kept in
  // the last* members as well as returned, because parsing loses the key order and the exact text.
  // A reply that isn't JSON comes back as a discarded value instead of throwing.
  Task<json> call(std::string method, std::string path, std::string query, std::string body) {
    HttpRequest req;
    req.method = std::move(method);
    req.path = path;
    req.query = query;
    req.target = path + (query.empty() ? "" : "?" + query);
    req.body = std::move(body);
    HttpResponse w;
    co_await router.serve(req, w);
    last = w.body;
    lastStatus = w.status;
    lastAllow = w.header("allow");
    lastType = w.header("content-type");
    co_return json::parse(w.body, nullptr, false);
  }
  // Arguments of a co_await are named first: g++ 12 destroys some
  // temporaries of a co_await expression twice.
  Task<json> post(std::string path, json body = json::object()) {
    // With no body given this sends "{}", not an empty body; send() is the way to post nothing at
    // all.
    std::string method = "POST", query, text = body.dump();
    co_return co_await call(method, path, query, text);
  }
  Task<json> get(std::string path, std::string query = "") {
    std::string method = "GET", text;
    co_return co_await call(method, path, query, text);
  }

  // Signs in through the real login route, so the token lands in the config and the cache as it
  // would for a user. The log is cleared at the end, so what a test counts starts after the login.
  Task<void> signIn() {
    json login = {{"email", backend.options().demo_email}, {"password", backend.options().demo_password}};
    auto r = co_await post("/v1/acct/login", login);
    EXPECT_EQ(r["ok"], true) << last;
    seen.clear();
  }
  // A fresh account, signed in.
  Task<void> signUp(const std::string& email) {
    json who = {{"email", email}};
    co_await post("/v1/acct/send_register_captcha", who);
    // The code is read straight from the backend, which only works after the captcha request above
    // has created it.
    json reg = {{"email", email}, {"password", "first-pass"}, {"captcha", backend.captchaFor(email, "register")}};
    auto r = co_await post("/v1/acct/register", reg);
    EXPECT_EQ(r["data"]["auto_login"], true) << last;
    // The registration starts a session check in the background.
    co_await sleep_for(std::chrono::milliseconds(200));
    // Cleared after the wait, so that the background check is not counted as a call of the test.
    seen.clear();
  }

  // What the fake opener was given, waiting briefly for atLeast lines.
  std::vector<std::string> opened(std::size_t atLeast) {
    std::vector<std::string> lines;
    // Up to 100 rounds of 20 ms, about two seconds. With atLeast at 0 the first round ends the
    // loop, so a test that expects no open has to wait by itself first.
    for (int i = 0; i < 100; ++i) {
      lines.clear();
      // The file appears with the first open; until then it reads as no lines.
      std::stringstream ss(fs::exists(dir / "opened") ? testing::read_file(dir / "opened") : "");
      for (std::string l; std::getline(ss, l);) lines.push_back(l);
      if (lines.size() >= atLeast) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return lines;
  }

  // Calls the sandbox controls as a function, not over HTTP, so nothing is added to seen. A
  // rejected control shows up as a test failure with its input.
  ordered_json shop(ordered_json in) {
    std::string error;
    auto r = backend.shopControl(in, error);
    EXPECT_EQ(error, "") << in.dump();
    return r;
  }

  // A file that can't be read and a file without a record both come back as nullopt.
  std::optional<apiCache> cache() {
    auto r = loadAPICache(dir / "cache.bin");
    return r ? *r : std::nullopt;
  }
};

// A null body means that no body is sent, which differs from an empty object.
struct Call {
  std::string method, route, query;
  json body;
};

std::string describe(const Call& c) { return c.method + " " + c.route + "?" + c.query + " " + c.body.dump(); }

// Turns a null body into empty text; dumping it would send the word "null" instead.
Task<json> send(Rig& rig, const Call& c) {
  std::string body = c.body.is_null() ? "" : c.body.dump();
  co_return co_await rig.call(c.method, c.route, c.query, body);
}

// Every route that needs a signed-in user, with an input that passes its
// own checks.
std::vector<Call> signedInCalls() {
  // combos, pay_methods and open_pay are left out because they answer without a sign-in. The ids
  // and codes needn't exist in the backend: the tests that use this list expect each call to stop
  // at the sign-in check or at the expired token.
  return {
      {"GET", "/v1/acct/orders", "", nullptr},
      {"POST", "/v1/acct/buy_balance", "", {{"combo_id", 1}}},
      {"POST", "/v1/acct/create_order", "", {{"combo_id", 1}}},
      {"GET", "/v1/acct/order_status", "order_no=SB1", nullptr},
      {"POST", "/v1/acct/checkin", "", nullptr},
      {"GET", "/v1/acct/invite", "", nullptr},
      {"POST", "/v1/acct/bind_invite", "", {{"code", "ZV1001"}}},
      {"GET", "/v1/acct/withdraw", "", nullptr},
      {"POST", "/v1/acct/withdraw_address", "", {{"address", "TSandboxPayoutAddress1234567899xyz"}, {"password", "x"}}},
      {"POST", "/v1/acct/withdraw_apply", "", {{"amount", "10"}}},
      {"GET", "/v1/acct/balance_log", "", nullptr},
      {"GET", "/v1/acct/records", "kind=orders", nullptr},
      {"GET", "/v1/acct/articles", "", nullptr},
      {"GET", "/v1/acct/article", "id=1", nullptr},
      {"POST", "/v1/acct/ticket", "", {{"title", "t"}, {"content", "c"}}},
      {"GET", "/v1/acct/tickets", "", nullptr},
      {"GET", "/v1/acct/ticket/messages", "id=1", nullptr},
      {"POST", "/v1/acct/ticket/reply", "", {{"id", 1}, {"content", "c"}}},
  };
}

// Runs each bad input signed in and signed out, and checks that the message comes from the route
// itself with no request leaving for the backend.
TEST(ShopRoutes, InputsAreRefusedBeforeAnyBackendCall) {
  struct Case {
    Call call;
    std::string msg, field;
  };
  // With 5000 spaces added, the body is over the limit of the order routes. The combo_id in it is
  // valid, yet the reply is the one for a missing plan.
  const std::string pad(5000, ' ');
  // Types are strict: "2", 2.5, the number 1001 as a code and 12.5 as an amount are all refused,
  // not converted. Text is trimmed before the check, and "+%20" in a query decodes to two spaces.
  // The id 99999999999999999999 doesn't fit in 64 bits. The 70000 character texts are over the
  // larger limit of the ticket routes, so the whole body is lost and the first check, on the
  // title, answers although a title was sent.
  const std::vector<Case> cases = {
      {{"POST", "/v1/acct/create_order", "", {{"combo_id", 0}}}, "请选择套餐", ""},
      {{"POST", "/v1/acct/create_order", "", {{"combo_id", -3}, {"method", "alipay"}}}, "请选择套餐", ""},
      {{"POST", "/v1/acct/create_order", "", {{"combo_id", "2"}}}, "请选择套餐", ""},
      {{"POST", "/v1/acct/create_order", "", {{"combo_id", 2.5}}}, "请选择套餐", ""},
      // Larger than the record's limit: read as empty.
      {{"POST", "/v1/acct/create_order", "", {{"combo_id", 2}, {"pad", pad}}}, "请选择套餐", ""},
      {{"POST", "/v1/acct/buy_balance", "", {{"combo_id", 0}}}, "请选择套餐", ""},
      {{"POST", "/v1/acct/buy_balance", "", {{"combo_id", 1}, {"pad", pad}}}, "请选择套餐", ""},
      {{"POST", "/v1/acct/bind_invite", "", {{"code", " \t "}}}, "请输入邀请码", "code"},
      {{"POST", "/v1/acct/bind_invite", "", {{"code", 1001}}}, "请输入邀请码", "code"},
      {{"GET", "/v1/acct/order_status", "order_no=%20%20", nullptr}, "订单不存在", ""},
      {{"GET", "/v1/acct/order_status", "", nullptr}, "订单不存在", ""},
      {{"POST", "/v1/acct/open_pay", "", {{"order_no", "SB-none"}}}, "支付链接已失效，请重新下单", ""},
      {{"POST", "/v1/acct/withdraw_address", "", {{"address", "T123"}, {"password", "p"}}},
       "请填写正确的 TRC20 地址（T 开头，34 位）", "address"},
      {{"POST", "/v1/acct/withdraw_address", "", {{"address", "TSandboxPayoutAddress1234567899xyz"}}},
       "请输入登录密码", "password"},
      {{"POST", "/v1/acct/withdraw_apply", "", {{"amount", "  "}}}, "请输入提现金额", "amount"},
      {{"POST", "/v1/acct/withdraw_apply", "", {{"amount", 12.5}}}, "请输入提现金额", "amount"},
      {{"GET", "/v1/acct/records", "kind=payments", nullptr}, "未知的记录类型", ""},
      {{"GET", "/v1/acct/records", "", nullptr}, "未知的记录类型", ""},
      {{"GET", "/v1/acct/article", "id=+%20", nullptr}, "文章不存在", ""},
      {{"GET", "/v1/acct/article", "id=%20", nullptr}, "文章不存在", ""},
      {{"POST", "/v1/acct/ticket", "", {{"title", " "}, {"content", "c"}}}, "请填写标题", "title"},
      {{"POST", "/v1/acct/ticket", "", {{"title", "t"}, {"content", "\n"}}}, "请填写内容", "content"},
      {{"GET", "/v1/acct/ticket/messages", "id=0", nullptr}, "工单不存在", ""},
      {{"GET", "/v1/acct/ticket/messages", "id=-4", nullptr}, "工单不存在", ""},
      {{"GET", "/v1/acct/ticket/messages", "id=abc", nullptr}, "工单不存在", ""},
      {{"GET", "/v1/acct/ticket/messages", "id=99999999999999999999", nullptr}, "工单不存在", ""},
      {{"POST", "/v1/acct/ticket/reply", "", {{"id", 0}, {"content", "hi"}}}, "请填写回复内容", ""},
      {{"POST", "/v1/acct/ticket/reply", "", {{"id", 1}, {"content", "   "}}}, "请填写回复内容", ""},
      {{"POST", "/v1/acct/ticket/reply", "", {{"id", "1"}, {"content", "hi"}}}, "请填写回复内容", ""},
      {{"POST", "/v1/acct/ticket/reply", "", {{"id", 1}, {"content", 5}}}, "请填写回复内容", ""},
      {{"POST", "/v1/acct/ticket/reply", "", json::array({1, "hi"})}, "请填写回复内容", ""},
      {{"POST", "/v1/acct/ticket/reply", "", {{"id", 1}, {"content", std::string(70000, 'z')}}}, "请填写回复内容", ""},
      {{"POST", "/v1/acct/ticket", "", {{"title", "t"}, {"content", std::string(70000, 'z')}}}, "请填写标题", "title"},
  };
  Rig rig;
  testing::run<void>([&]() -> Task<void> {
    co_await rig.start();
    // Signed in comes first, and the second round signs out through the logout route, so it covers
    // a session that has ended and not just a fresh config.
    for (bool signedIn : {true, false}) {
      if (signedIn) co_await rig.signIn();
      else co_await rig.post("/v1/acct/logout");
      // Drops the login or logout traffic, which would otherwise break the check for an empty log
      // after the loop.
      rig.seen.clear();
      for (const auto& k : cases) {
        // Routes with their own handling check the sign-in first; the
        // proxied ones check the input first; open_pay needs no sign-in.
        static const std::set<std::string> own = {"/v1/acct/create_order", "/v1/acct/buy_balance",
                                                  "/v1/acct/bind_invite", "/v1/acct/order_status"};
        // Signed out, the routes in this set report the missing sign-in before they look at the
        // input, so the case's own message and field are not expected from them.
        bool ownFirst = !signedIn && own.contains(k.call.route);
        auto r = co_await send(rig, k.call);
        EXPECT_EQ(r["ok"], false) << describe(k.call);
        EXPECT_EQ(r["msg"], ownFirst ? "未登录" : k.msg) << describe(k.call) << " signed in " << signedIn;
        EXPECT_EQ(r["field"], ownFirst ? "" : k.field) << describe(k.call);
      }
      // gtest evaluates the streamed text only when the check fails, so seen[0] is not touched
      // while the log is empty.
      EXPECT_TRUE(rig.seen.empty()) << rig.seen.size() << " backend calls, first " << rig.seen[0].target;
    }
    co_await rig.stop();
  });
}

// Pins the translation from page request to backend request: one call each, with the exact method,
// target and body. A change in trimming, defaults or escaping shows up here.
TEST(ShopRoutes, WhatTheBackendReceives) {
  struct Case {
    Call call;
    std::string method, target;
    json body;  // null: no body sent
  };
  // Goes in with a space before and a line break after it, and must arrive trimmed. The password
  // beside it keeps its spaces, since they may belong to it. Invite codes, amounts, titles and
  // ticket texts are trimmed too, but the text of a ticket reply is sent as typed.
  const std::string addr = "TSandboxPayoutAddress1234567899xyz";
  // Query values are decoded, trimmed and encoded again: "%20SB%2F1%26x%3D2%20" becomes " SB/1&x=2
  // ", then "SB%2F1%26x%3D2", so the "&" can't start a second parameter. Page and size must be
  // whole numbers above 0: "abc", -2 and 2.5 give page 1, while 0 and " 5" give size 10. "%2B2" is
  // "+2" and counts as 2. There is no upper bound on the size here, as 1000 passes. A before value
  // that is negative or unreadable becomes 0.
  const std::vector<Case> cases = {
      {{"GET", "/v1/acct/combos", "", nullptr}, "GET", "combo", nullptr},
      {{"GET", "/v1/acct/pay_methods", "", nullptr}, "GET", "pay_methods", nullptr},
      {{"GET", "/v1/acct/orders", "", nullptr}, "GET", "user/orders", nullptr},
      {{"POST", "/v1/acct/buy_balance", "", {{"combo_id", 5}, {"method", "x"}}}, "POST", "user/buy_balance",
       {{"combo_id", 5}}},
      {{"POST", "/v1/acct/create_order", "", {{"combo_id", 1}}}, "POST", "user/create_order",
       {{"combo_id", 1}, {"method", "usdt"}}},
      {{"POST", "/v1/acct/create_order", "", {{"combo_id", 2}, {"method", ""}}}, "POST", "user/create_order",
       {{"combo_id", 2}, {"method", "usdt"}}},
      {{"POST", "/v1/acct/create_order", "", {{"combo_id", 3}, {"method", "wxpay"}}}, "POST", "user/create_order",
       {{"combo_id", 3}, {"method", "wxpay"}}},
      {{"GET", "/v1/acct/order_status", "order_no=%20SB%2F1%26x%3D2%20", nullptr}, "GET",
       "user/order_status?order_no=SB%2F1%26x%3D2", nullptr},
      {{"POST", "/v1/acct/checkin", "", {{"x", 1}}}, "POST", "user/checkin", nullptr},
      {{"GET", "/v1/acct/invite", "", nullptr}, "GET", "user/invite", nullptr},
      {{"POST", "/v1/acct/bind_invite", "", {{"code", "  ZV9999 \t"}}}, "POST", "user/bind_invite",
       {{"code", "ZV9999"}}},
      {{"GET", "/v1/acct/withdraw", "", nullptr}, "GET", "user/withdraw", nullptr},
      {{"POST", "/v1/acct/withdraw_address", "", {{"address", " " + addr + "\n"}, {"password", " pw "}}}, "POST",
       "user/withdraw/address", {{"address", addr}, {"password", " pw "}}},
      {{"POST", "/v1/acct/withdraw_apply", "", {{"amount", " 12.5 "}}}, "POST", "user/withdraw/apply",
       {{"amount", "12.5"}}},
      {{"GET", "/v1/acct/balance_log", "", nullptr}, "GET", "user/balance_log", nullptr},
      {{"GET", "/v1/acct/records", "kind=orders&page=abc", nullptr}, "GET", "user/records/orders?page=1&size=10",
       nullptr},
      {{"GET", "/v1/acct/records", "kind=invitees&page=3&size=50", nullptr}, "GET",
       "user/records/invitees?page=3&size=50", nullptr},
      {{"GET", "/v1/acct/records", "kind=rewards&page=-2&size=0", nullptr}, "GET",
       "user/records/rewards?page=1&size=10", nullptr},
      {{"GET", "/v1/acct/records", "kind=balance&page=%2B2&size=1000", nullptr}, "GET",
       "user/records/balance?page=2&size=1000", nullptr},
      {{"GET", "/v1/acct/records", "kind=withdraw&page=2.5&size=%205", nullptr}, "GET",
       "user/records/withdraw?page=1&size=10", nullptr},
      {{"GET", "/v1/acct/articles", "", nullptr}, "GET", "article/list", nullptr},
      {{"GET", "/v1/acct/article", "id=%203%20", nullptr}, "GET", "article/show?id=3", nullptr},
      {{"GET", "/v1/acct/article", "id=a%26b%20c", nullptr}, "GET", "article/show?id=a%26b+c", nullptr},
      {{"POST", "/v1/acct/ticket", "", {{"title", " 标题 "}, {"content", " 内容\n"}, {"platform", "win"}}}, "POST",
       "user/ticket", {{"title", "标题"}, {"content", "内容"}, {"platform", "mac"}}},
      // Tickets and replies may be longer than the small records' limit.
      {{"POST", "/v1/acct/ticket", "", {{"title", "长"}, {"content", std::string(20000, 'x')}}}, "POST", "user/ticket",
       {{"title", "长"}, {"content", std::string(20000, 'x')}, {"platform", "mac"}}},
      {{"POST", "/v1/acct/ticket/reply", "", {{"id", 2}, {"content", std::string(20000, 'y')}}}, "POST",
       "user/ticket/reply", {{"id", 2}, {"content", std::string(20000, 'y')}}},
      {{"GET", "/v1/acct/tickets", "", nullptr}, "GET", "user/tickets?page=1&size=10", nullptr},
      {{"GET", "/v1/acct/tickets", "page=2&size=5", nullptr}, "GET", "user/tickets?page=2&size=5", nullptr},
      {{"GET", "/v1/acct/ticket/messages", "id=7&before=-5", nullptr}, "GET", "user/ticket/messages?id=7&before=0",
       nullptr},
      {{"GET", "/v1/acct/ticket/messages", "id=%2B7&before=12", nullptr}, "GET",
       "user/ticket/messages?id=7&before=12", nullptr},
      {{"GET", "/v1/acct/ticket/messages", "id=9223372036854775807&before=x", nullptr}, "GET",
       "user/ticket/messages?id=9223372036854775807&before=0", nullptr},
      {{"POST", "/v1/acct/ticket/reply", "", {{"id", 1}, {"content", "  hi \n"}}}, "POST", "user/ticket/reply",
       {{"id", 1}, {"content", "  hi \n"}}},
  };
  Rig rig;
  testing::run<void>([&]() -> Task<void> {
    co_await rig.start();
    co_await rig.signIn();
    // Compared again after the loop. Some of these calls name orders or tickets the backend may
    // refuse, and no such refusal may cost the user the session.
    const std::string token = rig.c->config().APIToken;
    for (const auto& k : cases) {
      rig.seen.clear();
      auto r = co_await send(rig, k.call);
      CO_ASSERT_TRUE(r.is_object());
      // Anything but one request is reported and skipped, since the checks below read seen[0] and
      // would compare the wrong request if there were two.
      if (rig.seen.size() != 1) {
        ADD_FAILURE() << describe(k.call) << ": " << rig.seen.size() << " backend calls; " << rig.last;
        continue;
      }
      const auto& got = rig.seen[0];
      EXPECT_EQ(got.method, k.method) << describe(k.call);
      EXPECT_EQ(got.target, k.target) << describe(k.call);
      // Checked apart from the content, so that a check-in posted with {"x":1} is seen to go out
      // with no body at all.
      EXPECT_EQ(got.hasBody, !k.body.is_null()) << describe(k.call);
      if (!k.body.is_null()) {
        EXPECT_EQ(got.body, k.body) << describe(k.call);
      }
      // The sandbox keeps the same record for its own controls.
      std::string bare = k.target.substr(0, k.target.find('?'));
      auto rec = rig.backend.received(bare);
      // The sandbox files its record under the bare path and keeps the query apart:
      // "user/tickets?page=1&size=10" is looked up as "user/tickets" with "page=1&size=10".
      EXPECT_EQ(rec.query, k.target.find('?') == std::string::npos ? "" : k.target.substr(k.target.find('?') + 1));
      EXPECT_EQ(rec.body, k.body) << describe(k.call);
    }
    EXPECT_EQ(rig.c->config().APIToken, token);
    co_await rig.stop();
  });
}

// Without a token each of these routes must answer by itself, with the same message and an empty
// field, and leave the backend alone.
TEST(ShopRoutes, SignedOutAnswersWithoutCallingTheBackend) {
  Rig rig;
  testing::run<void>([&]() -> Task<void> {
    co_await rig.start();
    for (const auto& call : signedInCalls()) {
      auto r = co_await send(rig, call);
      EXPECT_EQ(r["ok"], false) << describe(call);
      EXPECT_EQ(r["msg"], "未登录") << describe(call);
      EXPECT_EQ(r["field"], "") << describe(call);
    }
    // Checked before the plans are fetched, because that call does reach the backend and raises
    // the count to 1.
    EXPECT_TRUE(rig.seen.empty());
    // Plans and payment methods need no sign-in.
    auto plans = co_await rig.get("/v1/acct/combos");
    CO_ASSERT_TRUE(plans["ok"] == true);
    EXPECT_EQ(plans["data"]["combos"].size(), 5u);
    EXPECT_EQ(rig.seen.size(), 1u);
    auto methods = co_await rig.get("/v1/acct/pay_methods");
    // The sandbox has all four switched on, which differs from the fallback values used when the
    // backend fails, so this reply can only have come from the backend.
    EXPECT_EQ(methods["data"], json({{"alipay", 1}, {"wechat", 1}, {"usdt", 1}, {"balance", 1}}));
    co_await rig.stop();
  });
}

// A token the backend no longer accepts must end the session in memory and in the cache file
// alike. If only the memory were cleared, the dead token would be read again from the file.
TEST(ShopRoutes, ExpiredTokenSignsOutAndSaves) {
  Rig rig;
  testing::run<void>([&]() -> Task<void> {
    co_await rig.start();
    for (const auto& call : signedInCalls()) {
      // Articles are public on the backend: no 301 to see there.
      if (call.route.find("article") != std::string::npos) continue;
      // Repeated for each route, because the call before it has ended the session.
      co_await rig.signIn();
      // Makes sure that a token was saved to begin with; without this the check for an empty one
      // below would prove nothing.
      CO_ASSERT_TRUE(rig.cache().has_value() && !rig.cache()->Token.empty());
      // Revokes behind the client's back: the config still holds the token when the next call goes
      // out, so the route learns of it from the backend's answer.
      rig.backend.revokeTokens(rig.backend.options().demo_email);
      auto r = co_await send(rig, call);
      EXPECT_EQ(r["msg"], "登录已过期，请重新登录") << describe(call);
      EXPECT_EQ(r["field"], "") << describe(call);
      EXPECT_EQ(rig.c->config().APIToken, "") << describe(call);
      EXPECT_EQ(rig.c->config().APIEmail, "") << describe(call);
      auto cached = rig.cache();
      CO_ASSERT_TRUE(cached.has_value());
      EXPECT_EQ(cached->Token, "") << describe(call);
      EXPECT_EQ(cached->Email, "") << describe(call);
    }
    co_await rig.stop();
  });
}

// Inputs here pass the route's own checks and are turned down by the backend, whose message must
// reach the page unchanged.
TEST(ShopRoutes, BackendRefusalsArePassedOn) {
  struct Case {
    Call call;
    std::string msg, field;
  };
  // Plan 42 is not on offer, plan 4 costs more than a new account holds, and 1.234 has one decimal
  // too many.
  const std::vector<Case> cases = {
      // Fields only where the route passes them on.
      {{"POST", "/v1/acct/create_order", "", {{"combo_id", 42}}}, "套餐不存在", ""},
      {{"POST", "/v1/acct/create_order", "", {{"combo_id", 1}, {"method", "paypal"}}}, "不支持的支付方式", ""},
      {{"POST", "/v1/acct/buy_balance", "", {{"combo_id", 4}}}, "余额不足", ""},
      {{"GET", "/v1/acct/order_status", "order_no=SB-none", nullptr}, "订单不存在", ""},
      {{"POST", "/v1/acct/bind_invite", "", {{"code", "NOPE"}}}, "邀请码不存在", "code"},
      {{"POST", "/v1/acct/withdraw_address", "", {{"address", "TSandboxPayoutAddress1234567899xyz"}, {"password", "bad"}}},
       "登录密码错误", "password"},
      {{"POST", "/v1/acct/withdraw_apply", "", {{"amount", "1.234"}}}, "金额格式不正确", "amount"},
      {{"GET", "/v1/acct/article", "id=77", nullptr}, "文章不存在", "id"},
      {{"GET", "/v1/acct/ticket/messages", "id=999", nullptr}, "工单不存在", ""},
  };
  Rig rig;
  testing::run<void>([&]() -> Task<void> {
    co_await rig.start();
    // Uses a fresh account, since the demo account has a balance and history that would change
    // some of the answers.
    co_await rig.signUp("refused@zorvane.test");
    // Gives the account a payout address through the controls, so the refusal of withdraw_apply is
    // about the amount.
    rig.shop({{"email", "refused@zorvane.test"}, {"withdraw", {{"address", "TSandboxPayoutAddress1234567899xyz"}}}});
    for (const auto& k : cases) {
      auto r = co_await send(rig, k.call);
      EXPECT_EQ(r["ok"], false) << describe(k.call);
      EXPECT_EQ(r["msg"], k.msg) << describe(k.call) << " " << rig.last;
      EXPECT_EQ(r["field"], k.field) << describe(k.call);
    }
    // An ordinary refusal must not sign the user out; the token is dropped for an expired session
    // only.
    EXPECT_FALSE(rig.c->config().APIToken.empty());

    // An unreachable backend.
    rig.backend.setFailStatus(503);
    // The server is still up and answers 503, and the route reports that in the same way as a lost
    // connection, with the detail after the prefix.
    auto down = co_await rig.get("/v1/acct/withdraw");
    EXPECT_TRUE(down["msg"].get<std::string>().starts_with("无法连接账号服务: ")) << rig.last;
    rig.backend.setFailStatus(0);
    co_await rig.stop();
  });
}

TEST(ShopRoutes, PayMethodsDefaultsAndKeyFiltering) {
  Rig rig;
  testing::run<void>([&]() -> Task<void> {
    co_await rig.start();
    // Reads the raw reply with ordered_json, because plain json sorts its keys and would hide the
    // order under test.
    auto keys = [&] {
      std::vector<std::string> k;
      auto d = ordered_json::parse(rig.last)["data"];
      for (auto it = d.begin(); it != d.end(); ++it) k.push_back(it.key());
      return k;
    };
    // The answer when the backend gives none that can be used: USDT and balance on, the other two
    // off. Signed-out pages rely on it too, as this route has no sign-in check.
    const json defaults = {{"alipay", 0}, {"wechat", 0}, {"usdt", 1}, {"balance", 1}};
    // Each entry takes another path: alipay is taken over, paypal is dropped as unknown, wechat is
    // the text "1" and not a number so it falls back to 0, usdt is absent and falls back to 1, and
    // balance is switched off.
    rig.shop({{"pay_methods", {{"alipay", 1}, {"paypal", 1}, {"wechat", "1"}, {"balance", 0}}}});
    auto r = co_await rig.get("/v1/acct/pay_methods");
    EXPECT_EQ(r["data"], json({{"alipay", 1}, {"wechat", 0}, {"usdt", 1}, {"balance", 0}}));
    EXPECT_EQ(keys(), (std::vector<std::string>{"alipay", "wechat", "usdt", "balance"}));

    // The backend refuses this one request, and the page still gets ok with the defaults, so it
    // has no error to handle here.
    rig.shop({{"pay_methods_fail", true}});
    r = co_await rig.get("/v1/acct/pay_methods");
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(r["data"], defaults);
    rig.shop({{"pay_methods_fail", false}});

    rig.backend.setFailStatus(503);
    r = co_await rig.get("/v1/acct/pay_methods");
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(r["data"], defaults);
    EXPECT_EQ(keys(), (std::vector<std::string>{"alipay", "wechat", "usdt", "balance"}));
    // Under the same outage the plans do fail: there is no default list to show in their place.
    auto plans = co_await rig.get("/v1/acct/combos");
    EXPECT_EQ(plans["ok"], false);
    rig.backend.setFailStatus(0);
    co_await rig.stop();
  });
}

TEST(ShopRoutes, BackendDataKeepsItsKeyOrder) {
  Rig rig;
  testing::run<void>([&]() -> Task<void> {
    co_await rig.start();
    // The keys are out of alphabetical order on purpose of the check, and parsed with ordered_json
    // so that they stay so on the way into the sandbox.
    rig.shop({{"combos", ordered_json::parse(R"([{"tag_color":"blue","price":"1.00","zeta":true,"id":9,"name":"试用"}])")}});
    co_await rig.get("/v1/acct/combos");
    EXPECT_EQ(ordered_json::parse(rig.last)["data"]["combos"].dump(),
              R"([{"tag_color":"blue","price":"1.00","zeta":true,"id":9,"name":"试用"}])");
    rig.shop({{"combos", json::object()}});  // not an array: ignored by the sandbox
    rig.shop({{"combos", json::array()}});
    auto none = co_await rig.get("/v1/acct/combos");
    // An empty list stays an empty list. Data that isn't a list at all becomes null instead, which
    // the canned answers further down cover.
    EXPECT_EQ(none["data"]["combos"], json::array());
    co_await rig.stop();
  });
}

// A link the opener must not get is dropped at creation: the order itself succeeds, but nothing is
// opened then and nothing is kept for a later open_pay.
TEST(ShopRoutes, UnsafePaymentLinksAreNeitherStoredNorOpened) {
  const std::vector<std::string> unsafe = {
      "javascript:alert(1)", "ftp://127.0.0.1/pay", "http://", "http:///pay/x", "file:///etc/passwd",
      "data:text/html,hi",   "",                    "https//x",
  };
  Rig rig;
  testing::run<void>([&]() -> Task<void> {
    co_await rig.start();
    co_await rig.signIn();
    for (const auto& url : unsafe) {
      rig.shop({{"payment_url", url.empty() ? std::string(" ") : url}});
      json body1 = {{"combo_id", 1}};
      auto r = co_await rig.post("/v1/acct/create_order", body1);
      CO_ASSERT_TRUE(r["ok"] == true);
      EXPECT_EQ(r["data"]["opened"], false) << url;
      std::string no = r["data"]["order_no"];
      json body2 = {{"order_no", no}};
      auto again = co_await rig.post("/v1/acct/open_pay", body2);
      // The message for an unknown link shows that it was not stored; a link that was kept but
      // failed to open gives a different message.
      EXPECT_EQ(again["msg"], "支付链接已失效，请重新下单") << url;
    }
    // opened(0) returns at once, so the pause comes first and gives a stray opener time to write
    // its line.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(rig.opened(0).empty());
    co_await rig.stop();
  });
}

// Follows an order from creation to its end. While the status is pending the link can be opened
// again, and the first status answer that is anything else makes the client forget it.
TEST(ShopRoutes, PaymentLinkLivesWhileTheOrderIsPending) {
  Rig rig;
  testing::run<void>([&]() -> Task<void> {
    co_await rig.start();
    co_await rig.signIn();
    // Counts over all rounds, because the script appends to one file: each round opens twice, so
    // the fourth ends at 8.
    std::size_t opens = 0;
    // "odd" is no status with a meaning of its own; it shows that the link depends on "pending"
    // alone and not on a list of endings.
    for (std::string ending : {"paid", "expired", "cancelled", "odd"}) {
      json body3 = {{"combo_id", 2}, {"method", "alipay"}};
      auto r = co_await rig.post("/v1/acct/create_order", body3);
      CO_ASSERT_TRUE(r["ok"] == true);
      const auto& d = r["data"];
      std::string no = d["order_no"], url = d["payment_url"];
      EXPECT_EQ(d["opened"], true);
      // The sandbox builds the link from the address it was called on, so it points back to the
      // loopback server with the order number at the end.
      EXPECT_EQ(url, rig.srv->url("/pay/" + no));
      EXPECT_EQ(d["method"], "alipay");
      EXPECT_EQ(d["amount"], "78.00");
      // Empty for alipay; an order paid in usdt carries the converted amount here.
      EXPECT_EQ(d["actual_amount"], "");
      EXPECT_EQ(d["name"], "季卡");
      // The backend's keys in its order, then opened.
      std::vector<std::string> keys;
      auto od = ordered_json::parse(rig.last)["data"];
      for (auto it = od.begin(); it != od.end(); ++it) keys.push_back(it.key());
      EXPECT_EQ(keys, (std::vector<std::string>{"order_no", "amount", "actual_amount", "name", "method", "payment_url",
                                                "opened"}));
      auto lines = rig.opened(++opens);
      // Stops the test if the line is missing, since back() on an empty list is undefined.
      CO_ASSERT_TRUE(lines.size() == opens);
      EXPECT_EQ(lines.back(), url);

      auto pending = co_await rig.get("/v1/acct/order_status", "order_no=" + no);
      EXPECT_EQ(pending["data"]["status"], "pending");
      json body4 = {{"order_no", no}};
      // Comes after a status query that said pending, so it also shows that such a query leaves
      // the link in place.
      auto reopen = co_await rig.post("/v1/acct/open_pay", body4);
      EXPECT_EQ(reopen["data"], json({{"url", url}, {"opened", true}}));
      lines = rig.opened(++opens);
      CO_ASSERT_TRUE(lines.size() == opens);
      EXPECT_EQ(lines.back(), url);

      rig.shop({{"order", {{"order_no", no}, {"status", ending}}}});
      // This query is how the client learns of the ending that was just set in the sandbox, so it
      // has to come before open_pay is tried again.
      auto done = co_await rig.get("/v1/acct/order_status", "order_no=" + no);
      EXPECT_EQ(done["data"]["status"], ending);
      // The new expiry comes with a paid order only.
      EXPECT_EQ(done["data"].contains("expire_time_vip"), ending == "paid");
      json body5 = {{"order_no", no}};
      auto gone = co_await rig.post("/v1/acct/open_pay", body5);
      EXPECT_EQ(gone["msg"], "支付链接已失效，请重新下单") << ending;
    }
    co_await rig.stop();
  });
}

// A browser that can't be started must not fail the order, which already exists at the backend;
// the reply says opened is false and the user can try again.
TEST(ShopRoutes, OpenerFailureIsReported) {
  Rig rig;
  testing::run<void>([&]() -> Task<void> {
    co_await rig.start();
    co_await rig.signIn();
    // Replaces the mapping made by the Rig with a path where no file exists, so starting the
    // program fails. The destructor clears this mapping as well.
    map_program("xdg-open", (rig.dir / "missing-opener").string());
    json body6 = {{"combo_id", 1}, {"method", "usdt"}};
    auto r = co_await rig.post("/v1/acct/create_order", body6);
    CO_ASSERT_TRUE(r["ok"] == true);
    EXPECT_EQ(r["data"]["opened"], false);
    EXPECT_EQ(r["data"]["actual_amount"], "4.17");  // 30 yuan at 7.2
    json body7 = {{"order_no", r["data"]["order_no"]}};
    // The link was stored although opening it failed, so this gets as far as the opener and
    // reports its error, not an expired link.
    auto again = co_await rig.post("/v1/acct/open_pay", body7);
    EXPECT_EQ(again["ok"], false);
    EXPECT_TRUE(again["msg"].get<std::string>().starts_with("无法打开浏览器: ")) << rig.last;
    // Longer than the prefix alone, so the reason of the failure is included.
    EXPECT_GT(again["msg"].get<std::string>().size(), std::string("无法打开浏览器: ").size());
    co_await rig.stop();
  });
}

// Tests the address check twice: as a function, and through the route, where a refused address
// must not reach the backend.
TEST(ShopRoutes, TRC20Addresses) {
  struct Case {
    std::string address;
    bool valid;
  };
  const std::string good = "TSandboxPayoutAddress1234567899xyz";
  // Changes one character of the good address, so the length stays at 34 and the case fails for
  // that character alone.
  auto with = [&](std::size_t at, char c) {
    std::string s = good;
    s[at] = c;
    return s;
  };
  const std::vector<Case> cases = {
      {good, true},
      {"TJRabPrwbZy45sbavfcjinPJC18kjpRTv8", true},
      {with(5, '0'), false},
      {with(5, 'O'), false},
      {with(5, 'I'), false},
      {with(5, 'l'), false},
      {with(33, '0'), false},
      {good.substr(0, 33), false},
      {good + "z", false},
      {"t" + good.substr(1), false},
      {"A" + good.substr(1), false},
      {with(10, ' '), false},
      {with(10, '-'), false},
      {"", false},
  };
  for (const auto& k : cases) EXPECT_EQ(validTRC20(k.address), k.valid) << k.address;

  Rig rig;
  testing::run<void>([&]() -> Task<void> {
    co_await rig.start();
    co_await rig.signIn();
    for (const auto& k : cases) {
      rig.seen.clear();
      // The spaces around the address are trimmed before the check, but the one put inside at
      // index 10 stays and is refused. The wrong password keeps the backend from storing the valid
      // addresses.
      json body8 = {{"address", "  " + k.address + " "}, {"password", "wrong"}};
      auto r = co_await rig.post("/v1/acct/withdraw_address", body8);
      if (k.valid) {
        EXPECT_EQ(r["field"], "password") << k.address;  // the sandbox checks the password
        EXPECT_EQ(rig.seen.size(), 1u);
      } else {
        EXPECT_EQ(r["msg"], "请填写正确的 TRC20 地址（T 开头，34 位）") << k.address;
        EXPECT_EQ(r["field"], "address") << k.address;
        EXPECT_TRUE(rig.seen.empty());
      }
    }
    co_await rig.stop();
  });
}

TEST(ShopRoutes, TicketMessagesOnlyAnswersGet) {
  Rig rig;
  testing::run<void>([&]() -> Task<void> {
    co_await rig.start();
    co_await rig.signIn();
    for (std::string method : {"POST", "PUT", "DELETE", "HEAD"}) {
      // Uses call() because the helpers send GET and POST only. The refusal is plain text, so the
      // parsed value is of no use and the checks read the last* members.
      co_await rig.call(method, "/v1/acct/ticket/messages", "id=1", "{}");
      EXPECT_EQ(rig.lastStatus, 405) << method;
      EXPECT_EQ(rig.lastAllow, "GET") << method;
      EXPECT_EQ(rig.last, "method not allowed\n") << method;
      EXPECT_TRUE(rig.lastType.starts_with("text/plain")) << method;
    }
    // The session and the ticket id are both good, so the method alone has stopped these calls
    // before the backend.
    EXPECT_TRUE(rig.seen.empty());
    auto r = co_await rig.get("/v1/acct/ticket/messages", "id=1&before=0");
    EXPECT_EQ(rig.lastStatus, 200);
    CO_ASSERT_TRUE(r["ok"] == true);
    // The ticket has more messages than one page holds: ten come back, and more says that others
    // remain.
    EXPECT_EQ(r["data"]["messages"].size(), 10u);
    EXPECT_EQ(r["data"]["more"], true);
    EXPECT_EQ(r["data"]["status"], 1);
    co_await rig.stop();
  });
}

}  // namespace
}  // namespace zv

namespace zv {
namespace {

// The sandbox's own controls, as the page tests reach them over HTTP.
struct Direct {
  sandbox::Backend backend;
  // Has to stay below backend, since members are initialised in the order of declaration and this
  // one is made from it.
  HttpHandler h = backend.handler();
  // Keeps the whole response of the latest call, for pages that aren't JSON and for the HTTP
  // status.
  HttpResponse w;

  // Calls the handler without a socket and runs an event loop for just this one request, so tests
  // can use it as a plain function.
  json send(std::string method, std::string path, std::string query = "", std::string body = "") {
    HttpRequest req;
    req.method = std::move(method);
    req.path = std::move(path);
    req.query = std::move(query);
    req.target = req.path + (req.query.empty() ? "" : "?" + req.query);
    req.body = std::move(body);
    // The sandbox builds its payment links from this header, so the expected URL further down has
    // the same host and port.
    req.headers.emplace("host", "127.0.0.1:4321");
    req.headers.emplace("x-dist-code", "ZV000001");
    w = HttpResponse{};
    testing::run<void>([&]() -> Task<void> { co_await h(req, w); });
    return json::parse(w.body, nullptr, false);
  }
};

// One long story on a single backend: later steps depend on the balance, switches and orders left
// by earlier ones, so their order can't be changed freely.
TEST(SandboxShop, ControlsReceivedAndPayPage) {
  Direct d;
  const auto& o = d.backend.options();
  auto login = d.send("POST", "/api/login", "", json({{"email", o.demo_email}, {"password", o.demo_password}}).dump());
  std::string token = login["data"]["token"];
  // Does the work of send() with the bearer token added and "/api/" put in front of the path. The
  // response goes into d.w, where the raw body can still be read.
  auto authed = [&](std::string method, std::string path, std::string query = "", json body = nullptr) {
    HttpRequest req;
    req.method = std::move(method);
    req.path = "/api/" + path;
    req.query = std::move(query);
    req.body = body.is_null() ? "" : body.dump();
    req.headers.emplace("host", "127.0.0.1:4321");
    req.headers.emplace("x-dist-code", "ZV000001");
    req.headers.emplace("authorization", "Bearer " + token);
    d.w = HttpResponse{};
    testing::run<void>([&]() -> Task<void> { co_await d.h(req, d.w); });
    return json::parse(d.w.body, nullptr, false);
  };

  // The demo account's history.
  auto info = authed("GET", "user/info");
  EXPECT_EQ(info["data"]["balance"], "88.50");
  EXPECT_EQ(info["data"]["rebate_enabled"], 1);
  // 120 orders at 50 a page leave 20 for the third page: 120 - 2 * 50.
  EXPECT_EQ(authed("GET", "user/records/orders", "page=3&size=50")["data"]["list"].size(), 20u);
  EXPECT_EQ(authed("GET", "user/records/orders", "page=1&size=50")["data"]["total"], 120);
  EXPECT_EQ(authed("GET", "user/records/invitees")["data"]["total"], 23);
  std::set<int> payTypes, withdrawStates;
  json orders = authed("GET", "user/orders"), withdrawals = authed("GET", "user/records/withdraw", "size=100");
  for (const auto& row : orders["data"]) payTypes.insert(row["pay_type"].get<int>());
  for (const auto& row : withdrawals["data"]["list"]) withdrawStates.insert(row["status"].get<int>());
  // The demo data covers each payment type and each withdrawal state, so a page can show them all.
  // Sets are used because the rows repeat values in any order.
  EXPECT_EQ(payTypes, (std::set<int>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(withdrawStates, (std::set<int>{0, 1, 2}));
  EXPECT_EQ(authed("GET", "user/tickets", "page=1&size=10")["data"]["total"], 2);

  // Controls: balance, payment switches, an order paid through the page.
  auto set = d.send("POST", "/sandbox/shop", "", R"({"balance":"5.00","first_discount":50,"pay_methods":{"alipay":0,"usdt":1}})");
  EXPECT_EQ(set["code"], 200) << d.w.body;
  EXPECT_EQ(set["data"]["balance"], "5.00");
  // The control replaces the whole set of switches: wechat and balance are gone, not merely off.
  EXPECT_EQ(authed("GET", "pay_methods")["data"], json({{"alipay", 0}, {"usdt", 1}}));
  // The balance of 5.00 is too low even for the discounted price of 15.00.
  EXPECT_EQ(authed("POST", "user/buy_balance", "", {{"combo_id", 1}})["msg"], "余额不足");
  auto refused = authed("POST", "user/create_order", "", {{"combo_id", 1}, {"method", "alipay"}});
  EXPECT_EQ(refused["data"]["field"], "method");
  auto order = authed("POST", "user/create_order", "", {{"combo_id", 1}, {"method", "usdt"}});
  EXPECT_EQ(order["data"]["amount"], "15.00");  // first-purchase discount of 50
  std::string no = order["data"]["order_no"];
  EXPECT_EQ(order["data"]["payment_url"], "http://127.0.0.1:4321/pay/" + no);
  auto rec = d.send("GET", "/sandbox/received", "path=user/create_order");
  EXPECT_EQ(rec["body"], json({{"combo_id", 1}, {"method", "usdt"}}));
  // The record keeps the body of the latest request but counts them all, so the refused alipay
  // order makes it 2.
  EXPECT_EQ(rec["data"]["count"], 2);
  // Viewing the page doesn't pay: the order is still pending afterwards, and only the POST to the
  // same address changes it to paid.
  d.send("GET", "/pay/" + no);
  EXPECT_EQ(d.w.status, 200);
  EXPECT_NE(d.w.body.find("Sandbox payment"), std::string::npos);
  EXPECT_NE(d.w.body.find(no), std::string::npos);
  EXPECT_EQ(authed("GET", "user/order_status", "order_no=" + no)["data"]["status"], "pending");
  d.send("POST", "/pay/" + no);
  auto paid = authed("GET", "user/order_status", "order_no=" + no);
  EXPECT_EQ(paid["data"]["status"], "paid");
  EXPECT_FALSE(paid["data"]["expire_time_vip"].get<std::string>().empty());
  info = authed("GET", "user/info");
  EXPECT_EQ(info["data"]["is_vip"], 1);
  // The discount is for the first purchase, so paying this order uses it up and 50 becomes 0.
  EXPECT_EQ(info["data"]["first_discount"], 0);
  // The list starts with the newest order.
  EXPECT_EQ(authed("GET", "user/orders")["data"][0]["order_no"], no);

  // Check-in once a day.
  auto first = authed("POST", "user/checkin");
  EXPECT_EQ(first["data"]["minutes"], 60);
  EXPECT_EQ(authed("POST", "user/checkin")["msg"], "今日已签到");
  EXPECT_EQ(authed("GET", "user/info")["data"]["checked_today"], 1);
  // The key is missing until a control sets it, which is not the same as 0, the value checked
  // next.
  EXPECT_FALSE(authed("GET", "user/info")["data"].contains("checkin_minutes"));
  // Resetting checked_today takes back the check-in made above, so the day counts as open again.
  d.send("POST", "/sandbox/shop", "", R"({"checkin_minutes":0,"checked_today":0})");
  info = authed("GET", "user/info");
  EXPECT_EQ(info["data"]["checkin_minutes"], 0);
  EXPECT_EQ(info["data"]["checked_today"], 0);

  // Tickets: a support reply through the controls.
  auto t = authed("POST", "user/ticket", "", {{"title", "t"}, {"content", "c"}, {"platform", "mac"}});
  long long id = t["data"]["id"];
  d.send("POST", "/sandbox/shop", "", json({{"ticket_reply", {{"id", id}, {"content", "已处理"}}}}).dump());
  auto msgs = authed("GET", "user/ticket/messages", "id=" + std::to_string(id) + "&before=0");
  // The staff reply moves the ticket to status 1 and is added at the end of the messages.
  EXPECT_EQ(msgs["data"]["status"], 1);
  EXPECT_EQ(msgs["data"]["messages"].back()["staff"], true);
  // Status 2 is closed, after which the user's own replies are refused.
  d.send("POST", "/sandbox/shop", "", json({{"ticket_status", {{"id", id}, {"status", 2}}}}).dump());
  EXPECT_EQ(authed("POST", "user/ticket/reply", "", {{"id", id}, {"content", "x"}})["msg"], "工单已关闭");

  auto unknown = d.send("POST", "/sandbox/shop", "", R"({"email":"nobody@zorvane.test","balance":"1.00"})");
  // An unknown email is an error and doesn't fall back to the demo account. The 404 is the code
  // inside the envelope.
  EXPECT_EQ(unknown["code"], 404);
}

}  // namespace
}  // namespace zv

namespace zv {
namespace {

// A backend that answers each path (no query) with a fixed envelope, for the
// answers the sandbox never gives.
struct Scripted {
  testing::TempDir dir;
  // Keys leave out "/api/", for instance "user/orders".
  std::map<std::string, std::string> answers;  // path -> envelope
  std::unique_ptr<Loopback> srv;
  std::unique_ptr<control> c;
  Router router;
  std::string last;

  // The same setup as in Rig: these tests do create orders with links, which would otherwise start
  // a browser.
  Scripted() {
    const fs::path script = dir / "xdg-open";
    testing::write_file(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + (dir / "opened").string() + "'\n");
    ::chmod(script.c_str(), 0755);
    map_program("xdg-open", script.string());
    paymentLinks().clear();
  }
  ~Scripted() {
    clear_program_map();
    paymentLinks().clear();
  }

  // Puts a token straight into the config, as the canned backend has no login. Saving the state
  // does nothing here, so no cache file is written.
  Task<void> start() {
    auto ex = co_await asio::this_coro::executor;
    srv = co_await Loopback::start([this](const HttpRequest& req, HttpResponse& w) -> Task<void> {
      // The query is not part of the key, so one answer serves all queries of a path. A path
      // without an answer gets a 404 envelope, still under HTTP status 200.
      auto it = answers.find(req.path.substr(5));
      w.set_header("Content-Type", "application/json");
      w.body = it == answers.end() ? R"({"code":404,"msg":"none","data":null})" : it->second;
      co_return;
    });
    Config cfg;
    cfg.APIURL = srv->url("/api");
    cfg.APIToken = "tok";
    cfg.APIEmail = "who@zorvane.test";
    c = std::make_unique<control>(ex, dir / "zorvane-client.json", cfg);
    c->acct = newAcctClient(cfg.APIURL);
    c->saveAPIState = [](const Config&) -> Result<void> { return {}; };
    addShopRoutes(router, *c);
    addAcctProxyRoutes(router, *c);
  }

  // Returns ordered_json, and keeps the raw text in last for comparisons that include key order
  // and the final line break.
  Task<ordered_json> call(std::string method, std::string path, std::string query, std::string body) {
    HttpRequest req;
    req.method = std::move(method);
    req.path = path;
    req.query = query;
    req.target = path;
    req.body = std::move(body);
    HttpResponse w;
    co_await router.serve(req, w);
    last = w.body;
    co_return ordered_json::parse(w.body, nullptr, false);
  }
};

// Compares whole replies as text, so the shape, the key order and the defaults of each route are
// fixed. Refusals are written with code 0, whatever code the backend used.
TEST(ShopRoutes, DecodingOfBackendAnswers) {
  struct Case {
    std::string path, envelope;
    Call call;
    std::string want;  // the reply, without its line break
    // Clears the token before the call, for routes that must answer without one.
    bool signedOut = false;
  };
  // Values of the wrong type are replaced or left out, not converted. In the orders case pay_type
  // "4" becomes 0, amount 9.5 becomes empty text, x is dropped and the row "junk" disappears. A
  // check-in's minutes "30" are left out. For payment methods true counts as 0, while 1.0 counts
  // as 1. A created order is passed on as sent, so payment_url 7 stays in the reply, but it is no
  // link and opened is false.
  const std::vector<Case> cases = {
      // combos: 301 is a refusal like any other; data other than a list is null.
      {"combo", R"({"code":301,"msg":"登录已失效","data":{"field":"x"}})", {"GET", "/v1/acct/combos", "", nullptr},
       R"({"ok":false,"code":0,"msg":"登录已失效","field":""})"},
      {"combo", R"({"code":200,"msg":"ok","data":{"list":[]}})", {"GET", "/v1/acct/combos", "", nullptr},
       R"({"ok":true,"code":200,"msg":"ok","data":{"combos":null}})"},
      {"combo", R"({"code":200,"msg":"ok"})", {"GET", "/v1/acct/combos", "", nullptr},
       R"({"ok":true,"code":200,"msg":"ok","data":{"combos":null}})"},
      // orders: every row in the record's shape, in order, defaults for the rest.
      {"user/orders",
       R"({"code":200,"msg":"ok","data":[{"pay_time":"t","x":1,"order_no":"A","pay_type":"4","amount":9.5},"junk"]})",
       {"GET", "/v1/acct/orders", "", nullptr},
       R"({"ok":true,"code":200,"msg":"ok","data":{"orders":[{"order_no":"A","name":"","amount":"","pay_type":0,"pay_time":"t"}]}})"},
      {"user/orders", R"({"code":200,"msg":"ok","data":null})", {"GET", "/v1/acct/orders", "", nullptr},
       R"({"ok":true,"code":200,"msg":"ok","data":{"orders":[]}})"},
      {"user/orders", R"({"code":500,"msg":"维护中","data":{"field":"x"}})", {"GET", "/v1/acct/orders", "", nullptr},
       R"({"ok":false,"code":0,"msg":"维护中","field":""})"},
      // checkin: success without an expiry is null data; minutes only when an integer.
      {"user/checkin", R"({"code":200,"msg":"ok","data":{"minutes":30}})", {"POST", "/v1/acct/checkin", "", nullptr},
       R"({"ok":true,"code":200,"msg":"ok","data":null})"},
      {"user/checkin", R"({"code":200,"msg":"ok","data":{"minutes":"30","expire_time":"2027-01-01 00:00:00","x":1}})",
       {"POST", "/v1/acct/checkin", "", nullptr},
       R"({"ok":true,"code":200,"msg":"ok","data":{"expire_time":"2027-01-01 00:00:00"}})"},
      {"user/checkin", R"({"code":200,"msg":"ok","data":{"minutes":45,"expire_time":"2027-01-01 00:00:00"}})",
       {"POST", "/v1/acct/checkin", "", nullptr},
       R"({"ok":true,"code":200,"msg":"ok","data":{"expire_time":"2027-01-01 00:00:00","minutes":45}})"},
      {"user/checkin", R"({"code":400,"msg":"今日已签到","data":{"field":"day"}})", {"POST", "/v1/acct/checkin", "", nullptr},
       R"({"ok":false,"code":0,"msg":"今日已签到","field":""})"},
      // create_order: an absent or non-object data is an empty order; the
      // refusal carries no field.
      {"user/create_order", R"({"code":200,"msg":"ok"})", {"POST", "/v1/acct/create_order", "", {{"combo_id", 1}}},
       R"({"ok":true,"code":200,"msg":"ok","data":{"opened":false}})"},
      {"user/create_order", R"({"code":200,"msg":"ok","data":[1,2]})",
       {"POST", "/v1/acct/create_order", "", {{"combo_id", 1}}},
       R"({"ok":true,"code":200,"msg":"ok","data":{"opened":false}})"},
      {"user/create_order", R"({"code":200,"msg":"ok","data":{"payment_url":7,"order_no":"B"}})",
       {"POST", "/v1/acct/create_order", "", {{"combo_id", 1}}},
       R"({"ok":true,"code":200,"msg":"ok","data":{"payment_url":7,"order_no":"B","opened":false}})"},
      {"user/create_order", R"({"code":400,"msg":"库存不足","data":{"field":"combo_id"}})",
       {"POST", "/v1/acct/create_order", "", {{"combo_id", 1}}}, R"({"ok":false,"code":0,"msg":"库存不足","field":""})"},
      // buy_balance: refusal without field; data as sent.
      {"user/buy_balance", R"({"code":400,"msg":"余额不足","data":{"field":"combo_id"}})",
       {"POST", "/v1/acct/buy_balance", "", {{"combo_id", 1}}}, R"({"ok":false,"code":0,"msg":"余额不足","field":""})"},
      {"user/buy_balance", R"({"code":200,"msg":"ok","data":{"z":1,"balance":"1.00","expire_time_vip":"e"}})",
       {"POST", "/v1/acct/buy_balance", "", {{"combo_id", 1}}},
       R"({"ok":true,"code":200,"msg":"ok","data":{"z":1,"balance":"1.00","expire_time_vip":"e"}})"},
      // bind_invite and the proxies pass the field on.
      {"user/bind_invite", R"({"code":400,"msg":"邀请码不存在","data":{"field":"code"}})",
       {"POST", "/v1/acct/bind_invite", "", {{"code", "x"}}}, R"({"ok":false,"code":0,"msg":"邀请码不存在","field":"code"})"},
      {"user/withdraw", R"({"code":200,"msg":"ok","data":"text"})", {"GET", "/v1/acct/withdraw", "", nullptr},
       R"({"ok":true,"code":200,"msg":"ok","data":"text"})"},
      {"user/withdraw", R"({"code":200,"msg":"ok"})", {"GET", "/v1/acct/withdraw", "", nullptr},
       R"({"ok":true,"code":200,"msg":"ok","data":null})"},
      {"article/list", R"({"code":200,"msg":"ok","data":[{"title":"b","id":2}]})", {"GET", "/v1/acct/articles", "", nullptr},
       R"({"ok":true,"code":200,"msg":"ok","data":[{"title":"b","id":2}]})"},
      {"user/withdraw/apply", R"({"code":400,"msg":"余额不足","data":{"field":"amount"}})",
       {"POST", "/v1/acct/withdraw_apply", "", {{"amount", "5"}}}, R"({"ok":false,"code":0,"msg":"余额不足","field":"amount"})"},
      // Signed out, plans and payment methods still answer.
      {"pay_methods", R"({"code":200,"msg":"ok","data":{"usdt":0,"wechat":true,"balance":1.0,"alipay":1}})",
       {"GET", "/v1/acct/pay_methods", "", nullptr},
       R"({"ok":true,"code":200,"msg":"ok","data":{"alipay":1,"wechat":0,"usdt":0,"balance":1}})", true},
      {"pay_methods", R"({"code":301,"msg":"x","data":{"alipay":1}})", {"GET", "/v1/acct/pay_methods", "", nullptr},
       R"({"ok":true,"code":200,"msg":"ok","data":{"alipay":0,"wechat":0,"usdt":1,"balance":1}})"},
      {"combo", R"({"code":200,"msg":"ok","data":[{"b":1,"a":2}]})", {"GET", "/v1/acct/combos", "", nullptr},
       R"({"ok":true,"code":200,"msg":"ok","data":{"combos":[{"b":1,"a":2}]}})", true},
  };
  for (const auto& k : cases) {
    // Built anew for each case, so neither a changed token nor a stored link carries over to the
    // next.
    Scripted s;
    s.answers[k.path] = k.envelope;
    testing::run<void>([&]() -> Task<void> {
      co_await s.start();
      // Has to follow start(), which builds the control record and gives it a token.
      if (k.signedOut) s.c->updateConfig([](Config& cfg) { cfg.APIToken.clear(); });
      std::string body = k.call.body.is_null() ? "" : k.call.body.dump();
      co_await s.call(k.call.method, k.call.route, k.call.query, body);
      EXPECT_EQ(s.last, k.want + "\n") << k.path << " " << k.envelope;
      // Only 301 signs out, and none of these is a 301 of a route that treats
      // it so.
      EXPECT_EQ(s.c->config().APIToken, k.signedOut ? "" : "tok") << k.path;
      co_await s.srv->stop();
    });
  }
}

// The sandbox sends well-formed states; this covers what it doesn't. The link may stay only for
// the exact text "pending", so a wrong type, a null or a missing status all count as no longer
// pending.
TEST(ShopRoutes, OrderStatusWithoutPendingTextForgetsTheLink) {
  // The first four are JSON fragments put into the envelope as they stand, quotes included.
  // "Pending" with a capital shows that the comparison is case-sensitive, and "absent" stands for
  // an object with no status key.
  for (std::string status : {R"("paid")", R"(1)", R"(null)", R"("Pending")", "absent"}) {
    Scripted s;
    s.answers["user/create_order"] = R"({"code":200,"msg":"ok","data":{"order_no":"C1","payment_url":"https://pay.example.invalid/c1"}})";
    std::string data = status == "absent" ? "{}" : R"({"status":)" + status + "}";
    s.answers["user/order_status"] = R"({"code":200,"msg":"ok","data":)" + data + "}";
    testing::run<void>([&]() -> Task<void> {
      co_await s.start();
      std::string order = R"({"combo_id":3})", ref = R"({"order_no":"C1"})", none;
      auto created = co_await s.call("POST", "/v1/acct/create_order", none, order);
      // The script receives the link and only writes it down, so the host in it is not contacted.
      EXPECT_EQ(created["data"]["opened"], true);
      // Shows that the link was there before the status query, so its absence afterwards is due to
      // that query.
      EXPECT_TRUE(paymentLinks().find("C1").has_value());
      auto r = co_await s.call("GET", "/v1/acct/order_status", "order_no=C1", none);
      // An unexpected status is no error for the page: the reply is still ok, and just the stored
      // link is gone.
      EXPECT_EQ(r["ok"], true) << status;
      EXPECT_FALSE(paymentLinks().find("C1").has_value()) << status;
      auto gone = co_await s.call("POST", "/v1/acct/open_pay", none, ref);
      EXPECT_EQ(gone["msg"], "支付链接已失效，请重新下单") << status;
      co_await s.srv->stop();
    });
  }
}

}  // namespace
}  // namespace zv
