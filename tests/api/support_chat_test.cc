/*
 * Drives the support chat and screenshot endpoints in process and checks their answers and what
 * they pass on to the account backend. A chat test starts a Rig inside testing::run, sends
 * requests through its router, and compares the last response with the requests the loopback
 * server recorded; guests bring their own bearer token, members rely on the one stored by signIn.
 * Where requests are counted one by one, the record is cleared first. The screenshot tests skip
 * the server and call the handler directly with a fake capture operation that they can count, hold
 * back or make fail.
 */
#include "core/control/support_chat.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/account/nodes.h"
#include "core/api/client.h"
#include "core/control/acct_routes.h"
#include "core/control/guard.h"
#include "core/control/shop_routes.h"
#include "loopback.h"
#include "runtime/event.h"
#include "sandbox/backend.h"
#include "testing/testing.h"

namespace zv {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using testing::Loopback;

// 64 lowercase hex digits, the one shape guestToken accepts. GuestTokenShapes derives its bad
// tokens from it and depends on the positions: index 10 is 'a' and so has an upper-case form, and
// index 63 is the last digit.
const std::string kGuest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The chat routes over a control record wired to a loopback sandbox backend
// that records what reaches it.
struct Rig {
  // Members are destroyed in reverse order, so the router goes before the control its routes refer
  // to, the server before the backend whose handler it runs, and the directory with the control's
  // files last.
  testing::TempDir dir;
  sandbox::Backend backend;
  std::unique_ptr<Loopback> srv;
  std::unique_ptr<control> c;
  Router router;
  HttpResponse last;
  struct Seen {
    std::string method, target, authorization;  // target relative to "/api/"
    std::string body;
  };
  // Filled in order of arrival, before the backend answers, so a request the backend refuses is
  // recorded too. Paths outside /api/ are left out.
  std::vector<Seen> seen;

  // Has to be awaited before the other methods: the server, the control and the routes do not
  // exist until then. The server comes first because its URL goes into the config that both the
  // control and the account client are built from.
  Task<void> start() {
    auto ex = co_await asio::this_coro::executor;
    // The handler keeps this, so a Rig must stay at its address and outlive the server.
    srv = co_await Loopback::start(
        [this, inner = backend.handler()](const HttpRequest& req, HttpResponse& w) -> Task<void> {
          // substr(5) cuts the leading "/api/": /api/guest/support-chat/image with the query id=1
          // is kept as guest/support-chat/image?id=1, the form the expected targets are written
          // in.
          if (req.path.starts_with("/api/"))
            seen.push_back({req.method, req.path.substr(5) + (req.query.empty() ? "" : "?" + req.query),
                            req.header("authorization"), req.body});
          co_await inner(req, w);
        });
    Config cfg;
    cfg.DeviceID = "zv-00112233445566778899aabbccddeeff";
    cfg.APIURL = srv->url("/api");
    c = std::make_unique<control>(ex, dir / "zorvane-client.json", cfg);
    c->acct = newAcctClient(cfg.APIURL);
    auto cache = dir / "cache.bin";
    // The cache path is captured by value because the callback can be called after start() has
    // returned. It keeps the saved API state inside the temporary directory.
    c->saveAPIState = [cache](const Config& cfg) -> Result<void> { return saveAPIStateAt(cache, cfg); };
    addAcctRoutes(router, *c);
    addSupportChatRoutes(router, *c);
  }
  // Closing the server is a coroutine, which a destructor could not await, so each test that calls
  // start() ends with this.
  Task<void> stop() { co_await srv->stop(); }

