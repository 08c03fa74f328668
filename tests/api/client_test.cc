/*
 * Checks acctClient end to end over real sockets: most cases start a server inside testing::run,
 * point a client at its address, and compare the reply or error with what the server saw. Canned
 * gives replies the test dictates, sandbox::Backend keeps accounts and tokens so that sign-in
 * flows can be followed, and TlsServer covers certificates and HTTP/2. A failed request passes
 * through attempt, then the refresh hook, then a possible repeat, and the cases test each stage
 * before the flows that combine them. Handlers hold references to objects of the test, so those
 * are declared outside the coroutine and outlive the server. Settings belong to the whole process,
 * so a test that changes them sets them again at its end.
 */
#include "core/api/client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/api/backend.h"
#include "core/settings/settings.h"
#include "loopback.h"
#include "tls_server.h"
#include "runtime/event.h"
#include "sandbox/backend.h"
#include "testing/testing.h"

namespace zv {
namespace {

using nlohmann::json;
using testing::Loopback;

// A port nothing listens on: bound, then closed.
std::string deadAddr() {
  asio::io_context ioc;
  // Port 0 makes the kernel pick a free port, and address() reports the one chosen. Once the
  // listener is closed, a connect to it on loopback is refused at once, so tests get a connection
  // failure without waiting for a timeout.
  auto ln = TcpListener::listen(ioc.get_executor(), "127.0.0.1:0").value();
  std::string a = ln->address();
  ln->close();
  return a;
}

// Answers every request with a fixed status and body, and records the last
// request.
struct Canned {
  int status = 200;
  // The default is a complete envelope, so a test that changes nothing gets a success whose data
  // is {"x":1}.
  std::string body = R"({"code":200,"msg":"ok","data":{"x":1}})";
  std::string content_type = "application/json";
  HttpRequest last;
  int hits = 0;
  HttpHandler handler() {
    // Captures this, so the Canned must stay at its address for as long as the server runs. The
    // fields are read on each request, which lets a test change status or body between two calls
    // without restarting the server.
    return [this](const HttpRequest& req, HttpResponse& w) -> Task<void> {
      last = req;
      hits++;
      w.status = status;
      w.set_header("Content-Type", content_type);
      w.body = body;
      co_return;
    };
  }
};

// The base is stored in a form to which a path can be appended directly. A missing slash is added,
// one already there is not doubled, and an empty base stays empty instead of becoming "/".
// setBase("") leaves the current base in place, so an empty value cannot wipe a working address.
TEST(AcctClient, BaseGetsOneTrailingSlashAndEmptySetBaseIsIgnored) {
  acctClient c("https://api.example.test/api");
  EXPECT_EQ(c.currentBase(), std::string("https://api.example.test/api/"));
  c.setBase("");
  EXPECT_EQ(c.currentBase(), std::string("https://api.example.test/api/"));
  c.setBase("https://other.example.test/api/");
  EXPECT_EQ(c.currentBase(), std::string("https://other.example.test/api/"));
  EXPECT_EQ(acctClient("").currentBase(), std::string(""));
}

TEST(AcctClient, SendsTheBackendHeadersToBasePlusPath) {
  Settings s = settings();
  // Set before the first call because the client sends this value as X-Dist-Code. The same client
  // is used again below after the code is emptied, which shows that the header follows the current
  // settings and not those present at construction.
  s.dist_code = "AB12CD34";
  set_settings(s);
  Canned canned;
  testing::run<void>([&]() -> Task<void> {
    auto srv = co_await Loopback::start(canned.handler());
    acctClient c(srv->url("/api"));
    json out;
    // An empty token means no Authorization header and std::nullopt means no body, both checked
    // below. The out pointer receives only the envelope's data member, here {"x":1}, while code
    // and msg come back in the result.
    auto r = co_await c.call(false, "GET", "user/info", "", std::nullopt, &out);
    // A plain ASSERT_ expands to a return statement, which a coroutine may not contain, so fatal
    // checks inside the task use the CO_ form. It has to be fatal because the next lines
    // dereference r.
    CO_ASSERT_TRUE(r);
    EXPECT_EQ(r->code, 200);
    EXPECT_EQ(r->msg, std::string("ok"));
    EXPECT_EQ(out, json({{"x", 1}}));
    // The base was given as ".../api" without a slash, so this also proves the join: "/api"
    // becomes "/api/", and "user/info" is appended to it.
    EXPECT_EQ(canned.last.path, std::string("/api/user/info"));
    EXPECT_EQ(canned.last.header("content-type"), std::string("application/json"));
    EXPECT_EQ(canned.last.header("accept"), std::string("application/json"));
    EXPECT_EQ(canned.last.header("x-dist-code"), std::string("AB12CD34"));
    EXPECT_FALSE(canned.last.has_header("authorization"));
    EXPECT_TRUE(canned.last.body.empty());

    json pw = {{"password", "a"}};
    // Passing nullptr for the output is allowed when the caller needs only the code and message.
    auto p = co_await c.call(false, "POST", "user/password", "tok-123", pw, nullptr);
    CO_ASSERT_TRUE(p);
    EXPECT_EQ(canned.last.method, std::string("POST"));
    EXPECT_EQ(canned.last.header("authorization"), std::string("Bearer tok-123"));
    EXPECT_EQ(json::parse(canned.last.body), json({{"password", "a"}}));

    s.dist_code = "";
    set_settings(s);
    (void)co_await c.call(false, "GET", "auth_config", "", std::nullopt, nullptr);
    EXPECT_FALSE(canned.last.has_header("x-dist-code"));
    co_await srv->stop();
  });
  // Later tests in this process would otherwise inherit the emptied or changed distributor code.
  set_settings(Settings{});
}

// Sorts replies into three outcomes: an envelope, which is a result whatever its code; a plain
// error, for a reply that is not an envelope; and an error with failure set, for a 5xx. The last
// distinction matters because only a request failure leads call to refresh its base, as the tests
// further down show.
TEST(AcctClient, RepliesAreClassified) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    int code;              // expected envelope code when ok
    std::string error;     // expected error text prefix when failing
    bool request_failure;  // an apiRequestFailure
  };
  // The text is valid JSON of 1,048,597 bytes: 19 before the run of letters, 1,048,576 letters and
  // 2 after. Since the whole would parse, the expected error can only come from the client cutting
  // the body and losing the closing quote and brace.
  const std::string big = R"({"code":200,"msg":")" + std::string(1 << 20, 'a') + R"("})";
  // The envelope outranks the status below 500: a 404 with an envelope is a result with code 404,
  // while a 404 with HTML is an error. Valid JSON is not enough either, since an array or a
  // numeric msg is refused. Error texts are compared as prefixes because the message quotes the
  // body, and the raw strings spell the escapes as they appear in that quote.
  const std::vector<Case> cases = {
      {"404 with envelope", 404, R"({"code":404,"msg":"没有","data":null})", 404, "", false},
      {"business refusal", 200, R"({"code":400,"msg":"邮箱格式不正确","data":{"field":"email"}})", 400, "", false},
      {"404 html page", 404, "<html>\n<body>Not Found</body></html>", 0,
       R"(bad backend response: "<html>\n<body>Not Found</body></html>" ()", false},
      {"502", 502, "bad gateway", 0, "HTTP 502", true},
      {"599", 599, "", 0, "HTTP 599", true},
      {"body over the limit is cut", 200, big, 0, R"(bad backend response: "{\"code\":200,\"msg\":\"aaaa)", false},
      {"msg of the wrong type", 200, R"({"code":200,"msg":7})", 0, "bad backend response: ", false},
      {"array", 200, "[1,2]", 0, "bad backend response: \"[1,2]\"", false},
  };
  Canned canned;
  testing::run<void>([&]() -> Task<void> {
    auto srv = co_await Loopback::start(canned.handler());
    acctClient c(srv->url("/api/"));
    for (const auto& tc : cases) {
      canned.status = tc.status;
      canned.body = tc.body;
      // attempt takes the base as an argument and exposes error and failure separately. The tests
      // that need to tell the two kinds of error apart use it in place of call, which returns just
      // a result or an error.
      auto a = co_await c.attempt(Context::background(), c.currentBase(), false, "GET", "user/info", "",
                                  std::nullopt, nullptr);
      if (tc.error.empty()) {
        EXPECT_FALSE(a.error) << tc.name << ": " << (a.error ? a.error->message() : "");
        if (a.resp) {
          EXPECT_EQ(a.resp->code, tc.code) << tc.name;
        }
      } else {
        CO_ASSERT_TRUE(a.error);
        EXPECT_TRUE(a.error->message().starts_with(tc.error)) << tc.name << ": " << a.error->message();
        EXPECT_EQ(a.failure.has_value(), tc.request_failure) << tc.name;
        if (a.failure) {
          // The server did answer with a 5xx, so the request reached it. Reporting
          // beforeConnection here would make a POST look fit for repeating.
          EXPECT_FALSE(a.failure->beforeConnection) << tc.name;
        }
      }
    }
    // The refusal keeps its data for the field.
    canned.status = 200;
    canned.body = R"({"code":400,"msg":"邮箱格式不正确","data":{"field":"email"}})";
    auto r = co_await c.call(false, "POST", "login", "", json::object(), nullptr);
    CO_ASSERT_TRUE(r);
    EXPECT_EQ(r->msg, std::string("邮箱格式不正确"));
    // data in the result is JSON text, so it is parsed before comparing; spacing and key order
    // then make no difference.
    EXPECT_EQ(json::parse(r->data), json({{"field", "email"}}));
    co_await srv->stop();
  });
}

// A method containing a space and a scheme other than http or https cannot be turned into a
// request. The error comes without failure, so a caller's mistake is kept apart from an outage of
// the backend. No server is started because none is needed to reach these errors.
TEST(AcctClient, UnbuildableRequestIsAPlainError) {
  testing::run<void>([&]() -> Task<void> {
    acctClient c("http://127.0.0.1:1/api/");
    auto bad_method = co_await c.attempt(Context::background(), c.currentBase(), false, "GE T", "x", "",
                                         std::nullopt, nullptr);
    CO_ASSERT_TRUE(bad_method.error);
    EXPECT_FALSE(bad_method.failure);
    auto bad_url = co_await c.attempt(Context::background(), "ftp://x/", false, "GET", "x", "", std::nullopt,
                                      nullptr);
    CO_ASSERT_TRUE(bad_url.error);
    EXPECT_FALSE(bad_url.failure);
  });
}

TEST(AcctClient, TransportFailuresKnowWhetherAConnectionWasMade) {
  // The silent handler waits on this event, which keeps a request open after its connection is
  // made. Declared outside the task so that it outlives the handlers that refer to it.
  Event release;
  HttpHandler silent = [&release](const HttpRequest&, HttpResponse& w) -> Task<void> {
    co_await release.wait();
    w.text(200, "late");
  };
  testing::run<void>([&]() -> Task<void> {
    auto srv = co_await Loopback::start(silent);
    acctClient c("http://" + deadAddr() + "/api/");
    auto refused = co_await c.attempt(Context::background(), c.currentBase(), false, "POST", "login", "",
                                      json::object(), nullptr);
    CO_ASSERT_TRUE(refused.failure);
    EXPECT_TRUE(refused.failure->beforeConnection) << refused.error->message();
    // The outer error adds no text of its own to the cause, so what is logged or shown is the
    // transport's message.
    EXPECT_EQ(refused.error->message(), refused.failure->cause.message());
    CO_ASSERT_TRUE(refused.error->cause() != nullptr);

    // The context ends while the server sits on the request.
    auto ctx = Context::background().with_timeout(150ms);
    auto t0 = Clock::now();
    auto cut = co_await c.attempt(ctx, srv->url("/api/"), false, "GET", "user/info", "", std::nullopt, nullptr);
    // The limit under test is 150ms; 5s is only a ceiling that tolerates a slow machine while
    // still proving that the call did not wait for the server.
    EXPECT_LT(Clock::now() - t0, 5s);
    CO_ASSERT_TRUE(cut.failure);
    // Unlike the refused port, this connection was made before time ran out, so the server may
    // already have acted on the request.
    EXPECT_FALSE(cut.failure->beforeConnection);
    EXPECT_TRUE(is_timeout(*cut.error)) << cut.error->message();

    // The client's own limit.
    HttpClient quick(std::make_shared<HttpTransport>(), ClientOptions{.timeout = 150ms});
    ClientRequest get_x{"GET", srv->url("/x"), {}, {}};
    // The context has no deadline here, so the 150ms in ClientOptions is the only limit that can
    // end the request. is_timeout must recognise this kind of timeout as well as the one from a
    // context.
    auto slow = co_await quick.send(Context::background(), get_x);
    CO_ASSERT_FALSE(slow.response);
    EXPECT_TRUE(slow.connected);
    EXPECT_TRUE(is_timeout(slow.response.error())) << slow.response.error().message();
    // The handlers of the two abandoned requests may still be waiting; setting the event lets them
    // finish before the server is stopped.
    release.set();
    co_await srv->stop();
  });
}

// A failing base A and a working base B; refresh moves the client to B.
struct Bases {
  Canned a, b;
  Bases() {
    // A 5xx counts as a request failure and so makes the client call refresh. B keeps the defaults
    // of Canned and answers with a good envelope.
    a.status = 502;
    a.body = "down";
  }
};

// A request is repeated on the new base only if doing it twice can do no harm. A GET qualifies,
// except logout, which changes state although it is a GET. A POST qualifies only if the first base
// refused the connection: "user/checkin" reached A and got a 502, so its effect is unknown and the
// caller gets kAPIUnconfirmed with no hit on B.
TEST(AcctClient, RetryRuleAfterARefreshAdoptedANewBase) {
  struct Case {
    const char* name;
    std::string method, path;
    bool dead_first;      // the first base refuses connections
    bool adopt;           // refresh finds a new base
    std::string want;     // "" success from B, else the error text
    int want_b_hits;
  };
  const std::vector<Case> cases = {
      {"GET is repeated", "GET", "user/info", false, true, "", 1},
      {"POST after a reply is not", "POST", "user/checkin", false, true, kAPIUnconfirmed, 0},
      {"logout is never repeated", "GET", "logout", false, true, kAPIUnconfirmed, 0},
      {"POST that never connected is", "POST", "login", true, true, "", 1},
      {"no new base: first error", "GET", "user/info", false, false, "HTTP 502", 0},
  };
  for (const auto& tc : cases) {
    // Built anew for each row so that the hit counters start at zero.
    Bases bases;
    testing::run<void>([&]() -> Task<void> {
      auto sa = co_await Loopback::start(bases.a.handler());
      auto sb = co_await Loopback::start(bases.b.handler());
      std::string first = tc.dead_first ? "http://" + deadAddr() + "/api/" : sa->url("/api/");
      acctClient c(first);
      std::vector<std::string> asked;
      // The hook is handed the base that failed, moves the client itself through setBase, and
      // returns whether there is a new base to use. When it returns false, the error of the first
      // attempt is what the caller sees, "HTTP 502" in the last row.
      c.refresh = [&](std::string failed) -> Task<bool> {
        asked.push_back(failed);
        if (tc.adopt) c.setBase(sb->url("/api/"));
        co_return tc.adopt;
      };
      auto r = co_await c.call(false, tc.method, tc.path, "t", std::nullopt, nullptr);
      if (tc.want.empty()) {
        EXPECT_TRUE(r) << tc.name << ": " << (r ? "" : r.error().message());
      } else {
        CO_ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), tc.want) << tc.name;
      }
      // One entry means one refresh for the call, and it must be the base the first attempt used,
      // including its trailing slash.
      EXPECT_EQ(asked, std::vector<std::string>{first}) << tc.name;
      EXPECT_EQ(bases.b.hits, tc.want_b_hits) << tc.name;
      co_await sa->stop();
      co_await sb->stop();
    });
  }
}

