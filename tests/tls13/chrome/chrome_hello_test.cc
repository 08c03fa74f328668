// Chromium's own ClientHello, captured on a loopback listener, against the
// "chrome" hello field by field: the same cipher suites, the same set of
// extensions with the same contents; random values (GREASE, key shares,
// the GREASE ECH, the order Chromium shuffles) aside.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "lib/tls13/browser_hello.h"
#include "lib/tls13/key_share.h"
#include "testing/testing.h"
#include "tls13/parsed_hello.h"

namespace zv::tls13 {
namespace {

using testing::is_grease;
using testing::key_share_shape;
using testing::parse_hello;
using testing::ParsedHello;
using testing::u16_list;

constexpr const char* kChromium = "/usr/bin/chromium";
constexpr std::string_view kHost = "test.example";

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

// Starts Chromium headless on https://test.example:port/ with the name
// mapped to the loopback address, takes the first ClientHello that
// reaches the listener, and stops Chromium (its whole process group).
Bytes capture_chromium_hello(zv::testing::TempDir& profile) {
  const int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(ls, 8) != 0 ||
      getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(ls);
    return {};
  }
  const std::string url = "https://" + std::string(kHost) + ":" + std::to_string(ntohs(addr.sin_port)) + "/";
  const std::string rules = "--host-resolver-rules=MAP " + std::string(kHost) + " 127.0.0.1";
  const std::string data_dir = "--user-data-dir=" + profile.path().string();
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    if (!freopen("/dev/null", "w", stdout) || !freopen("/dev/null", "w", stderr)) _exit(126);
    execl(kChromium, kChromium, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
          "--disable-background-networking", "--disable-component-update", data_dir.c_str(), rules.c_str(),
          url.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  setpgid(pid, pid);
  Bytes hello;
  pollfd p{ls, POLLIN, 0};
  if (poll(&p, 1, 60000) > 0) {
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
  return hello;
}

Bytes our_chrome_hello() {
  BrowserHelloInput in;
  in.server_name = kHost;
  RAND_bytes(in.random.data(), static_cast<int>(in.random.size()));
  in.session_id.resize(32);
  RAND_bytes(in.session_id.data(), 32);
  for (auto g : browser_key_share_groups(Browser::chrome)) {
    auto share = KeyShare::generate(g);
    EXPECT_TRUE(share.has_value());
    in.key_shares.push_back({g, share->public_share()});
  }
  auto parts = browser_hello_parts(Browser::chrome, in, [](std::span<u8> out) {
    RAND_bytes(out.data(), static_cast<int>(out.size()));
  });
  EXPECT_TRUE(parts.has_value()) << parts.error().message();
  return encode_client_hello(*parts);
}

// GREASE values replaced by one placeholder in a list of 16-bit values.
std::vector<std::uint16_t> without_grease(std::vector<std::uint16_t> v) {
  for (auto& x : v)
    if (is_grease(x)) x = 0x0a0a;
  return v;
}

// The extensions by type (GREASE types under one placeholder, counted).
std::multiset<std::uint16_t> extension_types(const ParsedHello& h) {
  std::multiset<std::uint16_t> s;
  for (const auto& [t, d] : h.extensions) s.insert(is_grease(t) ? 0x0a0a : t);
  return s;
}

TEST(ChromeHello, MatchesChromiumsOwn) {
  if (!std::filesystem::exists(kChromium)) GTEST_SKIP() << "no " << kChromium;
  zv::testing::TempDir profile;
  const Bytes theirs_wire = capture_chromium_hello(profile);
  ASSERT_FALSE(theirs_wire.empty()) << "no ClientHello from Chromium";
  const auto theirs = parse_hello(theirs_wire);
  const auto ours = parse_hello(our_chrome_hello());
  ASSERT_TRUE(theirs.has_value());
  ASSERT_TRUE(ours.has_value());

  EXPECT_EQ(ours->session_id.size(), theirs->session_id.size());
  EXPECT_EQ(ours->compression, theirs->compression);
  EXPECT_EQ(without_grease(ours->cipher_suites), without_grease(theirs->cipher_suites));
  EXPECT_EQ(extension_types(*ours), extension_types(*theirs));
  // GREASE extensions at both ends: an empty one first, a one-byte one last.
  for (const ParsedHello* h : {&*ours, &*theirs}) {
    EXPECT_TRUE(is_grease(h->extensions.front().first));
    EXPECT_TRUE(h->extensions.front().second.empty());
    EXPECT_TRUE(is_grease(h->extensions.back().first));
    EXPECT_EQ(h->extensions.back().second, Bytes{0});
  }

  for (const auto& [type, body] : theirs->extensions) {
    if (is_grease(type)) continue;
    SCOPED_TRACE("extension " + std::to_string(type));
    const Bytes* mine = ours->find(type);
    ASSERT_NE(mine, nullptr);
    switch (type) {
      case ext::supported_groups:
      case ext::signature_algorithms:
        EXPECT_EQ(without_grease(u16_list(*mine, 2)), without_grease(u16_list(body, 2)));
        break;
      case ext::supported_versions:
        EXPECT_EQ(without_grease(u16_list(*mine, 1)), without_grease(u16_list(body, 1)));
        break;
      case ext::key_share: {
        auto a = key_share_shape(*mine), b = key_share_shape(body);
        ASSERT_EQ(a.size(), b.size());
        for (std::size_t i = 0; i < a.size(); ++i) {
          EXPECT_EQ(is_grease(a[i].first) ? 0x0a0a : a[i].first, is_grease(b[i].first) ? 0x0a0a : b[i].first);
          EXPECT_EQ(a[i].second, b[i].second);
        }
        break;
      }
      case 0xfe0d: {
        // Outer type and cipher suite agree; the config id, key and payload
        // are random, the payload one of Chromium's sizes.
        ASSERT_GE(body.size(), 42u);
        ASSERT_GE(mine->size(), 42u);
        EXPECT_EQ(Bytes(mine->begin(), mine->begin() + 5), Bytes(body.begin(), body.begin() + 5));
        EXPECT_EQ(get_u16(&(*mine)[6]), get_u16(&body[6]));
        const std::size_t payload = get_u16(&body[40]);
        EXPECT_TRUE(payload == 144 || payload == 176 || payload == 208 || payload == 240) << payload;
        EXPECT_EQ(body.size(), 42 + payload);
        break;
      }
      default:
        EXPECT_EQ(*mine, body);
    }
  }
}

}  // namespace
}  // namespace zv::tls13
