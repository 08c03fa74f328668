// End-to-end tests of the built client program.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "integration/child.h"
#include "runtime/tcp.h"
#include "testing/offline_settings.h"
#include "testing/testing.h"

namespace zv::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Asking for port 0 makes the system pick a free port. The listener lives only until the return,
// so the client can bind the address afterwards, or nobody does and it serves as a broker that
// refuses connections.
std::string freeAddr() {
  asio::io_context ioc;
  auto ln = TcpListener::listen(ioc.get_executor(), "127.0.0.1:0");
  return (*ln)->address();
}

// head holds the status line and headers without the blank line that ends them, and body is
// whatever followed it.
struct Reply {
  int status = 0;
  std::string head, body;
};

// One HTTP/1.1 exchange with "Connection: close"; status 0 when nothing answered.
Reply httpRequest(const std::string& addr, const std::string& method, const std::string& path,
                  const std::string& host, const std::vector<std::string>& headers = {}) {
  // The Host header is separate from the address dialled, so a test can reach the loopback port
  // while naming a foreign host.
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n";
  for (auto& h : headers) req += h + "\r\n";
  if (method == "POST") req += "Content-Length: 0\r\n";
  req += "\r\n";
  std::string raw = run<std::string>([&]() -> Task<std::string> { return raw_exchange(addr, req); });
  Reply r;
  auto split = raw.find("\r\n\r\n");
  // "HTTP/1.1 " takes 9 characters and the code 3, hence the minimum of 12: "HTTP/1.1 403
  // Forbidden" gives 403. A shorter answer, or one without the blank line, keeps status 0.
  if (raw.size() < 12 || split == std::string::npos) return r;
  r.status = std::stoi(raw.substr(9, 3));
  r.head = raw.substr(0, split);
  r.body = raw.substr(split + 4);
  return r;
}

// Gives an object only for a 200 answer with a JSON object as its body. Any other status gives
// null and a body that does not parse gives a discarded value, so callers test is_object() and no
// parse error is thrown.
json status(const std::string& addr) {
  Reply r = httpRequest(addr, "GET", "/v1/status", addr);
  if (r.status != 200) return json();
  return json::parse(r.body, nullptr, false);
}