// A reply that arrives and is not a 5xx proves that the base is reachable, so looking for another
// would be pointless. This holds for an envelope whose own code is 500 and for an HTML 404 alike.
TEST(AcctClient, BusinessFailuresAndBadRepliesNeverRefresh) {
  Canned canned;
  testing::run<void>([&]() -> Task<void> {
    auto srv = co_await Loopback::start(canned.handler());
    acctClient c(srv->url("/api/"));
    int refreshes = 0;
    c.refresh = [&](std::string) -> Task<bool> {
      refreshes++;
      // Returning true would allow a repeat of these GETs, so a wrongly triggered refresh would
      // also show up as extra hits beyond the two expected.
      co_return true;
    };
    canned.body = R"({"code":500,"msg":"服务繁忙"})";
    auto r = co_await c.call(false, "GET", "user/info", "", std::nullopt, nullptr);
    CO_ASSERT_TRUE(r);
    EXPECT_EQ(r->code, 500);
    canned.status = 404;
    canned.body = "<html></html>";
    auto bad = co_await c.call(false, "GET", "user/info", "", std::nullopt, nullptr);
    EXPECT_FALSE(bad);
    EXPECT_EQ(refreshes, 0);
    EXPECT_EQ(canned.hits, 2);
    co_await srv->stop();
  });
}