  // Arguments of a co_await are named first: g++ 12 destroys some
  // temporaries of a co_await expression twice.
  Task<json> call(std::string method, std::string path, std::string query = "", std::string body = "",
                  std::string authorization = "", bool body_error = false) {
    // The request goes through the router alone, with no ControlGuard in front, so the guard's
    // body limits do not apply here. The raw response stays in last; the return value is the
    // parsed body, or a discarded JSON value for plain text such as the 404 page, because parse is
    // told not to throw.
    HttpRequest req;
    req.method = std::move(method);
    req.path = std::move(path);
    req.query = std::move(query);
    req.target = req.path + (req.query.empty() ? "" : "?" + req.query);
    req.body = std::move(body);
    // Lets a test mark a body as failed although its text is well formed; the routes must then
    // refuse it.
    req.body_error = body_error;
    req.remote_addr = "127.0.0.1:50000";
    // An empty argument leaves the header out altogether instead of sending it empty.
    if (!authorization.empty()) req.headers.emplace("authorization", authorization);
    HttpResponse w;
    co_await router.serve(req, w);
    last = w;
    co_return json::parse(w.body, nullptr, false);
  }
  Task<json> guest(std::string method, std::string action, std::string query = "", std::string body = "") {
    std::string path = "/v1/acct/support-chat/guest/" + action, auth = "Bearer " + kGuest;
    co_return co_await call(method, path, query, body, auth);
  }
  // Sends no Authorization header: the member's token comes from the control's config, so signIn
  // has to run first for a request to reach the backend.
  Task<json> member(std::string method, std::string action, std::string query = "", std::string body = "") {
    std::string path = "/v1/acct/support-chat/" + action;
    co_return co_await call(method, path, query, body);
  }

