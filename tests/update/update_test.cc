/*
 * Checks the update rules first as plain functions (version parsing and comparison, version and
 * link choice, percent, query string), then the HTTP routes that combine them. In the route tests,
 * Rig serves a sandbox backend over loopback, points a control at it and calls the router
 * in-process, so start() has to finish before the first post(). A case sets the backend's version
 * record or failure switch, posts, and reads the JSON answer. URLs handed to the browser come back
 * through a file written by a fake opener script, which the test polls because the script runs as
 * a separate process.
 */
#include "core/control/update_routes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "core/api/client.h"
#include "core/settings/settings.h"
#include "core/version.h"
#include "runtime/command.h"
#include "sandbox/backend.h"
#include "testing/testing.h"
#include "../api/loopback.h"

namespace zv {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

TEST(UpdateRules, ParseAndCompareVersions) {
  struct Parse {
    const char* text;
    std::optional<std::array<std::uint64_t, 3>> want;
  };
  // One to three decimal parts are accepted and missing parts become zero, so "v1.6" gives {1, 6,
  // 0}. Outer spaces and a single v or V are dropped first, which is why "vv1.2" fails. Leading
  // zeros stay decimal ("010" is 10), signs and suffixes are refused, and a part too large for 64
  // bits gives nullopt instead of wrapping.
  const Parse parses[] = {
      {"1.6.0", std::array<std::uint64_t, 3>{1, 6, 0}},
      {"v1.6", std::array<std::uint64_t, 3>{1, 6, 0}},
      {" V2 ", std::array<std::uint64_t, 3>{2, 0, 0}},
      {"0.0.7", std::array<std::uint64_t, 3>{0, 0, 7}},
      {"010.2.3", std::array<std::uint64_t, 3>{10, 2, 3}},
      {"", std::nullopt},
      {"v", std::nullopt},
      {"vv1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1..2", std::nullopt},
      {"1.2.", std::nullopt},
      {".1", std::nullopt},
      {"1.6.0-beta", std::nullopt},
      {"1.+2", std::nullopt},
      {"1.-2", std::nullopt},
      {"99999999999999999999999.1", std::nullopt},
  };
  for (const auto& p : parses) EXPECT_EQ(parseVersion(p.text), p.want) << p.text;

  struct Cmp {
    const char* a;
    const char* b;
    int want;
  };
  // Parts compare as numbers, so 1.10.0 beats 1.9.9 although it sorts lower as text. If either
  // side does not parse the result is 0, the same as equal: "1.6.0-beta" against "1.0" is 0.
  // Callers that test for 1 therefore offer no update on an unreadable version.
  const Cmp cmps[] = {
      {"v1.6", "1.5.1", 1},    {"1.5.1", "1.6", -1}, {"1.5.1", "v1.5.1", 0}, {"1.10.0", "1.9.9", 1},
      {"2", "1.99.99", 1},     {"1.6.0-beta", "1.0", 0}, {"1.0", "", 0},       {"0.0.0", "0.0.1", -1},
  };
  for (const auto& c : cmps) EXPECT_EQ(cmpVersion(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(UpdateRules, PlatformVersionFromRecordOrFileName) {
  struct Case {
    const char* name;
    std::string mac_version, mac_url, generic;
    std::string want;
  };
  // The sources are tried in order: the platform's own version if it parses, then a version in the
  // last path segment of its download URL, then the generic version. The own version is returned
  // as written ("v1.6" keeps its v), while the file name yields digits only
  // ("v2.0.1-universal.DMG" gives "2.0.1"). Trailing slashes are ignored, the query is not
  // searched, and four numbers or an unlisted extension such as .zip count as no match.
  const Case cases[] = {
      {"own version", "v1.6", "https://dl.test/Zorvane-9.9.9.dmg", "0.1", "v1.6"},
      {"file name", "", "https://dl.test/files/Zorvane-1.6.0.dmg", "0.1", "1.6.0"},
      {"file name with v and suffix", "", "https://dl.test/Zorvane_v2.0.1-universal.DMG", "0.1", "2.0.1"},
      {"suffix version falls to file", "1.6.0-beta", "https://dl.test/app-1.7.2.pkg", "0.1", "1.7.2"},
      {"trailing slashes", "", "https://dl.test/app-1.7.3.pkg//", "0.1", "1.7.3"},
      {"query is not the path", "", "https://dl.test/get?f=app-1.7.4.dmg", "0.1", "0.1"},
      {"four numbers", "", "https://dl.test/app-1.2.3.4.dmg", "0.1", "0.1"},
      {"unknown extension", "", "https://dl.test/app-1.2.3.zip", "0.1", "0.1"},
      {"nothing", "", "", "3.0.0", "3.0.0"},
  };
  for (const auto& c : cases) {
    serverVersion v;
    v.mac_version = c.mac_version;
    v.mac_download_url = c.mac_url;
    v.version = c.generic;
    v.windows_version = "8.8.8";  // another platform's answer never leaks in
    EXPECT_EQ(updateVersionFor("darwin", v), c.want) << c.name;
  }
  serverVersion v;
  v.version = "1.0.0";
  v.android_download_url = "https://dl.test/zv-4.5.6.apk";
  v.ios_version = "7.0";
  // "x" does not parse, so the Windows answer must come from setup-5.5.5.exe and not from the
  // generic 1.0.0.
  v.windows_version = "x";
  v.windows_download_url = "https://dl.test/setup-5.5.5.exe";
  EXPECT_EQ(updateVersionFor("android", v), "4.5.6");
  EXPECT_EQ(updateVersionFor("ios", v), "7.0");
  EXPECT_EQ(updateVersionFor("windows", v), "5.5.5");
  // An unrecognised platform name gets the Windows answer, 5.5.5, not the generic version.
  EXPECT_EQ(updateVersionFor("plan9", v), "5.5.5");
}

TEST(UpdateRules, OnlySafeLinksAreOffered) {
  struct Safe {
    const char* url;
    bool want;
  };
  const Safe safes[] = {
      {"https://zorvane.test", true},        {"http://10.0.0.1:8080/x", true}, {"HTTPS://A.TEST/", true},
      {"javascript:alert(1)", false},        {"file:///etc/passwd", false},    {"ftp://zorvane.test/", false},
      {"https://", false},                   {"https:///path", false},         {"zorvane.test", false},
      {"https://a.test/\nx", false},         {"", false},
  };
  for (const auto& s : safes) EXPECT_EQ(safeHTTPURL(s.url), s.want) << s.url;

  serverVersion v;
  // The padded site and mac addresses come back trimmed, while a refused or empty address is left
  // out of the map instead of appearing as an empty entry. The iOS address is a valid https URL
  // and is still absent from the expected links, because iOS is not offered as a login link.
  v.site_url = "  https://site.test/  ";
  v.backup_site_url = "javascript:alert(1)";
  v.windows_download_url = "https://dl.test/w.exe";
  v.windows_portable_download_url = "";
  v.android_download_url = "file:///sdcard/a.apk";
  v.mac_download_url = " https://dl.test/m.dmg";
  v.ios_download_url = "https://dl.test/i.ipa";
  EXPECT_EQ(siteURL(v), "https://site.test/");
  EXPECT_EQ(loginLinks(v), (std::map<std::string, std::string>{{"site", "https://site.test/"},
                                                                {"windows", "https://dl.test/w.exe"},
                                                                {"mac", "https://dl.test/m.dmg"}}));
  v.site_url = "ftp://site.test";
  EXPECT_EQ(siteURL(v), "");
}

TEST(UpdateRules, StatusPercent) {
  struct Case {
    std::int64_t downloaded, total;
    int want;
  };
  // The percent is truncated and kept within 0 to 100: 1 of 3 gives 33, 7 of 3 is capped at 100,
  // and -4 of 10 becomes 0. A total of zero or less means the size is unknown and gives 0 without
  // dividing.
  const Case cases[] = {{0, 0, 0}, {5, 0, 0}, {5, -1, 0}, {1, 3, 33}, {3, 3, 100}, {7, 3, 100}, {-4, 10, 0}};
  for (const auto& c : cases) {
    pcUpdateState s;
    s.set("downloading", "", "1.6.0", c.downloaded, c.total);
    EXPECT_EQ(s.snapshot().percent, c.want) << c.downloaded << "/" << c.total;
  }
  pcUpdateState idle;
  EXPECT_EQ(idle.snapshot().phase, "idle");
}

TEST(UpdateRules, VersionQueryKeysInOrder) {
  // The exact string matters because the route test compares it with what the backend received.
  // Keys are in alphabetical order, and the device id is sent as a derived hex value, not as
  // given. Form encoding turns "AB 12&" into "AB+12%26", so the ampersand cannot start a new
  // parameter.
  EXPECT_EQ(versionQuery("zv-00112233445566778899aabbccddeeff", "1.5.1", "AB 12&"),
            "current_version=1.5.1&dist=AB+12%26&platform=mac&update_device="
            "be851b457aaafa5c25ca68a940149e23abb78bd02291ccd46b2907602632db24");
  // With no device id, current_version is dropped along with update_device, even though a version
  // was passed in. An empty dist is omitted too, which leaves only the platform.
  EXPECT_EQ(versionQuery("", "1.5.1", ""), "platform=mac");
}

// The routes against the sandbox backend, with a fake opener standing in for
// the browser.
struct Rig {
  // Members are destroyed in reverse order: the router goes before the control its routes were
  // registered with, the server before the backend it serves, and the directory last. Keep that
  // order when adding members.
  testing::TempDir dir;
  sandbox::Backend backend;
  std::unique_ptr<testing::Loopback> srv;
  std::unique_ptr<control> c;
  Router router;

  Rig() {
    // Records each URL it is asked to open, one per line.
    const fs::path script = dir / "xdg-open";
    // The script appends, so the URLs of one test pile up in call order and a test can count them.
    // Quoting "$1" and printing it through %s keeps characters such as & and % unchanged.
    testing::write_file(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + (dir / "opened").string() + "'\n");
    ::chmod(script.c_str(), 0755);
    map_program("xdg-open", script.string());
  }
  // The program map outlives the Rig object, so it is cleared here; otherwise a later test would
  // resolve xdg-open to a script in a directory that is gone.
  ~Rig() { clear_program_map(); }

  // The steps depend on each other: the server must be listening before its URL can go into the
  // config, the control is built from that config, and the routes are registered on the control.
  // The account client gets the same URL, so version requests end up at the sandbox backend.
  Task<void> start() {
    auto ex = co_await asio::this_coro::executor;
    srv = co_await testing::Loopback::start(backend.handler());
    Config cfg;
    cfg.DeviceID = "zv-00112233445566778899aabbccddeeff";
    cfg.APIURL = srv->url("/api");
    c = std::make_unique<control>(ex, dir / "zorvane-client.json", cfg);
    c->acct = newAcctClient(cfg.APIURL);
    addUpdateRoutes(router, *c);
  }

  // The strings are taken by value so that they live in the coroutine frame across the suspension
  // in serve(). Status 200 is expected even for refused requests, because the routes report
  // failure in the body through "ok" and "msg".
  Task<json> post(std::string path, std::string body = "{}") {
    HttpRequest req;
    req.method = "POST";
    req.path = path;
    req.target = path;
    req.body = std::move(body);
    HttpResponse w;
    co_await router.serve(req, w);
    EXPECT_EQ(w.status, 200) << path;
    co_return json::parse(w.body);
  }

  // What the fake opener was given, waiting briefly for it to run.
  std::vector<std::string> opened(std::size_t atLeast) {
    std::vector<std::string> lines;
    // Polls up to 200 times at 20 ms, about 4 seconds in total. The file is re-read from the start
    // each round, hence the clear(). On timeout it returns the lines found so far, so a missing
    // URL shows up as a failed comparison and not as a hang.
    for (int i = 0; i < 200; ++i) {
      lines.clear();
      std::stringstream ss(fs::exists(dir / "opened") ? testing::read_file(dir / "opened") : "");
      for (std::string l; std::getline(ss, l);) lines.push_back(l);
      if (lines.size() >= atLeast) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return lines;
  }
};

// Baseline record that each case copies and changes. It holds deliberate traps: mac_version must
// win over the generic 1.0.0, site_url has spaces to trim, backup_site_url has a refused scheme,
// and the iOS address is valid but must not be offered.
ordered_json record() {
  return {{"version", "1.0.0"},
          {"mac_version", "v1.6"},
          {"mac_download_url", "https://dl.sandbox.test/Zorvane-1.6.0.dmg"},
          {"windows_download_url", "https://dl.sandbox.test/setup.exe"},
          {"ios_download_url", "https://dl.sandbox.test/zv.ipa"},
          {"release_notes", "修复若干问题"},
          {"optional_update", true},
          {"site_url", " https://www.sandbox.test "},
          {"backup_site_url", "javascript:alert(1)"}};
}

TEST(UpdateRoutes, CheckComparesAndClearsRequired) {
  Rig rig;
  testing::run<void>([&]() -> Task<void> {
    co_await rig.start();
    rig.backend.setVersionRecord(record());
    // Preset to true so that the false seen later, both in the answer and in the control's own
    // state, can only come from the check having cleared it.
    rig.c->pcUpdate.required = true;
    auto r = co_await rig.post("/v1/update/check");
    CO_ASSERT_TRUE(r["ok"] == true);
    const json& d = r["data"];
    EXPECT_EQ(d["current"], clientVersion());
    EXPECT_EQ(d["latest"], "v1.6");
    // Computed from the built client version instead of a fixed true, so the expectation holds
    // whichever version is built.
    EXPECT_EQ(d["has_update"], cmpVersion("1.6.0", clientVersion()) == 1);
    EXPECT_EQ(d["required"], false);
    EXPECT_EQ(d["automatic"], false);
    EXPECT_EQ(d["android_apk"], false);
    EXPECT_EQ(d["release_notes"], "修复若干问题");
    EXPECT_EQ(d["site"], "https://www.sandbox.test");
    EXPECT_EQ(d["login_links"], json({{"site", "https://www.sandbox.test"},
                                      {"windows", "https://dl.sandbox.test/setup.exe"},
                                      {"mac", "https://dl.sandbox.test/Zorvane-1.6.0.dmg"}}));
    EXPECT_FALSE(rig.c->pcUpdate.required.load());
    EXPECT_EQ(rig.backend.lastVersionQuery(),
              versionQuery(rig.c->config().DeviceID, clientVersion(), settings().dist_code));

    struct Case {
      const char* name;
      std::function<void(ordered_json&)> change;
      bool has_update;
    };
    // An update needs both a newer version and a usable address: 99.0 with an ftp link is not
    // offered. In the last case neither mac_version, the file name nor the generic version parses,
    // so the comparison gives 0 and no update is reported.
    const Case cases[] = {
        {"newer by file name", [](ordered_json& v) { v["mac_version"] = ""; v["mac_download_url"] = "https://dl.test/a-99.0.0.dmg"; }, true},
        {"newer without a usable address", [](ordered_json& v) { v["mac_version"] = "99.0"; v["mac_download_url"] = "ftp://dl.test/a.dmg"; }, false},
        {"equal", [](ordered_json& v) { v["mac_version"] = clientVersion(); }, false},
        {"older", [](ordered_json& v) { v["mac_version"] = "0.0.1"; }, false},
        {"unparsable everywhere", [](ordered_json& v) { v["mac_version"] = "next"; v["mac_download_url"] = "https://dl.test/a.dmg"; v["version"] = "soon"; }, false},
    };
    for (const auto& tc : cases) {
      auto rec = record();
      tc.change(rec);
      rig.backend.setVersionRecord(rec);
      auto x = co_await rig.post("/v1/update/check");
      EXPECT_EQ(x["data"]["has_update"], tc.has_update) << tc.name << ": " << x.dump();
    }

    rig.backend.setVersionFailure(true);
    auto down = co_await rig.post("/v1/update/check");
    EXPECT_EQ(down["ok"], false);
    EXPECT_EQ(down["msg"], "无法获取版本信息: 版本服务维护中");
    // A number where a string belongs makes the whole check fail with the usual prefix, instead of
    // being read as a missing version.
    auto bad = ordered_json{{"mac_version", 16}};
    rig.backend.setVersionFailure(false);
    rig.backend.setVersionRecord(bad);
    auto wrong = co_await rig.post("/v1/update/check");
    EXPECT_EQ(wrong["ok"], false);
    EXPECT_TRUE(wrong["msg"].get<std::string>().starts_with("无法获取版本信息: ")) << wrong.dump();
    co_await rig.srv->stop();
  });
}

TEST(UpdateRoutes, DownloadAndSiteLinksOpenTheBrowser) {
  Rig rig;
  testing::run<void>([&]() -> Task<void> {
    co_await rig.start();
    rig.backend.setVersionRecord(record());

    auto dl = co_await rig.post("/v1/update/download");
    CO_ASSERT_TRUE(dl["ok"] == true);
    EXPECT_EQ(dl["data"], json({{"url", "https://dl.sandbox.test/Zorvane-1.6.0.dmg"}, {"opened", true}, {"android_apk", false}}));
    EXPECT_EQ(rig.opened(1), (std::vector<std::string>{"https://dl.sandbox.test/Zorvane-1.6.0.dmg"}));

    struct Case {
      const char* body;
      bool ok;
      std::string msg_or_url;
    };
    // An empty body means the site link. "backup" and "android" are known names without a usable
    // address in the record, so they report a missing configuration; "ios" is refused as a name
    // although the record holds an address for it.
    const Case cases[] = {
        {"", true, "https://www.sandbox.test"},
        {R"({"link":"site"})", true, "https://www.sandbox.test"},
        {R"({"link":"windows"})", true, "https://dl.sandbox.test/setup.exe"},
        {R"({"link":"backup"})", false, "备用官网地址未配置，请联系客服"},
        {R"({"link":"android"})", false, "下载地址未配置，请联系客服"},
        {R"({"link":"ios"})", false, "链接无效"},
        {R"({"link":"../../etc"})", false, "链接无效"},
    };
    // Starts at 1 because the download above already wrote one line to the opener's file. It grows
    // only on success and before opened() is called, so the poll waits for the new line and not
    // for an old one.
    std::size_t opens = 1;
    for (const auto& tc : cases) {
      auto r = co_await rig.post("/v1/open_site", tc.body);
      EXPECT_EQ(r["ok"], tc.ok) << tc.body << r.dump();
      if (tc.ok) {
        EXPECT_EQ(r["data"]["url"], tc.msg_or_url) << tc.body;
        EXPECT_EQ(r["data"]["opened"], true);
        ++opens;
        EXPECT_EQ(rig.opened(opens).back(), tc.msg_or_url) << tc.body;
      } else {
        EXPECT_EQ(r["msg"], tc.msg_or_url) << tc.body;
      }
    }
    // The count must equal the successful opens exactly, which shows that the refused links did
    // not start the opener.
    EXPECT_EQ(rig.opened(opens).size(), opens);

    // An unknown link name never reaches the backend.
    rig.backend.setVersionFailure(true);
    auto ios = co_await rig.post("/v1/open_site", R"({"link":"ios"})");
    EXPECT_EQ(ios["msg"], "链接无效");
    // The contrast to the call above: "site" is a valid name, so this request does fetch the
    // record and reports the backend's failure.
    auto site = co_await rig.post("/v1/open_site", "{}");
    EXPECT_EQ(site["msg"], "无法获取链接: 版本服务维护中");
    rig.backend.setVersionFailure(false);

    auto rec = record();
    rec["mac_download_url"] = "javascript:alert(1)";
    rec["site_url"] = "";
    rig.backend.setVersionRecord(rec);
    auto none = co_await rig.post("/v1/update/download");
    EXPECT_EQ(none["msg"], "暂无可用的下载地址");
    auto nosite = co_await rig.post("/v1/open_site", "");
    EXPECT_EQ(nosite["msg"], "官网地址未配置，请联系客服");

    // A browser that cannot be started.
    map_program("xdg-open", (rig.dir / "missing-opener").string());
    // The valid record is restored so that the address passes and the failure can only come from
    // starting the opener, now mapped to a path that does not exist.
    rig.backend.setVersionRecord(record());
    auto broken = co_await rig.post("/v1/update/download");
    EXPECT_EQ(broken["ok"], false);
    EXPECT_TRUE(broken["msg"].get<std::string>().starts_with("无法打开浏览器: ")) << broken.dump();

    auto apply = co_await rig.post("/v1/update/apply");
    EXPECT_EQ(apply["msg"], "当前平台不支持 Windows 文件更新");
    auto status = co_await rig.post("/v1/update/status");
    // Still the initial state: neither the browser downloads nor the refused apply moved the
    // update phase away from idle.
    EXPECT_EQ(status["data"], json({{"phase", "idle"}, {"message", ""}, {"downloaded", 0}, {"total", 0},
                                    {"percent", 0}, {"version", ""}}));
    co_await rig.srv->stop();
  });
}

}  // namespace
}  // namespace zv