// unavailable is consulted at two points. Before sending, it makes the call fail with no request
// made, hence zero hits. After a refresh that found nothing, it replaces the "HTTP 503" of the
// first attempt with the same offline text, hence one hit.
TEST(AcctClient, UnreachableBackendAnswersAtOnce) {
  Canned canned;
  canned.status = 503;
  testing::run<void>([&]() -> Task<void> {
    auto srv = co_await Loopback::start(canned.handler());
    acctClient c(srv->url("/api/"));
    bool offline = true;
    c.unavailable = [&] { return offline; };
    auto r = co_await c.call(false, "GET", "user/info", "", std::nullopt, nullptr);
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), std::string("网络连接中，请稍后"));
    EXPECT_EQ(canned.hits, 0);

    // Marked unreachable by the refresh that found nothing.
    offline = false;
    c.refresh = [&](std::string) -> Task<bool> {
      // Flipped inside the hook, so the flag was still false when the request went out and is true
      // only when the call decides which error to return.
      offline = true;
      co_return false;
    };
    auto after = co_await c.call(false, "GET", "user/info", "", std::nullopt, nullptr);
    CO_ASSERT_FALSE(after);
    EXPECT_EQ(after.error().message(), std::string("网络连接中，请稍后"));
    EXPECT_EQ(canned.hits, 1);
    co_await srv->stop();
  });
}

