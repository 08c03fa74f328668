// Firefox's own ClientHello against the "firefox" hello field by field:
// the same cipher suites, the same extensions in the same order (Firefox
// does not shuffle them) with the same contents; random values (key
// shares, the GREASE ECH's config id, key and payload) aside.
//
// Firefox runs in a network namespace made for the capture with only its
// loopback interface up, so nothing it starts can leave the machine; the
// test host name is mapped to 127.0.0.1 by its profile.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "lib/tls13/browser_hello.h"
#include "lib/tls13/key_share.h"
#include "testing/testing.h"
#include "tls13/parsed_hello.h"

namespace zv::tls13 {
namespace {

using testing::key_share_shape;
using testing::parse_hello;
using testing::ParsedHello;

constexpr const char* kFirefox = "/usr/bin/firefox-esr";
constexpr std::string_view kHost = "test.example";

// A fresh profile: the test name resolves to loopback, and the update,
// telemetry, safe-browsing, captive-portal and connectivity services are
// off.
constexpr std::string_view kUserJs = R"(user_pref("network.dns.localDomains", "test.example");
user_pref("network.trr.mode", 5);
user_pref("network.connectivity-service.enabled", false);
user_pref("network.captive-portal-service.enabled", false);
user_pref("app.update.enabled", false);
user_pref("app.update.auto", false);
user_pref("browser.safebrowsing.malware.enabled", false);
user_pref("browser.safebrowsing.phishing.enabled", false);
user_pref("browser.safebrowsing.downloads.enabled", false);
user_pref("browser.safebrowsing.downloads.remote.enabled", false);
user_pref("browser.safebrowsing.blockedURIs.enabled", false);
user_pref("browser.safebrowsing.provider.mozilla.updateURL", "");
user_pref("browser.safebrowsing.provider.google4.updateURL", "");
user_pref("toolkit.telemetry.enabled", false);
user_pref("toolkit.telemetry.unified", false);
user_pref("toolkit.telemetry.server", "");
user_pref("datareporting.healthreport.uploadEnabled", false);
user_pref("datareporting.policy.dataSubmissionEnabled", false);
user_pref("browser.shell.checkDefaultBrowser", false);
user_pref("browser.startup.homepage_override.mstone", "ignore");
user_pref("extensions.update.enabled", false);
user_pref("extensions.getAddons.cache.enabled", false);
user_pref("services.settings.server", "");
user_pref("network.prefetch-next", false);
)";

// Reads whole TLS records from fd until the handshake message they carry
// is complete, or gives up after the time limit.
Bytes read_client_hello(int fd, int limit_ms) {
  Bytes wire, message;
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, limit_ms) <= 0) return {};
    u8 buf[8192];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return {};
    wire.insert(wire.end(), buf, buf + n);
    message.clear();
    std::size_t at = 0;
    while (at + 5 <= wire.size() && at + 5 + get_u16(&wire[at + 3]) <= wire.size()) {
      if (wire[at] != 22) return {};
      message.insert(message.end(), wire.begin() + static_cast<std::ptrdiff_t>(at + 5),
                     wire.begin() + static_cast<std::ptrdiff_t>(at + 5 + get_u16(&wire[at + 3])));
      at += 5 + get_u16(&wire[at + 3]);
    }
    if (message.size() >= 4 && message.size() >= 4 + get_u24(&message[1])) {
      message.resize(4 + get_u24(&message[1]));
      return message;
    }
  }
}

bool loopback_up() {
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  close(s);
  return ok;
}

// Exit codes of the capturing child.
constexpr int kCaptured = 0, kNoNamespace = 3, kNoHello = 4;

