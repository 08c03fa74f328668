/*
 * Checks the support screenshot against fake selection and scaling tools. The fixture maps both
 * program names to scripts that log their arguments; a capture then has the first write an image
 * into a temporary folder, has the second scale it, and returns the scaled bytes. The logs tell
 * which tools ran and where the folder was, so that its removal can be checked. On Linux a further
 * test keeps the real ImageMagick scaler and reads the picture size from the resulting JPEG.
 */
#include "platform/screen_capture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "fake_tools.h"
#include "runtime/command.h"
#include "testing/testing.h"

namespace zv::platform {
namespace {

namespace fs = std::filesystem;
using test::read_lines;
using test::write_fake;

// One system's capture: the programs it runs and the arguments it must pass.
struct Backend {
  std::string name;
  std::string select_program;
  std::string scale_program;
  std::string scale_input;  // how the fake scaler names its input argument
  std::function<Task<Result<std::string>>(Context)> capture;
  // Takes the folder as a parameter because its name is known only after the capture has run.
  std::function<std::vector<std::string>(const fs::path& dir)> select_args;
  std::function<std::vector<std::string>(const fs::path& dir)> scale_args;
};

void PrintTo(const Backend& b, std::ostream* os) { *os << b.name; }

// Goes through capture_with and the mac tool list, so it also runs on other systems once the
// programs are mapped to fakes. The scaler's input is its ninth argument, after -Z, 1600 and the
// two -s settings of three words each.
Backend mac_backend() {
  return {
      "mac",
      "/usr/sbin/screencapture",
      "/usr/bin/sips",
      "$9",
      [](Context ctx) { return capture_with(std::move(ctx), mac_capture_tools()); },
      [](const fs::path& d) {
        return std::vector<std::string>{"-i", "-x", "-t", "jpg", (d / "screen.jpg").string()};
      },
      [](const fs::path& d) {
        return std::vector<std::string>{"-Z",
                                        "1600",
                                        "-s",
                                        "format",
                                        "jpeg",
                                        "-s",
                                        "formatOptions",
                                        "72",
                                        (d / "screen.jpg").string(),
                                        "--out",
                                        (d / "preview.jpg").string()};
      },
  };
}

#if defined(__linux__)
// The scaler's input comes first here, hence $1. The output is last for both systems, which is why
// the fakes can write to $last.
Backend linux_backend() {
  return {
      "linux",
      "import",
      "convert",
      "$1",
      // This system's own entry point.
      [](Context ctx) { return captureSupportScreenshot(std::move(ctx)); },
      [](const fs::path& d) { return std::vector<std::string>{(d / "screen.jpg").string()}; },
      [](const fs::path& d) {
        // The > tells ImageMagick to shrink only. It must reach the tool as a plain character; a
        // shell would take it for a redirection.
        return std::vector<std::string>{
            (d / "screen.jpg").string(), "-resize", "1600x1600>", "-quality", "72",
            (d / "preview.jpg").string()};
      },
  };
}

#endif

// Stands for a successful selection: it writes known bytes to the path given as the last argument.
constexpr const char* kSelectOk = "printf 'raw-shot' > \"$last\"";

class Capture : public ::testing::TestWithParam<Backend> {
 protected:
  // The program map is shared by the whole process, so entries left behind would send later tests
  // to deleted scripts.
  void TearDown() override { clear_program_map(); }

  // Installs the fakes for both tools of the backend.
  void install(const std::string& select_action, const std::string& scale_action) {
    // May be called again within a test; the new scripts replace the old ones at the same paths.
    const auto& b = GetParam();
    write_fake(dir_ / "select", select_log(), select_action);
    write_fake(dir_ / "scale", scale_log(), scale_action);
    map_program(b.select_program, (dir_ / "select").string());
    map_program(b.scale_program, (dir_ / "scale").string());
  }

  Result<std::string> capture(Context ctx = Context::background()) {
    auto fn = GetParam().capture;
    return testing::run<Result<std::string>>(
        [fn, ctx]() -> Task<Result<std::string>> { co_return co_await fn(ctx); });
  }

  fs::path select_log() const { return dir_ / "select.args"; }
  fs::path scale_log() const { return dir_ / "scale.args"; }

