// The built client's manual rule update against the sandbox's rule mirror,
// which serves the lists over HTTPS with the sandbox's own CA, as the real
// mirrors do with public ones.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "integration/stack.h"
#include "sandbox/pki.h"
#include "testing/testing.h"

namespace zv::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

class RulesTest : public StackTest {
 protected:
  fs::path cacheFile(const char* name) const { return cfgPath_.parent_path() / name; }
};

TEST_F(RulesTest, UpdateOverHttpsFromTheMirror) {
  const json settings = json::parse(read_file(ep_["client_settings"].get<std::string>()));
  ASSERT_EQ(settings["china_domain_sources"].size(), 1u);
  ASSERT_TRUE(settings["china_domain_sources"][0].get<std::string>().starts_with("https://"));
  ASSERT_TRUE(settings["china_ip_sources"][0].get<std::string>().starts_with("https://"));

  json r = control("POST", "/v1/rules/update");
  ASSERT_EQ(r["ok"], true) << r.dump() << client_->stderr_text();
  EXPECT_EQ(r["rules"]["source"], "downloaded");
  EXPECT_GT(r["rules"]["domains"].get<int>(), 50000);
  EXPECT_GT(r["rules"]["ip_ranges"].get<int>(), 3000);
  EXPECT_EQ(control("GET", "/v1/status")["rules"]["source"], "downloaded");

  // Both lists came through the TLS front and were cached as served.
  const json stats = sandboxStats();
  EXPECT_GE(stats["mirror"]["served_full"].get<int>(), 2);
  EXPECT_GE(stats["mirror_front"]["accepted"].get<int>(), 1);
  EXPECT_EQ(stats["mirror_front"]["handshake_failures"], 0);
  EXPECT_TRUE(read_file(cacheFile("china-ips.txt")) == read_file(fs::path(ZV_CHINA_DATA_DIR) / "china-ips.txt"));
}

// The same client trusting only another CA: the mirror's certificate is
// refused and the built-in lists stay.
class RulesUntrustedTest : public RulesTest {
 protected:
  void editEnv(std::map<std::string, std::string>& env) override {
    const fs::path other = dir_ / "other-ca.pem";
    write_file(other, otherCA());
    env["SSL_CERT_FILE"] = other.string();
  }
  // A CA that did not sign the sandbox's certificates.
  static std::string otherCA() { return sandbox::Pki::make("zv other CA").ca_pem; }
};

TEST_F(RulesUntrustedTest, UpdateRefusesTheCertificate) {
  json r = control("POST", "/v1/rules/update");
  EXPECT_EQ(r["ok"], false) << r.dump();
  const std::string msg = r["msg"].get<std::string>();
  EXPECT_TRUE(msg.starts_with("china: download domains: ")) << msg;
  EXPECT_NE(msg.find("certificate"), std::string::npos) << msg;
  EXPECT_EQ(r["rules"]["source"], "builtin");
  EXPECT_FALSE(fs::exists(cacheFile("china-domains.txt")));
  EXPECT_EQ(sandboxStats()["mirror"]["served_full"], 0);
}

}  // namespace
}  // namespace zv::testing