// In a new network namespace (this process's own): listens on loopback,
// starts Firefox headless on https://test.example:port/, takes the first
// ClientHello, stops Firefox's whole process group and writes the hello
// to out_fd.
[[noreturn]] void capture_in_namespace(const std::filesystem::path& profile, const std::filesystem::path& home,
                                       int out_fd) {
  if (unshare(CLONE_NEWNET) != 0 || !loopback_up()) _exit(kNoNamespace);
  const int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (ls < 0 || bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(ls, 8) != 0 ||
      getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    _exit(kNoNamespace);
  const std::string url = "https://" + std::string(kHost) + ":" + std::to_string(ntohs(addr.sin_port)) + "/";
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    if (!freopen("/dev/null", "w", stdout) || !freopen("/dev/null", "w", stderr)) _exit(126);
    setenv("HOME", home.c_str(), 1);
    setenv("MOZ_CRASHREPORTER_DISABLE", "1", 1);
    unsetenv("DISPLAY");
    execl(kFirefox, kFirefox, "--headless", "--no-remote", "--profile", profile.c_str(), url.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  if (pid < 0) _exit(kNoHello);
  setpgid(pid, pid);
  Bytes hello;
  pollfd p{ls, POLLIN, 0};
  if (poll(&p, 1, 90000) > 0) {
    const int c = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) {
      hello = read_client_hello(c, 10000);
      close(c);
    }
  }
  close(ls);
  kill(-pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  kill(-pid, SIGKILL);  // any of its helpers still in the group
  for (std::size_t at = 0; at < hello.size();) {
    const ssize_t n = write(out_fd, hello.data() + at, hello.size() - at);
    if (n <= 0) _exit(kNoHello);
    at += static_cast<std::size_t>(n);
  }
  _exit(hello.empty() ? kNoHello : kCaptured);
}

struct Capture {
  int code = kNoHello;
  Bytes hello;
};

Capture capture_firefox_hello(const zv::testing::TempDir& dir) {
  const auto profile = dir / "profile", home = dir / "home";
  std::filesystem::create_directories(profile);
  std::filesystem::create_directories(home);
  zv::testing::write_file(profile / "user.js", std::string(kUserJs));
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    capture_in_namespace(profile, home, fds[1]);
  }
  close(fds[1]);
  Capture out;
  u8 buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.hello.insert(out.hello.end(), buf, buf + n);
  close(fds[0]);
  int status = 0;
  if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status)) out.code = WEXITSTATUS(status);
  return out;
}

Bytes our_firefox_hello() {
  BrowserHelloInput in;
  in.server_name = kHost;
  RAND_bytes(in.random.data(), static_cast<int>(in.random.size()));
  in.session_id.resize(32);
  RAND_bytes(in.session_id.data(), 32);
  for (auto g : browser_key_share_groups(Browser::firefox)) {
    auto share = KeyShare::generate(g);
    EXPECT_TRUE(share.has_value());
    in.key_shares.push_back({g, share->public_share()});
  }
  auto parts = browser_hello_parts(Browser::firefox, in, [](std::span<u8> out) {
    RAND_bytes(out.data(), static_cast<int>(out.size()));
  });
  EXPECT_TRUE(parts.has_value()) << parts.error().message();
  return encode_client_hello(*parts);
}

std::vector<std::uint16_t> extension_order(const ParsedHello& h) {
  std::vector<std::uint16_t> t;
  for (const auto& [type, body] : h.extensions) t.push_back(type);
  return t;
}

TEST(FirefoxHello, MatchesFirefoxsOwn) {
  if (!std::filesystem::exists(kFirefox)) GTEST_SKIP() << "no " << kFirefox;
  zv::testing::TempDir dir;
  const Capture cap = capture_firefox_hello(dir);
  if (cap.code == kNoNamespace) GTEST_SKIP() << "cannot make a network namespace for the browser";
  ASSERT_EQ(cap.code, kCaptured) << "no ClientHello from Firefox";
  const Bytes ours_wire = our_firefox_hello();
  const auto theirs = parse_hello(cap.hello);
  const auto ours = parse_hello(ours_wire);
  ASSERT_TRUE(theirs.has_value());
  ASSERT_TRUE(ours.has_value());

  EXPECT_EQ(ours->session_id.size(), theirs->session_id.size());
  EXPECT_EQ(ours->compression, theirs->compression);
  EXPECT_EQ(ours->cipher_suites, theirs->cipher_suites);
  // No GREASE and no shuffling: the very same order.
  EXPECT_EQ(extension_order(*ours), extension_order(*theirs));
  // Key shares of the same sizes and an ECH of the same size: the same
  // length to the byte.
  EXPECT_EQ(ours_wire.size(), cap.hello.size());

  for (const auto& [type, body] : theirs->extensions) {
    SCOPED_TRACE("extension " + std::to_string(type));
    const Bytes* mine = ours->find(type);
    ASSERT_NE(mine, nullptr);
    switch (type) {
      case ext::key_share:
        EXPECT_EQ(key_share_shape(*mine), key_share_shape(body));
        break;
      case 0xfe0d: {
        // Outer, HKDF-SHA256, one of the two AEADs Firefox draws from, a
        // 32-byte key and a payload of its one size; the config id, key
        // and payload are random.
        ASSERT_EQ(body.size(), 42u + 239);
        ASSERT_EQ(mine->size(), body.size());
        EXPECT_EQ(Bytes(mine->begin(), mine->begin() + 3), Bytes(body.begin(), body.begin() + 3));
        for (const Bytes* e : {mine, &body}) {
          const unsigned aead = get_u16(&(*e)[3]);
          EXPECT_TRUE(aead == 0x0001 || aead == 0x0003) << aead;
          EXPECT_EQ(get_u16(&(*e)[6]), 32u);
          EXPECT_EQ(get_u16(&(*e)[40]), 239u);
        }
        break;
      }
      default:
        EXPECT_EQ(*mine, body);
    }
  }
}

}  // namespace
}  // namespace zv::tls13
