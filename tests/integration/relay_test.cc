// The built client connected through the sandbox's relay network: real
// curl through its proxies, many transfers at once, the routing decision
// seen from the exit, and a disconnect cutting proxied connections.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "integration/stack.h"
#include "runtime/command.h"
#include "runtime/tcp.h"
#include "testing/testing.h"

namespace zv::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// The sandbox exit answers this name with its download target.
constexpr const char* kTargetName = "target.sandbox.test";

// The tests judge the path by the exit's own counters, not by what the client reports, so traffic
// that went round the relay shows up as a count that did not move.
class RelayTest : public StackTest {
 protected:
  json exitStats() { return sandboxStats(); }
  std::string targetPort() { return portOf(ep_["target"].get<std::string>()); }
  std::string targetSha(std::uint64_t n) {
    // The scheme is cut off to leave host and port, and the digest is asked of the target at its
    // own address instead of through the client's proxies, so it does not depend on the path under
    // test.
    std::string t = ep_["target"].get<std::string>();
    auto body = httpCall(t.substr(t.find("//") + 2), "GET", "/sha256/" + std::to_string(n), "target");
    return body ? body->substr(0, 64) : "";
  }
  // Bytes the exit carried for a destination (0 when it never saw it).
  std::int64_t exitConns(const std::string& dest) {
    json s = exitStats();
    // -1 stands for stats that could not be read. It differs from 0, so the loopback check, which
    // expects exactly 0, cannot pass merely because the stats are missing.
    if (!s.is_object() || !s.contains("exit")) return -1;
    auto& d = s["exit"]["destinations"];
    if (!d.contains(dest)) return 0;
    // The count is of connections, so a download adds one whatever its size.
    return d[dest]["connections"].get<std::int64_t>();
  }
};