TEST(AcctClient, ContextEndingDuringRefreshReturnsItsError) {
  Canned canned;
  canned.status = 502;
  Event never;
  testing::run<void>([&]() -> Task<void> {
    auto srv = co_await Loopback::start(canned.handler());
    acctClient c(srv->url("/api/"));
    // Shared ownership, because the hook goes on running after the call that started it has
    // returned.
    auto finished = std::make_shared<bool>(false);
    c.refresh = [finished, &never](std::string) -> Task<bool> {
      // The event is not set anywhere, so this is a 300ms delay. It waits on the background
      // context so that the caller's 50ms deadline cannot end it early.
      co_await wait_any(Context::background(), &never, 300ms);
      *finished = true;
      co_return true;
    };
    auto ctx = Context::background().with_timeout(50ms);
    auto r = co_await c.callContext(ctx, false, "GET", "node?x=1", "t", std::nullopt, nullptr);
    CO_ASSERT_FALSE(r);
    EXPECT_TRUE(is_timeout(r.error())) << r.error().message();
    EXPECT_FALSE(*finished);  // the caller did not wait for the discovery
    // The wait after this keeps the task alive until the detached refresh is done; leaving sooner
    // would destroy the client while its hook may still be running.
    co_await srv->stop();
    while (!*finished) co_await sleep_for(10ms);
  });
}

