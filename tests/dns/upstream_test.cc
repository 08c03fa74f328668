// The resolver against a real DNS server on loopback (dnsmasq over TCP),
// reached through the client's real SOCKS5 listener. Queries are made and
// answers read by dnspython, an independent reader; `dig +tcp` straight at the
// server is the baseline every answer is compared with.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "core/dns/message.h"
#include "core/dns/resolver.h"
#include "proxy/rig.h"
#include "runtime/command.h"
#include "runtime/format.h"
#include "testing/dnsmasq.h"
#include "testing/testing.h"

namespace zv {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPython = "/usr/bin/python3";

// make NAME TYPE ID -> the query in hex; read HEX -> the id, the response
// code and the sorted answers, one per line.
constexpr const char* kScript = R"(
import sys, dns.message, dns.rcode
if sys.argv[1] == "make":
    q = dns.message.make_query(sys.argv[2], sys.argv[3])
    q.id = int(sys.argv[4])
    print(q.to_wire().hex())
else:
    m = dns.message.from_wire(bytes.fromhex(sys.argv[2]))
    print(m.id)
    print(dns.rcode.to_text(m.rcode()))
    print("\n".join(sorted(r.to_text() for rrset in m.answer for r in rrset)))
)";

std::string tool(const std::string& program, std::vector<std::string> args) {
  CommandSpec spec;
  spec.program = program;
  spec.args = std::move(args);
  spec.timeout = 20s;
  auto r = SystemRunner().run(spec);
  if (!r || r->exit_code != 0) return "<failed: " + (r ? r->err : r.error().message()) + ">";
  std::string out = r->out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string unhex(const std::string& h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

// dig's view: "<status>\n<sorted answers>".
std::string dig(int port, const std::string& name, const std::string& type) {
  std::string full =
      tool("dig", {"+tcp", "+time=5", "+tries=1", "@127.0.0.1", "-p", std::to_string(port), name, type});
  auto s = full.find("status: ");
  std::string status = s == std::string::npos ? "?" : full.substr(s + 8, full.find(',', s) - s - 8);
  std::string answers = tool(
      "dig", {"+tcp", "+short", "+time=5", "+tries=1", "@127.0.0.1", "-p", std::to_string(port), name, type});
  std::vector<std::string> lines;
  std::stringstream ss(answers);
  for (std::string l; std::getline(ss, l);) lines.push_back(l);
  std::sort(lines.begin(), lines.end());
  std::string out = status;
  for (const auto& l : lines) out += "\n" + l;
  return out;
}

TEST(ResolverUpstream, AnswersMatchTheServersOwnThroughTheSocksListener) {
  if (!testing::Dnsmasq::available() || ::access("/usr/bin/dig", X_OK) != 0 ||
      tool(kPython, {"-c", "import dns.message"}).rfind("<failed", 0) == 0)
    GTEST_SKIP() << "needs dnsmasq, dig and python3-dnspython (scripts/deps.sh)";
  testing::TempDir dir;
  testing::Dnsmasq server(dir.path(), "10.1.2.3 host.test\nfd00::7 host.test\n10.4.5.6 other.test\n");
  ASSERT_TRUE(server.ok()) << testing::read_file(dir / "dnsmasq.log");

  struct Case {
    std::string name, type;
    int id;
    std::string want;  // rcode and answers, as dig saw them
  } cases[] = {
      {"host.test", "A", 4660, "NOERROR\n10.1.2.3"},
      {"host.test", "AAAA", 17, "NOERROR\nfd00::7"},
      {"missing.test", "A", 99, "NXDOMAIN"},
      {"host.test", "A", 65000, "NOERROR\n10.1.2.3"},  // from the cache, with its own ID
      {"other.test", "A", 1, "NOERROR\n10.4.5.6"},
  };
  testing::run<void>(
      [&]() -> Task<void> {
        auto rig = co_await proxytest::Rig::start();
        dnsResolver r(rig->socksAddr(), server.addr());
        for (const auto& c : cases) {
          SCOPED_TRACE(c.name + " " + c.type);
          EXPECT_EQ(dig(server.port(), c.name, c.type), c.want);
          std::string q = unhex(tool(kPython, {"-c", kScript, "make", c.name, c.type, std::to_string(c.id)}));
          auto resp = co_await r.Resolve(q);
          EXPECT_TRUE(resp) << (resp ? "" : resp.error().message());
          if (!resp) continue;
          EXPECT_EQ(tool(kPython, {"-c", kScript, "read", hex_encode(*resp)}),
                    std::to_string(c.id) + "\n" + c.want);
        }
        // Four different questions went upstream; the repeated one did not.
        EXPECT_EQ(r.cacheSize(), 4u);
        co_await rig->stop();
      },
      120s);
}

}  // namespace
}  // namespace zv