// Polls up to 150 times with 100 ms pauses, about 15 s plus the requests themselves. The zero wait
// checks once whether the child has exited, with whatever status, so a client that refuses to
// start fails the test early instead of using up the limit.
bool waitForStatus(const std::string& addr, Child& child) {
  for (int i = 0; i < 150; ++i) {
    if (status(addr).is_object()) return true;
    if (child.wait(0ms)) return false;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

fs::path client() { return build_dir() / "bin" / "zorvane-client"; }

// Each test gets a fresh fixture, and so its own directory for the config, settings and captured
// output. Children are locals of the test body, so they are killed and reaped before dir_ is
// destroyed.
class ClientTest : public ::testing::Test {
 protected:
  // A configuration with every listener on a free loopback port and the
  // broker pointing at a closed one.
  json baseConfig() {
    // Kept because the tests talk to this address. Another call replaces it, so finish with the
    // earlier client first.
    control_ = freeAddr();
    return json{{"control_addr", control_},  {"socks_addr", freeAddr()},
                {"http_addr", freeAddr()},   {"broker_url", "http://" + freeAddr()}};
  }
  // The path is the same on every call, so a second config replaces the first along with anything
  // the client saved in it.
  fs::path writeConfig(const json& j) {
    auto p = dir_ / "zorvane-client.json";
    write_file(p, j.dump(2));
    return p;
  }
  // emplace leaves an existing key alone, so entries passed by the test win over these defaults.
  // write_offline_settings runs even when the test names its own settings file, so the two must
  // not share a path.
  std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) {
    extra.emplace("XDG_CONFIG_HOME", (dir_ / "xdg").string());
    // Never the machine's own desktop settings.
    extra.emplace("DBUS_SESSION_BUS_ADDRESS", "");
    extra.emplace("XDG_CURRENT_DESKTOP", "");
    extra.emplace("ZORVANE_SETTINGS", zv::testing::write_offline_settings(dir_.path()).string());
    return extra;
  }
  TempDir dir_;
  std::string control_;
};

TEST_F(ClientTest, ServesStatusGuardsAndStopsCleanlyOnSignals) {
  // Each pass writes a new config with new ports and no device_id, so the client has to make an
  // identity both times.
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    auto cfg = writeConfig(baseConfig());
    Child c(client(), {"-no-open", "-c", cfg.string()}, env(), dir_.path());
    ASSERT_TRUE(c.started());
    ASSERT_TRUE(waitForStatus(control_, c)) << c.stderr_text();

    json s = status(control_);
    EXPECT_EQ(s["mode"], "socks");
    EXPECT_EQ(s["app_version"], "1.5.1");
    EXPECT_EQ(s["app_brand"], "Zorvane");
    EXPECT_EQ(s["control_url"], "http://" + control_);
    EXPECT_EQ(s["is_mobile"], false);
    EXPECT_EQ(s["selected_node"], "auto");

    // The guard, from outside the process.
    EXPECT_EQ(httpRequest(control_, "GET", "/v1/status", "evil.example").status, 403);
    EXPECT_EQ(httpRequest(control_, "GET", "/", "192.168.1.2:9976").status, 403);
    // From here the Host is the right one, so a 403 can only come from the added header.
    EXPECT_EQ(httpRequest(control_, "GET", "/v1/status", control_, {"Origin: http://evil.example"}).status, 403);
    EXPECT_EQ(httpRequest(control_, "GET", "/v1/status", control_, {"Sec-Fetch-Site: cross-site"}).status, 403);
    Reply wrong = httpRequest(control_, "GET", "/v1/connect", control_);
    EXPECT_EQ(wrong.status, 405);
    EXPECT_NE(wrong.head.find("Allow: POST"), std::string::npos);
    Reply page = httpRequest(control_, "GET", "/", control_);
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.head.find("Content-Type: text/html; charset=utf-8"), std::string::npos);
    EXPECT_NE(page.head.find("X-Frame-Options: DENY"), std::string::npos);
    EXPECT_EQ(httpRequest(control_, "GET", "/v1/none", control_).status, 404);

    // The file was rewritten in normal form, private to the user.
    struct stat st {};
    ASSERT_EQ(::stat(cfg.c_str(), &st), 0);
    // st_mode also carries the file type; the mask leaves just the permission bits.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    json file = json::parse(read_file(cfg));
    EXPECT_TRUE(file["device_id"].get<std::string>().starts_with("zv-"));
    // Three characters of prefix and 32 of identifier.
    EXPECT_EQ(file["device_id"].get<std::string>().size(), 35u);

    c.signal(sig);
    auto rc = c.wait(15s);
    ASSERT_TRUE(rc.has_value()) << "still running after the signal";
    // Child::wait reports death by signal as a negative number, -15 for SIGTERM, so 0 shows that
    // the client handled the signal and exited by itself.
    EXPECT_EQ(*rc, 0) << c.stderr_text();
    EXPECT_NE(c.stderr_text().find("shutting down: disconnecting and clearing system proxy"), std::string::npos);
    // The device identity never changes once made.
    std::string id = file["device_id"];
    Child again(client(), {"-no-open", "-c", cfg.string()}, env(), dir_.path());
    ASSERT_TRUE(waitForStatus(control_, again));
    again.signal(SIGTERM);
    // The second run has to end before the file is read, so that anything it writes on the way out
    // is compared too.
    again.wait(15s);
    EXPECT_EQ(json::parse(read_file(cfg))["device_id"], id);
  }
}

