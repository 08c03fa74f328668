// Linux under X11: ImageMagick's import lets the user drag a region (Escape
// leaves no file); convert scales it.
#include "platform/screen_capture.h"

namespace zv::platform {

CaptureTools linux_capture_tools() {
  CaptureTools t;
  t.select = [](const std::filesystem::path& screen) {
    CommandSpec spec;
    spec.program = "import";
    spec.args = {screen.string()};
    return spec;
  };
  // "1600x1600>" only shrinks: the longer side ends at most 1600 pixels.
  t.scale = [](const std::filesystem::path& in, const std::filesystem::path& out) {
    CommandSpec spec;
    spec.program = "convert";
    spec.args = {in.string(), "-resize", "1600x1600>", "-quality", "72", out.string()};
    return spec;
  };
  return t;
}

}  // namespace zv::platform
