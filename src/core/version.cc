/*
 * Builds the version text and the User-Agent that carries it once each, on first call, and returns
 * references to those function statics, so later calls cost no new string.
 */
#include "core/version.h"

#include <string_view>

#include "runtime/text.h"

namespace zv {

const std::string& clientVersion() {
  static const std::string v = [] {
    std::string_view override_ = ZV_VERSION_OVERRIDE;
    return override_.empty() ? std::string(trim_space(ZV_VERSION_FILE_TEXT)) : std::string(trim_space(override_));
  }();
  return v;
}

const std::string& backendUserAgent() {
#if defined(__APPLE__)
  static const std::string ua = "Zorvane/" + clientVersion() + " (macOS)";
#else
  static const std::string ua = "Zorvane/" + clientVersion() + " (Linux)";
#endif
  return ua;
}

}  // namespace zv
