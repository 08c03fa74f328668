// The program's own path, as an elevated relaunch would need it.
#include "platform/executable.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/testing.h"

namespace zv::platform {
namespace {

namespace fs = std::filesystem;

TEST(ExecutablePath, NamesTheRunningProgram) {
  auto p = executable_path();
  ASSERT_TRUE(p.has_value()) << p.error().message();
  fs::path exe(*p);
  EXPECT_TRUE(exe.is_absolute()) << *p;
  // This test's own binary, wherever the build put it.
  EXPECT_EQ(exe.filename(), "platform_test");
  EXPECT_TRUE(fs::equivalent(exe, testing::build_dir() / "tests" / "platform_test")) << *p;
}

}  // namespace
}  // namespace zv::platform
