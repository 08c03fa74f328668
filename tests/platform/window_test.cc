/*
 * Checks the JavaScript text made for the window, and window creation without a display. Text is
 * turned into a quoted literal, and the control URL appears in the init script escaped in the same
 * way.
 */
#include "platform/window.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace zv::platform {
namespace {

TEST(JsStringLiteral, EscapesWhatCouldEndOrBreakTheLiteral) {
  struct Case {
    std::string in;
    std::string want;
  };
  // A quote or backslash gets a backslash of its own, so the two characters \" become four inside
  // the quotes. The NUL case passes its length of 3 because a plain C string would end at the zero
  // byte.
  const Case cases[] = {
      {"", R"("")"},
      {"http://127.0.0.1:9976", R"("http://127.0.0.1:9976")"},
      {R"(a"b)", R"("a\"b")"},
      {R"(a\b)", R"("a\\b")"},
      {R"(\")", R"("\\\"")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {"\b\f", R"("\b\f")"},
      {std::string("a\0b", 3), R"("a\u0000b")"},
      {"\x01\x1f\x7f", R"("\u0001\u001f\u007f")"},
      {"x\xe2\x80\xa8y\xe2\x80\xa9z", R"("x\u2028y\u2029z")"},
      // Other non-ASCII text stays as it is (the script is UTF-8).
      {"中文é", "\"中文é\""},
      {"\xe2\x80\xa7", "\"\xe2\x80\xa7\""},
      // A truncated sequence at the end is copied, not read past.
      {"\xe2\x80", "\"\xe2\x80\""},
      {"'</script>", R"("'</script>")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(js_string_literal(c.in), c.want) << "input: " << c.in;
  }
}

TEST(InitScript, ComparesTheOriginWithTheControlUrl) {
  struct Case {
    std::string url;
    std::string want;
  };
  // The third URL holds a quote followed by code: escaped, it stays inside the compared string and
  // does not run.
  const Case cases[] = {
      {"http://127.0.0.1:9976",
       R"(if (window.location.origin === "http://127.0.0.1:9976") window.zvSupportSystemCapture = true;)"},
      {"http://[::1]:10976",
       R"(if (window.location.origin === "http://[::1]:10976") window.zvSupportSystemCapture = true;)"},
      {"http://x\");alert(1);//",
       R"(if (window.location.origin === "http://x\");alert(1);//") window.zvSupportSystemCapture = true;)"},
      {"http://a\\\nb",
       R"(if (window.location.origin === "http://a\\\nb") window.zvSupportSystemCapture = true;)"},
  };
  for (const auto& c : cases) EXPECT_EQ(init_script_for(c.url), c.want);
}

// The changed environment stays for the rest of the process, so a test run after this one sees no
// display either.
TEST(Window, NoDisplayMeansNoWindow) {
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  // GTK would otherwise find a Wayland compositor by its default socket name.
  ::setenv("GDK_BACKEND", "x11", 1);
  EXPECT_EQ(create_window(), nullptr);
}

}  // namespace
}  // namespace zv::platform