  // The capture's temporary folder, as the selection tool was told, checked
  // for its name and for being gone after the capture.
  fs::path checked_capture_folder() {
    // Needs a selection tool that has run, since the folder is taken from its log. EXPECT is used
    // with an explicit return because ASSERT does not compile in a function that returns a value.
    auto args = read_lines(select_log());
    EXPECT_FALSE(args.empty());
    if (args.empty()) return {};
    fs::path folder = fs::path(args.back()).parent_path();
    // rfind with position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(folder.filename().string().rfind("support-screenshot-", 0), 0u) << folder;
    EXPECT_FALSE(fs::exists(folder)) << "temporary folder left behind: " << folder;
    return folder;
  }

  testing::TempDir dir_;
};

TEST_P(Capture, ReturnsTheScaledImageAndPassesTheToolsTheirArguments) {
  const auto& b = GetParam();
  // The fake scaler puts a mark in front of its input. "scaled:raw-shot" therefore proves that it
  // read the selection's file and that its output, not the raw image, was returned.
  install(kSelectOk, "{ printf 'scaled:'; cat \"" + b.scale_input + "\"; } > \"$last\"");
  auto r = capture();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "scaled:raw-shot");
  auto folder = checked_capture_folder();
  EXPECT_EQ(read_lines(select_log()), b.select_args(folder));
  EXPECT_EQ(read_lines(scale_log()), b.scale_args(folder));
}

TEST_P(Capture, FailuresCarryTheUserMessageAndLeaveNoFolder) {
  struct Case {
    std::string what;
    std::string select_action;
    std::string scale_action;
    std::string_view want;
    bool scaler_runs;
  };
  // A cancelled selection is one that exits with 0 but leaves no file, while a non-zero exit is a
  // tool failure. In the last case mkdir puts a folder where the image should be, so the path
  // exists but cannot be read as a file.
  const Case cases[] = {
      {"capture tool fails", "echo 'not permitted' >&2; exit 1", "exit 0", kCaptureToolFailed, false},
      {"selection cancelled", "exit 0", "exit 0", kCaptureCancelled, false},
      {"scaling fails", kSelectOk, "echo 'bad image' >&2; exit 3", kCaptureScaleFailed, true},
      {"scaled image missing", kSelectOk, "exit 0", kCaptureReadFailed, true},
      {"scaled image unreadable", kSelectOk, "mkdir \"$last\"", kCaptureReadFailed, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A scaler log from an earlier case would make the scaler_runs check see a run that did not
    // happen.
    fs::remove(select_log());
    fs::remove(scale_log());
    install(c.select_action, c.scale_action);
    auto r = capture();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    checked_capture_folder();
    EXPECT_EQ(fs::exists(scale_log()), c.scaler_runs);
  }
}

TEST_P(Capture, ToolErrorKeepsItsCause) {
  install("echo 'screen recording not permitted' >&2; exit 1", "exit 0");
  auto r = capture();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kCaptureToolFailed);
  // The user sees the fixed message; the tool's own error output has to survive in the cause.
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_NE(r.error().cause()->message().find("screen recording not permitted"), std::string::npos)
      << r.error().cause()->message();
}

TEST_P(Capture, ReadsAtMostOneByteMoreThanTheLargestAcceptedImage) {
  // Covers both sides of the limit. An empty scaled file counts as a success, unlike a missing
  // one.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, kCaptureReadLimit - 1, kCaptureReadLimit,
                           kCaptureReadLimit + 1, std::size_t{2'000'000}}) {
    SCOPED_TRACE(size);
    install(kSelectOk, "head -c " + std::to_string(size) + " /dev/zero | tr '\\000' 'j' > \"$last\"");
    auto r = capture();
    ASSERT_TRUE(r) << r.error().message();
    // A longer file is cut at the limit without an error, so a result of exactly that length may
    // stand for a larger image.
    EXPECT_EQ(r->size(), std::min(size, kCaptureReadLimit));
    EXPECT_EQ(r->find_first_not_of('j'), std::string::npos);
    checked_capture_folder();
  }
}

TEST_P(Capture, CallersDeadlineEndsAWaitingSelection) {
  // The selection never finishes; the caller's context decides.
  install("sleep 30", "exit 0");
  // The deadline of 300 ms is far shorter than the 30-second sleep, so only the context can end
  // the capture in time.
  auto r = capture(Context::background().with_timeout(300ms));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kCaptureToolFailed);
  // The timeout must still be recognisable behind the general user message.
  EXPECT_TRUE(is_timeout(r.error()));
  checked_capture_folder();
}

