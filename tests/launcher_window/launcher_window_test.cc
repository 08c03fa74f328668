// The launcher's window mode, against a real X server (Xvfb): the page on the
// control URL renders in the window, the same page renders in an ordinary
// browser, and a termination signal closes the window and ends the program
// cleanly. Screenshots tell whether the page is there. Which origins the
// window marks for screen capture is checked on the window itself (platform
// window tests), where the page's script can be read back.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "integration/child.h"
#include "runtime/command.h"
#include "runtime/tcp.h"
#include "testing/offline_settings.h"
#include "testing/testing.h"

namespace zv::testing {
namespace {

namespace fs = std::filesystem;

bool have(const char* program) {
  CommandSpec s;
  s.program = "sh";
  s.args = {"-c", std::string("command -v ") + program};
  auto r = command_runner().run(s);
  return r && r->exit_code == 0;
}

std::string freeAddr() {
  asio::io_context ioc;
  return (*TcpListener::listen(ioc.get_executor(), "127.0.0.1:0"))->address();
}

// Fraction of the image's pixels that have the page's accent colour (within
// a small tolerance for colour conversion).
double accentShare(const fs::path& png) {
  CommandSpec s;
  s.program = "convert";
  s.args = {png.string(), "-fuzz", "4%", "-fill", "black", "+opaque", "#2f6bff", "-fill", "white", "-opaque",
            "#2f6bff", "-colorspace", "Gray", "-format", "%[fx:mean]", "info:"};
  auto r = command_runner().run(s);
  if (!r || r->exit_code != 0) return -1;
  return std::stod(r->out);
}

// Mean brightness from 0 (black) to 1 (white).
double brightness(const fs::path& png) {
  CommandSpec s;
  s.program = "convert";
  s.args = {png.string(), "-colorspace", "Gray", "-format", "%[fx:mean]", "info:"};
  auto r = command_runner().run(s);
  if (!r || r->exit_code != 0) return -1;
  return std::stod(r->out);
}

class LauncherWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have("xvfb-run") || !have("import") || !have("convert")) GTEST_SKIP() << "xvfb-run and ImageMagick needed";
    control_ = freeAddr();
    nlohmann::json cfg{{"control_addr", control_},
                       {"socks_addr", freeAddr()},
                       {"http_addr", freeAddr()},
                       {"broker_url", "http://" + freeAddr()}};
    write_file(dir_ / "zorvane-client.json", cfg.dump());
  }
  TempDir dir_;
  std::string control_;
};