TEST(AcctClient, CookieJarCarriesThePreSignInSession) {
  sandbox::Backend backend;
  testing::run<void>([&]() -> Task<void> {
    auto srv = co_await Loopback::start(backend.handler());
    acctClient c(srv->url("/api/"));
    const std::string email = "new@zorvane.test";
    json who = {{"email", email}};
    auto sent = co_await c.call(true, "POST", "send_register_captcha", "", who, nullptr);
    CO_ASSERT_TRUE(sent);
    EXPECT_EQ(sent->code, 200);
    // The reply to the captcha request set one cookie, and the first argument of call, true,
    // selected the client that stores it.
    EXPECT_EQ(c.jarClient().jar()->size(), 1u);
    // The sandbox hands out the code directly, which stands in for reading it from a mail.
    std::string code = backend.captchaFor(email, "register");
    CO_ASSERT_TRUE(!code.empty());
    json body = {{"email", email}, {"password", "secret-1"}, {"captcha", code}, {"dist_code", "ZV000001"},
                 {"invite_code", ""}};
    // Without the cookie the code is refused; through the jar it is taken.
    auto plain = co_await c.call(false, "POST", "register", "", body, nullptr);
    CO_ASSERT_TRUE(plain);
    EXPECT_EQ(plain->code, 400);
    EXPECT_EQ(json::parse(plain->data).value("field", ""), std::string("captcha"));
    auto jar = co_await c.call(true, "POST", "register", "", body, nullptr);
    // The same body succeeds now, so the refused attempt did not use up the code. The cookie is
    // the only difference between the two calls, which is why the refusal has to be tried first.
    CO_ASSERT_TRUE(jar);
    EXPECT_EQ(jar->code, 200) << jar->msg;
    co_await srv->stop();
  });
}

