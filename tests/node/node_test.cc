// The node transport registry, the checks DialVMess makes before dialling,
// and dials through a real v2ray server.
#include "lib/node/node.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>

#include "protocol/mcp/ech.h"
#include "runtime/format.h"
#include "testing/testing.h"
#include "v2ray_harness.h"

namespace zv::node {
namespace {

namespace h = zv::vmess::harness;
using protocol::NodeDescriptor;

// The harness starts v2ray with this id and vmessNode puts it in each node, so the client and the
// server agree on the user. A node with another id would not be the user that the server was
// started for.
constexpr const char* kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";

// Gives the tests a node that VMessClientFor accepts as it stands, so each case changes only what
// it is about. Network, TLS, SNI and Extra keep their defaults, which the "defaults" case below
// shows to mean a plain client with no TLS settings.
NodeDescriptor vmessNode() {
  NodeDescriptor n;
  n.ID = "api-17";
  n.Name = "Test";
  n.Protocol = "vmess";
  n.Address = "127.0.0.1";
  n.Port = 443;
  n.UUID = kUuid;
  return n;
}

std::string base64(const std::vector<std::uint8_t>& b) {
  // EVP_EncodeBlock writes four characters for each three bytes begun, and then a NUL, so the
  // buffer needs one more than the text. The 72-byte list below takes 4 * 24 + 1 = 97 bytes.
  std::string out(4 * ((b.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), b.data(), static_cast<int>(b.size()));
  // The returned count leaves out the NUL, so this cuts the terminator off: 97 bytes become 96
  // characters.
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// An ECHConfigList as a server publishes it: one draft-13 ECHConfig with an
// X25519 key, one HKDF-SHA256/AES-128-GCM suite and a public name.
std::vector<std::uint8_t> echConfigList() {
  std::vector<std::uint8_t> contents;
  // Writes the high byte first, as TLS structures want: 0xfe0d becomes fe 0d. Values above 65535
  // would lose their upper bits, but the lengths here stay far below that.
  auto u16 = [](std::vector<std::uint8_t>& v, std::size_t x) {
    v.push_back(static_cast<std::uint8_t>(x >> 8));
    v.push_back(static_cast<std::uint8_t>(x));
  };
  contents.push_back(7);  // config id
  u16(contents, 0x0020);  // DHKEM(X25519, HKDF-SHA256)
  // The length of the public key that follows. It has to match the loop below, or the decoder
  // would take key bytes for cipher suites.
  u16(contents, 32);
  // A fixed pattern stands in for a key, as nothing here does a handshake with it. It also makes
  // two calls return equal lists, which the test of the TLS settings relies on. The largest value
  // is 31 * 7 + 1 = 218, so no byte wraps.
  for (int i = 0; i < 32; ++i) contents.push_back(static_cast<std::uint8_t>(i * 7 + 1));
  // This length counts bytes and not suites: one suite is two 16-bit ids, so 4.
  u16(contents, 4);       // cipher suites
  u16(contents, 0x0001);  // HKDF-SHA256
  u16(contents, 0x0001);  // AES-128-GCM
  contents.push_back(0);  // maximum name length
  const std::string pub = "public.sandbox.test";
  contents.push_back(static_cast<std::uint8_t>(pub.size()));
  contents.insert(contents.end(), pub.begin(), pub.end());
  u16(contents, 0);  // extensions
  // The structure is built from the inside out because each length prefix counts the bytes after
  // it. The contents are 66 bytes, the version and length make the config 70, and the list prefix
  // brings the whole to 72.
  std::vector<std::uint8_t> config;
  u16(config, 0xfe0d);
  u16(config, contents.size());
  config.insert(config.end(), contents.begin(), contents.end());
  std::vector<std::uint8_t> list;
  u16(list, config.size());
  list.insert(list.end(), config.begin(), config.end());
  return list;
}

// ---- registry ----------------------------------------------------------------

class FakeTransport final : public Transport {
 public:
  explicit FakeTransport(std::string proto) : proto_(std::move(proto)) {}
  // Always fails, with the destination in the message, so a caller can tell that this transport
  // ran and what it was given. The node's ID and the destination are kept for the test to read
  // after the dial.
  Task<Result<ConnPtr>> Dial(Context, NodeDescriptor node, std::string destination) override {
    seen_node = node.ID;
    seen_destination = destination;
    co_return fail("fake transport: " + destination);
  }
  std::string Protocol() const override { return proto_; }
  std::string seen_node, seen_destination;

 private:
  std::string proto_;
};

TEST(NodeRegistry, VMessIsRegisteredAndLookupsAreExact) {
  auto t = For("vmess");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ((*t)->Protocol(), "vmess");
  // The protocol name alone could come from some other transport, so the cast checks the concrete
  // type as well.
  EXPECT_NE(dynamic_cast<VMessTransport*>(t->get()), nullptr);

  // Another protocol, another case, a trailing space and the empty string must all miss: lookup
  // neither folds case nor trims. The quotes in the message make a stray space visible.
  for (std::string p : {"vless", "VMess", "vmess ", ""}) {
    auto r = For(p);
    ASSERT_FALSE(r.has_value()) << p;
    EXPECT_EQ(r.error().message(), format("node: no transport registered for protocol %q (plug one in)", p));
  }
}

TEST(NodeRegistry, DialUsesTheTransportOfTheNodesProtocol) {
  auto fake = std::make_shared<FakeTransport>("trojan");
  // Register returns the transport that held the protocol before, so null here means that "trojan"
  // was free.
  EXPECT_EQ(Register(fake), nullptr);
  NodeDescriptor n = vmessNode();
  n.Protocol = "trojan";
  // Dial picks the transport by node.Protocol and hands the node and destination on. The fake's
  // own error coming back unchanged shows both that it was chosen and that Dial adds no text of
  // its own.
  auto r = testing::run<Result<ConnPtr>>([&]() { return Dial(Context::background(), "example.test:80", n); });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "fake transport: example.test:80");
  EXPECT_EQ(fake->seen_node, "api-17");
  EXPECT_EQ(fake->seen_destination, "example.test:80");

  // Replacing hands back the old one.
  auto other = std::make_shared<FakeTransport>("trojan");
  // The same pointer must come back, not just an equal protocol name, so that a caller could put
  // the old transport back.
  EXPECT_EQ(Register(other), fake);

  // The registry still holds a "trojan" transport at this point, so this also shows that an
  // unknown protocol does not fall back to one that is registered.
  n.Protocol = "vless";
  auto r2 = testing::run<Result<ConnPtr>>([&]() { return Dial(Context::background(), "example.test:80", n); });
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error().message(), "node: no transport registered for protocol \"vless\" (plug one in)");
}

// The bind address is one setting shared by the dials of the process. Each call replaces the
// value, even across address families, and nullopt clears it; the test ends with it cleared so
// that later dials are not bound.
TEST(NodeRegistry, BindAddressIsReplacedWhole) {
  SetBindIP(asio::ip::make_address("10.1.2.3"));
  ASSERT_TRUE(BindIP().has_value());
  EXPECT_EQ(BindIP()->to_string(), "10.1.2.3");
  SetBindIP(asio::ip::make_address("fe80::1"));
  EXPECT_EQ(BindIP()->to_string(), "fe80::1");
  SetBindIP(std::nullopt);
  EXPECT_FALSE(BindIP().has_value());
}

// ---- DialVMess checks --------------------------------------------------------

TEST(DialVMessChecks, RefusedNodes) {
  // Each case applies edit to a fresh vmessNode and expects the full error text, so a change of
  // wording in the transport shows up here.
  struct Case {
    std::string name;
    std::function<void(NodeDescriptor&)> edit;
    std::string error;
  };
  const std::string valid_ech = base64(echConfigList());
  // Shows that the list is good before a case damages it. Otherwise the wrong-length case could
  // pass because echConfigList itself was malformed.
  ASSERT_TRUE(mcp::DecodeECHConfigList(valid_ech).has_value());
  const std::vector<Case> cases = {
      {"ws network", [](NodeDescriptor& n) { n.Network = "ws"; },
       "vmess transport: unsupported network \"ws\" (only tcp)"},
      {"grpc network", [](NodeDescriptor& n) { n.Network = "grpc"; },
       "vmess transport: unsupported network \"grpc\" (only tcp)"},
      {"upper-case TCP", [](NodeDescriptor& n) { n.Network = "TCP"; },
       "vmess transport: unsupported network \"TCP\" (only tcp)"},
      {"no uuid", [](NodeDescriptor& n) { n.UUID.clear(); }, "vmess transport: node \"api-17\" has no uuid"},
      {"invalid ECH text",
       [](NodeDescriptor& n) {
         // TLS has to be on for the ECH setting to be read at all; without it the bad text would
         // be ignored and the node accepted.
         n.TLS = true;
         n.Extra["ech_config_list"] = "not base64!";
       },
       "vmess transport: invalid ECH config: invalid ECH configuration list"},
      {"ECH list with a wrong length prefix",
       [](NodeDescriptor& n) {
         n.TLS = true;
         auto l = echConfigList();
         // Flips the lowest bit of the list length. The prefix goes from 70 (0x46) to 71 (0x47)
         // while 70 bytes still follow, so the base64 is good and only the structure is wrong.
         l[1] ^= 1;
         n.Extra["ech_config_list"] = base64(l);
       },
       "vmess transport: invalid ECH config: invalid ECH configuration list"},
  };
  for (const auto& c : cases) {
    NodeDescriptor n = vmessNode();
    c.edit(n);
    // VMessClientFor turns the node into client settings, and DialVMess must refuse with the same
    // text. Checking both keeps the two from drifting apart.
    auto r = VMessClientFor(n);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
    // DialVMess refuses before opening anything.
    auto d = testing::run<Result<ConnPtr>>([&]() { return DialVMess(Context::background(), "a.test:80", nullptr, n); });
    ASSERT_FALSE(d.has_value()) << c.name;
    EXPECT_EQ(d.error().message(), c.error) << c.name;
  }
}

// A valid list goes to the TLS settings whole, and asks for TLS 1.3.
TEST(DialVMessChecks, ValidECHListReachesTheTLSSettings) {
  NodeDescriptor n = vmessNode();
  n.TLS = true;
  n.Extra["ech_config_list"] = base64(echConfigList());
  auto r = VMessClientFor(n);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_TRUE(r->tls.has_value());
  // A second call builds the same bytes, so this compares what came out of the base64 step with
  // the list that went in.
  const auto want = echConfigList();
  EXPECT_EQ(r->tls->ech_config_list, std::vector<std::uint8_t>(want.begin(), want.end()));
  // ECH exists only in TLS 1.3, so a lower minimum would allow a handshake that cannot use it.
  // Without a list the minimum stays at TLS 1.2, as the settings test below checks.
  EXPECT_EQ(r->tls->min_version, vmess::TlsConfig::Version::tls13);
}

TEST(DialVMessChecks, InvalidECHKeepsItsCause) {
  NodeDescriptor n = vmessNode();
  n.TLS = true;
  n.Extra["ech_config_list"] = "AAA=";
  auto r = VMessClientFor(n);
  ASSERT_FALSE(r.has_value());
  // The message joins the transport's prefix and the decoder's text, while cause() still gives the
  // decoder's error by itself. The assertion comes first because the next line dereferences the
  // pointer.
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(r.error().cause()->message(), "invalid ECH configuration list");
}

// Each case edits a fresh node and names the client settings that must come out. Values of the
// wrong type in Extra do not fail the call: they are passed over or fall back to a default.
TEST(DialVMessChecks, ClientSettingsFromTheNode) {
  struct Case {
    std::string name;
    std::function<void(NodeDescriptor&)> edit;
    std::string server;
    int alter_id;
    std::string security;
    bool tls;
    std::string server_name;
  };
  const std::vector<Case> cases = {
      {"defaults", [](NodeDescriptor&) {}, "127.0.0.1:443", 0, "", false, ""},
      {"tcp network", [](NodeDescriptor& n) { n.Network = "tcp"; }, "127.0.0.1:443", 0, "", false, ""},
      {"alterID", [](NodeDescriptor& n) { n.Extra["alterID"] = 4; }, "127.0.0.1:443", 4, "", false, ""},
      {"alterid wins over alterID",
       [](NodeDescriptor& n) {
         // Both spellings are set with different numbers, so the result tells which one was read:
         // the lower-case 2 and not 4.
         n.Extra["alterID"] = 4;
         n.Extra["alterid"] = 2;
       },
       "127.0.0.1:443", 2, "", false, ""},
      {"alterid not a number is ignored",
       [](NodeDescriptor& n) {
         // Text under the lower-case key is skipped and the 4 under alterID is used. Text under
         // alterID itself has nothing left to fall back to and gives 0, as the next case shows.
         n.Extra["alterID"] = 4;
         n.Extra["alterid"] = "9";
       },
       "127.0.0.1:443", 4, "", false, ""},
      {"alterID as text counts as 0", [](NodeDescriptor& n) { n.Extra["alterID"] = "4"; }, "127.0.0.1:443", 0, "",
       false, ""},
      {"security", [](NodeDescriptor& n) { n.Extra["security"] = "aes-128-gcm"; }, "127.0.0.1:443", 0, "aes-128-gcm",
       false, ""},
      {"security not a string", [](NodeDescriptor& n) { n.Extra["security"] = 3; }, "127.0.0.1:443", 0, "", false,
       ""},
      {"IPv6 address",
       [](NodeDescriptor& n) {
         // The address needs brackets in the server string, or the colon before the port could not
         // be told from those of the address.
         n.Address = "2001:db8::7";
         n.Port = 8443;
       },
       "[2001:db8::7]:8443", 0, "", false, ""},
      {"TLS without SNI takes the host",
       [](NodeDescriptor& n) {
         // With no SNI the server name is the bare host, without the port that the server string
         // carries.
         n.Address = "node.sandbox.test";
         n.TLS = true;
       },
       "node.sandbox.test:443", 0, "", true, "node.sandbox.test"},
      {"TLS with SNI",
       [](NodeDescriptor& n) {
         n.TLS = true;
         n.SNI = "cdn.sandbox.test";
       },
       "127.0.0.1:443", 0, "", true, "cdn.sandbox.test"},
      {"empty ECH list is no ECH",
       [](NodeDescriptor& n) {
         // An empty text counts as no setting and not as an invalid list, so the node is accepted
         // and the TLS 1.3 minimum does not apply.
         n.TLS = true;
         n.Extra["ech_config_list"] = "";
       },
       "127.0.0.1:443", 0, "", true, "127.0.0.1"},
      {"ECH without TLS is not looked at",
       [](NodeDescriptor& n) { n.Extra["ech_config_list"] = "garbage"; }, "127.0.0.1:443", 0, "", false, ""},
  };
  for (const auto& c : cases) {
    NodeDescriptor n = vmessNode();
    c.edit(n);
    auto r = VMessClientFor(n);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->server, c.server) << c.name;
    EXPECT_EQ(r->uuid, kUuid) << c.name;
    EXPECT_EQ(r->alter_id, c.alter_id) << c.name;
    EXPECT_EQ(r->security, c.security) << c.name;
    // This must be an assertion that stops the test, since the block below dereferences tls.
    ASSERT_EQ(r->tls.has_value(), c.tls) << c.name;
    if (c.tls) {
      EXPECT_EQ(r->tls->server_name, c.server_name) << c.name;
      // None of the TLS cases in this table has a usable ECH list, so the minimum is TLS 1.2 in
      // each.
      EXPECT_EQ(r->tls->min_version, vmess::TlsConfig::Version::tls12) << c.name;
      EXPECT_FALSE(r->tls->insecure_skip_verify) << c.name;
    }
  }
}

// ---- against v2ray -----------------------------------------------------------

class NodeAgainstV2ray : public ::testing::Test {
 protected:
  // One server is shared by the tests of the fixture. It is null when start could not find v2ray,
  // so SetUp checks it before a test body uses it.
  static inline std::unique_ptr<h::LoopbackVMess> vm_;

