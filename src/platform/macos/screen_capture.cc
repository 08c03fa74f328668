// macOS: screencapture's interactive mode for the selection, sips to scale.
#include "platform/screen_capture.h"

namespace zv::platform {

CaptureTools mac_capture_tools() {
  CaptureTools t;
  // -i interactive selection (Escape cancels and writes nothing), -x no
  // shutter sound, -t jpg the file type.
  t.select = [](const std::filesystem::path& screen) {
    CommandSpec spec;
    spec.program = "/usr/sbin/screencapture";
    spec.args = {"-i", "-x", "-t", "jpg", screen.string()};
    return spec;
  };
  // -Z fits the longer side into 1600 pixels.
  t.scale = [](const std::filesystem::path& in, const std::filesystem::path& out) {
    CommandSpec spec;
    spec.program = "/usr/bin/sips";
    spec.args = {"-Z", "1600",      "-s",    "format",    "jpeg", "-s", "formatOptions",
                 "72", in.string(), "--out", out.string()};
    return spec;
  };
  return t;
}

}  // namespace zv::platform