  // Logs in through the login route, which leaves the token in the control's config. The login's
  // own backend traffic is cleared from seen at the end, so tests start counting at zero.
  Task<void> signIn() {
    std::string method = "POST", path = "/v1/acct/login", query;
    std::string body = json{{"email", backend.options().demo_email}, {"password", backend.options().demo_password}}.dump();
    auto r = co_await call(method, path, query, body);
    EXPECT_EQ(r["ok"], true) << last.body;
    seen.clear();
  }
};

// A body of exactly n bytes: a JSON object whose `pad` text fills it up.
std::string padded(json j, std::size_t n) {
  // Measuring with an empty pad counts the key and quotes too, and each 'p' then adds one byte as
  // it needs no escaping. {"id":1,"pad":""} is 17 bytes, so n = 128 takes 111 of them. n must not
  // be below the measured size, as the unsigned subtraction would wrap.
  j["pad"] = "";
  std::string base = j.dump();
  EXPECT_LE(base.size(), n);
  j["pad"] = std::string(n - base.size(), 'p');
  std::string out = j.dump();
  EXPECT_EQ(out.size(), n);
  return out;
}

// Runs one table twice: first against guestToken itself, where a refused header gives an empty
// string, then through the guest route, where it must be turned away before the backend is called.
TEST(SupportChat, GuestTokenShapes) {
  struct Case {
    std::string header;
    bool ok;
  };
  std::string upper = kGuest;
  // toupper is defined for unsigned char values and EOF, hence the cast on the way in.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string oneUpper = kGuest;
  oneUpper[10] = 'A';
  std::string notHex = kGuest;
  notHex[63] = 'g';
  const std::vector<Case> cases = {
      {"Bearer " + kGuest, true},
      {"Bearer " + std::string(64, 'f'), true},
      {"Bearer " + upper, false},
      {"Bearer " + oneUpper, false},
      {"Bearer " + kGuest.substr(1), false},  // 63
      {"Bearer " + kGuest + "0", false},      // 65
      {kGuest, false},                        // no "Bearer "
      {"bearer " + kGuest, false},
      {"Bearer  " + kGuest, false},
      {"Bearer " + kGuest + " ", false},
      {"Bearer " + notHex, false},
      {"", false},
  };
  // substr(7) drops "Bearer ", so an accepted header has to yield the bare 64 digits.
  for (const auto& k : cases)
    EXPECT_EQ(guestToken(k.header), k.ok ? k.header.substr(7) : "") << k.header;

  Rig rig;
  testing::run<void>([&]() -> Task<void> {
    co_await rig.start();
    for (const auto& k : cases) {
      rig.seen.clear();
      std::string method = "GET", path = "/v1/acct/support-chat/guest/access", query, body;
      auto r = co_await rig.call(method, path, query, body, k.header);
      if (k.ok) {
        EXPECT_EQ(r["code"], 200) << k.header << " " << rig.last.body;
        // The count is asserted before seen[0] is read; with an empty record the index would be
        // out of range.
        CO_ASSERT_TRUE(rig.seen.size() == 1);
        EXPECT_EQ(rig.seen[0].authorization, k.header);
      } else {
        EXPECT_EQ(r["ok"], false) << k.header;
        EXPECT_EQ(r["msg"], "游客身份无效") << k.header;
        EXPECT_TRUE(rig.seen.empty()) << k.header;
      }
      // Checked for refusals as well as answers, so neither kind may end up in a cache.
      EXPECT_EQ(rig.last.header("cache-control"), "private, no-store");
    }
    co_await rig.stop();
  });
}

// Signs in first, so that a member path that slipped past the checks would have a token and show
// up in seen. The record is not cleared in the loop: the single check at the end covers all the
// cases.
TEST(SupportChat, SubPathsAndMethods) {
  struct Case {
    std::string method, path;
    int status;
    std::string allow;
  };
  const std::string base = "/v1/acct/support-chat/";
  // Names match exactly: a trailing slash, capitals or a second guest/ make the path unknown. An
  // unknown action is a 404 for POST as for GET, and the 405 with its Allow value is kept for
  // known actions.
  const std::vector<Case> cases = {
      {"GET", base, 404, ""},
      {"GET", base + "guest/", 404, ""},
      {"GET", base + "unknown", 404, ""},
      {"GET", base + "guest/unknown", 404, ""},
      {"GET", base + "guest/guest/access", 404, ""},
      {"GET", base + "access/", 404, ""},
      {"GET", base + "ACCESS", 404, ""},
      {"GET", base + "user/access", 404, ""},
      {"POST", base + "nothing", 404, ""},
      {"GET", base + "send", 405, "POST"},
      {"GET", base + "guest/send", 405, "POST"},
      {"GET", base + "read", 405, "POST"},
      {"GET", base + "guest/read", 405, "POST"},
      {"POST", base + "access", 405, "GET"},
      {"POST", base + "guest/messages", 405, "GET"},
      {"DELETE", base + "image", 405, "GET"},
      {"PUT", base + "guest/image", 405, "GET"},
  };
  Rig rig;
  testing::run<void>([&]() -> Task<void> {
    co_await rig.start();
    co_await rig.signIn();
    for (const auto& k : cases) {
      // No guest token and a body that would not decode: the path and the
      // method are checked first.
      std::string method = k.method, path = k.path, query, body = "not json";
      co_await rig.call(method, path, query, body);
      EXPECT_EQ(rig.last.status, k.status) << k.method << " " << k.path;
      EXPECT_EQ(rig.last.body, k.status == 404 ? "404 page not found\n" : "method not allowed\n") << k.path;
      EXPECT_EQ(rig.last.header("allow"), k.allow) << k.method << " " << k.path;
      EXPECT_EQ(rig.last.header("cache-control"), "private, no-store") << k.path;
    }
    EXPECT_TRUE(rig.seen.empty());
    co_await rig.stop();
  });
}

// The guard is asked directly, so no server or coroutine is needed. Its decision holds either a
// ready response in reject or the number of body bytes to admit.
TEST(SupportChat, TheGuardTurnsOtherMethodsAwayAndBoundsSend) {
  ControlGuard guard("127.0.0.1:9090");
  struct Case {
    std::string method, path;
    bool refused;
    std::size_t limit;
  };
  // The larger limit belongs to the member's send path; the guest's send has the same 65,536 as a
  // plain GET of messages. The 0 in the refused rows is not compared.
  const std::vector<Case> cases = {
      {"GET", "/v1/acct/support-chat/send", true, 0},
      {"GET", "/v1/acct/support-chat/read", true, 0},
      {"GET", "/v1/acct/support-chat/guest/read", true, 0},
      {"GET", "/v1/support-screenshot", true, 0},
      {"POST", "/v1/acct/support-chat/send", false, 1'024'000},
      {"POST", "/v1/acct/support-chat/guest/send", false, 65'536},
      {"GET", "/v1/acct/support-chat/messages", false, 65'536},
  };
  for (const auto& k : cases) {
    HttpRequest req;
    req.method = k.method;
    req.path = k.path;
    // Matches the address the guard was built with, so the host gives no ground for a refusal and
    // the method decides.
    req.headers.emplace("host", "127.0.0.1:9090");
    HeadDecision d = guard.check(req);
    EXPECT_EQ(d.reject.has_value(), k.refused) << k.method << " " << k.path;
    if (d.reject) {
      EXPECT_EQ(d.reject->status, 405);
      EXPECT_EQ(d.reject->header("allow"), "POST");
    } else {
      EXPECT_EQ(d.body_limit, k.limit) << k.path;
    }
  }
}

// Pins how a page's request is rewritten for the backend: the guest/ or user/ prefix, the query
// with its keys in alphabetical order, the bearer token, and the body rebuilt from known fields.
TEST(SupportChat, WhatTheBackendReceives) {
  struct Case {
    bool guest;
    std::string method, action;
    std::string input;  // the page's query (GET) or body (POST)
    std::string target;
    json forwarded;  // null: no body
  };
  // Numbers that cannot be read as a non-negative 64-bit integer become 0: -3, abc, 1.5 and
  // 99999999999999999999 do, while %2B12 decodes to +12 and gives 12. The exact value unread=1
  // replaces the paging numbers; 01 and true fall back to them. The page's own platform and x are
  // dropped, and platform=mac is added for guests but not for members.
  const std::vector<Case> cases = {
      {true, "GET", "access", "", "guest/support-chat/access?platform=mac", nullptr},
      {false, "GET", "access", "x=1", "user/support-chat/access", nullptr},
      {true, "GET", "messages", "unread=1", "guest/support-chat/messages?platform=mac&unread=1", nullptr},
      {true, "GET", "messages", "unread=1&after=5&before=2", "guest/support-chat/messages?platform=mac&unread=1",
       nullptr},
      {true, "GET", "messages", "", "guest/support-chat/messages?after=0&before=0&platform=mac", nullptr},
      {true, "GET", "messages", "unread=true&after=7", "guest/support-chat/messages?after=7&before=0&platform=mac",
       nullptr},
      {true, "GET", "messages", "unread=01&before=3", "guest/support-chat/messages?after=0&before=3&platform=mac",
       nullptr},
      {true, "GET", "messages", "after=-3&before=abc", "guest/support-chat/messages?after=0&before=0&platform=mac",
       nullptr},
      {true, "GET", "messages", "after=%2B12&before=1.5",
       "guest/support-chat/messages?after=12&before=0&platform=mac", nullptr},
      {true, "GET", "messages", "after=9223372036854775807&before=99999999999999999999",
       "guest/support-chat/messages?after=9223372036854775807&before=0&platform=mac", nullptr},
      {true, "GET", "messages", "platform=win&after=4", "guest/support-chat/messages?after=4&before=0&platform=mac",
       nullptr},
      {false, "GET", "messages", "", "user/support-chat/messages?after=0&before=0", nullptr},
      {false, "GET", "messages", "unread=1", "user/support-chat/messages?unread=1", nullptr},
      {false, "GET", "messages", "after=3&before=-1", "user/support-chat/messages?after=3&before=0", nullptr},
      {true, "GET", "image", "id=12", "guest/support-chat/image?id=12&platform=mac", nullptr},
      {true, "GET", "image", "id=-1", "guest/support-chat/image?id=0&platform=mac", nullptr},
      {false, "GET", "image", "", "user/support-chat/image?id=0", nullptr},
      {false, "GET", "image", "id=x9", "user/support-chat/image?id=0", nullptr},
      {true, "POST", "read", R"({"id":5})", "guest/support-chat/read?platform=mac", {{"id", 5}}},
      {false, "POST", "read", R"({"id":9223372036854775807,"x":"y"})", "user/support-chat/read",
       {{"id", 9223372036854775807LL}}},
      {true, "POST", "send", R"({"text":"你好","image":"/9j/","nonce":"n1","extra":1})",
       "guest/support-chat/send?platform=mac", {{"text", "你好"}, {"image", "/9j/"}, {"nonce", "n1"}}},
      {false, "POST", "send", R"({"text":"hi"})", "user/support-chat/send",
       {{"text", "hi"}, {"image", ""}, {"nonce", ""}}},
      {false, "POST", "send", R"({"text":"hi","image":null,"nonce":"n"})", "user/support-chat/send",
       {{"text", "hi"}, {"image", ""}, {"nonce", "n"}}},
  };
  Rig rig;
  testing::run<void>([&]() -> Task<void> {
    co_await rig.start();
    co_await rig.signIn();
    // Read after signIn, since the login is what puts the token there.
    const std::string token = rig.c->config().APIToken;
    for (const auto& k : cases) {
      rig.seen.clear();
      // input is one column for both methods, so it becomes the query or the body and the other
      // stays empty.
      std::string query = k.method == "GET" ? k.input : "", body = k.method == "POST" ? k.input : "";
      if (k.guest)
        co_await rig.guest(k.method, k.action, query, body);
      else
        co_await rig.member(k.method, k.action, query, body);
      CO_ASSERT_TRUE(rig.seen.size() == 1);
      EXPECT_EQ(rig.seen[0].method, k.method) << k.target;
      EXPECT_EQ(rig.seen[0].target, k.target);
      EXPECT_EQ(rig.seen[0].authorization, "Bearer " + (k.guest ? kGuest : token)) << k.target;
      if (k.forwarded.is_null()) {
        EXPECT_EQ(rig.seen[0].body, "") << k.target;
      } else {
        // Compared as parsed JSON, so field order and the escaping of 你好 do not matter, but a
        // surplus field would: extra and x must be gone, and a missing or null image must arrive
        // as an empty string.
        EXPECT_EQ(json::parse(rig.seen[0].body, nullptr, false), k.forwarded) << k.target << " " << rig.seen[0].body;
      }
    }
    co_await rig.stop();
  });
}

// Each body is tried as guest and as member, with the same outcome expected. Requests skip
// ControlGuard, which is why a guest's send body of 1,024,000 bytes can pass here although the
// guard holds that path to 65,536.
TEST(SupportChat, BodiesThatAreRefused) {
  struct Case {
    std::string action;
    std::string body;
    // Set in two rows whose JSON is well formed, so the refusal there comes from this flag and not
    // from the text.
    bool body_error;
    bool ok;
  };
  const std::string bad_read = "消息格式无效", bad_send = "消息格式无效或图片太大";
  // Both size limits are inclusive: 128 bytes pass for read and 129 do not; 1,024,000 pass for
  // send and 1,024,001 do not. A read id must be a positive integer that fits a signed 64-bit
  // number, which rules out 0, 1.5 and 18446744073709551615. null has no id and fails for read,
  // but is passed on for send.
  const std::vector<Case> cases = {
      {"read", padded({{"id", 1}}, 128), false, true},
      {"read", padded({{"id", 1}}, 129), false, false},
      {"read", R"({"id":0})", false, false},
      {"read", R"({"id":-4})", false, false},
      {"read", R"({"id":"3"})", false, false},
      {"read", R"({"id":1.5})", false, false},
      {"read", R"({"id":18446744073709551615})", false, false},
      {"read", R"({})", false, false},
      {"read", "null", false, false},
      {"read", "[1]", false, false},
      {"read", "{", false, false},
      {"read", "", false, false},
      {"read", R"({"id":2})", true, false},
      {"send", padded({{"text", "t"}, {"image", ""}, {"nonce", "n"}}, 1'024'000), false, true},
      {"send", padded({{"text", "t"}, {"image", ""}, {"nonce", "n"}}, 1'024'001), false, false},
      {"send", R"({"text":5})", false, false},
      {"send", R"({"text":"t","image":false})", false, false},
      {"send", R"({"text":"t","nonce":["n"]})", false, false},
      {"send", "[]", false, false},
      {"send", "text", false, false},
      {"send", "", false, false},
      {"send", R"({"text":"t"})", true, false},
      {"send", "null", false, true},
  };
  Rig rig;
  testing::run<void>([&]() -> Task<void> {
    co_await rig.start();
    co_await rig.signIn();
    for (bool guest : {true, false}) {
      for (const auto& k : cases) {
        rig.seen.clear();
        std::string method = "POST", path = "/v1/acct/support-chat/" + std::string(guest ? "guest/" : "") + k.action;
        std::string query, auth = guest ? "Bearer " + kGuest : "";
        auto r = co_await rig.call(method, path, query, k.body, auth, k.body_error);
        // Cut to 60 characters because some bodies are about a megabyte.
        std::string what = k.action + " " + std::to_string(k.body.size()) + " " + k.body.substr(0, 60);
        if (k.ok) {
          // Passing means the request was handed on. The backend may still refuse the message, so
          // its answer is not checked.
          EXPECT_EQ(rig.seen.size(), 1u) << what;
        } else {
          EXPECT_EQ(r["ok"], false) << what;
          EXPECT_EQ(r["msg"], k.action == "read" ? bad_read : bad_send) << what;
          EXPECT_TRUE(rig.seen.empty()) << what;
        }
      }
    }
    co_await rig.stop();
  });
}

// A guest's answer is the backend's own body, with code, msg and data; it gets no ok field, unlike
// the member's answers in the next test.
TEST(SupportChat, GuestAnswersAreTheBackendsEnvelope) {
  Rig rig;
  testing::run<void>([&]() -> Task<void> {
    co_await rig.start();
    // A refusal of the backend, unchanged.
    std::string empty = R"({"text":"","image":"","nonce":"a"})";
    co_await rig.guest("POST", "send", "", empty);
    // Compares the raw text, which also fixes the key order, the unescaped Chinese and the newline
    // at the end.
    EXPECT_EQ(rig.last.body, "{\"code\":400,\"msg\":\"请输入消息内容\",\"data\":null}\n");

    std::string hello = R"({"text":"你好","image":"","nonce":"b"})";
    auto sent = co_await rig.guest("POST", "send", "", hello);
    EXPECT_EQ(sent["code"], 200) << rig.last.body;
    EXPECT_FALSE(sent.contains("ok"));
    long long id = sent["data"]["id"].get<long long>();
    // The same nonce again is the same message.
    auto again = co_await rig.guest("POST", "send", "", hello);
    EXPECT_EQ(again["data"]["id"], id);

    auto page = co_await rig.guest("GET", "messages");
    // Parsed a second time because plain json sorts object keys, while ordered_json keeps the
    // order in which the text has them.
    ordered_json o = ordered_json::parse(rig.last.body);
    std::vector<std::string> keys, data_keys;
    for (auto it = o.begin(); it != o.end(); ++it) keys.push_back(it.key());
    for (auto it = o["data"].begin(); it != o["data"].end(); ++it) data_keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"code", "msg", "data"}));
    EXPECT_EQ(data_keys, (std::vector<std::string>{"messages", "more", "status", "message_revision", "read_through"}));
    // One message despite three sends: the empty one was refused and the repeated nonce added
    // nothing. The page also has to be read before the sandbox's delayed automatic reply comes in.
    CO_ASSERT_TRUE(page["data"]["messages"].size() == 1);
    EXPECT_EQ(page["data"]["messages"][0]["text"], "你好");
    EXPECT_EQ(page["data"]["messages"][0]["staff"], false);
    EXPECT_EQ(page["data"]["status"], 0);
    co_await rig.stop();
  });
}