TEST_F(RelayTest, BrowsesThroughTheRelayAndLANGoesDirect) {
  json c = control("POST", "/v1/connect");
  ASSERT_EQ(c["ok"], true) << c.dump() << client_->stderr_text();
  ASSERT_EQ(c["connected"], true) << c.dump() << client_->stderr_text();
  json st = control("GET", "/v1/status");
  EXPECT_EQ(st["connected"]["exit"], "exit-1.sandbox");
  EXPECT_EQ(st["connected"]["broker_ok"], true);

  const std::uint64_t n = 64ull << 20;
  const std::string want = targetSha(n);
  // Without a whole 64-digit digest the comparisons below would mean nothing, so the test stops
  // here.
  ASSERT_EQ(want.size(), 64u);
  const std::string url = std::string("http://") + kTargetName + ":" + targetPort() + "/bytes/" + std::to_string(n);
  const std::string dest = std::string(kTargetName) + ":" + targetPort();

  // With --socks5-hostname curl leaves the name to the proxy, which is needed because the exit is
  // what answers it. For a plain http URL, -x alone sends the full URL in the request; -p makes
  // curl open a CONNECT tunnel first.
  struct Case {
    const char* name;
    std::vector<std::string> proxyArgs;
  } cases[] = {
      {"socks5 with remote names", {"--socks5-hostname", socks_}},
      {"http proxy, absolute form", {"-x", "http://" + http_}},
      {"http proxy, CONNECT tunnel", {"-p", "-x", "http://" + http_}},
  };
  for (const auto& tc : cases) {
    std::vector<std::string> args = {"-sS", "--noproxy", "", "-o", (dir_ / "dl").string()};
    args.insert(args.end(), tc.proxyArgs.begin(), tc.proxyArgs.end());
    args.push_back(url);
    // All three cases share one destination and its count keeps growing, so the baseline is taken
    // anew for each.
    std::int64_t before = exitConns(dest);
    auto r = runCurl(args);
    ASSERT_EQ(r.code, 0) << tc.name << ": " << r.out;
    auto sum = runCurl({"-s", "--noproxy", "*", "file://" + (dir_ / "dl").string(), "-o", "/dev/null", "-w",
                        "%{size_download}"});
    EXPECT_EQ(sum.out, std::to_string(n)) << tc.name;
    CommandOut sha = run<CommandOut>([&]() -> Task<CommandOut> {
      CommandSpec spec{.program = "sha256sum", .args = {(dir_ / "dl").string()}, .capture = true};
      Context bg = Context::background();
      auto x = co_await run_command(bg, spec);
      CommandOut o;
      if (x) o = CommandOut{x->exit_code, x->out};
      co_return o;
    });
    // sha256sum prints the file name after the digest, hence the cut to 64 characters.
    EXPECT_EQ(sha.out.substr(0, 64), want) << tc.name;
    EXPECT_EQ(exitConns(dest), before + 1) << tc.name << ": went through the exit";
  }

  // Loopback goes direct: the exit never sees it.
  std::string direct = "127.0.0.1:" + targetPort();
  // The request still enters through the SOCKS proxy, so its success together with an exit count
  // of 0 shows that the client itself dialled the target.
  auto r = runCurl({"-sS", "--noproxy", "", "--socks5-hostname", socks_, "-o", "/dev/null",
                    "http://" + direct + "/bytes/1000"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(exitConns(direct), 0);

  json usage = control("GET", "/v1/status")["usage"];
  // Three downloads of 64 MiB make at least 201,326,592 bytes. The four connections are those
  // downloads and the loopback request.
  EXPECT_GE(usage["down_bytes"].get<std::int64_t>(), std::int64_t(3 * n));
  EXPECT_GE(usage["nconns"].get<std::int64_t>(), 4);

  json d = control("POST", "/v1/disconnect");
  EXPECT_EQ(d["ok"], true);
  // Through the relay now fails: no session.
  r = runCurl({"-sS", "--noproxy", "", "--socks5-hostname", socks_, "-o", "/dev/null", url});
  EXPECT_NE(r.code, 0);
}

// SOCKS5 CONNECT by name, then one GET; returns the body's byte count and
// a cheap checksum to compare with the pattern's.
Task<Result<std::string>> socksGet(std::string proxy, std::string host, std::string port, std::string path) {
  Context bg = Context::background();
  auto c = co_await dial_tcp(bg, proxy);
  if (!c) co_return fail(c.error());
  auto& conn = **c;
  // The length is given because the greeting holds a zero byte, at which a plain C string would
  // end. It offers one method, no authentication.
  std::string hello("\x05\x01\x00", 3);
  if (auto w = co_await conn.write(as_bytes(hello)); !w) co_return fail(w.error());
  std::array<std::byte, 10> rep;
  // The two-byte method reply has to be taken off the stream, or the next read would start in the
  // wrong place.
  if (auto r = co_await read_full(conn, std::span(rep.data(), 2)); !r) co_return fail(r.error());
  std::string req("\x05\x01\x00\x03", 4);
  // The name's length is a single byte, so the host may have at most 255 characters.
  req.push_back(static_cast<char>(host.size()));
  req += host;
  int p = std::stoi(port);
  // The port goes high byte first: 8080 is 0x1F90 and is sent as 0x1F, 0x90.
  req.push_back(static_cast<char>(p >> 8));
  req.push_back(static_cast<char>(p & 0xff));
  if (auto w = co_await conn.write(as_bytes(req)); !w) co_return fail(w.error());
  // Ten bytes are a reply with an IPv4 address: four of header, four of address, two of port. The
  // second byte is the status, where 0 means success.
  if (auto r = co_await read_full(conn, std::span(rep.data(), 10)); !r) co_return fail(r.error());
  if (rep[1] != std::byte{0}) co_return fail("socks refused");
  // Connection: close lets the end of the stream mark the end of the body, so the loop below needs
  // no length.
  std::string get = "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  if (auto w = co_await conn.write(as_bytes(get)); !w) co_return fail(w.error());
  std::string all;
  std::array<std::byte, 32768> buf;
  for (;;) {
    auto r = co_await conn.read_some(buf);
    // A read error ends the loop just as a normal close does. A transfer cut after the head
    // therefore returns a shortened body, not an error, and callers have to compare the content.
    if (!r || *r == 0) break;
    all.append(reinterpret_cast<const char*>(buf.data()), *r);
  }
  auto split = all.find("\r\n\r\n");
  if (split == std::string::npos) co_return fail("no reply head");
  // The body itself is returned, byte for byte, without undoing any transfer encoding.
  co_return all.substr(split + 4);
}

TEST_F(RelayTest, ManyTransfersAtOnceAndDisconnectCutsThem) {
  ASSERT_EQ(control("POST", "/v1/connect")["connected"], true);
  const int kTransfers = 200;
  const std::uint64_t n = 256 << 10;
  // The expected body from the target itself.
  std::string t = ep_["target"].get<std::string>();
  auto expected = httpCall(t.substr(t.find("//") + 2), "GET", "/bytes/" + std::to_string(n), "target");
  ASSERT_TRUE(expected && expected->size() == n);

  // Only a body equal to the expected one counts as good, while the wait below goes by finished
  // transfers. A failed transfer thus shows as a shortfall here and does not hold up the wait.
  int good = 0;
  run<void>([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    int done = 0;
    for (int i = 0; i < kTransfers; ++i) {
      auto one = [&]() -> Task<void> {
        auto body = co_await socksGet(socks_, kTargetName, targetPort(), "/bytes/" + std::to_string(n));
        if (body && *body == *expected) ++good;
        ++done;
      };
      asio::co_spawn(ex, one(), asio::detached);
    }
    while (done < kTransfers) co_await sleep_for(20ms);
  }, 120s);
  EXPECT_EQ(good, kTransfers);

  // A transfer that would run for ages, cut by a disconnect.
  std::atomic<bool> ended{false};
  // The transfer blocks its thread, so it gets one of its own and leaves this one free to send the
  // disconnect.
  std::thread reader([&] {
    run<void>([&]() -> Task<void> {
      (void)co_await socksGet(socks_, kTargetName, targetPort(), "/bytes/1099511627776");
      ended = true;
    }, 120s);
  });
  std::this_thread::sleep_for(500ms);
  // This also catches a transfer that failed at the start, since any return from socksGet sets the
  // flag.
  EXPECT_FALSE(ended.load());
  EXPECT_EQ(control("POST", "/v1/disconnect")["ok"], true);
  // Waits up to 5 s (100 × 50 ms), leaving early once the transfer ends.
  for (int i = 0; i < 100 && !ended; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(ended.load()) << "the disconnect closes proxied connections";
  // If the disconnect did not end the transfer, killing the client breaks its connection, so that
  // join does not wait on a 1 TiB download.
  if (!ended) client_->signal(SIGKILL);
  reader.join();
  EXPECT_EQ(control("GET", "/v1/status")["usage"]["active"], 0);
}

TEST_F(RelayTest, RuleUpdateFromTheMirror) {
  // No connect comes first: the update has to work without a session. The source is then read
  // again from the status, to see that the client kept the new rules and did not just report them.
  json r = control("POST", "/v1/rules/update");
  ASSERT_EQ(r["ok"], true) << r.dump() << client_->stderr_text();
  EXPECT_EQ(r["rules"]["source"], "downloaded");
  EXPECT_GT(r["rules"]["domains"].get<int>(), 50000);
  EXPECT_EQ(control("GET", "/v1/status")["rules"]["source"], "downloaded");
}

// Tokens that live 65 s: the client renews one only in its last minute, so a
// stream right after the connect uses the connect's token, and the session
// stays usable past that token's end.
class RelayTokenTest : public RelayTest {
 protected:
  void editSandboxArgs(std::vector<std::string>& args) override {
    args.insert(args.end(), {"--token-ttl", "65"});
  }
  std::int64_t authentications() {
    json s = sandboxStats();
    // -1 for missing stats fails the check for at least 1 after the connect, so it never becomes a
    // baseline.
    return s.is_object() && s.contains("broker") ? s["broker"]["authentications"].get<std::int64_t>() : -1;
  }
  bool fetchThroughRelay() {
    const std::string url = std::string("http://") + kTargetName + ":" + targetPort() + "/bytes/1000";
    auto r = runCurl({"-sS", "--noproxy", "", "--socks5-hostname", socks_, "-o", "/dev/null", url});
    return r.code == 0;
  }
};

TEST_F(RelayTokenTest, SessionOutlivesItsTokenRenewingNearTheEnd) {
  // Taken before the connect, so the time since t0 is never less than the token's age. At 3 s
  // elapsed, a 65 s token still has at least 62 s left. A slower run skips the check instead of
  // failing it.
  auto t0 = std::chrono::steady_clock::now();
  json c = control("POST", "/v1/connect");
  ASSERT_EQ(c["connected"], true) << c.dump() << client_->stderr_text();
  const std::int64_t auths = authentications();
  ASSERT_GE(auths, 1);

  EXPECT_TRUE(fetchThroughRelay()) << client_->stderr_text();
  // More than 60 s of the token are left only in its first 5 s.
  if (std::chrono::steady_clock::now() - t0 < 4s) {
    EXPECT_EQ(authentications(), auths) << "a fresh token is not renewed";
  }

  std::this_thread::sleep_until(t0 + 67s);  // the connect's token has expired
  EXPECT_TRUE(fetchThroughRelay()) << client_->stderr_text();
  // Compared with the baseline exactly, so both a missing renewal and a repeated one fail.
  EXPECT_EQ(authentications(), auths + 1);
  EXPECT_TRUE(fetchThroughRelay());
  EXPECT_EQ(authentications(), auths + 1) << "the renewed token serves later streams";
  EXPECT_EQ(control("GET", "/v1/status")["connected"]["connected"], true);
}

}  // namespace
}  // namespace zv::testing