TEST_F(ClientTest, RefusesToStart) {
  struct Case {
    const char* name;
    std::string file;  // empty: no file written
    std::vector<std::string> extra_args;
    std::map<std::string, std::string> env;
    int status;
    std::string message;
  };
  auto settings = dir_ / "settings.json";
  // Only the case that points ZORVANE_SETTINGS here reads this file; the others get the offline
  // settings from env().
  write_file(settings, "{broken");
  auto cfg = dir_ / "zorvane-client.json";
  std::vector<Case> cases = {
      {"malformed config", "{\"mode\": ", {}, {}, 1, "bad config " + cfg.string()},
      {"wrongly typed config", "{\"uid\": \"seven\"}", {}, {}, 1, "bad config " + cfg.string()},
      {"bad settings file", "{}", {}, {{"ZORVANE_SETTINGS", settings.string()}}, 1,
       "bad settings " + settings.string()},
      {"unknown flag", "{}", {"-bogus"}, {}, 2, "flag provided but not defined: -bogus"},
      {"help", "{}", {"-h"}, {}, 0, "Usage of"},
      {"help with two dashes", "{}", {"--help"}, {}, 0, "-no-open"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(cfg, c.file);
    std::vector<std::string> args = {"-no-open", "-c", cfg.string()};
    // The extra flags go first, so they are met before the valid ones.
    args.insert(args.begin(), c.extra_args.begin(), c.extra_args.end());
    Child p(client(), args, env(c.env), dir_.path());
    auto rc = p.wait(15s);
    // A client that started after all would still be running at the limit; the assertion then ends
    // the test and the destructor kills it.
    ASSERT_TRUE(rc.has_value());
    EXPECT_EQ(*rc, c.status);
    EXPECT_NE(p.stderr_text().find(c.message), std::string::npos) << p.stderr_text();
  }
}

TEST_F(ClientTest, TunModeWithoutAdministratorRunsSmartAndKeepsTheFile) {
  json j = baseConfig();
  j["mode"] = "tun";
  auto cfg = writeConfig(j);
  // A non-zero user id makes the client see itself as not elevated, even when the tests run as
  // root.
  Child c(client(), {"-no-open", "-c", cfg.string()}, env({{"ZORVANE_TEST_EUID", "501"}}), dir_.path());
  ASSERT_TRUE(waitForStatus(control_, c)) << c.stderr_text();
  json s = status(control_);
  EXPECT_EQ(s["mode"], "socks");
  EXPECT_EQ(s["elevated"], false);
  // The status shows the mode in use, while the file keeps the mode asked for: the fallback is not
  // written back.
  EXPECT_EQ(json::parse(read_file(cfg))["mode"], "tun");
  EXPECT_NE(c.stderr_text().find("tun: not elevated, starting in smart mode (global routing needs administrator)"),
            std::string::npos);
  c.signal(SIGTERM);
  // An empty optional is unequal to 0, so this fails on a timeout as well as on a bad exit status.
  EXPECT_EQ(c.wait(15s), 0);
}

TEST_F(ClientTest, LegacyAccountKeysMoveIntoTheSealedCache) {
  json j = baseConfig();
  j["api_token"] = "tok-123";
  j["api_email"] = "user@example.com";
  auto cfg = writeConfig(j);
  Child c(client(), {"-no-open", "-c", cfg.string()}, env(), dir_.path());
  ASSERT_TRUE(waitForStatus(control_, c)) << c.stderr_text();
  EXPECT_EQ(status(control_)["api_email"], "user@example.com");
  std::string text = read_file(cfg);
  // The key name and both values are searched for, so moving a value to another key of the file
  // would be caught.
  EXPECT_EQ(text.find("api_token"), std::string::npos) << text;
  EXPECT_EQ(text.find("tok-123"), std::string::npos);
  EXPECT_EQ(text.find("user@example.com"), std::string::npos);
  // The token lives on only in the sealed cache, never in the clear.
  std::string sealed = read_file(dir_ / "cache.bin");
  // Without this check an empty cache would pass the search below.
  EXPECT_FALSE(sealed.empty());
  EXPECT_EQ(sealed.find("tok-123"), std::string::npos);
  EXPECT_EQ(c.stderr_text().find("tok-123"), std::string::npos);
  c.signal(SIGTERM);
  EXPECT_EQ(c.wait(15s), 0);

  // A restart signs in from the cache alone.
  Child again(client(), {"-no-open", "-c", cfg.string()}, env(), dir_.path());
  ASSERT_TRUE(waitForStatus(control_, again)) << again.stderr_text();
  // The config no longer holds the address, so it can only have come from the cache.
  EXPECT_EQ(status(control_)["api_email"], "user@example.com");
  again.signal(SIGTERM);
  EXPECT_EQ(again.wait(15s), 0);
}

TEST_F(ClientTest, RegistersWithTheBrokerOnceAndStartsWithoutIt) {
  Child sandbox(build_dir() / "bin" / "zv-sandbox", {}, {}, dir_.path());
  json endpoints;
  // The sandbox prints its endpoints as JSON to standard output, which Child sends to a file. Text
  // that is still empty or half written parses to a discarded value, so the loop reads again, for
  // about 5 s at most.
  for (int i = 0; i < 100 && !endpoints.is_object(); ++i) {
    std::this_thread::sleep_for(50ms);
    endpoints = json::parse(sandbox.stdout_text(), nullptr, false);
  }
  ASSERT_TRUE(endpoints.is_object()) << sandbox.stderr_text();

  // With a uid but no secret the client registers again.
  json j = baseConfig();
  j["broker_url"] = endpoints["broker"];
  j["uid"] = 77;
  auto cfg = writeConfig(j);
  Child c(client(), {"-no-open", "-c", cfg.string()}, env(), dir_.path());
  ASSERT_TRUE(waitForStatus(control_, c)) << c.stderr_text();
  json file = json::parse(read_file(cfg));
  // The uid written above was 77, so a value of 1000 or more proves that it was replaced.
  EXPECT_GE(file["uid"].get<std::uint64_t>(), 1000u);
  EXPECT_EQ(file["secret"].get<std::string>().size(), 32u);
  EXPECT_NE(c.stderr_text().find("auto-registered as uid="), std::string::npos);
  c.signal(SIGTERM);
  EXPECT_EQ(c.wait(15s), 0);

  // A broker that cannot be reached is logged and start-up goes on.
  json k = baseConfig();
  // This overwrites the registered config, so the client has no uid or secret again, and its
  // broker address is now a closed port.
  auto cfg2 = writeConfig(k);
  Child d(client(), {"-no-open", "-c", cfg2.string()}, env(), dir_.path());
  ASSERT_TRUE(waitForStatus(control_, d)) << d.stderr_text();
  EXPECT_NE(d.stderr_text().find("auto-register failed: jrpc: v1.register_user: "), std::string::npos)
      << d.stderr_text();
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait(15s), 0);
  sandbox.signal(SIGTERM);
  EXPECT_EQ(sandbox.wait(5s), 0);
}