TEST(AcctClient, SignInProfileRevocationAndSignOutAgainstTheSandbox) {
  sandbox::Backend backend;
  const auto& o = backend.options();
  testing::run<void>([&]() -> Task<void> {
    auto srv = co_await Loopback::start(backend.handler());
    acctClient c(srv->url("/api/"));
    json login = {{"email", o.demo_email}, {"password", "wrong"}, {"platform", "mac"}};
    auto bad = co_await c.call(true, "POST", "login", "", login, nullptr);
    CO_ASSERT_TRUE(bad);
    // A wrong password is a business refusal: the call itself succeeds and the reason is in the
    // envelope.
    EXPECT_EQ(bad->code, 400);
    EXPECT_EQ(bad->msg, std::string("邮箱或密码错误"));

    login["password"] = o.demo_password;
    json data;
    auto ok = co_await c.call(true, "POST", "login", "", login, &data);
    CO_ASSERT_TRUE(ok);
    CO_ASSERT_TRUE(ok->code == 200);
    std::string token = data.value("token", "");
    CO_ASSERT_TRUE(!token.empty());

    json user;
    auto me = co_await c.call(false, "GET", "user/info", token, std::nullopt, &user);
    CO_ASSERT_TRUE(me);
    EXPECT_EQ(me->code, 200);
    EXPECT_EQ(user.value("email", ""), o.demo_email);

    // Signing in elsewhere revokes this token.
    json again;
    (void)co_await c.call(false, "POST", "login", "", login, &again);
    // The second login issued a new token and ended the first. The sandbox reports this as code
    // 301 inside the envelope, not as an HTTP redirect, so the call still returns a result.
    auto revoked = co_await c.call(false, "GET", "user/info", token, std::nullopt, nullptr);
    CO_ASSERT_TRUE(revoked);
    EXPECT_EQ(revoked->code, 301);

    std::string fresh = again.value("token", "");
    auto out = co_await c.call(false, "GET", "logout", fresh, std::nullopt, nullptr);
    CO_ASSERT_TRUE(out);
    auto gone = co_await c.call(false, "GET", "user/info", fresh, std::nullopt, nullptr);
    CO_ASSERT_TRUE(gone);
    // After logout the token gets the same 301 as a revoked one, so a caller needs one rule for
    // both.
    EXPECT_EQ(gone->code, 301);
    co_await srv->stop();
  });
}