// Unlike guests, members get the control's envelope with ok, msg and data, and without a stored
// token the control answers by itself.
TEST(SupportChat, MemberModeGoesThroughTheAccountProxy) {
  Rig rig;
  testing::run<void>([&]() -> Task<void> {
    co_await rig.start();
    // Without a stored token nothing reaches the backend.
    for (std::string action : {"access", "messages", "image"}) {
      auto r = co_await rig.member("GET", action);
      EXPECT_EQ(r["ok"], false) << action;
      EXPECT_EQ(r["msg"], "未登录") << action;
    }
    auto r = co_await rig.member("POST", "send", "", R"({"text":"hi","image":"","nonce":"n"})");
    EXPECT_EQ(r["msg"], "未登录");
    // Covers the four requests above, as the record has not been cleared since start().
    EXPECT_TRUE(rig.seen.empty());

    co_await rig.signIn();
    auto access = co_await rig.member("GET", "access");
    EXPECT_EQ(access["ok"], true) << rig.last.body;
    EXPECT_EQ(access["data"], json({{"url", ""}, {"grant", ""}}));
    auto sent = co_await rig.member("POST", "send", "", R"({"text":"会员","image":"","nonce":"m1"})");
    EXPECT_EQ(sent["ok"], true) << rig.last.body;
    auto unread = co_await rig.member("GET", "messages", "unread=1");
    EXPECT_EQ(unread["data"], json({{"unread", false}}));
    // A refusal of the backend is the control failure envelope.
    auto none = co_await rig.member("GET", "image", "id=424242");
    EXPECT_EQ(none["ok"], false);
    EXPECT_EQ(none["msg"], "图片不存在");

    // A sign-in ended elsewhere: the token goes.
    rig.backend.revokeTokens(rig.backend.options().demo_email);
    // The control learns of it on this call: it still holds the old token, and the backend's
    // refusal makes it empty the token in its config.
    auto gone = co_await rig.member("GET", "messages");
    EXPECT_EQ(gone["msg"], "登录已过期，请重新登录");
    EXPECT_EQ(rig.c->config().APIToken, "");
    co_await rig.stop();
  });
}