  static void SetUpTestSuite() {
    vm_ = h::LoopbackVMess::start(kUuid);
  }
  static void TearDownTestSuite() { vm_.reset(); }
  // A skip here keeps the test body from running, so the bodies may dereference vm_ without a
  // check of their own.
  void SetUp() override {
    if (!vm_) GTEST_SKIP() << "v2ray is not installed";
    SetBindIP(std::nullopt);
  }
  // Runs even when an assertion ends the test early, so a bind address set by one test does not
  // reach the next.
  void TearDown() override { SetBindIP(std::nullopt); }

  // Dials the target through the node, sends "E" and the text, and returns what the target sends
  // back, which is the text without the "E". The parameters are taken by value so that they live
  // in the coroutine's frame across each suspension.
  static Task<Result<std::string>> echo(Context ctx, std::string target, NodeDescriptor n, std::string text) {
    auto c = co_await Dial(ctx, target, n);
    if (!c) co_return fail(c.error());
    std::string out = "E" + text;
    if (auto w = co_await (*c)->write(as_bytes(out)); !w) co_return fail(w.error());
    // The read takes exactly this many bytes, so it does not wait for the end of the stream. For
    // "bound" six bytes go out and five come back.
    std::string back(text.size(), '\0');
    auto r = co_await read_full(**c, std::as_writable_bytes(std::span(back)));
    (*c)->close();
    if (!r) co_return fail(r.error());
    co_return back;
  }
};

TEST_F(NodeAgainstV2ray, EchoThroughEachSecurityPlainAndTLS) {
  // This is the address v2ray connects to on the client's behalf; the node's own port says where
  // the client reaches v2ray.
  const std::string target = "127.0.0.1:" + std::to_string(vm_->target->port4());
  for (std::string sec : {"aes-128-gcm", "chacha20-poly1305", "none", ""}) {
    for (bool tls : {false, true}) {
      NodeDescriptor n = vmessNode();
      n.Port = tls ? vm_->tls_port : vm_->plain_port;
      n.TLS = tls;
      if (tls) n.SNI = "localhost";
      // The empty entry leaves the key out of Extra altogether, which tests a node that names no
      // security.
      if (!sec.empty()) n.Extra["security"] = sec;
      const std::string text = "hello through " + sec + (tls ? " tls" : " plain");
      auto r = testing::run<Result<std::string>>([&]() { return echo(Context::background(), target, n, text); });
      ASSERT_TRUE(r.has_value()) << sec << " tls=" << tls << ": " << r.error().message();
      EXPECT_EQ(*r, text);
    }
  }
}

TEST_F(NodeAgainstV2ray, TLSNameMustMatchTheCertificate) {
  NodeDescriptor n = vmessNode();
  n.Port = vm_->tls_port;
  n.TLS = true;
  n.SNI = "other.example";  // the certificate names localhost and the sandbox names only
  const std::string target = "127.0.0.1:" + std::to_string(vm_->target->port4());
  // The handshake fails inside Dial, so echo returns before it writes anything. Only the start of
  // the error is looked for, since the rest depends on why verification failed.
  auto r = testing::run<Result<std::string>>([&]() { return echo(Context::background(), target, n, "x"); });
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("vmess: verify TLS"), std::string::npos) << r.error().message();
}