TEST_P(Capture, NoTemporaryFolderMeansNoCapture) {
  install(kSelectOk, "cp \"" + GetParam().scale_input + "\" \"$last\"");
  const char* old = std::getenv("TMPDIR");
  // Copied before setenv, which may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  ::setenv("TMPDIR", (dir_ / "missing" / "tmp").c_str(), 1);
  auto r = capture();
  // Restored before the first assertion, since a failing ASSERT leaves the test at once. A
  // variable that was unset is removed again, not set to an empty string.
  if (old) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kCapturePrepareFailed);
  EXPECT_FALSE(fs::exists(select_log())) << "capture tool ran without a folder";
}

std::vector<Backend> backends() {
  std::vector<Backend> v{mac_backend()};
#if defined(__linux__)
  v.push_back(linux_backend());
#endif
  return v;
}

// The backend's name becomes part of the test name, so it has to be unique and free of
// punctuation.
INSTANTIATE_TEST_SUITE_P(Backends, Capture, ::testing::ValuesIn(backends()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zv::platform

#if defined(__linux__)
namespace zv::platform {
namespace {

// Width and height from a JPEG's start-of-frame segment.
std::optional<std::pair<int, int>> jpeg_size(const std::string& b) {
  if (b.size() < 4 || static_cast<unsigned char>(b[0]) != 0xff || static_cast<unsigned char>(b[1]) != 0xd8)
    return std::nullopt;
  std::size_t i = 2;
  // The highest index read below is i + 8, so this bound keeps every access inside the string.
  while (i + 9 < b.size()) {
    if (static_cast<unsigned char>(b[i]) != 0xff) return std::nullopt;
    auto marker = static_cast<unsigned char>(b[i + 1]);
    auto len = static_cast<std::size_t>((static_cast<unsigned char>(b[i + 2]) << 8) |
                                        static_cast<unsigned char>(b[i + 3]));
    // Start-of-frame markers lie between C0 and CF, but C4, C8 and CC in that range have other
    // uses and carry no picture size.
    if (marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc) {
      // Marker, length and sample precision take five bytes, then comes the height and after it
      // the width. The pair is returned the other way round, width first.
      int h = (static_cast<unsigned char>(b[i + 5]) << 8) | static_cast<unsigned char>(b[i + 6]);
      int w = (static_cast<unsigned char>(b[i + 7]) << 8) | static_cast<unsigned char>(b[i + 8]);
      return std::make_pair(w, h);
    }
    // The length counts its own two bytes but not the marker. A segment at 2 with length 16 puts
    // the next one at 20.
    i += 2 + len;
  }
  return std::nullopt;
}

bool on_path(const std::string& name) {
  // The name goes into the shell command unquoted, so pass only plain program names.
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// The Linux scaling command line against the real ImageMagick: only the
// interactive selection is faked (it draws a picture of the given size).
TEST(LinuxCapture, ImageMagickFitsTheLongerSideInto1600Pixels) {
  if (!on_path("convert")) GTEST_SKIP() << "ImageMagick's convert is not installed";
  struct Case {
    std::string drawn;
    std::pair<int, int> want;
  };
  // 1000x2400 shrinks by 1600/2400, which makes the width 666.67 and rounds to 667. 3200x1000 is
  // simply halved.
  const Case cases[] = {
      {"3200x1000", {1600, 500}}, {"1000x2400", {667, 1600}}, {"800x600", {800, 600}},  // never enlarged
  };
  testing::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.drawn);
    // The script finds convert through the shell's PATH, so the program map does not affect it.
    // Only import is replaced.
    test::write_fake(dir / "select", dir / "select.args", "convert -size " + c.drawn + " xc:red \"$last\"");
    map_program("import", (dir / "select").string());
    auto r = testing::run<Result<std::string>>([]() -> Task<Result<std::string>> {
      co_return co_await captureSupportScreenshot(Context::background());
    });
    // No fixture cleans up here, so the map is cleared before an assertion can end the test.
    clear_program_map();
    ASSERT_TRUE(r) << r.error().message();
    auto size = jpeg_size(*r);
    ASSERT_TRUE(size) << "not a JPEG";
    EXPECT_EQ(*size, c.want);
  }
}

}  // namespace
}  // namespace zv::platform
#endif