TEST(SupportChat, BackendUnreachable) {
  Rig rig;
  testing::run<void>([&]() -> Task<void> {
    co_await rig.start();
    co_await rig.signIn();
    // Set after signIn, as the login needs a backend that works. The server keeps listening: a 503
    // answer is reported just like a failed connection.
    rig.backend.setFailStatus(503);
    for (bool guest : {true, false}) {
      json r;
      if (guest)
        r = co_await rig.guest("GET", "access");
      else
        r = co_await rig.member("GET", "access");
      // Here the guest gets the control's failure envelope too, as there is no usable backend
      // answer to pass on.
      EXPECT_EQ(r["ok"], false) << guest;
      EXPECT_TRUE(r["msg"].get<std::string>().starts_with("无法连接账号服务: ")) << rig.last.body;
      EXPECT_EQ(rig.last.header("cache-control"), "private, no-store");
    }
    rig.backend.setFailStatus(0);
    co_await rig.stop();
  });
}

// ---- Screenshot ------------------------------------------------------------

struct Shot {
  // On the heap because the handler is built around *c: when a Shot is returned or moved, the
  // control keeps its address. Declared before the handler, it is also destroyed after it.
  std::unique_ptr<control> c;
  HttpHandler handler;
  // Calls the handler with no router in between. The defaults make a request that passes, so a
  // test names just what it wants to get wrong; an empty marker leaves the header out.
  Task<HttpResponse> take(std::string remote = "127.0.0.1:41000", std::string marker = "1") {
    HttpRequest req;
    req.method = "POST";
    req.path = req.target = "/v1/support-screenshot";
    req.remote_addr = std::move(remote);
    if (!marker.empty()) req.headers.emplace("x-support-chat", marker);
    HttpResponse w;
    co_await handler(req, w);
    co_return w;
  }
};