TEST(AcctClient, SandboxAnswersKeepTheBackendRules) {
  // Every answer is an envelope; a request without the distributor code is
  // refused; a failing backend answers 5xx without an envelope.
  sandbox::Backend backend;
  Settings s = settings();
  testing::run<void>([&]() -> Task<void> {
    auto srv = co_await Loopback::start(backend.handler());
    // A bare HttpClient shows the status and body as sent, without acctClient's sorting or its
    // refresh.
    HttpClient raw(std::make_shared<HttpTransport>(), ClientOptions{});
    for (const auto& op : backend::kOperations) {
      std::string path(op.path);
      // Entries ending in '?' or '/' are prefixes that callers complete, so a filler is appended
      // to form a full request.
      if (path.ends_with('?')) path += "x=1";
      if (path.ends_with('/')) path += "all";
      ClientRequest req{std::string(backend::methodName(op.method)), srv->url("/api/" + path),
                        {{"X-Dist-Code", "ZV000001"}}, std::nullopt};
      auto r = co_await raw.send(Context::background(), req);
      CO_ASSERT_TRUE(r.response);
      // With exceptions turned off, bad JSON yields a discarded value that is not an object. The
      // check below then fails and prints the body instead of throwing out of the task.
      json env = json::parse(r.response->body, nullptr, false);
      EXPECT_TRUE(env.is_object() && env.contains("code") && env.contains("msg")) << path << ": " << r.response->body;
      // Plans, payment switches and articles are public: the token is sent
      // when one is stored but not required.
      bool open = op.path == backend::kCombo || op.path == backend::kPayMethods ||
                  op.path == backend::kArticleList || op.path == backend::kArticleShow;
      // No Authorization header is sent in this loop, so an operation that needs a token must
      // answer with the invalid-token code unless it is one of the four public ones.
      if (op.token && !open) {
        EXPECT_EQ(env.value("code", 0), backend::kCodeTokenInvalid) << path;
      }
    }
    ClientRequest bare{"GET", srv->url("/api/auth_config"), {}, {}};
    auto nodist = co_await raw.send(Context::background(), bare);
    CO_ASSERT_TRUE(nodist.response);
    EXPECT_NE(json::parse(nodist.response->body).value("code", 0), 200);
    // Switched on last because it affects the requests that follow; the same bare request that got
    // an envelope above now gets a 503.
    backend.setFailStatus(503);
    auto down = co_await raw.send(Context::background(), bare);
    CO_ASSERT_TRUE(down.response);
    EXPECT_EQ(down.response->status, 503);
    co_await srv->stop();
  });
  set_settings(s);
}

// A missing name, an empty one and the exact text "localhost" carry no information and become
// "mac". The comparison is case-sensitive, so "Localhost" is kept.
TEST(Device, NameFallsBackToMac) {
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, "mac"}, {"", "mac"}, {"localhost", "mac"}, {"studio", "studio"}, {"Localhost", "Localhost"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(deviceNameFrom(in), want);
  EXPECT_FALSE(deviceName().empty());
}

TEST(Device, LoginInterfaceIsTheOneWithTheRouteSourceAddress) {
  auto nic = [](std::string name, std::vector<unsigned char> hw, std::vector<std::string> addrs, bool up = true,
                bool lo = false) { return NetInterface{std::move(name), up, lo, std::move(hw), std::move(addrs)}; };
  // en0 and en1 share an address to show that list order decides, and en0 lists it second to show
  // that all its addresses are searched. Its bytes 0xE7 and 0x0b check lower case and zero padding
  // in "a4:83:e7:0b:1c:ff". The entries before them each match an address but fail another
  // condition.
  const std::vector<NetInterface> ifs = {
      nic("lo0", {0, 0, 0, 0, 0, 0}, {"127.0.0.1"}, true, true),
      nic("down0", {0x10, 1, 2, 3, 4, 5}, {"10.0.0.9"}, false),
      nic("fake0", {0x02, 0, 0, 0, 0, 0}, {"10.0.0.2"}),
      nic("mcast0", {0x01, 0, 0x5e, 1, 2, 3}, {"10.0.0.3"}),
      nic("utun0", {}, {"10.0.0.4"}),
      nic("en0", {0xa4, 0x83, 0xE7, 0x0b, 0x1c, 0xff}, {"fe80::1", "192.168.1.20"}),
      nic("en1", {0x3c, 0x22, 0xfb, 0, 0, 1}, {"192.168.1.20"}),
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"192.168.1.20", "a4:83:e7:0b:1c:ff"},  // the first match wins
      {"10.0.0.2", ""},                       // 02:00:00:00:00:00 is never reported
      {"10.0.0.3", ""},                       // multicast
      {"10.0.0.4", ""},                       // no 6-byte address
      {"10.0.0.9", ""},                       // down
      {"127.0.0.1", ""},                      // loopback
      {"203.0.113.7", ""},
  };
  for (const auto& [addr, want] : cases) EXPECT_EQ(pickLoginInterface(ifs, addr), want) << addr;
  std::string mac = loginInterfaceMAC();  // whatever this machine has: empty or well-formed
  if (!mac.empty()) {
    // Six bytes as two hex digits each plus five colons make 17 characters.
    EXPECT_EQ(mac.size(), 17u);
  }
}

}  // namespace
}  // namespace zv

