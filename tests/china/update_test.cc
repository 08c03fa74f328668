/*
 * Runs downloads end to end against a loopback server, then reads back the files and the installed
 * rules. A typical test starts the server inside the coroutine given to run, because the port is
 * known only then, fills in Sources, awaits china::Update and stops the server before leaving the
 * coroutine. The checks on files, CurrentInfo and IsChineseHost follow outside it. The installed
 * rules are shared by the whole process, so the fixture resets them around each test and the table
 * loops reset them before each case. Cached tests write the lists to disk and load them with
 * LoadCached.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>

#include "china/mirror_server.h"
#include "lib/china/china.h"
#include "runtime/tcp.h"
#include "testing/testing.h"

namespace zv::china {
namespace {

namespace fs = std::filesystem;
using zv::testing::read_file;
using zv::testing::run;
using zv::testing::TempDir;
using zv::testing::write_file;

// Synthetic lists of a given size, in the list formats.
std::string domain_list(int n) {
  std::string s = "# synthetic\n";
  for (int i = 0; i < n; ++i) s += "d" + std::to_string(i) + ".example\n";
  return s;
}
std::string ip_list(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "11." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0/24\n";
  return s;
}

// The fixture hides the function of the same name, so tests call it as china::Update.
// install(nullptr) brings the built-in rules back; without it a test would see the lists a former
// one installed.
class Update : public ::testing::Test {
 protected:
  void SetUp() override { install(nullptr); }
  void TearDown() override { install(nullptr); }
  TempDir tmp;
  std::string dir() const { return (tmp.path() / "conf").string(); }
};

struct Outcome {
  Result<bool> first = false;
  Result<bool> second = false;
};

TEST_F(Update, DownloadsFromFirstWorkingMirrorAndInstalls) {
  const std::string domains = gunzip(detail::builtin_domains_gz);
  // The trailing comment is no range, yet the file check below expects it, so what is saved is the
  // text as served and not a list rebuilt from the parsed ranges.
  const std::string ips = ip_list(3000) + "# tail\n";
  MirrorServer srv;
  srv.routes["/d2"] = {200, domains};
  srv.routes["/i0"] = {302, "/sub/i1"};  // redirects are followed
  srv.routes["/sub/i1"] = {301, "i2"};  // relative to /sub/
  srv.routes["/sub/i2"] = {200, ips};
  // Mirrors are tried in order: /d1 answers 500, /missing has no route and gets 404, and /d2
  // delivers.
  srv.routes["/d1"] = {500, "oops"};
  Sources src;
  // Mirror URLs are filled in once the server has its port.
  auto o = run<Outcome>([&]() -> Task<Outcome> {
    srv.start(co_await asio::this_coro::executor);
    src.domains = {srv.url("/d1"), srv.url("/missing"), srv.url("/d2")};
    src.ips = {srv.url("/i0")};
    Outcome out;
    out.first = co_await china::Update(Context::background(), dir(), src);
    out.second = co_await china::Update(Context::background(), dir(), src);
    // The server must be stopped while the loop still runs, since stop waits for the accept loop,
    // which holds a pointer to srv, to return.
    co_await srv.stop();
    co_return out;
  });
  ASSERT_TRUE(o.first) << o.first.error().message();
  EXPECT_TRUE(*o.first);
  ASSERT_TRUE(o.second) << o.second.error().message();
  EXPECT_FALSE(*o.second) << "same lists twice";

  EXPECT_EQ(read_file(fs::path(dir()) / "china-domains.txt"), domains);
  EXPECT_EQ(read_file(fs::path(dir()) / "china-ips.txt"), ips);
  struct stat st{};
  ASSERT_EQ(::stat((fs::path(dir()) / "china-ips.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_FALSE(fs::exists(fs::path(dir()) / "china-ips.txt.tmp"));

  Info i = CurrentInfo();
  EXPECT_EQ(i.Source, "downloaded");
  EXPECT_EQ(i.IPRanges, 3000);
  EXPECT_GT(i.UpdatedAt, std::chrono::system_clock::now() - std::chrono::minutes(5));
  // The installed IP list, not the built-in one, answers.
  EXPECT_TRUE(IsChineseHost("11.0.5.9"));
  EXPECT_FALSE(IsChineseHost("114.114.114.114"));
  EXPECT_TRUE(IsChineseHost("www.baidu.com"));

  ASSERT_FALSE(srv.requests.empty());
  // The server records a head before it looks up the route, so the failed mirrors and the redirect
  // hops are checked for the header as well.
  for (const auto& r : srv.requests) EXPECT_NE(r.find("User-Agent: zorvane-client\r\n"), std::string::npos) << r;
}

TEST_F(Update, ImplausibleListsChangeNothing) {
  struct Case {
    const char* name;
    // The limits are 50000 domains and 3000 ranges, and exactly these values are accepted. Each
    // case is one short in one list while the other list meets its limit.
    int domains, ranges;
  } cases[] = {{"domains one short", 49999, 3000}, {"ranges one short", 50000, 2999}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    install(nullptr);
    const fs::path d = tmp.path() / c.name;
    fs::create_directories(d);
    write_file(d / "china-domains.txt", "old.example\n");
    MirrorServer srv;
    srv.routes["/d"] = {200, domain_list(c.domains)};
    srv.routes["/i"] = {200, ip_list(c.ranges)};
    Sources src;
    auto r = run<Result<bool>>([&]() -> Task<Result<bool>> {
      srv.start(co_await asio::this_coro::executor);
      src.domains = {srv.url("/d")};
      src.ips = {srv.url("/i")};
      auto res = co_await china::Update(Context::background(), d.string(), src);
      co_await srv.stop();
      co_return res;
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), zv::format("china: downloaded rules look wrong (%d domains, %d ranges), keeping current",
                                              c.domains, c.ranges));
    EXPECT_EQ(read_file(d / "china-domains.txt"), "old.example\n");
    // In the first case the address list is good by itself, but the refused domain list keeps it
    // from being written too.
    EXPECT_FALSE(fs::exists(d / "china-ips.txt"));
    EXPECT_EQ(CurrentInfo().Source, "builtin");
  }
}

TEST_F(Update, DomainListFormatTable) {
  auto lines = [](int n, const std::string& pre, const std::string& post) {
    std::string s;
    for (int i = 0; i < n; ++i) s += pre + "d" + std::to_string(i) + ".example" + post + "\n";
    return s;
  };
  // With 54000 names the share is 54000 / 60000 = 90 %, with 50000 it is 50000 / 56000 = 89.3 %.
  // The second still has enough names for the size check, so the share alone refuses it.
  const std::string junk = lines(6000, "<p>", "</p>");
  struct Case {
    const char* name;
    std::string domains;
    std::string error;  // empty: accepted
  } cases[] = {
      {"dnsmasq file, converted", "# dnsmasq\n" + lines(50000, "server=/", "/114.114.114.114"), ""},
      {"90 % names", lines(54000, "", "") + junk, ""},
      {"89 % names", lines(50000, "", "") + junk,
       "china: downloaded domain list is not in the domain-list format (50000 of 56000 lines name a domain), "
       "keeping current"},
      {"not a list at all", lines(60000, "<li>", "</li>"),
       "china: downloaded domain list is not in the domain-list format (0 of 60000 lines name a domain), keeping "
       "current"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    install(nullptr);
    const fs::path d = tmp.path() / c.name;
    MirrorServer srv;
    srv.routes["/d"] = {200, c.domains};
    srv.routes["/i"] = {200, ip_list(3000)};
    auto r = run<Result<bool>>([&]() -> Task<Result<bool>> {
      srv.start(co_await asio::this_coro::executor);
      Sources src;
      src.domains = {srv.url("/d")};
      src.ips = {srv.url("/i")};
      auto res = co_await china::Update(Context::background(), d.string(), src);
      co_await srv.stop();
      co_return res;
    });
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_FALSE(fs::exists(d / "china-domains.txt"));
      EXPECT_EQ(CurrentInfo().Source, "builtin");
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(CurrentInfo().Source, "downloaded");
    EXPECT_TRUE(IsChineseHost("www.d42.example"));
    // Only names became entries: no line text, no upstream address.
    EXPECT_FALSE(IsChineseHost("google.com"));
    EXPECT_FALSE(IsChineseHost("server=/d42.example/114.114.114.114"));
  }
}

TEST_F(Update, BuiltInListIsInTheDomainListFormat) {
  // The compiled-in list is what the sandbox mirror serves; it must pass the
  // check a download gets.
  const DomainRules r = parse_domains(gunzip(detail::builtin_domains_gz));
  EXPECT_GT(r.lines, kMinDomains);
  EXPECT_EQ(r.named, r.lines);
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // Copied at once, because setenv may invalidate the pointer getenv returned. An empty optional
    // means the variable was not set, which differs from set to an empty string and makes the
    // destructor unset it.
    if (const char* old = std::getenv(name)) saved_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (saved_) ::setenv(name_, saved_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

TEST_F(Update, DownloadsThroughTheEnvironmentProxy) {
  // The proxy (a loopback server answering absolute-form requests) serves
  // lists for a host nobody listens on; 127.0.0.2 is not in the loopback
  // names that bypass the proxy, and a direct dial there is refused.
  MirrorServer proxy;
  const std::string domains = domain_list(50000);
  const std::string ips = ip_list(3000);
  // A request to a proxy carries the whole URL in its first line, and the server takes the text
  // between the first two spaces as the path. The routes are therefore keyed by full URL.
  proxy.routes["http://127.0.0.2:9/d"] = {200, domains};
  proxy.routes["http://127.0.0.2:9/i"] = {200, ips};
  // Optional because the value needs the proxy's port, which exists only after start. It is
  // declared outside the coroutine so that the variable stays set until the download is over.
  std::optional<ScopedEnv> env;
  auto r = run<Result<bool>>([&]() -> Task<Result<bool>> {
    proxy.start(co_await asio::this_coro::executor);
    env.emplace("http_proxy", "http://" + proxy.addr);
    Sources src;
    src.domains = {"http://127.0.0.2:9/d"};
    src.ips = {"http://127.0.0.2:9/i"};
    auto res = co_await china::Update(Context::background(), dir(), src);
    co_await proxy.stop();
    co_return res;
  });
  env.reset();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(read_file(fs::path(dir()) / "china-ips.txt"), ips);
  ASSERT_EQ(proxy.requests.size(), 2u);
  for (const auto& req : proxy.requests) {
    EXPECT_TRUE(req.starts_with("GET http://127.0.0.2:9/")) << req;
    EXPECT_NE(req.find("User-Agent: zorvane-client\r\n"), std::string::npos) << req;
  }
}

TEST_F(Update, AllMirrorsFailing) {
  MirrorServer srv;
  srv.routes["/i"] = {200, ip_list(3000)};
  Sources src;
  auto r = run<Result<bool>>([&]() -> Task<Result<bool>> {
    srv.start(co_await asio::this_coro::executor);
    src.domains = {srv.url("/gone"), "https://127.0.0.1:1/x"};
    src.ips = {srv.url("/i")};
    auto res = co_await china::Update(Context::background(), dir(), src);
    co_await srv.stop();
    co_return res;
  });
  ASSERT_FALSE(r);
  // The last source's error, under the step's prefix.
  EXPECT_TRUE(r.error().message().starts_with("china: download domains: ")) << r.error().message();
  EXPECT_NE(r.error().message().find("https"), std::string::npos) << r.error().message();
  EXPECT_FALSE(fs::exists(dir()));
  EXPECT_EQ(CurrentInfo().Source, "builtin");

  // A 404 as the last source is reported with its status.
  MirrorServer srv2;
  auto r2 = run<Result<bool>>([&]() -> Task<Result<bool>> {
    srv2.start(co_await asio::this_coro::executor);
    Sources s;
    s.domains = {srv2.url("/gone")};
    s.ips = {srv2.url("/gone")};
    auto res = co_await china::Update(Context::background(), dir(), s);
    co_await srv2.stop();
    co_return res;
  });
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message(), "china: download domains: " + srv2.url("/gone") + ": HTTP 404 <nil>");
}

TEST_F(Update, RedirectLoopIsAFailedMirror) {
  MirrorServer srv;
  srv.routes["/loop"] = {302, "/loop"};
  auto r = run<Result<bool>>([&]() -> Task<Result<bool>> {
    srv.start(co_await asio::this_coro::executor);
    Sources s;
    s.domains = {srv.url("/loop")};
    s.ips = {srv.url("/loop")};
    auto res = co_await china::Update(Context::background(), dir(), s);
    co_await srv.stop();
    co_return res;
  });
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("stopped after 10 redirects"), std::string::npos) << r.error().message();
  // The first request and nine followed redirects make ten; the redirect in the tenth reply is
  // refused. The address list uses the same URL, so a count of 10 also shows that it is not
  // fetched once the domain step has failed.
  EXPECT_EQ(srv.requests.size(), 10u);
}

TEST_F(Update, CancelledContextStops) {
  auto ctx = Context::background().child();
  // Cancelled before the call, so the error must be the cancellation and not a failed connect to
  // port 1.
  ctx.cancel();
  Sources src;
  src.domains = {std::string("http://127.0.0.1:1/d")};
  src.ips = {std::string("http://127.0.0.1:1/i")};
  auto r = run<Result<bool>>([&]() -> Task<Result<bool>> {
    co_return co_await china::Update(ctx, dir(), src);
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_cancelled(r.error())) << r.error().message();
}

class Cached : public Update {};

TEST_F(Cached, LoadTable) {
  struct Case {
    const char* name;
    int domains, ranges;  // -1: file missing
    const char* want_error;
  } cases[] = {
      {"missing domains", -1, 3000, "china: no cached rules"},
      {"missing ips", 50000, -1, "china: no cached rules"},
      {"truncated", 49999, 3000, "china: cached rules look truncated (49999 domains, 3000 ranges)"},
      {"plausible", 50000, 3000, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    install(nullptr);
    const fs::path d = tmp.path() / c.name;
    fs::create_directories(d);
    // A count of -1 writes no file, which gives a different error from a file that is too short.
    if (c.domains >= 0) write_file(d / "china-domains.txt", domain_list(c.domains));
    if (c.ranges >= 0) write_file(d / "china-ips.txt", ip_list(c.ranges));
    // A modification time set by hand makes the expected time exact. It goes on the domain file
    // alone, so the check on UpdatedAt shows that the time comes from that file and not from the
    // clock.
    const std::chrono::sys_seconds when = std::chrono::sys_days{std::chrono::year{2026} / 11 / 2} + std::chrono::hours(3);
    if (c.domains >= 0)
      fs::last_write_time(d / "china-domains.txt",
                         std::chrono::file_clock::from_sys(std::chrono::sys_seconds(when)));
    auto r = LoadCached(d.string());
    if (*c.want_error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.want_error);
      EXPECT_EQ(CurrentInfo().Source, "builtin");
      EXPECT_TRUE(IsChineseHost("baidu.com"));
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    Info i = CurrentInfo();
    EXPECT_EQ(i.Source, "downloaded");
    EXPECT_EQ(i.Domains, 50000);
    EXPECT_EQ(i.IPRanges, 3000);
    EXPECT_EQ(rfc3339(i.UpdatedAt), "2026-11-02T03:00:00Z");
    EXPECT_TRUE(IsChineseHost("x.d49999.example"));
    // Cached rules replace the built-in ones instead of adding to them: this name matches under
    // the built-in rules, as the failed cases show, but not here.
    EXPECT_FALSE(IsChineseHost("baidu.com"));
  }
}

}  // namespace
}  // namespace zv::china