// The lambdas passed in here capture by reference, so the locals they use have to outlive the
// Shot.
Task<Shot> makeShot(CaptureFn capture) {
  auto ex = co_await asio::this_coro::executor;
  Shot s;
  s.c = std::make_unique<control>(ex, "unused.json", Config{});
  s.handler = supportScreenshotHandler(*s.c, std::move(capture));
  co_return s;
}

TEST(SupportScreenshot, OnlyFromThisMachineWithTheMarker) {
  struct Case {
    std::string remote, marker;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:41000", "1", true},
      {"127.8.9.10:41000", "1", true},
      {"[::1]:41000", "1", true},
      {"[::ffff:127.0.0.1]:41000", "1", true},
      {"192.168.1.20:41000", "1", false},
      {"[::ffff:10.0.0.1]:41000", "1", false},
      {"[fe80::1]:41000", "1", false},
      {"", "1", false},
      {"127.0.0.1:41000", "", false},
      {"127.0.0.1:41000", "true", false},
      {"127.0.0.1:41000", "01", false},
  };
  int captures = 0;
  testing::run<void>([&]() -> Task<void> {
    auto shot = co_await makeShot([&](Context) -> Task<Result<std::string>> {
      ++captures;
      co_return std::string("\xFF\xD8\xFFjpeg");
    });
    int want = 0;
    for (const auto& k : cases) {
      HttpResponse w = co_await shot.take(k.remote, k.marker);
      EXPECT_EQ(w.header("cache-control"), "private, no-store");
      if (k.ok) {
        ++want;
        json r = json::parse(w.body);
        EXPECT_EQ(r["ok"], true) << k.remote;
      } else {
        EXPECT_EQ(w.status, 403) << k.remote << " " << k.marker;
        EXPECT_EQ(w.body, "forbidden\n");
      }
    }
    // Equal counts, four here, show that a refused request did not start a capture.
    EXPECT_EQ(captures, want);
  });
}