TEST_F(ClientTest, SettingsFileMovesPortsAndFolder) {
  // An offset that moves the default control port somewhere free.
  int offset = 0;
  std::string addr;
  // Starting from the process id makes parallel runs likely to try different ports. With pid 1234
  // the first offset is 300 + 34 = 334, giving control port 10310.
  for (int o = 300 + (::getpid() % 600); o <= 1000 && offset == 0; ++o) {
    asio::io_context ioc;
    std::string candidate = "127.0.0.1:" + std::to_string(9976 + o);
    // The listener is a temporary that is gone once the condition has been evaluated, so the port
    // is free again for the client.
    if (TcpListener::listen(ioc.get_executor(), candidate)) {
      offset = o;
      addr = candidate;
    }
  }
  ASSERT_NE(offset, 0);
  auto settings = dir_ / "settings.json";
  json sj = json::parse(read_file(zv::testing::write_offline_settings(dir_.path())));
  // The offset is written as a string, not as a number.
  sj["port_offset"] = std::to_string(offset);
  sj["brand_folder"] = "Resold";
  sj["no_such_key"] = 1;
  write_file(settings, sj.dump());
  // No -c here: the client must work out the config path and ports from its defaults and the
  // settings. control_ stays unset in this test, so addr is used instead.
  Child c(client(), {"-no-open"}, env({{"ZORVANE_SETTINGS", settings.string()}}), dir_.path());
  ASSERT_TRUE(waitForStatus(addr, c)) << c.stderr_text();
  json s = status(addr);
  EXPECT_EQ(s["app_brand"], "Resold");
  // The same offset moves the SOCKS port: 334 would give 10243.
  EXPECT_EQ(s["socks_addr"], "127.0.0.1:" + std::to_string(9909 + offset));
  auto file = dir_ / "xdg" / "Resold" / "zorvane-client.json";
  EXPECT_TRUE(fs::exists(file));
  // An unknown key is logged and does not stop the start.
  EXPECT_NE(c.stderr_text().find("settings: unknown key \"no_such_key\""), std::string::npos);
  c.signal(SIGTERM);
  EXPECT_EQ(c.wait(15s), 0);
}

}  // namespace
}  // namespace zv::testing
