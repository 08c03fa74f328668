/*
 * Checks the limit of 128 nesting levels, first in checkJSONDepth alone and then through the two
 * parse functions that apply it. parseJSON tells a depth error from a syntax error by its message,
 * while parseJSONOrDiscarded gives a discarded value for both.
 */
#include "runtime/json.h"

#include <gtest/gtest.h>

#include <string>

namespace zv {
namespace {

std::string nested(std::size_t levels, char open = '[', char close = ']') {
  return std::string(levels, open) + std::string(levels, close);
}

TEST(JSONDepth, CountsContainersNotBracketsInStrings) {
  const std::string deepObject = [] {
    std::string s;
    // Each round opens one object, so the text is valid JSON and just one level too deep.
    for (int i = 0; i < 129; ++i) s += "{\"a\":";
    s += "1";
    s += std::string(129, '}');
    return s;
  }();
  // In the escaped backslash row the text starts with ["\\", where the second quote ends the
  // string, so the 500 brackets after it count. The mixed row adds 64 arrays and 65 objects to
  // 129.
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"scalar", "42", true},
      {"128 arrays", nested(128), true},
      {"129 arrays", nested(129), false},
      {"129 objects", deepObject, false},
      {"1 MiB unclosed", std::string(1 << 20, '['), false},
      {"brackets in a string", "[\"" + std::string(500, '[') + "\"]", true},
      {"escaped quote keeps the string open", "[\"\\\"" + std::string(500, '{') + "\"]", true},
      {"escaped backslash closes it", "[\"\\\\\"" + std::string(500, '[') + "]", false},
      {"only the first value counts", "[] " + std::string(500, '['), true},
      {"mixed kinds add up", std::string(64, '[') + std::string(65, '{'), false},
  };
  for (const auto& c : cases) {
    auto r = checkJSONDepth(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (!r) {
      EXPECT_EQ(r.error().message(), "json: nesting deeper than 128 levels") << c.name;
    }
  }
}

TEST(JSONDepth, ParseRefusesDeepTextAndKeepsTheParserError) {
  auto deep = parseJSON(nested(200'000));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "json: nesting deeper than 128 levels");
  EXPECT_TRUE(parseJSONOrDiscarded(nested(200'000)).is_discarded());

  auto bad = parseJSON("{\"a\":");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("parse error"), std::string::npos) << bad.error().message();
  EXPECT_TRUE(parseJSONOrDiscarded("{\"a\":").is_discarded());

  // ordered_json keeps b before a as in the text; the default json type would sort the keys.
  auto ok = parseJSON<nlohmann::ordered_json>(R"({"b":1,"a":[[2]]})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->dump(), R"({"b":1,"a":[[2]]})");
}

}  // namespace
}  // namespace zv
