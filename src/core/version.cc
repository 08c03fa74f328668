#include "core/version.h"

#include <string_view>

namespace zv {

namespace {
std::string trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}
}  // namespace

const std::string& clientVersion() {
  static const std::string v = [] {
    std::string_view override_ = ZV_VERSION_OVERRIDE;
    return override_.empty() ? trim(ZV_VERSION_FILE_TEXT) : trim(override_);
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
