/*
 * Runs the rule updater against an in-process list server and checks what it logs, downloads and
 * installs. Each test prepares a config folder and the lists to serve, then run_updater starts the
 * server, runs StartAutoUpdate in a task group and returns the log lines. The tests compare those
 * lines with CurrentInfo, updated_today and the requests the server saw. The installed rule set is
 * shared by the process, so the fixture resets it on both sides of a test.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "china/mirror_server.h"
#include "lib/china/china.h"
#include "runtime/tcp.h"
#include "testing/testing.h"

namespace zv::china {
namespace {

namespace fs = std::filesystem;
using zv::testing::run;
using zv::testing::TempDir;
using zv::testing::write_file;

std::string domain_list(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "a" + std::to_string(i) + ".example\n";
  return s;
}
std::string ip_list(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "12." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0/24\n";
  return s;
}

// Serves the two lists at /d and /i.
struct ListServer : MirrorServer {
  ListServer(std::string domains, std::string ips) {
    routes["/d"] = {200, std::move(domains)};
    routes["/i"] = {200, std::move(ips)};
  }
};

struct Captured {
  std::vector<std::string> lines;
};

class AutoUpdate : public ::testing::Test {
 protected:
  // A null set brings back the built-in lists, so rules installed by an earlier test do not affect
  // this one.
  void SetUp() override { install(nullptr); }
  void TearDown() override { install(nullptr); }
  TempDir tmp;
};

// Starts the updater with no start delay and a long interval, waits until it
// logged `want` lines (or 10 s passed) and 200 ms more for any stray line or
// download, then stops the group.
std::vector<std::string> run_updater(ListServer& srv, const std::string& dir, std::size_t want) {
  // The log callback holds its own reference, so the vector lives as long as the callback does.
  auto lines = std::make_shared<std::vector<std::string>>();
  run<void>([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    srv.start(ex);
    Sources src;
    src.domains = {srv.url("/d")};
    src.ips = {srv.url("/i")};
    TaskGroup tasks(ex);
    AutoUpdateTiming timing;
    timing.first_check = std::chrono::milliseconds(1);
    timing.interval = std::chrono::hours(1);
    StartAutoUpdate(tasks, dir, src, [lines](const std::string& l) { lines->push_back(l); }, timing);
    for (int i = 0; i < 1000 && lines->size() < want; ++i) co_await sleep_for(std::chrono::milliseconds(10));
    co_await sleep_for(std::chrono::milliseconds(200));
    // Stop has to come before the join: the updater repeats by the hour, and the join waits for
    // its task to end. The server is stopped last, when no download can still need it.
    tasks.stop();
    co_await tasks.async_join();
    co_await srv.stop();
  });
  return *lines;
}

TEST_F(AutoUpdate, BuiltinThenDownloads) {
  ListServer srv{domain_list(50000), ip_list(3000)};
  const std::string dir = (tmp.path() / "cfg").string();
  // Taken before the run, because the download replaces the current set that CurrentInfo
  // describes.
  const Info builtin = CurrentInfo();
  auto lines = run_updater(srv, dir, 2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], zv::format("china rules: using built-in lists (%d domains, %d IP ranges)", builtin.Domains,
                                 builtin.IPRanges));
  EXPECT_EQ(lines[1], "china rules: updated (changed=true, 50000 domains, 3000 IP ranges)");
  EXPECT_TRUE(updated_today(dir));
  EXPECT_EQ(CurrentInfo().Source, "downloaded");
}

TEST_F(AutoUpdate, CachedFromTodaySkipsTheDownload) {
  ListServer srv{domain_list(50000), ip_list(3000)};
  const fs::path dir = tmp.path() / "cfg";
  fs::create_directories(dir);
  // Files written now carry today's modification time, which is what makes the cache count as
  // fresh.
  write_file(dir / "china-domains.txt", domain_list(50000));
  write_file(dir / "china-ips.txt", ip_list(3000));
  auto lines = run_updater(srv, dir.string(), 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("china rules: using downloaded lists (50000 domains, 3000 IP ranges, "))
      << lines[0];
  EXPECT_TRUE(srv.requests.empty());
}

TEST_F(AutoUpdate, StaleCacheIsRefreshedAndFailuresLogged) {
  ListServer srv{domain_list(100), ip_list(3000)};  // implausible download
  const fs::path dir = tmp.path() / "cfg";
  fs::create_directories(dir);
  write_file(dir / "china-domains.txt", domain_list(50000));
  write_file(dir / "china-ips.txt", ip_list(3000));
  // Ageing one of the two files by three days is enough to make the updater download again.
  fs::last_write_time(dir / "china-domains.txt", fs::file_time_type::clock::now() - std::chrono::hours(24 * 3));
  auto lines = run_updater(srv, dir.string(), 2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1],
            "china rules: update failed: china: downloaded rules look wrong (100 domains, 3000 ranges), keeping current");
  // The rejected download leaves the cached set installed, and the folder still counts as not
  // updated today, so a later check can try again.
  EXPECT_EQ(CurrentInfo().Domains, 50000);
  EXPECT_FALSE(updated_today(dir.string()));
}

}  // namespace
}  // namespace zv::china
