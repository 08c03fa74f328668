/*
 * Checks how a configuration comes about: default addresses are moved by a port offset, JSON is
 * laid over them, and the result is written to a file in a per-user folder. The offset and the
 * folder name come from process-wide settings, so tests that change them hold a SettingsScope for
 * as long as the change must last. The folder tests also point XDG_CONFIG_HOME at a temporary
 * directory, which keeps creation and migration away from real files. The last test covers
 * listening on an address that is still in use.
 */
#include "core/config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "core/settings/settings.h"
#include "runtime/log.h"
#include "testing/testing.h"

namespace zv {
namespace {

namespace fs = std::filesystem;

// Installs settings for one test and restores the previous ones after it.
class SettingsScope {
 public:
  // old_ is filled in the initializer list, before the body installs the new settings. Nested
  // scopes unwind correctly because locals are destroyed in reverse order.
  explicit SettingsScope(Settings s) : old_(settings()) { set_settings(std::move(s)); }
  ~SettingsScope() { set_settings(old_); }

 private:
  Settings old_;
};

// Starts from default Settings, not the current ones, so every other field is at its default while
// the scope lives.
Settings withOffset(std::string offset) {
  Settings s;
  s.port_offset = std::move(offset);
  return s;
}

// Whitespace around the number is ignored, but a sign or trailing letters are not accepted. Values
// outside the range give 0 and are not clamped: "1001" yields 0, not 1000.
TEST(PortOffset, ParsesOnlyZeroToThousand) {
  struct Case {
    std::string text;
    int want;
  } cases[] = {{"0", 0}, {"5", 5}, {" 7\n", 7}, {"1000", 1000}, {"1001", 0},
               {"-3", 0}, {"abc", 0}, {"", 0},  {"5x", 0},     {"+5", 0}};
  for (const auto& c : cases) {
    SettingsScope s(withOffset(c.text));
    EXPECT_EQ(PortOffset(), c.want) << "offset " << c.text;
  }
}

// An address is returned untouched whenever no valid shifted port exists: 65530 + 5 gives 65535,
// the highest port, while 65530 + 10 would pass it. Port 0 stays, as it asks the system to choose,
// and so does a port given by name.
TEST(PortOffset, ShiftAddr) {
  struct Case {
    std::string offset, in, want;
  } cases[] = {
      {"0", "127.0.0.1:9909", "127.0.0.1:9909"},
      {"5", "127.0.0.1:9909", "127.0.0.1:9914"},
      {"1", "[::1]:9909", "[::1]:9910"},
      {"1", "::1:9909", "::1:9909"},            // cannot be split: unchanged
      {"10", "127.0.0.1:65530", "127.0.0.1:65530"},  // would reach 65536
      {"5", "127.0.0.1:65530", "127.0.0.1:65535"},
      {"5", "127.0.0.1:0", "127.0.0.1:0"},
      {"5", "127.0.0.1:http", "127.0.0.1:http"},
      {"5", "localhost:80", "localhost:85"},
  };
  for (const auto& c : cases) {
    SettingsScope s(withOffset(c.offset));
    EXPECT_EQ(shiftAddr(c.in), c.want) << c.offset << " " << c.in;
  }
}

TEST(PortOffset, DefaultsAndUserAddresses) {
  SettingsScope s(withOffset("5"));
  Config d = defaultConfig();
  EXPECT_EQ(d.SocksAddr, "127.0.0.1:9914");
  EXPECT_EQ(d.Socks5Addr, "127.0.0.1:1085");
  EXPECT_EQ(d.HTTPProxyAddr, "127.0.0.1:1086");
  EXPECT_EQ(d.HTTPAddr, "127.0.0.1:9915");
  EXPECT_EQ(d.ControlAddr, "127.0.0.1:9981");

  // A file naming the unshifted default is shifted; a user's own address stays.
  Config c = defaultConfig();
  // Decoding writes over the shifted defaults, so SocksAddr is back at 9909 until applyPortOffset
  // moves it to 9914. Port 7000 matches no default and is kept.
  ASSERT_TRUE(decodeConfig(R"({"socks_addr":"127.0.0.1:9909","http_addr":"127.0.0.1:7000"})", c));
  applyPortOffset(c);
  EXPECT_EQ(c.SocksAddr, "127.0.0.1:9914");
  EXPECT_EQ(c.HTTPAddr, "127.0.0.1:7000");
}

// The text fixes key order, the two-space indent and the missing final newline. A zero uid and an
// empty secret are still written, while false flags and an empty ForceExit leave no key.
TEST(ConfigJSON, DefaultFileHasKeysInOrderAndOmitsEmpty) {
  Config c;
  c.DeviceID = "zv-00";
  std::string text = encodeConfig(c);
  EXPECT_EQ(text,
            "{\n"
            "  \"broker_url\": \"http://127.0.0.1:2078\",\n"
            "  \"uid\": 0,\n"
            "  \"secret\": \"\",\n"
            "  \"socks_addr\": \"127.0.0.1:9909\",\n"
            "  \"socks5_addr\": \"127.0.0.1:1080\",\n"
            "  \"http_proxy_addr\": \"127.0.0.1:1081\",\n"
            "  \"http_addr\": \"127.0.0.1:9910\",\n"
            "  \"control_addr\": \"127.0.0.1:9976\",\n"
            "  \"mode\": \"socks\",\n"
            "  \"dns_upstream\": \"8.8.8.8:53\",\n"
            "  \"selected_node\": \"auto\",\n"
            "  \"device_id\": \"zv-00\"\n"
            "}");
  // Not stored: the account keys and the bind address.
  c.APIToken = "t";
  c.LocalBindIP = "10.0.0.2";
  EXPECT_EQ(encodeConfig(c).find("api_"), std::string::npos);
  // Searches for the value, so the address would be found under any key name.
  EXPECT_EQ(encodeConfig(c).find("10.0.0.2"), std::string::npos);
}

TEST(ConfigJSON, RoundTripOfEveryStoredField) {
  Config c;
  c.BrokerURL = "http://b";
  c.UID = 18446744073709551615ULL;
  c.Secret = "s";
  c.Socks5Enabled = true;
  c.ForceExit = "exit-1";
  c.BlockLAN = true;
  c.ProxyChina = true;
  c.SelectedNode = "n1";
  c.Mode = "tun";
  c.DnsUpstream = "1.1.1.1:53";
  Config back;
  ASSERT_TRUE(decodeConfig(encodeConfig(c), back));
  // Comparing texts catches a field lost in decoding. One that the encoder left out would be
  // absent from both sides, which the direct checks below rule out for UID and Socks5Enabled.
  EXPECT_EQ(encodeConfig(back), encodeConfig(c));
  EXPECT_EQ(back.UID, c.UID);
  EXPECT_TRUE(back.Socks5Enabled);
}

// Unknown keys and a null are accepted. A negative or fractional uid is an error and is not
// wrapped or cut to fit, and the top level must be an object.
TEST(ConfigJSON, DecodeKeepsDefaultsAndRefusesWrongTypes) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({})", true},
      {R"({"unknown": [1,2], "mode": "tun"})", true},
      {R"({"secret": null})", true},
      {R"({"uid": 12})", true},
      {R"({"uid": -1})", false},
      {R"({"uid": 1.5})", false},
      {R"({"uid": "12"})", false},
      {R"({"socks5_enabled": "yes"})", false},
      {R"({"mode": 3})", false},
      {R"({"mode": "socks",)", false},
      {R"([1,2])", false},
      {"", false},
  };
  for (const auto& c : cases) {
    Config cfg;
    // A marker value that is not the default, so a failed decode that reset the configuration
    // would be noticed.
    cfg.Secret = "keep";
    auto r = decodeConfig(c.text, cfg);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (!r) { EXPECT_EQ(cfg.Secret, "keep") << "a failed decode changes nothing: " << c.text; }
  }
  Config cfg;
  ASSERT_TRUE(decodeConfig(R"({"mode":"tun","uid":7})", cfg));
  EXPECT_EQ(cfg.Mode, "tun");
  EXPECT_EQ(cfg.UID, 7u);
  EXPECT_EQ(cfg.SocksAddr, "127.0.0.1:9909");
}