TEST_F(NodeAgainstV2ray, DialsLeaveFromTheBindAddress) {
  NodeDescriptor n = vmessNode();
  n.Port = vm_->plain_port;
  const std::string target = "127.0.0.1:" + std::to_string(vm_->target->port4());

  // A loopback source works; an address this host does not have cannot be
  // bound, which shows the dial used it.
  SetBindIP(asio::ip::make_address("127.0.0.1"));
  auto ok = testing::run<Result<std::string>>([&]() { return echo(Context::background(), target, n, "bound"); });
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(*ok, "bound");

  SetBindIP(asio::ip::make_address("192.0.2.77"));
  auto bad = testing::run<Result<std::string>>([&]() { return echo(Context::background(), target, n, "x"); });
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message().find("vmess: dial server"), std::string::npos) << bad.error().message();
}

TEST_F(NodeAgainstV2ray, CustomCarrierDialIsUsed) {
  NodeDescriptor n = vmessNode();
  n.Port = 1;  // never dialled: the carrier goes elsewhere
  int calls = 0;
  std::string asked;
  // Stands in for the TCP dial to the server: it notes the address it was asked for and connects
  // to the real plain port. The locals it captures by reference outlive the run below.
  DialFn carrier = [&](const Context& ctx, const std::string& addr) -> Task<Result<ConnPtr>> {
    ++calls;
    asked = addr;
    auto c = co_await dial_tcp(ctx, "127.0.0.1:" + std::to_string(vm_->plain_port));
    if (!c) co_return fail(c.error());
    co_return ConnPtr(std::move(*c));
  };
  const std::string target = "127.0.0.1:" + std::to_string(vm_->target->port4());
  // The exchange is written out here because echo goes through Dial, which has no parameter for a
  // carrier. Eight bytes are sent and the seven after the "E" are read back.
  auto r = testing::run<Result<std::string>>([&]() -> Task<Result<std::string>> {
    auto c = co_await DialVMess(Context::background(), target, carrier, n);
    if (!c) co_return fail(c.error());
    if (auto w = co_await (*c)->write(as_bytes("Ecarried")); !w) co_return fail(w.error());
    std::string back(7, '\0');
    auto rd = co_await read_full(**c, std::as_writable_bytes(std::span(back)));
    (*c)->close();
    if (!rd) co_return fail(rd.error());
    co_return back;
  });
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, "carried");
  // One dial must ask the carrier for just one connection, with the address made from the node's
  // own host and port. Had DialVMess gone to port 1 by itself, the count would be 0.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(asked, "127.0.0.1:1");
}

}  // namespace
}  // namespace zv::node
