/*
 * Runs each URL opener against a fake shell script, so that no browser starts. map_program sends
 * the opener's program name to the script, and the script's files show what it was given and when
 * it ended. The script runs detached from the call, so the tests poll for those files. The program
 * map outlasts a single test and is therefore cleared after each one.
 */
#include "platform/opener.h"

#include <gtest/gtest.h>

#include <thread>

#include "fake_tools.h"
#include "runtime/command.h"
#include "testing/testing.h"

namespace zv::platform {
namespace {

namespace fs = std::filesystem;
using test::read_lines;
using test::write_fake;

struct Opener {
  std::string name;
  std::string program;
  std::function<Task<Result<void>>(Context, std::string)> open;
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the raw bytes
// of the struct.
void PrintTo(const Opener& o, std::ostream* os) { *os << o.name; }

class OpenUrl : public ::testing::TestWithParam<Opener> {
 protected:
  void TearDown() override { clear_program_map(); }

  Result<void> open(std::string url) {
    auto fn = GetParam().open;
    return testing::run<Result<void>>(
        [fn, url]() -> Task<Result<void>> { co_return co_await fn(Context::background(), url); });
  }

  // Waits (bounded) for a file the detached fake writes.
  static bool wait_for(const fs::path& p) {
    // Gives up after 200 waits of 50 ms, about ten seconds.
    for (int i = 0; i < 200 && !fs::exists(p); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return fs::exists(p);
  }

  testing::TempDir dir_;
};

TEST_P(OpenUrl, PassesTheUrlAsItsOneArgument) {
  write_fake(dir_ / "opener", dir_ / "args", "");
  map_program(GetParam().program, (dir_ / "opener").string());
  // The last URL holds spaces, quotes and a command substitution. If a shell parsed it, the
  // argument would be split or a file named pwned would appear in the working directory.
  const std::string urls[] = {
      "http://127.0.0.1:9976",
      "https://example.invalid/download?os=mac&v=1.5.1",
      "https://example.invalid/a b/\"quoted\";$(touch pwned)",
  };
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    // The log of the previous URL would otherwise satisfy wait_for at once.
    fs::remove(dir_ / "args");
    auto r = open(url);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(wait_for(dir_ / "args"));
    EXPECT_EQ(read_lines(dir_ / "args"), std::vector<std::string>{url});
  }
  EXPECT_FALSE(fs::exists("pwned"));
}

TEST_P(OpenUrl, ReturnsWithoutWaitingForTheBrowser) {
  // The fake stays until the test releases it (or gives up after 10 s).
  auto release = dir_ / "release";
  auto finished = dir_ / "finished";
  write_fake(dir_ / "opener", dir_ / "args",
             "i=0; while [ ! -e '" + release.string() +
                 "' ] && [ $i -lt 200 ]; do sleep 0.05; "
                 "i=$((i+1)); done; echo done > '" +
                 finished.string() + "'");
  map_program(GetParam().program, (dir_ / "opener").string());
  auto r = open("http://127.0.0.1:9976");
  ASSERT_TRUE(r) << r.error().message();
  // The script writes this file only after the release file exists or its own wait has run out, so
  // finding it here means that open blocked.
  EXPECT_FALSE(fs::exists(finished)) << "open_url waited for the opener to end";
  testing::write_file(release, "go");
  // Waiting for the end also keeps the temporary folder in place while the script still uses it.
  EXPECT_TRUE(wait_for(finished));
}

TEST_P(OpenUrl, MissingOpenerIsAnError) {
  map_program(GetParam().program, (dir_ / "no-such-opener").string());
  auto r = open("http://127.0.0.1:9976");
  ASSERT_FALSE(r);
  // The message must name the program that was asked for, not just the path it was mapped to.
  EXPECT_NE(r.error().message().find(GetParam().program), std::string::npos) << r.error().message();
}

TEST_P(OpenUrl, FailingOpenerIsNotAnError) {
  // Only a command that cannot be started is reported.
  write_fake(dir_ / "opener", dir_ / "args", "exit 4");
  map_program(GetParam().program, (dir_ / "opener").string());
  EXPECT_TRUE(open("http://127.0.0.1:9976"));
}

std::vector<Opener> openers() {
  // The mac variant needs only a program to run, so with the fake in place it is tested on every
  // system.
  std::vector<Opener> v{{"mac", "open", mac_open_url}};
#if defined(__linux__)
  v.push_back({"linux", "xdg-open", open_url});  // this system's own entry point
#endif
  return v;
}

INSTANTIATE_TEST_SUITE_P(Systems, OpenUrl, ::testing::ValuesIn(openers()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zv::platform
