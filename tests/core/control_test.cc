/*
 * Tests the local control server, from single checks to bytes on the wire. The guard, envelope,
 * router and page handler are called directly with hand-built requests; then an HttpServer on a
 * loopback port runs the guard as its check hook, so refusals and body limits are seen in real
 * replies. Handlers are coroutines, so the plain tests pass them to testing::run and read the
 * response afterwards. The page tests follow references from index.html through the embedded files
 * with two helpers, resolveRef and pageRefs.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "core/control/envelope.h"
#include "core/control/guard.h"
#include "core/control/gui.h"
#include "core/control/http_server.h"
#include "runtime/embedded.h"
#include "testing/testing.h"

namespace zv {
namespace {

HttpRequest head(std::string method, std::string path, std::string host,
                 std::vector<std::pair<std::string, std::string>> extra = {}) {
  HttpRequest r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.target = r.path;
  r.headers.emplace("host", std::move(host));
  for (auto& [k, v] : extra) r.headers.emplace(k, v);
  return r;
}

TEST(Guard, AllowedHosts) {
  ControlGuard g("127.0.0.1:9976");
  EXPECT_EQ(g.allowedHosts(), (std::vector<std::string>{"127.0.0.1:9976", "127.0.0.1:9976",
                                                        "localhost:9976", "[::1]:9976"}));
}

TEST(Guard, Decisions) {
  ControlGuard g("127.0.0.1:9976");
  struct Case {
    const char* name;
    HttpRequest req;
    int status;  // 0: passes
    const char* body;
  } cases[] = {
      {"status on loopback", head("GET", "/v1/status", "127.0.0.1:9976"), 0, ""},
      {"host is lower-cased", head("GET", "/v1/status", "LOCALHOST:9976"), 0, ""},
      {"ipv6 loopback", head("GET", "/", "[::1]:9976"), 0, ""},
      {"lan address", head("GET", "/v1/status", "192.168.1.2:9976"), 403, "forbidden host\n"},
      {"other name on a page", head("GET", "/", "evil.example:9976"), 403, "forbidden host\n"},
      {"wrong port", head("GET", "/", "127.0.0.1:9977"), 403, "forbidden host\n"},
      {"no host", head("GET", "/", ""), 403, "forbidden host\n"},
      {"own origin", head("GET", "/v1/status", "127.0.0.1:9976", {{"origin", "http://127.0.0.1:9976"}}), 0, ""},
      {"other loopback origin",
       head("GET", "/v1/status", "127.0.0.1:9976", {{"origin", "http://localhost:9976"}}), 403,
       "forbidden origin\n"},
      {"foreign origin on a page is not checked",
       head("GET", "/index.html", "127.0.0.1:9976", {{"origin", "http://evil"}}), 0, ""},
      {"cross-site fetch", head("POST", "/v1/connect", "127.0.0.1:9976", {{"sec-fetch-site", "cross-site"}}), 403,
       "forbidden\n"},
      {"same-site fetch", head("GET", "/v1/status", "127.0.0.1:9976", {{"sec-fetch-site", "same-site"}}), 403,
       "forbidden\n"},
      {"same-origin fetch", head("GET", "/v1/status", "127.0.0.1:9976", {{"sec-fetch-site", "same-origin"}}), 0,
       ""},
      {"none fetch", head("GET", "/v1/status", "127.0.0.1:9976", {{"sec-fetch-site", "none"}}), 0, ""},
      {"GET on a POST-only path", head("GET", "/v1/connect", "127.0.0.1:9976"), 405, "method not allowed\n"},
      {"GET on chat read", head("GET", "/v1/acct/support-chat/read", "127.0.0.1:9976"), 405,
       "method not allowed\n"},
      {"GET on chat history", head("GET", "/v1/acct/support-chat/history", "127.0.0.1:9976"), 0, ""},
      {"POST on connect", head("POST", "/v1/connect", "127.0.0.1:9976"), 0, ""},
  };
  for (const auto& c : cases) {
    HeadDecision d = g.check(c.req);
    if (c.status == 0) {
      EXPECT_FALSE(d.reject) << c.name;
      EXPECT_EQ(d.headers.size(), 2u) << c.name;
      continue;
    }
    // ASSERT ends the test here on failure, because the next lines dereference reject.
    ASSERT_TRUE(d.reject) << c.name;
    EXPECT_EQ(d.reject->status, c.status) << c.name;
    EXPECT_EQ(d.reject->body, c.body) << c.name;
    EXPECT_EQ(d.reject->header("Content-Type"), "text/plain; charset=utf-8") << c.name;
    if (c.status == 405) { EXPECT_EQ(d.reject->header("Allow"), "POST") << c.name; }
  }
}

TEST(Guard, PostOnlySetAndBodyLimits) {
  // Adding or removing a POST-only path changes this size, so the number has to be edited together
  // with the set.
  EXPECT_EQ(postOnlyPaths().size(), 32u);
  ControlGuard g("127.0.0.1:9976");
  EXPECT_EQ(g.check(head("POST", "/v1/acct/support-chat/send", "127.0.0.1:9976")).body_limit, 1'024'000u);
  EXPECT_EQ(g.check(head("POST", "/v1/acct/ticket", "127.0.0.1:9976")).body_limit, 65'536u);
}

TEST(Envelope, Builders) {
  // Replies are compared as text, so the order of the keys counts as well as their values.
  EXPECT_EQ(dumpJSON(jok(ojson{{"a", 1}})), R"({"ok":true,"code":200,"msg":"ok","data":{"a":1}})");
  EXPECT_EQ(dumpJSON(jerr("密码错误", "password")), R"({"ok":false,"code":0,"msg":"密码错误","field":"password"})");
  // Text after kAPIConnecting does not prevent the api_connecting flag. With no field given, the
  // key stays in the reply as an empty string.
  EXPECT_EQ(dumpJSON(jerr(std::string(kAPIConnecting) + "（重试中）")),
            std::string(R"({"ok":false,"code":0,"msg":")") + kAPIConnecting +
                R"(","field":"","api_connecting":true})");
  HttpResponse w;
  writeJSON(w, jok(nullptr));
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.header("Content-Type"), "application/json");
  EXPECT_EQ(w.body.back(), '\n');
  // Invalid UTF-8 from a peer never breaks a reply.
  writeJSON(w, jerr("\xff\xfe"));
  // The three bytes are U+FFFD, the replacement character, in UTF-8. Finding them shows that the
  // invalid ff fe was replaced and did not make the dump fail.
  EXPECT_NE(w.body.find("\xef\xbf\xbd"), std::string::npos);
}

TEST(Envelope, SplitField) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{R"({"field":"email","msg":"x"})", "email"}, {R"({"msg":"x"})", ""}, {R"({"field":3})", ""},
               {"not json", ""}, {R"(["field"])", ""}};
  for (const auto& c : cases) EXPECT_EQ(splitField(c.in), c.want) << c.in;
}

TEST(Router, LongestMatchAndSubtrees) {
  Router r;
  std::string hit;
  // Makes a handler that records its name. The coroutine reads name from the lambda's captures, so
  // the lambda has to outlive the call; the router holds it for the whole test.
  auto mark = [&hit](std::string name) {
    return [&hit, name](const HttpRequest&, HttpResponse&) -> Task<void> {
      hit = name;
      co_return;
    };
  };
  // A pattern ending in a slash covers the paths below it, and one without matches exactly. So
  // /v1/status/x falls through to /, while /v1/acct/support-chat/send goes to the longer of its
  // two matching patterns.
  r.handle("/v1/status", mark("status"));
  r.handle("/v1/acct/support-chat/", mark("chat"));
  r.handle("/", mark("gui"));
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {{"/v1/status", "status"},          {"/v1/status/x", "gui"},
               {"/v1/acct/support-chat/send", "chat"}, {"/v1/acct/support-chat/a/b", "chat"},
               {"/v1/none", "gui"},               {"/", "gui"}};
  for (const auto& c : cases) {
    const HttpHandler* h = r.match(c.path);
    ASSERT_NE(h, nullptr) << c.path;
    HttpRequest req;
    HttpResponse resp;
    testing::run<void>([&]() -> Task<void> { co_await (*h)(req, resp); });
    EXPECT_EQ(hit, c.want) << c.path;
  }
}

TEST(Gui, ServesEmbeddedPages) {
  // A path with .. in it is not folded: /js/../index.html is a 404 although /index.html exists. A
  // folder gives no listing, with or without its last slash.
  HttpHandler gui = guiHandler(distFiles());
  struct Case {
    const char* path;
    int status;
    const char* type;
  } cases[] = {
      {"/", 200, "text/html; charset=utf-8"},
      {"/index.html", 200, "text/html; charset=utf-8"},
      {"/brand.js", 200, "text/javascript; charset=utf-8"},
      {"/brand.css", 200, "text/css; charset=utf-8"},
      {"/js/main.js", 200, "text/javascript; charset=utf-8"},
      {"/css/base.css", 200, "text/css; charset=utf-8"},
      {"/v1/none", 404, "text/plain; charset=utf-8"},
      {"/../index.html", 404, "text/plain; charset=utf-8"},
      {"/js/../index.html", 404, "text/plain; charset=utf-8"},
      {"/js/", 404, "text/plain; charset=utf-8"},
      {"/js", 404, "text/plain; charset=utf-8"},
  };
  std::string index;
  for (const auto& c : cases) {
    HttpRequest req;
    req.path = c.path;
    HttpResponse w;
    testing::run<void>([&]() -> Task<void> { co_await gui(req, w); });
    EXPECT_EQ(w.status, c.status) << c.path;
    EXPECT_EQ(w.header("Content-Type"), c.type) << c.path;
    // The row for / must stay before the one for /index.html, which is compared with the body
    // saved here.
    if (std::string(c.path) == "/") index = w.body;
    if (std::string(c.path) == "/index.html") { EXPECT_EQ(w.body, index); }
  }
  HttpRequest req;
  req.path = "/";
  HttpResponse w;
  // An empty folder has no index page to serve, which gives 500 where an unknown path gets 404.
  // The temporary handler lives until the full expression ends, so it outlasts the co_await.
  testing::run<void>([&]() -> Task<void> { co_await guiHandler(EmbeddedFolder{})(req, w); });
  EXPECT_EQ(w.status, 500);
}

// A relative reference resolved against the folder of the file that holds it.
std::string resolveRef(std::string_view from, std::string_view ref) {
  // Segments from the root down. For js/a/b.js and ../c.js the folder gives js and a, then ..
  // drops a and c.js is added, which makes js/c.js.
  std::vector<std::string> parts;
  auto push = [&](std::string_view path) {
    for (std::size_t at = 0; at <= path.size();) {
      // The last segment has no slash after it, so find returns npos. Without min, end + 1 would
      // wrap to 0 and the loop would never finish.
      std::size_t end = std::min(path.find('/', at), path.size());
      std::string_view seg = path.substr(at, end - at);
      if (seg == "..") {
        // The reference climbs above the root; resolveRef then returns an empty string.
        if (parts.empty()) return false;
        parts.pop_back();
      } else if (!seg.empty() && seg != ".") {
        parts.emplace_back(seg);
      }
      at = end + 1;
    }
    return true;
  };
  auto slash = from.rfind('/');
  if (slash != std::string_view::npos) push(from.substr(0, slash));
  if (!push(ref)) return "";
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

// What a file asks the browser to load: the page's href and src attributes,
// a module's import specifiers. Absolute and data: addresses are left out.
std::vector<std::string> pageRefs(std::string_view name, std::string_view text) {
  std::vector<std::string> refs;
  std::string body(text);
  if (name.ends_with(".html")) {
    static const std::regex attr(R"re(\b(?:href|src)="([^"]*)")re");
    for (std::sregex_iterator it(body.begin(), body.end(), attr), end; it != end; ++it) {
      std::string ref = (*it)[1];
      // A colon marks an address with a scheme, so one test drops both https: and data:. A leading
      // # points into the page itself, and a leading slash is not relative to the file's folder.
      if (ref.find(':') == std::string::npos && !ref.starts_with('#') && !ref.starts_with('/')) refs.push_back(ref);
    }
  } else if (name.ends_with(".js")) {
    // Matches a bare import, an import with names, and an export of a star or braces from a file;
    // the group is the specifier. The match starts at the beginning of the line, so an import
    // quoted inside a string further along is not taken.
    static const std::regex imp(
        R"re(^\s*(?:import\s+(?:[\w$\s{},*]+?\s+from\s+)?|export\s+(?:\*(?:\s+as\s+[\w$]+)?|\{[^}]*\})\s+from\s+)['"]([^'"]+)['"])re");
    // Lines are matched one at a time, so a statement is found only when it stands whole on one
    // line.
    std::istringstream lines(body);
    for (std::string line; std::getline(lines, line);) {
      std::smatch m;
      if (std::regex_search(line, m, imp)) refs.push_back(m[1]);
    }
  }
  return refs;
}

TEST(Gui, PageReferencesAreEmbedded) {
  EmbeddedFolder dist = distFiles();
  ASSERT_TRUE(find_embedded(dist.files, dist.count, "index.html").has_value());
  std::set<std::string> reached{"index.html"};
  std::vector<std::string> todo{"index.html"};
  while (!todo.empty()) {
    std::string name = todo.back();
    todo.pop_back();
    auto text = find_embedded(dist.files, dist.count, name);
    // A missing target was already reported when it was queued, so it is passed over here.
    if (!text) continue;
    for (const auto& ref : pageRefs(name, *text)) {
      std::string target = resolveRef(name, ref);
      EXPECT_TRUE(find_embedded(dist.files, dist.count, target).has_value()) << name << " refers to " << ref;
      // Modules are imported by relative path with their extension: no build step maps bare names.
      if (name.ends_with(".js")) {
        EXPECT_TRUE(ref.starts_with("./") || ref.starts_with("../")) << name << ": " << ref;
        EXPECT_TRUE(ref.ends_with(".js")) << name << ": " << ref;
      }
      // insert tells whether the name is new. Modules that import each other are therefore read
      // once, and the walk ends.
      if (reached.insert(target).second) todo.push_back(target);
    }
  }
  // Every script and stylesheet in the folder is loaded by the page.
  for (std::size_t i = 0; i < dist.count; ++i) {
    std::string_view n = dist.files[i].name;
    if (n.ends_with(".js") || n.ends_with(".css")) { EXPECT_TRUE(reached.contains(std::string(n))) << n << " is never loaded"; }
  }
}

TEST(Gui, PageCheckResolvesReferences) {
  struct Case {
    const char* from;
    const char* ref;
    const char* want;
  } cases[] = {
      {"index.html", "js/main.js", "js/main.js"}, {"js/main.js", "./shell.js", "js/shell.js"},
      {"js/main.js", "../brand.js", "brand.js"},  {"js/a/b.js", "../c.js", "js/c.js"},
      {"index.html", "../x.js", ""},              {"js/main.js", "./../../x.js", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(resolveRef(c.from, c.ref), c.want) << c.from << " " << c.ref;
  auto refs = pageRefs("js/m.js",
                       "import { a, b } from './a.js';\nimport './side.js';\nexport { c } from \"../c.js\";\n"
                       "var s = 'import x from \"./no.js\"';\n");
  EXPECT_EQ(refs, (std::vector<std::string>{"./a.js", "./side.js", "../c.js"}));
  auto html = pageRefs("index.html",
                       R"(<link rel="icon" href="data:image/svg+xml,x"><link href="css/a.css"><script src="js/m.js"></script>)"
                       R"(<a href="#top"></a><img src="https://h/x.png">)");
  EXPECT_EQ(html, (std::vector<std::string>{"css/a.css", "js/m.js"}));
}

// The page runs no inline script and no inline event handler, so that a
// policy allowing scripts from 'self' only keeps it working.
TEST(Gui, PageHasNoInlineScript) {
  EmbeddedFolder dist = distFiles();
  auto page = find_embedded(dist.files, dist.count, "index.html");
  ASSERT_TRUE(page.has_value());
  std::string html(*page);
  // Finds a script tag with no src before its closing bracket; the lookahead lets tags with src
  // pass. icase is needed because HTML ignores the case of tag names.
  EXPECT_FALSE(std::regex_search(html, std::regex(R"re(<script(?![^>]*\bsrc=)[^>]*>)re", std::regex::icase)));
  EXPECT_FALSE(std::regex_search(html, std::regex(R"re(<[^>]*\son[a-z]+\s*=)re", std::regex::icase)));
  EXPECT_EQ(html.find("javascript:"), std::string::npos);
}

TEST(HttpServer, BodyLimitsAndGuardFromTheWire) {
  testing::run<void>([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    // Port 0 lets the system choose a free port. The guard is built from the address actually
    // bound, because it compares the port in Host too.
    auto ln = TcpListener::listen(ex, "127.0.0.1:0").value();
    std::string addr = ln->address();
    auto guard = std::make_shared<ControlGuard>(addr);
    HttpServer::Options opts;
    opts.check = [guard](const HttpRequest& h) { return guard->check(h); };
    HttpServer srv(ex, [](const HttpRequest& req, HttpResponse& w) -> Task<void> {
      // A body over the limit still reaches this handler, with body_error set, so the text and not
      // the status tells the two cases apart.
      w.text(200, req.body_error ? "body error" : "got " + std::to_string(req.body.size()));
      co_return;
    }, opts);
    std::optional<Result<void>> served;
    // The lambda itself is given to co_spawn, not its Task, so asio keeps the captures alive while
    // the coroutine runs. They refer to locals of this test, which must not end before served is
    // set.
    asio::co_spawn(ex, [&]() -> Task<void> { served = co_await srv.serve(std::move(ln)); }, asio::detached);

    // 70,000 bytes is over the 65,536 allowed for a ticket and under the 1,024,000 allowed for
    // chat.
    std::string body(70000, 'x');
    auto post = [&](std::string path) {
      return "POST " + path + " HTTP/1.1\r\nHost: " + addr + "\r\nContent-Length: 70000\r\nConnection: close\r\n\r\n" + body;
    };
    std::string ticket = co_await testing::raw_exchange(addr, post("/v1/acct/ticket"));
    EXPECT_NE(ticket.find("body error"), std::string::npos) << ticket;
    EXPECT_NE(ticket.find("Connection: close"), std::string::npos);
    std::string chat = co_await testing::raw_exchange(addr, post("/v1/acct/support-chat/send"));
    EXPECT_NE(chat.find("got 70000"), std::string::npos) << chat.substr(0, 200);
    EXPECT_NE(chat.find("X-Frame-Options: DENY"), std::string::npos);

    std::string refused = co_await testing::raw_exchange(addr, "GET /v1/status HTTP/1.1\r\nHost: 10.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(refused.starts_with("HTTP/1.1 403")) << refused;
    std::string wrong = co_await testing::raw_exchange(addr, "GET /v1/connect HTTP/1.1\r\nHost: " + addr + "\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(wrong.starts_with("HTTP/1.1 405")) << wrong;
    EXPECT_NE(wrong.find("Allow: POST"), std::string::npos);

    // Two requests on one connection: keep-alive works.
    std::string two = co_await testing::raw_exchange(
        addr, "GET /a HTTP/1.1\r\nHost: " + addr + "\r\n\r\nGET /b HTTP/1.1\r\nHost: " + addr +
                  "\r\nConnection: close\r\n\r\n");
    std::size_t first = two.find("HTTP/1.1 200");
    EXPECT_NE(first, std::string::npos);
    EXPECT_NE(two.find("HTTP/1.1 200", first + 1), std::string::npos);

    // After close(), serve returns kServerClosed as an error, so an orderly stop is not a success
    // value either. The wait sleeps in order to give the executor back, or serve could not resume.
    srv.close();
    while (!served) co_await sleep_for(5ms);
    // gtest's ASSERT macros use a plain return, which a coroutine does not allow.
    CO_ASSERT_FALSE(*served);
    EXPECT_EQ(served->error().message(), HttpServer::kServerClosed);
  });
}

TEST(HttpServer, HeaderTimeoutClosesIdleConnection) {
  testing::run<void>([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto ln = TcpListener::listen(ex, "127.0.0.1:0").value();
    std::string addr = ln->address();
    HttpServer::Options opts;
    opts.header_timeout = 100ms;
    HttpServer srv(ex, [](const HttpRequest&, HttpResponse& w) -> Task<void> {
      w.text(200, "ok");
      co_return;
    }, opts);
    asio::co_spawn(ex, [&]() -> Task<void> { (void)co_await srv.serve(std::move(ln)); }, asio::detached);
    auto c = co_await dial_tcp(Context::background(), addr);
    CO_ASSERT_TRUE(c);
    co_await (*c)->write(as_bytes("GET / HTTP/1.1\r\nHo"));  // never finishes the header
    auto t0 = Clock::now();
    char buf[64];
    // The client sends nothing more. An error or end of stream leaves n without a value, while
    // reply bytes would fail the test.
    auto n = co_await (*c)->read_some(std::as_writable_bytes(std::span(buf)));
    EXPECT_FALSE(n);  // closed by the server
    EXPECT_LT(Clock::now() - t0, 5s);
    srv.close();
    // The detached coroutine refers to srv and ln in this frame, so it is given time to finish
    // after close().
    co_await sleep_for(10ms);
  });
}

}  // namespace
}  // namespace zv
