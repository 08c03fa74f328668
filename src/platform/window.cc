/*
 * Builds the JavaScript text handed to the web view, and supplies a create_window that returns
 * null in builds without a native window. init_script_for relies on js_string_literal to keep the
 * URL inside its quotes.
 */
#include "platform/window.h"

#include <cstdio>

namespace zv::platform {

std::string js_string_literal(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8 / E2 80 A9) end a line in older engines.
    if (c == 0xe2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xa8 || static_cast<unsigned char>(s[i + 2]) == 0xa9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
      // Together with the loop's own step this skips all three bytes of the separator.
      i += 2;
      continue;
    }
    out += static_cast<char>(c);
  }
  out += '"';
  return out;
}

std::string init_script_for(std::string_view control_url) {
  // The comparison is exact and an origin has no path or trailing slash, so control_url must be
  // written in that form to match.
  return "if (window.location.origin === " + js_string_literal(control_url) +
         ") window.zvSupportSystemCapture = true;";
}

#if !defined(ZV_HAVE_NATIVE_WINDOW)
// No web view in this build: the launcher falls back to the browser.
std::unique_ptr<Window> create_window() { return nullptr; }
#endif

}  // namespace zv::platform
