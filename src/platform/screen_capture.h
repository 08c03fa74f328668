// Interactive screen capture for the support chat: the user selects a region
// and gets it back as a JPEG of at most 1600 pixels on its longer side.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "runtime/command.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/io.h"

namespace zv::platform {

// The whole capture, the user's selection included, ends after this long.
inline constexpr std::chrono::seconds kCaptureLimit{120};
// One byte more than the largest image the chat accepts, so the caller can
// tell a too-large image from one that fits.
inline constexpr std::size_t kCaptureReadLimit = 750'001;

// The user-facing messages; each is the full text of the returned error.
inline constexpr std::string_view kCapturePrepareFailed = "无法准备截图";
inline constexpr std::string_view kCaptureToolFailed = "未取得截图，请确认系统已允许屏幕录制并重试";
inline constexpr std::string_view kCaptureCancelled = "已取消截图";
inline constexpr std::string_view kCaptureScaleFailed = "无法处理截图";
inline constexpr std::string_view kCaptureReadFailed = "无法读取截图";

// The two programs of one capture on a system.
struct CaptureTools {
  // Lets the user select a region and saves it as a JPEG at `screen`; leaves
  // no file when the user cancels.
  std::function<CommandSpec(const std::filesystem::path& screen)> select;
  // Scales `in` to at most 1600 pixels on its longer side, JPEG quality 72,
  // into `out`.
  std::function<CommandSpec(const std::filesystem::path& in, const std::filesystem::path& out)> scale;
};

// macOS: screencapture and sips. Pure command lines, available everywhere.
CaptureTools mac_capture_tools();
#if defined(__linux__)
// Linux under X11: ImageMagick's import and convert.
CaptureTools linux_capture_tools();
#endif

// Runs a capture with the given tools in a fresh temporary folder named
// "support-screenshot-..." that is removed on every way out, and returns at
// most kCaptureReadLimit bytes of the scaled image.
Task<Result<std::string>> capture_with(Context ctx, CaptureTools tools);

// The capture with this system's tools.
Task<Result<std::string>> captureSupportScreenshot(Context ctx);

}  // namespace zv::platform
