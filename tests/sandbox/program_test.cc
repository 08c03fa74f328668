// The built zv-sandbox program: its endpoint line, the client files it
// writes, and its control endpoint.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "integration/child.h"
#include "runtime/tcp.h"
#include "testing/testing.h"

namespace zv::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string get(const std::string& url) {
  const std::string addr = url.substr(7, url.find('/', 7) - 7);
  const std::string path = url.substr(7 + addr.size());
  return run<std::string>([&]() -> Task<std::string> {
    return raw_exchange(addr, "GET " + path + " HTTP/1.1\r\nHost: " + addr + "\r\nConnection: close\r\n\r\n");
  });
}

// The 4 skips the blank line that ends the headers. Text without one gives an empty body.
std::string body_of(const std::string& raw) {
  auto split = raw.find("\r\n\r\n");
  return split == std::string::npos ? "" : raw.substr(split + 4);
}

TEST(SandboxProgram, PrintsEndpointsAndWiresTheClientToThem) {
  TempDir dir;
  const fs::path client_dir = dir / "client";
  Child child(build_dir() / "bin" / "zv-sandbox", {"--client-dir", client_dir.string(), "--client-port-offset", "7"},
              {}, dir.path());
  ASSERT_TRUE(child.started());
  json ep;
  // The program needs time to start, so its output is polled for up to 100 x 50 ms = 5 s. Parsing
  // waits for the line feed, since half a line would not be valid JSON, and the false argument
  // turns a parse failure into a discarded value instead of an exception.
  for (int i = 0; i < 100 && !ep.is_object(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::string out = child.stdout_text();
    if (out.find('\n') != std::string::npos) ep = json::parse(out.substr(0, out.find('\n')), nullptr, false);
  }
  ASSERT_TRUE(ep.is_object()) << child.stderr_text();

  for (const char* key : {"broker", "target", "mirror_domains_plain", "mirror_ips_plain", "control"})
    EXPECT_TRUE(ep[key].is_string() && ep[key].get<std::string>().starts_with("http://127.0.0.1:")) << key;
  for (const char* key : {"mirror_domains", "mirror_ips"})
    EXPECT_TRUE(ep[key].is_string() && ep[key].get<std::string>().starts_with("https://mirror.sandbox.localhost:"))
        << key;
  EXPECT_TRUE(ep["bridge"].is_string() && ep["bridge"].get<std::string>().starts_with("127.0.0.1:"));
  EXPECT_TRUE(ep["exit_host"].is_string() && !ep["exit_host"].get<std::string>().empty());

  // The client's settings point its rule updater at the mirror.
  const json settings = json::parse(read_file(ep["client_settings"].get<std::string>()), nullptr, false);
  // The settings must name the https mirrors, not the plain ones that this test reads directly.
  EXPECT_EQ(settings["china_domain_sources"], json::array({ep["mirror_domains"]}));
  EXPECT_EQ(settings["china_ip_sources"], json::array({ep["mirror_ips"]}));
  EXPECT_EQ(settings["port_offset"], "7");
  const json config = json::parse(read_file(ep["client_config"].get<std::string>()), nullptr, false);
  EXPECT_EQ(config["broker_url"], ep["broker"]);

  // Every service answers on the address it announced.
  EXPECT_NE(get(ep["broker"].get<std::string>() + "/v1/info").find("200 OK"), std::string::npos);
  // The only request this test sends to the target, which is why the statistics below must show
  // exactly 1.
  EXPECT_EQ(body_of(get(ep["target"].get<std::string>() + "/bytes/5")).size(), 5u);
  EXPECT_GT(body_of(get(ep["mirror_ips_plain"])).size(), 10000u);
  const json stats = json::parse(body_of(get(ep["control"].get<std::string>() + "/sandbox/stats")), nullptr, false);
  for (const char* key : {"broker", "bridge", "exit", "target", "mirror"}) EXPECT_TRUE(stats[key].is_object()) << key;
  EXPECT_EQ(stats["target"]["requests"], 1);
  const json switches =
      json::parse(body_of(get(ep["control"].get<std::string>() + "/sandbox/switches")), nullptr, false);
  EXPECT_EQ(switches["mirror_truncated"]["on"], false);

  // The program has to handle the signal and exit with 0 within 5 s; a process killed by SIGTERM
  // would not report that.
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(std::chrono::seconds(5)), std::optional<int>(0)) << child.stderr_text();
}

}  // namespace
}  // namespace zv::testing