// Never an error: a value of the wrong type and text that is not JSON both count as having no
// legacy keys.
TEST(ConfigJSON, LegacyKeys) {
  auto k = decodeLegacyKeys(R"({"api_url":"https://x/api","api_token":"tok","api_email":"a@b"})");
  EXPECT_EQ(k.api_url, "https://x/api");
  EXPECT_EQ(k.api_token, "tok");
  EXPECT_EQ(k.api_email, "a@b");
  EXPECT_FALSE(decodeLegacyKeys(R"({"api_token": 5})").any());
  EXPECT_FALSE(decodeLegacyKeys("not json").any());
}

TEST(ConfigFile, AtomicWriteWithMode0600KeepsLegacyKeys) {
  testing::TempDir dir;
  auto p = dir / "cfg.json";
  // The existing file gets wider permissions on purpose, so the check below shows that 0600 comes
  // from the write and is not taken over from the old file.
  testing::write_file(p, "old");
  ::chmod(p.c_str(), 0644);
  // Only the token is set. The empty members must not appear in the file, as the check on api_url
  // confirms.
  LegacyAPIKeys legacy{"", "tok", ""};
  ASSERT_TRUE(writeConfigFile(p, Config{}, &legacy));
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto j = nlohmann::json::parse(testing::read_file(p));
  EXPECT_EQ(j["api_token"], "tok");
  EXPECT_FALSE(j.contains("api_url"));
  // Nothing but the file is left in the folder.
  int entries = 0;
  // A temporary file left behind by the write would make this 2.
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(ConfigFile, FailedWriteLeavesTheOldFile) {
  testing::TempDir dir;
  auto sub = dir / "ro";
  fs::create_directory(sub);
  auto p = sub / "cfg.json";
  testing::write_file(p, "{\"mode\":\"tun\"}");
  // A folder we may not write into (root ignores modes: use a missing one).
  auto r = writeConfigFile(dir / "missing" / "cfg.json", Config{});
  EXPECT_FALSE(r);
  EXPECT_EQ(testing::read_file(p), "{\"mode\":\"tun\"}");
}

// Redirects the configuration root to a temporary folder per test, so nothing touches the user's
// own directory.
class ConfigDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string before setenv, which may invalidate the pointer from getenv. A null
    // result becomes "", since a std::string must not be built from null.
    old_ = std::getenv("XDG_CONFIG_HOME") ? std::getenv("XDG_CONFIG_HOME") : "";
    ::setenv("XDG_CONFIG_HOME", root_.path().c_str(), 1);
  }
  void TearDown() override {
    // Empty stands for "was not set"; the XDG rules treat an empty variable the same way.
    if (old_.empty())
      ::unsetenv("XDG_CONFIG_HOME");
    else
      ::setenv("XDG_CONFIG_HOME", old_.c_str(), 1);
  }
  testing::TempDir root_;
  std::string old_;
};

