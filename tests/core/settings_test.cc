/*
 * Tests how JSON overrides are applied to Settings, how they are loaded from the file named in
 * ZORVANE_SETTINGS, and what some built-in values look like. The table works on local Settings
 * objects, but loading and time scaling go through the process-wide settings() and set_settings().
 * Tests that change that shared state save a copy first and put it back, since the brand name test
 * reads it again.
 */
#include "core/settings/settings.h"

#include <gtest/gtest.h>

#include <regex>

#include "core/control/gui.h"
#include "testing/testing.h"

namespace zv {
namespace {

TEST(Settings, OverridesTable) {
  struct Case {
    const char* name;
    const char* json;
    bool ok;
    std::function<void(const Settings&)> check;
  } cases[] = {
      {"text keys", R"({"api_host_label":"x","primary_root":"zv.localhost","gateway_base":"http://127.0.0.1:1",
          "lambda_region":"r","lambda_function":"f","lambda_endpoint":"http://127.0.0.1:2",
          "probe_ip_url":"https://127.0.0.1:3/","probe_204_url":"https://127.0.0.1:3/generate_204",
          "test_ip_addr":"127.0.0.1:4","dist_code":"ABCD1234","brand_name":"B","brand_folder":"F"})",
       true,
       [](const Settings& s) {
         EXPECT_EQ(s.api_host_label, "x");
         EXPECT_EQ(s.primary_root, "zv.localhost");
         EXPECT_EQ(s.gateway_base, "http://127.0.0.1:1");
         EXPECT_EQ(s.lambda_region, "r");
         EXPECT_EQ(s.lambda_function, "f");
         EXPECT_EQ(s.lambda_endpoint, "http://127.0.0.1:2");
         EXPECT_EQ(s.probe_ip_url, "https://127.0.0.1:3/");
         EXPECT_EQ(s.probe_204_url, "https://127.0.0.1:3/generate_204");
         EXPECT_EQ(s.test_ip_addr, "127.0.0.1:4");
         EXPECT_EQ(s.dist_code, "ABCD1234");
         EXPECT_EQ(s.brand_name, "B");
         EXPECT_EQ(s.brand_folder, "F");
       }},
      {"lists", R"({"china_domain_sources":["http://127.0.0.1:5/d"],"china_ip_sources":[]})", true,
       [](const Settings& s) {
         // A list in the JSON replaces the default list and is not added to it. An empty one
         // therefore clears the four default sources.
         EXPECT_EQ(s.china_domain_sources, std::vector<std::string>{"http://127.0.0.1:5/d"});
         EXPECT_TRUE(s.china_ip_sources.empty());
       }},
      {"numbers", R"({"api_port":8443,"port_offset":"12","time_scale":0.01})", true,
       [](const Settings& s) {
         EXPECT_EQ(s.api_port, 8443);
         // port_offset is kept as text and may be given as a string or a number: 3 becomes "3" in
         // the next row. api_port is stricter, and "443" in quotes is an error.
         EXPECT_EQ(s.port_offset, "12");
         EXPECT_DOUBLE_EQ(s.time_scale, 0.01);
       }},
      {"offset as number", R"({"port_offset":3})", true,
       [](const Settings& s) { EXPECT_EQ(s.port_offset, "3"); }},
      {"defaults kept", R"({})", true,
       [](const Settings& s) {
         EXPECT_EQ(s.brand_folder, "Zorvane");
         EXPECT_EQ(s.api_port, 443);
         EXPECT_EQ(s.china_ip_sources.size(), 4u);
         EXPECT_EQ(s.china_domain_sources.size(), 4u);
       }},
      {"wrong type", R"({"api_port":"443"})", false, nullptr},
      {"port out of range", R"({"api_port":70000})", false, nullptr},
      {"list of numbers", R"({"china_ip_sources":[1]})", false, nullptr},
      {"zero time scale", R"({"time_scale":0})", false, nullptr},
      {"not an object", R"(["api_port"])", false, nullptr},
      {"malformed", R"({"brand_name":)", false, nullptr},
  };
  for (const auto& c : cases) {
    Settings s;
    // A marker that differs from the default, so that a rejected input can be seen to leave the
    // object alone.
    s.brand_name = "before";
    auto r = apply_settings_json(s, c.json, nullptr);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (c.ok && c.check) c.check(s);
    if (!c.ok) {
      EXPECT_EQ(s.brand_name, "before") << "nothing applied on error: " << c.name;
    }
  }
}