TEST(SupportScreenshot, SizesAndCaptureErrors) {
  struct Case {
    std::string name;
    Result<std::string> result;
    std::string msg;  // empty: success
  };
  std::string exact(750'000, '\0');
  // 7 is odd, so i * 7 + 3 runs through all 256 byte values, zero included, before it repeats: a
  // picture must survive encoding whatever its bytes.
  for (std::size_t i = 0; i < exact.size(); ++i) exact[i] = static_cast<char>(i * 7 + 3);
  // The limit is on the raw bytes: 750,000 of them pass and become 1,000,000 base64 characters.
  // Too large and empty share one message, while a failed capture's own message is handed on as it
  // is.
  const std::vector<Case> cases = {
      {"exactly the limit", exact, ""},
      {"small", std::string("\xFF\xD8\xFF\xE0"), ""},
      {"one byte over", std::string(750'001, 'x'), "未取得截图或截图过大"},
      {"empty", std::string(), "未取得截图或截图过大"},
      {"cancelled", fail(std::string("已取消截图")), "已取消截图"},
      {"tool failed", fail(std::string("未取得截图，请确认系统已允许屏幕录制并重试")),
       "未取得截图，请确认系统已允许屏幕录制并重试"},
  };
  testing::run<void>([&]() -> Task<void> {
    for (const auto& k : cases) {
      // The lambda holds k by reference, which stays valid because this Shot ends with the loop
      // pass.
      auto shot = co_await makeShot([&](Context) -> Task<Result<std::string>> { co_return k.result; });
      HttpResponse w = co_await shot.take();
      json r = json::parse(w.body);
      if (k.msg.empty()) {
        EXPECT_EQ(r["ok"], true) << k.name;
        EXPECT_EQ(r["data"]["image"], "data:image/jpeg;base64," + base64StdEncode(*k.result)) << k.name;
        // 23 is the length of "data:image/jpeg;base64," with its comma.
        auto back = base64StdDecode(r["data"]["image"].get<std::string>().substr(23));
        EXPECT_TRUE(back && *back == *k.result) << k.name;
      } else {
        EXPECT_EQ(r["ok"], false) << k.name;
        EXPECT_EQ(r["msg"], k.msg) << k.name;
      }
      // The flag is clear again, whatever the outcome.
      HttpResponse next = co_await shot.take();
      // A flag left set would refuse with this message. Other outcomes are fine, since k.result
      // may be an error again.
      EXPECT_NE(json::parse(next.body)["msg"], "正在等待截图") << k.name;
    }
  });
}

TEST(SupportScreenshot, OneCaptureAtATime) {
  testing::run<void>([&]() -> Task<void> {
    // Holds the first capture open until set. It stays set afterwards, which lets the third
    // capture below finish without another signal.
    Event release;
    // Counts captures that have begun. The loop below waits for the first one, since a second
    // request sent earlier could itself take the slot.
    int started = 0;
    auto shot = co_await makeShot([&](Context) -> Task<Result<std::string>> {
      ++started;
      co_await release.wait();
      co_return std::string("\xFF\xD8\xFF");
    });
    auto ex = co_await asio::this_coro::executor;
    Event firstDone;
    HttpResponse first;
    // Runs the first request beside the test on the same executor. The lambda uses locals by
    // reference and is detached, so firstDone must be awaited before they go out of scope.
    asio::co_spawn(
        ex,
        [&]() -> Task<void> {
          first = co_await shot.take();
          firstDone.set();
        },
        asio::detached);
    while (started == 0) co_await sleep_for(std::chrono::milliseconds(5));
    // The first waits for the user; the second is refused at once.
    HttpResponse second = co_await shot.take();
    EXPECT_EQ(json::parse(second.body)["msg"], "正在等待截图");
    EXPECT_EQ(started, 1);
    release.set();
    co_await firstDone.wait();
    EXPECT_EQ(json::parse(first.body)["ok"], true) << first.body;
    // Shows that finishing the first capture frees the slot.
    HttpResponse third = co_await shot.take();
    EXPECT_EQ(json::parse(third.body)["ok"], true);
    EXPECT_EQ(started, 2);
  });
}

TEST(SupportScreenshot, RegisteredOnlyWithACaptureOperation) {
  testing::run<void>([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    for (bool offered : {false, true}) {
      control c(ex, "unused.json", Config{});
      // Has to be set before addSupportChatRoutes, which decides at registration whether the
      // screenshot route exists.
      if (offered) c.capture = [](Context) -> Task<Result<std::string>> { co_return std::string("x"); };
      Router r;
      addSupportChatRoutes(r, c);
      EXPECT_EQ(r.match("/v1/support-screenshot") != nullptr, offered);
      EXPECT_NE(r.match("/v1/acct/support-chat/guest/messages"), nullptr);
      // Chat paths match by prefix, so an unknown one also finds the handler, which answers the
      // 404 itself with its no-store header.
      EXPECT_NE(r.match("/v1/acct/support-chat/anything/else"), nullptr);
    }
  });
}

}  // namespace
}  // namespace zv