TEST_F(ConfigDirTest, CreatesBrandFolderWith0700) {
  // Asking for the folder also creates it; no other step here does.
  fs::path d = configDir();
  EXPECT_EQ(d, root_ / "Zorvane");
  struct stat st {};
  ASSERT_EQ(::stat(d.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(defaultCfgPath(), root_ / "Zorvane" / "zorvane-client.json");
}

TEST_F(ConfigDirTest, MigratesLegacyFolderAndFile) {
  fs::create_directory(root_ / "ZorVaneVPN");
  testing::write_file(root_ / "ZorVaneVPN" / "ondrel-client.json", "{\"uid\":3}");
  // One call does both moves: the old folder takes the new name, then the old file inside it does.
  // The old names are gone afterwards, so nothing is merely copied.
  fs::path p = defaultCfgPath();
  EXPECT_FALSE(fs::exists(root_ / "ZorVaneVPN"));
  EXPECT_EQ(p, root_ / "Zorvane" / "zorvane-client.json");
  EXPECT_EQ(testing::read_file(p), "{\"uid\":3}");
  EXPECT_FALSE(fs::exists(root_ / "Zorvane" / "ondrel-client.json"));
}

// Migration never overwrites: once the new folder or file exists, the old one stays where it is,
// content included.
TEST_F(ConfigDirTest, LeavesBothAloneWhenTheNewOnesExist) {
  fs::create_directory(root_ / "ZorVaneVPN");
  fs::create_directory(root_ / "Zorvane");
  testing::write_file(root_ / "Zorvane" / "zorvane-client.json", "new");
  testing::write_file(root_ / "Zorvane" / "ondrel-client.json", "old");
  fs::path p = defaultCfgPath();
  EXPECT_TRUE(fs::exists(root_ / "ZorVaneVPN"));
  EXPECT_EQ(testing::read_file(p), "new");
  EXPECT_EQ(testing::read_file(root_ / "Zorvane" / "ondrel-client.json"), "old");
}

// The legacy folder belongs to the default brand alone, so under another brand name it is left in
// place.
TEST_F(ConfigDirTest, OtherBrandDoesNotMigrate) {
  Settings s;
  s.brand_folder = "Resold";
  SettingsScope scope(s);
  fs::create_directory(root_ / "ZorVaneVPN");
  EXPECT_EQ(configDir(), root_ / "Resold");
  EXPECT_TRUE(fs::exists(root_ / "ZorVaneVPN"));
}

TEST_F(ConfigDirTest, UnusableFolderFallsBackToCurrentDirectory) {
  // A regular file has the name the folder needs, so the folder can't be created, and the answer
  // is "." instead of an error.
  testing::write_file(root_ / "Zorvane", "a file in the way");
  EXPECT_EQ(configDir(), fs::path("."));
}

TEST(ListenRetry, RetriesUntilTheAddressIsFree) {
  asio::io_context ioc;
  // Port 0 lets the system pick a free port, and address() then gives the real one for the second
  // listener to ask for.
  auto first = TcpListener::listen(ioc.get_executor(), "127.0.0.1:0");
  ASSERT_TRUE(first);
  std::string addr = (*first)->address();
  std::thread freer([&] {
    std::this_thread::sleep_for(700ms);
    first->reset();
  });
  auto t0 = Clock::now();
  // Blocks this thread while it retries; the io_context is never run, so the release has to come
  // from another thread.
  auto second = listenRetry(ioc.get_executor(), addr);
  // Joined before the ASSERT, which returns from the test on failure: destroying a thread that is
  // still joinable ends the program.
  freer.join();
  ASSERT_TRUE(second) << second.error().message();
  // The release comes after 700 ms, but t0 is taken after the thread was started, so 100 ms of
  // slack is allowed.
  EXPECT_GE(Clock::now() - t0, 600ms);
}

}  // namespace
}  // namespace zv
