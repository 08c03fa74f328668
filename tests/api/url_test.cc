/*
 * Checks the URL and settings helpers behind API discovery, mostly by running tables of inputs
 * through one function and printing the input on a mismatch. The first tests are plain string
 * work: a root domain, a base and its /api forms, validity and comparison. Two later tests depend
 * on the process settings for host label and port, so they hold a SettingsScope before calling
 * set_settings. The last tests unwrap response envelopes and build race options from environment
 * variables, which are process-wide too and are therefore cleared around each read.
 */
#include <gtest/gtest.h>

#include "core/api/discovery.h"
#include "core/settings/settings.h"

namespace zv {
namespace {

// Restores the process settings at the end of a test that changes them.
struct SettingsScope {
  // Copied when the scope is constructed, so the scope has to be declared before the first
  // set_settings. The destructor also runs when an ASSERT leaves the test early.
  Settings saved = settings();
  ~SettingsScope() { set_settings(saved); }
};

TEST(APIURL, NormalizeRoot) {
  const std::string l63(63, 'a');
  // Three labels of 63 plus three dots make 192. Adding 50 letters and ".com" gives 192 + 50 + 4 =
  // 246, which passes; one letter more gives 247, which fails. The added label stays below 63
  // letters, so the total length alone decides.
  const std::string base = l63 + "." + l63 + "." + l63 + ".";  // 192 characters
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {" Zorvane.COM ", "zorvane.com"},
      {"sub.example.co", "sub.example.co"},
      {"xn--fiqs8s.cn", "xn--fiqs8s.cn"},
      {"a-b.example.org", "a-b.example.org"},
      {"localhost", std::nullopt},
      {"example.c", std::nullopt},
      {"example.c0m", std::nullopt},
      {"-bad.com", std::nullopt},
      {"bad-.com", std::nullopt},
      {"under_score.com", std::nullopt},
      {"a..com", std::nullopt},
      {".com", std::nullopt},
      {"例子.com", std::nullopt},
      {std::string(64, 'a') + ".com", std::nullopt},
      {base + std::string(50, 'd') + ".com", base + std::string(50, 'd') + ".com"},  // 246
      {base + std::string(51, 'd') + ".com", std::nullopt},                          // 247
      {"", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeAPIRoot(in), want) << in;
}

TEST(APIURL, BaseAndConfigForms) {
  struct Case {
    std::string in, toBase, toURL, config;
  };
  // One trailing /api segment is removed, after any slashes at the end, so "/api/api" keeps its
  // first one and "/apix" is left whole. An input with or without /api therefore gives the same
  // URL. Empty input stays empty in the first two forms, but the config form becomes the relative
  // "/api/config".
  const std::vector<Case> cases = {
      {"https://api.x.com", "https://api.x.com", "https://api.x.com/api", "https://api.x.com/api/config"},
      {"https://api.x.com/api", "https://api.x.com", "https://api.x.com/api", "https://api.x.com/api/config"},
      {"https://api.x.com/api/", "https://api.x.com", "https://api.x.com/api", "https://api.x.com/api/config"},
      {"https://h:8443/api//", "https://h:8443", "https://h:8443/api", "https://h:8443/api/config"},
      {"https://h/apix", "https://h/apix", "https://h/apix/api", "https://h/apix/api/config"},
      {"https://h/api/api", "https://h/api", "https://h/api/api", "https://h/api/api/config"},
      {"", "", "", "/api/config"},
  };
  EXPECT_EQ(apiURLToBase(" https://h/api/ "), "https://h");
  EXPECT_EQ(apiBaseToURL(" https://h/ "), "https://h/api");
  for (const auto& c : cases) {
    EXPECT_EQ(apiURLToBase(c.in), c.toBase) << c.in;
    EXPECT_EQ(apiBaseToURL(c.in), c.toURL) << c.in;
    EXPECT_EQ(apiConfigURL(c.in), c.config) << c.in;
  }
}

TEST(APIURL, Validity) {
  // A scheme of http or https and a host are required. User info, a query, a fragment or
  // whitespace, a newline included, makes the URL invalid.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://api.x.com", true},
      {"http://127.0.0.1:8080/api", true},
      {"https://[::1]:443", true},
      {"ftp://x.com", false},
      {"https://", false},
      {"https://user:pw@x.com", false},
      {"https://x.com/?a=1", false},
      {"https://x.com/#top", false},
      {"https://x.com/a b", false},
      {"https://x.com/\n", false},
      {"x.com", false},
      {"", false},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(validURL(in), want) << in;
}

TEST(APIURL, EqualSchemeHostShortHostLocal) {
  EXPECT_TRUE(equalURL("HTTPS://API.X.com/", "https://api.x.com"));
  EXPECT_TRUE(equalURL("https://api.x.com/api/", "https://api.x.com/api"));
  // Case and a trailing slash are ignored, but the path still counts: a base and its /api form are
  // different URLs here.
  EXPECT_FALSE(equalURL("https://api.x.com/api", "https://api.x.com"));
  EXPECT_FALSE(equalURL("https://a.x.com", "https://b.x.com"));
  EXPECT_FALSE(equalURL("x", ""));
  // Two empty strings do not match, so an unset URL is not taken for equal to another unset one.
  EXPECT_FALSE(equalURL("", ""));
  EXPECT_TRUE(equalURL("not a url", "NOT A URL"));

  // Surrounding blanks, path and query are dropped and the port is kept. Another scheme or an
  // empty host gives an empty string instead of an error.
  EXPECT_EQ(urlSchemeHost(" https://h:8/a?b "), "https://h:8");
  EXPECT_EQ(urlSchemeHost("ftp://h/x"), "");
  EXPECT_EQ(urlSchemeHost("https:///x"), "");
  EXPECT_EQ(shortHost("https://h:8/x"), "(h:8)");
  EXPECT_EQ(shortHost("nonsense"), "");

  // The scheme is needed even for a loopback address, and a name below localhost does not count as
  // local.
  const std::vector<std::pair<std::string, bool>> local = {
      {"http://127.0.0.1:9/x", true}, {"http://[::1]:80", true},          {"http://localhost", true},
      {"https://api.zv.localhost", false}, {"https://api.x.com", false}, {"127.0.0.1", false},
  };
  for (const auto& [in, want] : local) EXPECT_EQ(isLocalURL(in), want) << in;
}

TEST(APIURL, RootFromBaseFollowsTheAPIPort) {
  SettingsScope scope;
  Settings s = settings();
  s.api_host_label = "api";
  s.api_port = 443;
  set_settings(s);
  // On port 443 the base must be https, with the configured label in front and nothing but an
  // optional /api behind. What follows the label must also pass as a root, so "bad_root.com" gives
  // an empty string.
  const std::vector<std::pair<std::string, std::string>> on443 = {
      {"https://api.zorvane.com/api/", "zorvane.com"},
      {"https://api.Zorvane.com", "zorvane.com"},
      {"http://api.zorvane.com", ""},
      {"https://api.zorvane.com:8443", ""},
      {"https://www.zorvane.com", ""},
      {"https://api.zorvane.com/x", ""},
      {"https://api.bad_root.com", ""},
  };
  for (const auto& [in, want] : on443) EXPECT_EQ(apiRootFromBase(in), want) << in;
  EXPECT_EQ(apiHostBase("zorvane.com"), "https://api.zorvane.com");

  // The local copy still holds the "api" label, but the new port takes effect only through another
  // set_settings. Now the port has to be written out: a base without one means 443 and no longer
  // matches. apiHostBase likewise adds ":8443", where it left out 443.
  s.api_port = 8443;
  set_settings(s);
  EXPECT_EQ(apiRootFromBase("https://api.zv.localhost:8443/api"), "zv.localhost");
  EXPECT_EQ(apiRootFromBase("https://api.zv.localhost"), "");
  EXPECT_EQ(apiRootFromBase("https://api.zv.localhost:9443"), "");
  EXPECT_EQ(apiHostBase("zv.localhost"), "https://api.zv.localhost:8443");
}

TEST(APIURL, ParseFirstAPI) {
  SettingsScope scope;
  Settings s = settings();
  s.api_host_label = "api";
  s.api_port = 443;
  set_settings(s);
  // An empty string and nullopt mean different things: a missing or empty api_root is a valid
  // answer that names no address, while a bad root, a wrong type or a document that is no object
  // is a failure. " Zorvane.com " is trimmed, lowercased and given the "api" label.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"({"api_root":""})", ""},
      {R"({})", ""},
      {R"({"api_root":" Zorvane.com "})", "https://api.zorvane.com"},
      {R"({"api_root":"bad"})", std::nullopt},
      {R"({"api_root":5})", std::nullopt},
      {R"([])", std::nullopt},
      {"null", std::nullopt},
      {"<html>", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(parseFirstAPI(in), want) << in;
}

TEST(APIURL, UnwrapAny) {
  struct Case {
    std::string in;
    std::string out;  // the document when ok
    std::string err;  // the error text otherwise
  };
  // Two wrappers are recognised: code with data, and statusCode with body. A body is returned as
  // its decoded string, so the escaped quotes in the fifth case disappear. Input that fits neither
  // wrapper comes back unchanged, including code 0, an empty body and text that is not JSON.
  const std::vector<Case> cases = {
      {R"({"code":200,"msg":"ok","data":{"api_root":"x.com"}})", R"({"api_root":"x.com"})", ""},
      {R"({"code":500,"msg":"boom","data":null})", "", "code 500: boom"},
      {R"({"code":200,"msg":"ok"})", R"({"code":200,"msg":"ok"})", ""},  // no data: not an envelope
      {R"({"code":0,"data":{"a":1}})", R"({"code":0,"data":{"a":1}})", ""},
      {R"({"statusCode":200,"body":"{\"api_root\":\"\"}"})", R"({"api_root":""})", ""},
      {R"({"statusCode":204,"body":"x"})", "x", ""},
      {R"({"statusCode":502,"body":"bad gateway"})", "", "Lambda response error: status 502: bad gateway"},
      {R"({"statusCode":200,"body":""})", R"({"statusCode":200,"body":""})", ""},
      {R"({"api_root":"x.com"})", R"({"api_root":"x.com"})", ""},
      {"not json", "not json", ""},
  };
  for (const auto& c : cases) {
    auto r = unwrapAny(c.in);
    // An empty err marks a case that must succeed. The ASSERT guards the dereference of the result
    // below it.
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().message();
      EXPECT_EQ(*r, c.out) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message(), c.err) << c.in;
    }
  }
}

TEST(APIRaceOptions, FromEnvironment) {
  struct Var {
    const char* name;
    const char* value;
  };
  // Unsets the five variables first, so values from the shell running the tests cannot leak in,
  // and reads the options before unsetting what it set.
  auto with = [](std::vector<Var> vars) {
    for (const char* n : {"ZORVANE_API_URL", "ZORVANE_API_RACER", "ZORVANE_API_TIMEOUT", "ZORVANE_API_NO_CACHE",
                          "ZORVANE_API_PROXY"})
      unsetenv(n);
    for (const auto& v : vars) setenv(v.name, v.value, 1);
    auto o = apiRaceOptionsFromEnv("/tmp/x/cache.bin");
    for (const auto& v : vars) unsetenv(v.name);
    return o;
  };
  auto d = with({});
  EXPECT_EQ(d.Racer, "auto");
  EXPECT_EQ(d.Timeout, Duration(8s));
  EXPECT_FALSE(d.NoCache);
  EXPECT_EQ(d.CachePath, "/tmp/x/cache.bin");
  EXPECT_EQ(d.gatewayBase, settings().gateway_base);
  EXPECT_TRUE(automatic(d));

  auto o = with({{"ZORVANE_API_URL", "  https://h/api  "},
                 {"ZORVANE_API_RACER", " Lambda "},
                 {"ZORVANE_API_TIMEOUT", "3"},
                 {"ZORVANE_API_NO_CACHE", "1"},
                 {"ZORVANE_API_PROXY", " http://127.0.0.1:3128 "}});
  EXPECT_EQ(o.ForceURL, "https://h/api");
  EXPECT_EQ(o.Racer, "Lambda");
  EXPECT_EQ(o.Timeout, Duration(3s));
  EXPECT_TRUE(o.NoCache);
  EXPECT_EQ(o.Proxy, "http://127.0.0.1:3128");
  EXPECT_FALSE(automatic(o));

  // Anything but a positive whole number of seconds falls back to the default of 8 s, a unit
  // suffix included.
  for (const char* t : {"0", "-2", "1.5", "x", "3s"}) EXPECT_EQ(with({{"ZORVANE_API_TIMEOUT", t}}).Timeout, Duration(8s)) << t;
  EXPECT_TRUE(automatic(with({{"ZORVANE_API_RACER", "AUTO"}})));
  EXPECT_FALSE(automatic(with({{"ZORVANE_API_RACER", "direct"}})));

  // A candidate is refused when it equals the gateway or the base that has just failed. The
  // comparison ignores case and a trailing slash, and an empty failedBase rules nothing out.
  apiRaceOptions c;
  c.gatewayBase = "https://gw.x.com";
  c.failedBase = "https://api.x.com/";
  EXPECT_FALSE(canUsePrimary(c, "https://GW.x.com"));
  EXPECT_FALSE(canUsePrimary(c, "https://api.x.com"));
  EXPECT_TRUE(canUsePrimary(c, "https://api.y.com"));
  c.failedBase.clear();
  EXPECT_TRUE(canUsePrimary(c, "https://api.x.com"));
}

}  // namespace
}  // namespace zv