namespace zv {
namespace {

using testing::ScopedCertFile;
using testing::TlsServer;

TEST(AcctClient, CertificatesAreVerifiedAgainstSSLCertFile) {
  testing::TempDir dir;
  TlsServer tls(dir);
  // GTEST_SKIP returns from the function it stands in, so it has to be used here, before the
  // coroutine starts.
  if (!tls.ready()) GTEST_SKIP() << "openssl s_server is not available";
  ScopedCertFile none(nullptr);
  testing::run<void>([&]() -> Task<void> {
    acctClient c(tls.url());
    // An unknown issuer: the request never got a connection.
    auto untrusted = co_await c.attempt(Context::background(), c.currentBase(), false, "GET", "x", "",
                                        std::nullopt, nullptr);
    CO_ASSERT_TRUE(untrusted.failure.has_value());
    // TCP did connect, but the handshake failed before any request was sent. It therefore counts
    // as not connected, the case in which even a POST may be repeated.
    EXPECT_TRUE(untrusted.failure->beforeConnection) << untrusted.error->message();

    // With the test CA as the trust store the exchange goes through (the
    // server's HTML status page is no envelope).
    setenv("SSL_CERT_FILE", tls.cert().c_str(), 1);
    // The same client is used as before, so the new trust store has to take effect without
    // building another one.
    auto trusted = co_await c.attempt(Context::background(), c.currentBase(), false, "GET", "x", "",
                                      std::nullopt, nullptr);
    CO_ASSERT_TRUE(trusted.error.has_value());
    EXPECT_FALSE(trusted.failure.has_value()) << trusted.error->message();
    EXPECT_TRUE(trusted.error->message().starts_with("bad backend response: ")) << trusted.error->message();
  });
}

TEST(AcctClient, SpeaksHTTP2WhenTheServerOffersIt) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "htdocs" / "api");
  {
    // The inner block closes the file, and so flushes it, before the server is started. Its place
    // under htdocs gives it the path /api/config.
    std::ofstream f(dir / "htdocs" / "api" / "config");
    f << R"({"code":200,"msg":"ok","data":{"api_root":"example.test"}})";
  }
  TlsServer h2(dir, TlsServer::nghttpd);
  if (!h2.ready()) GTEST_SKIP() << "nghttpd is not available";
  ScopedCertFile trust(h2.cert().c_str());
  testing::run<void>([&]() -> Task<void> {
    acctClient c(h2.url() + "api/");
    // The jar client and the plain client share one connection pool; both
    // negotiate HTTP/2 with a server that speaks nothing else.
    for (bool jar : {false, true}) {
      nlohmann::json data;
      auto r = co_await c.call(jar, "GET", "config", "", std::nullopt, &data);
      CO_ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->code, 200);
      EXPECT_EQ(data["api_root"], "example.test");
    }
    // The envelope says nothing about the protocol, so a direct request through the plain client
    // is needed to read http_version.
    ClientRequest req;
    req.url = h2.url() + "api/config";
    auto raw = co_await c.plainClient().send(Context::background(), req);
    CO_ASSERT_TRUE(raw.response.has_value());
    EXPECT_EQ(raw.response->http_version, "2");
  });
}

}  // namespace
}  // namespace zv