TEST_F(LauncherWindow, PageRendersInWindowAndSignalClosesIt) {
  // Inside one Xvfb session: start the client in window mode, wait for its
  // page to render, take a screenshot of the screen, then SIGTERM it.
  std::string script =
      "\"$CLIENT\" -c \"$CFG\" 2>\"$DIR/client.log\" & pid=$!\n"
      "for i in $(seq 100); do curl -s -o /dev/null \"http://$ADDR/v1/status\" && break; sleep 0.1; done\n"
      // Rendering takes a while on a loaded machine: look again every
      // second until the page's accent colour shows or half a minute has
      // passed. (That the window marks the control origin for screen capture
      // is checked on the window itself, in the platform window tests.)
      "for i in $(seq 30); do\n"
      "  sleep 1; import -window root \"$DIR/window.png\"\n"
      "  share=$(convert \"$DIR/window.png\" -fuzz 4% -fill black +opaque '#2f6bff' -fill white -opaque "
      "'#2f6bff' -colorspace Gray -format '%[fx:mean]' info:)\n"
      // A first paint can show a little of the colour (the support button)
      // before the page itself: wait for as much as the check wants.
      "  awk -v s=\"$share\" 'BEGIN { exit !(s > 0.0005) }' && break\n"
      "done\n"
      // Every window's title, and the brand record the pages got.
      "for id in $(xwininfo -root -tree | awk '$1 ~ /^0x/ {print $1}'); do\n"
      "  xprop -id \"$id\" _NET_WM_NAME 2>/dev/null\n"
      "done > \"$DIR/titles\"\n"
      "curl -s -o \"$DIR/brand.js\" \"http://$ADDR/brand.js\"\n"
      "kill -TERM $pid\n"
      "wait $pid; echo $? > \"$DIR/status\"\n";
  write_file(dir_ / "run.sh", script);
  std::map<std::string, std::string> env = {
      {"CLIENT", (build_dir() / "bin" / "zorvane-client").string()},
      {"CFG", (dir_ / "zorvane-client.json").string()},
      {"DIR", dir_.path().string()},
      {"ADDR", control_},
      {"LC_ALL", "C.UTF-8"},
      {"XDG_CONFIG_HOME", (dir_ / "xdg").string()},
      {"ZORVANE_SETTINGS", zv::testing::write_offline_settings(dir_.path()).string()},
  };
  Child x("/usr/bin/xvfb-run", {"-a", "-s", "-screen 0 1024x768x24", "sh", (dir_ / "run.sh").string()}, env,
          dir_.path());
  auto rc = x.wait(120s);
  ASSERT_TRUE(rc.has_value());
  std::string log = read_file(dir_ / "client.log");
  ASSERT_TRUE(fs::exists(dir_ / "window.png")) << x.stderr_text() << log;
  EXPECT_EQ(read_file(dir_ / "status"), "0\n") << log;
  EXPECT_NE(log.find("shutting down: disconnecting and clearing system proxy"), std::string::npos) << log;
  EXPECT_EQ(log.find("webview unavailable"), std::string::npos) << log;
  EXPECT_GT(accentShare(dir_ / "window.png"), 0.0005) << "the page did not render in the window";
  // The window is titled with the brand's full name, the pages' brand record's.
  std::string brand = read_file(dir_ / "brand.js");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(brand, m, std::regex(R"re(\bname:\s*"([^"\\]*)")re"))) << brand;
  std::string titles = read_file(dir_ / "titles");
  EXPECT_NE(titles.find("_NET_WM_NAME(UTF8_STRING) = \"" + m[1].str() + "\""), std::string::npos) << titles;
}

// The user closes the window; while the program shuts down afterwards a
// SIGTERM arrives. The signal must find nothing left to act on (the window
// is gone) and the program still ends with status 0.
TEST_F(LauncherWindow, SignalAfterTheWindowClosedEndsCleanly) {
  fs::path closer = build_dir() / "tests" / "zv-window-closer";
  if (!fs::exists(closer)) GTEST_SKIP() << "zv-window-closer not built (no libX11)";
  std::string script =
      "\"$CLIENT\" -c \"$CFG\" 2>\"$DIR/client.log\" & pid=$!\n"
      "\"$CLOSER\" $pid \"$DIR/client.log\" 'shutting down: disconnecting' >\"$DIR/closer.out\" 2>&1\n"
      "wait $pid; echo $? > \"$DIR/status\"\n";
  write_file(dir_ / "run.sh", script);
  std::map<std::string, std::string> env = {
      {"CLIENT", (build_dir() / "bin" / "zorvane-client").string()},
      {"CLOSER", closer.string()},
      {"CFG", (dir_ / "zorvane-client.json").string()},
      {"DIR", dir_.path().string()},
      {"XDG_CONFIG_HOME", (dir_ / "xdg").string()},
      {"ZORVANE_SETTINGS", zv::testing::write_offline_settings(dir_.path()).string()},
  };
  Child x("/usr/bin/xvfb-run", {"-a", "-s", "-screen 0 1024x768x24", "sh", (dir_ / "run.sh").string()}, env,
          dir_.path());
  auto rc = x.wait(120s);
  ASSERT_TRUE(rc.has_value());
  std::string log = read_file(dir_ / "client.log");
  // The signal reached the program during its shutdown, not after it ended.
  ASSERT_EQ(read_file(dir_ / "closer.out"), "signalled while running\n") << x.stderr_text() << log;
  EXPECT_EQ(read_file(dir_ / "status"), "0\n") << log;
  EXPECT_NE(log.find("shutting down: disconnecting and clearing system proxy"), std::string::npos) << log;
}

TEST_F(LauncherWindow, SamePageRendersInAnOrdinaryBrowser) {
  const char* chromium = fs::exists("/usr/bin/chromium") ? "/usr/bin/chromium" : nullptr;
  if (!chromium) GTEST_SKIP() << "chromium is not installed";
  Child c(build_dir() / "bin" / "zorvane-client", {"-no-open", "-c", (dir_ / "zorvane-client.json").string()},
          {{"XDG_CONFIG_HOME", (dir_ / "xdg").string()}, {"ZORVANE_SETTINGS", zv::testing::write_offline_settings(dir_.path()).string()}}, dir_.path());
  bool upNow = false;
  for (int i = 0; i < 100 && !upNow; ++i) {
    CommandSpec s;
    s.program = "curl";
    s.args = {"-s", "-o", "/dev/null", "http://" + control_ + "/v1/status"};
    auto r = command_runner().run(s);
    upNow = r && r->exit_code == 0;
    if (!upNow) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(upNow) << c.stderr_text();
  CommandSpec shot;
  shot.program = chromium;
  shot.args = {"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
               "--disable-background-networking", "--disable-component-update", "--disable-sync",
               // Loopback is never proxied; the browser's own background
               // requests go to a closed port instead of out of the machine.
               "--proxy-server=http://127.0.0.1:9",
               "--user-data-dir=" + (dir_ / "chromium").string(), "--window-size=390,645",
               "--virtual-time-budget=3000", "--screenshot=" + (dir_ / "browser.png").string(),
               "http://" + control_ + "/"};
  shot.timeout = 90s;
  auto r = command_runner().run(shot);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(fs::exists(dir_ / "browser.png")) << r->err;
  // The page did render (the light sign-in page with its accent colour).
  double b = brightness(dir_ / "browser.png");
  EXPECT_GT(b, 0.5);
  EXPECT_LT(b, 0.995) << "blank screenshot: the page did not render";
  EXPECT_GT(accentShare(dir_ / "browser.png"), 0.0005);
  c.signal(SIGTERM);
  EXPECT_EQ(c.wait(15s), 0);
}

}  // namespace
}  // namespace zv::testing