TEST(Settings, UnknownKeyLoggedAndIgnored) {
  Settings s;
  std::vector<std::string> lines;
  auto r = apply_settings_json(s, R"({"base_secret":"x","brand_name":"N"})",
                               [&](const std::string& l) { lines.push_back(l); });
  ASSERT_TRUE(r);
  EXPECT_EQ(s.brand_name, "N");
  ASSERT_EQ(lines.size(), 1u);
  // The whole line is compared, which also shows that the key is logged without its value.
  EXPECT_EQ(lines[0], "settings: unknown key \"base_secret\"");
}

TEST(Settings, FileFromEnvironment) {
  testing::TempDir dir;
  // A copy of the shared settings, put back at the end because this test loads a file into them.
  Settings before = settings();
  auto path = dir / "settings.json";
  ::setenv("ZORVANE_SETTINGS", path.c_str(), 1);

  auto missing = load_settings_override(nullptr);
  ASSERT_FALSE(missing);
  // Once the variable is set, a missing file is an error. It gives the same message as malformed
  // JSON, with the path to look at.
  EXPECT_EQ(missing.error().message(), "bad settings " + path.string());

  testing::write_file(path, "{oops");
  auto bad = load_settings_override(nullptr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "bad settings " + path.string());

  testing::write_file(path, R"({"brand_name":"From file"})");
  ASSERT_TRUE(load_settings_override(nullptr));
  EXPECT_EQ(settings().brand_name, "From file");

  ::unsetenv("ZORVANE_SETTINGS");
  set_settings(before);
  ASSERT_TRUE(load_settings_override(nullptr));  // no variable: nothing changes
  EXPECT_EQ(settings().brand_name, before.brand_name);
}

TEST(Settings, SecretsHaveTheirShapes) {
  EXPECT_EQ(base_secret().size(), 40u);
  std::string k = lambda_key_text();
  EXPECT_EQ(k.size(), 97u);
  auto colon = k.find(':');
  ASSERT_NE(colon, std::string::npos);
  // Only the form is checked, not the value: the part before the first colon must use A to Z and 2
  // to 7, the base32 alphabet.
  for (char ch : k.substr(0, colon)) EXPECT_TRUE((ch >= 'A' && ch <= 'Z') || (ch >= '2' && ch <= '7'));
}

TEST(Settings, ScaledPeriods) {
  Settings before = settings();
  Settings s;
  s.time_scale = 0.01;
  // scaled() takes its factor from the shared settings, so they must be set first: 30000 ms times
  // 0.01 is 300 ms.
  set_settings(s);
  EXPECT_EQ(scaled(std::chrono::milliseconds(30000)), std::chrono::milliseconds(300));
  set_settings(before);
}

// The window title (the brand_name setting) and the pages' brand record come
// from one build setting: they name the brand alike.
TEST(Settings, BrandNameIsThePagesBrandRecordName) {
  EmbeddedFolder dist = distFiles();
  auto js = find_embedded(dist.files, dist.count, "brand.js");
  ASSERT_TRUE(js.has_value());
  std::smatch m;
  // The match results point into this string, so it has to outlive m.
  std::string text(*js);
  ASSERT_TRUE(std::regex_search(text, m, std::regex(R"re(\bname:\s*"((?:[^"\\]|\\.)*)")re"))) << text;
  // Drops the backslash of each escape, so \" in the script becomes a plain quote before the names
  // are compared.
  std::string name = std::regex_replace(m[1].str(), std::regex(R"re(\\(.))re"), "$1");
  EXPECT_EQ(settings().brand_name, name);
}

}  // namespace
}  // namespace zv
