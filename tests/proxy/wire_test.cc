// The pure parts of the proxies: SOCKS5 replies and address text, the HTTP
// proxy's head parsing, and the address checks of the extra listeners.
#include <gtest/gtest.h>

#include "core/control/socks5.h"
#include "core/exchanger/exchanger.h"
#include "core/proxy/http_proxy.h"
#include "core/proxy/socks.h"
#include "proxy/rig.h"

namespace zv {
namespace {

using proxytest::bytes;
using proxytest::str;

// The expected text is version 5, the code, a reserved zero, address type 1 (IPv4), four zero
// address bytes and a zero port in two bytes: 1 + 1 + 1 + 1 + 4 + 2 = 10. Comparing the whole
// string pins the length as well as the layout.
TEST(SocksWire, RepliesAreTenBytesWithZeroAddress) {
  for (std::uint8_t code : {kSocksSucceeded, kSocksConnRefused, kSocksCmdNotSupported, kSocksAddrNotSupported}) {
    auto r = socksReply(code);
    // The cast makes a failure print the code as a number; a uint8_t would be streamed as a
    // character.
    EXPECT_EQ(str(ConstBytes(r)), bytes(5, code, 0, 1, 0, 0, 0, 0, 0, 0)) << int(code);
  }
}

// The raw address is the only input, so its length has to tell the family: 4 bytes are IPv4, 16
// are IPv6. IPv6 text is expected in the compressed form, where 20 01 0d b8, eleven zeros and 10
// become 2001:db8::10.
TEST(SocksWire, IPHostText) {
  struct Case {
    std::string raw;
    std::string want;
  } cases[] = {
      {bytes(127, 0, 0, 1), "127.0.0.1"},
      {bytes(192, 0, 2, 10), "192.0.2.10"},
      {bytes(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1), "::1"},
      {bytes(0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10), "2001:db8::10"},
      // IPv4-mapped addresses are written as IPv4.
      {bytes(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 7), "192.0.2.7"},
  };
  for (const auto& c : cases) EXPECT_EQ(socksIPHost(as_bytes(c.raw)), c.want) << c.want;
}

// The request is decoded from exact pieces: how much it still needs, then
// what it asks for, never taking the bytes behind it.
TEST(SocksWire, DecodeRequest) {
  using S = SocksRequest;
  // The sizes follow from the layout: 4 fixed bytes, the address, then 2 port bytes. IPv4 gives 4
  // + 4 + 2 = 10 and IPv6 gives 4 + 16 + 2 = 22. A name has a length byte in front, so "a.cn"
  // gives 5 + 4 + 2 = 11, and without that byte the decoder can ask for no more than 5.
  struct Case {
    std::string name;
    std::string in;
    S::Status status;
    // For S::more this is the total length wanted, counted from the start of the request, not the
    // number of bytes missing: three bytes held still give 4. For S::ok it is the length of the
    // request alone, so early data behind it is left out.
    std::size_t need_or_size;
    // The reply code to send on refusal, and 0 in the other rows. The refusals are expected from
    // the first four bytes, without waiting for an address.
    std::uint8_t code;
    std::string host;
    // The port is sent high byte first: 1, 187 is 1 * 256 + 187 = 443, and 0x1f, 0x90 is 8080.
    std::uint16_t port;
  } cases[] = {
      {"nothing yet", "", S::more, 4, 0, "", 0},
      {"three bytes", bytes(5, 1, 0), S::more, 4, 0, "", 0},
      {"ipv4 without address", bytes(5, 1, 0, 1), S::more, 10, 0, "", 0},
      {"ipv4", bytes(5, 1, 0, 1, 192, 0, 2, 1, 0, 80), S::ok, 10, 0, "192.0.2.1", 80},
      {"ipv4 with early data", bytes(5, 1, 0, 1, 192, 0, 2, 1, 1, 187, 22, 3), S::ok, 10, 0, "192.0.2.1", 443},
      {"name length unknown", bytes(5, 1, 0, 3), S::more, 5, 0, "", 0},
      {"name without bytes", bytes(5, 1, 0, 3, 4), S::more, 11, 0, "", 0},
      {"name", bytes(5, 1, 0, 3, 4) + "a.cn" + bytes(0x1f, 0x90), S::ok, 11, 0, "a.cn", 8080},
      {"empty name", bytes(5, 1, 0, 3, 0, 0, 1), S::ok, 7, 0, "", 1},
      {"ipv6", bytes(5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 53), S::ok, 22, 0, "::1", 53},
      {"ipv6 short", bytes(5, 1, 0, 4, 0, 0), S::more, 22, 0, "", 0},
      {"bind", bytes(5, 2, 0, 1), S::refused, 0, kSocksCmdNotSupported, "", 0},
      {"version 4", bytes(4, 1, 0, 1), S::refused, 0, kSocksCmdNotSupported, "", 0},
      {"address type 2", bytes(5, 1, 0, 2), S::refused, 0, kSocksAddrNotSupported, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = socksDecodeRequest(as_bytes(c.in));
    EXPECT_EQ(r.status, c.status);
    // The result keeps need and size apart, and the status decides which one has a meaning. A
    // refused row falls to size, which must then be 0.
    EXPECT_EQ(c.status == S::more ? r.need : r.size, c.need_or_size);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.host, c.host);
    EXPECT_EQ(r.port, c.port);
  }
}

// In these cases a port counts when the last ':' has text on both sides. What the text holds is
// not looked at, so "a:b" passes, while "example.test:" and ":80" do not.
TEST(HttpWire, HasPort) {
  struct Case {
    std::string in;
    bool want;
  } cases[] = {
      {"192.0.2.10:443", true}, {"192.0.2.10", false}, {"example.test:", false}, {":80", false},
      {"[::1]", true},  // the last ':' is inside the brackets, yet it counts
      {"[::1]:8080", true}, {"a:b", true},  {"", false},   {"ab", false},
  };
  for (const auto& c : cases) EXPECT_EQ(hasPort(c.in), c.want) << c.in;
}

TEST(HttpWire, ParseHead) {
  using K = HttpProxyRequest::Kind;
  struct Case {
    std::string name;
    // Built from plain literals, so the text stops at the first zero byte. The early tunnel bytes
    // 16 03 01 contain none; a new row with a zero byte would need an explicit length.
    std::string head;
    K kind;
    // The target always carries what is to be dialled: a missing port becomes 443 for CONNECT and
    // https and 80 for the other schemes in the table. The last string is what the server gets
    // first: for a tunnel the bytes after the blank line, for a forwarded request the rewritten
    // head with any body bytes behind it.
    std::string host, target, first;
  } cases[] = {
      {"connect with port", "CONNECT 192.0.2.10:8443 HTTP/1.1\r\nHost: x\r\n\r\n", K::tunnel, "192.0.2.10",
       "192.0.2.10:8443", ""},
      {"connect without port", "CONNECT 192.0.2.10 HTTP/1.1\r\n\r\n", K::tunnel, "192.0.2.10", "192.0.2.10:443", ""},
      {"connect ipv6 literal with port", "CONNECT [2001:db8::1]:443 HTTP/1.1\r\n\r\n", K::tunnel, "2001:db8::1",
       "[2001:db8::1]:443", ""},
      {"connect [::1] counts as having a port", "CONNECT [::1] HTTP/1.1\r\n\r\n", K::tunnel, "[::1]", "[::1]", ""},
      {"connect with early tunnel bytes", "CONNECT a.test:443 HTTP/1.1\r\n\r\n\x16\x03\x01", K::tunnel, "a.test",
       "a.test:443", "\x16\x03\x01"},
      {"connect with tab separators", "CONNECT\ta.test:1\tHTTP/1.1\n\r\n\r\n", K::tunnel, "a.test", "a.test:1", ""},
      {"absolute get, 1.0 becomes 1.1", "GET http://192.0.2.10/a?b HTTP/1.0\r\nHost: 192.0.2.10\r\n\r\n", K::forward,
       "192.0.2.10", "192.0.2.10:80", "GET /a?b HTTP/1.1\r\nHost: 192.0.2.10\r\nConnection: close\r\n\r\n"},
      {"https default port and root path", "GET https://192.0.2.10 HTTP/1.1\r\n\r\n", K::forward, "192.0.2.10",
       "192.0.2.10:443", "GET / HTTP/1.1\r\nConnection: close\r\n\r\n"},
      {"scheme compared in lower case", "GET HTTPS://h.test/x HTTP/1.1\r\n\r\n", K::forward, "h.test", "h.test:443",
       "GET /x HTTP/1.1\r\nConnection: close\r\n\r\n"},
      {"explicit port kept", "HEAD http://h.test:8080/ HTTP/1.1\r\nA: b\r\n\r\n", K::forward, "h.test", "h.test:8080",
       "HEAD / HTTP/1.1\r\nA: b\r\nConnection: close\r\n\r\n"},
      {"ipv6 authority", "GET http://[2001:db8::2]:81/p HTTP/1.1\r\n\r\n", K::forward, "2001:db8::2",
       "[2001:db8::2]:81", "GET /p HTTP/1.1\r\nConnection: close\r\n\r\n"},
      {"post with body bytes", "POST http://h.test/up HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody", K::forward,
       "h.test", "h.test:80", "POST /up HTTP/1.1\r\nContent-Length: 4\r\nConnection: close\r\n\r\nbody"},
      {"origin form has no authority", "GET /index.html HTTP/1.1\r\nHost: h.test\r\n\r\n", K::bad, "", "", ""},
      {"scheme only", "GET http:// HTTP/1.1\r\n\r\n", K::bad, "", "", ""},
      {"slashes in the last two characters", "GET http:/// HTTP/1.1\r\n\r\n", K::forward, "", ":80",
       "GET / HTTP/1.1\r\nConnection: close\r\n\r\n"},
      // The connection's own headers give way to one asking the server to
      // close after this request: the relay cannot rewrite a second one.
      {"keep-alive headers replaced",
       "GET http://h.test/ HTTP/1.1\r\nHost: h.test\r\nProxy-Connection: keep-alive\r\nCONNECTION : Keep-Alive,\r\n"
       " Upgrade\r\nKeep-Alive: timeout=5\r\nAccept: */*\r\nX-Connection: kept\r\n\r\nbody",
       K::forward, "h.test", "h.test:80",
       "GET / HTTP/1.1\r\nHost: h.test\r\nAccept: */*\r\nX-Connection: kept\r\nConnection: close\r\n\r\nbody"},
      {"a folded line stays with its header", "GET http://h.test/ HTTP/1.1\r\nA: 1\r\n\t2\r\n\r\n", K::forward,
       "h.test", "h.test:80", "GET / HTTP/1.1\r\nA: 1\r\n\t2\r\nConnection: close\r\n\r\n"},
      // Only an RFC 3986 scheme followed by "://" makes a target absolute:
      // "//host" in an origin-form target must not pick the server.
      {"origin form naming a host", "GET //192.168.1.1/admin HTTP/1.1\r\nHost: rebound.test\r\n\r\n", K::bad, "",
       "", ""},
      {"origin form with // inside the path", "GET /r//192.168.1.1/ HTTP/1.1\r\n\r\n", K::bad, "", "", ""},
      {"empty scheme", "GET ://h.test/ HTTP/1.1\r\n\r\n", K::bad, "", "", ""},
      {"scheme starting with a digit", "GET 1http://h.test/ HTTP/1.1\r\n\r\n", K::bad, "", "", ""},
      {"scheme with a character outside its set", "GET ht_tp://h.test/ HTTP/1.1\r\n\r\n", K::bad, "", "", ""},
      {"scheme and a single slash", "GET http:/h.test//x HTTP/1.1\r\n\r\n", K::bad, "", "", ""},
      {"// before the scheme's colon", "GET a//b:// HTTP/1.1\r\n\r\n", K::bad, "", "", ""},
      {"scheme with digits, plus, dot and minus", "GET Svn+ssh.v-2://h.test/p HTTP/1.1\r\n\r\n", K::forward,
       "h.test", "h.test:80", "GET /p HTTP/1.1\r\nConnection: close\r\n\r\n"},
      {"a second // in the path stays in the path", "GET http://h.test//192.168.1.1/ HTTP/1.1\r\n\r\n",
       K::forward, "h.test", "h.test:80", "GET //192.168.1.1/ HTTP/1.1\r\nConnection: close\r\n\r\n"},
      // An upgrade (WebSocket over ws://) keeps the Connection/Upgrade pair
      // it cannot work without; keep-alive is still not passed on.
      {"websocket upgrade",
       "GET ws://h.test/chat HTTP/1.1\r\nHost: h.test\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
       "Sec-WebSocket-Key: k\r\n\r\n",
       K::forward, "h.test", "h.test:80",
       "GET /chat HTTP/1.1\r\nHost: h.test\r\nUpgrade: websocket\r\nSec-WebSocket-Key: k\r\n"
       "Connection: Upgrade\r\n\r\n"},
      {"upgrade beside keep-alive, any case",
       "GET ws://h.test/ HTTP/1.1\r\nProxy-Connection: keep-alive\r\nconnection: keep-alive, UPGRADE\r\n"
       "Keep-Alive: 5\r\nupgrade: websocket\r\n\r\n",
       K::forward, "h.test", "h.test:80", "GET / HTTP/1.1\r\nupgrade: websocket\r\nConnection: Upgrade\r\n\r\n"},
      {"upgrade token on a folded line, second Connection header",
       "GET ws://h.test/ HTTP/1.1\r\nConnection: keep-alive\r\nUpgrade: h2c\r\nConnection: x,\r\n\tupgrade\r\n\r\n",
       K::forward, "h.test", "h.test:80", "GET / HTTP/1.1\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n\r\n"},
      {"Upgrade header the connection does not name",
       "GET ws://h.test/ HTTP/1.1\r\nConnection: keep-alive\r\nUpgrade: websocket\r\n\r\n", K::forward,
       "h.test", "h.test:80", "GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: close\r\n\r\n"},
      {"upgrade named by Proxy-Connection only",
       "GET ws://h.test/ HTTP/1.1\r\nProxy-Connection: Upgrade\r\nUpgrade: websocket\r\n\r\n", K::forward,
       "h.test", "h.test:80", "GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: close\r\n\r\n"},
      {"upgrade inside another token",
       "GET ws://h.test/ HTTP/1.1\r\nConnection: no-upgrade, upgraded\r\nUpgrade: websocket\r\n\r\n",
       K::forward, "h.test", "h.test:80", "GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: close\r\n\r\n"},
      {"connection upgrade without an Upgrade header", "GET ws://h.test/ HTTP/1.1\r\nConnection: Upgrade\r\n\r\n",
       K::forward, "h.test", "h.test:80", "GET / HTTP/1.1\r\nConnection: close\r\n\r\n"},
      {"empty request line", "\r\n\r\n", K::bad, "", "", ""},
      {"method only", "GET\r\n\r\n", K::bad, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parseHttpProxyHead(c.head);
    EXPECT_EQ(r.kind, c.kind);
    // A bad head is judged by its kind alone; the empty strings in those rows are placeholders and
    // are not compared.
    if (c.kind == K::bad) continue;
    EXPECT_EQ(r.host, c.host);
    EXPECT_EQ(r.target, c.target);
    // An exact comparison, so the order and spelling of the kept headers, the folded lines and the
    // place of the new Connection line at the end of the head all count.
    EXPECT_EQ(r.first, c.first);
  }
}

TEST(Loopback, IsLoopbackHost) {
  struct Case {
    std::string host;
    bool want;
  } cases[] = {
      {"127.0.0.1", true},    {"127.8.9.10", true},       {"0.0.0.0", true},       {"::1", true},
      {"[::1]", true},        {"::", true},               {"[::]", true},          {"::ffff:127.0.0.1", true},
      {"localhost", true},    {"LocalHost.", true},       {"a.localhost", true},   {"A.LOCALHOST.", true},
      {"192.168.1.10", false}, {"10.0.0.1", false},       {"::2", false},          {"localhost.test", false},
      {"mylocalhost", false}, {"", false},                {"[127.0.0.1]", true},   {"fe80::1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isLoopbackHost(c.host), c.want) << c.host;
}

TEST(ExtraListener, ValidAddrMessages) {
  const std::string badFormat = "地址格式应为 127.0.0.1:端口";
  const std::string notLocal = "只能使用本机地址 127.0.0.1，避免被局域网访问";
  // Says that the port range is 1024-65535, both ends included: 1024 and 65535 pass, 1023 and
  // 65536 do not. An empty, negative or partly numeric port gets the same message.
  const std::string badPort = "端口范围为 1024-65535";
  struct Case {
    std::string addr;
    std::string want;  // empty: valid
  } cases[] = {
      {"127.0.0.1:1080", ""},      {"127.0.0.1:1024", ""},         {"127.0.0.1:65535", ""},
      {"127.0.0.1", badFormat},    {"", badFormat},                {"[::1", badFormat},
      {"0.0.0.0:1080", notLocal},  {"localhost:1080", notLocal},   {"[::1]:1080", notLocal},
      {":1080", notLocal},         {"127.0.0.1:1023", badPort},    {"127.0.0.1:65536", badPort},
      {"127.0.0.1:", badPort},     {"127.0.0.1:12ab", badPort},    {"127.0.0.1:-1", badPort},
  };
  for (const auto& c : cases) {
    auto r = validSocks5Addr(c.addr);
    EXPECT_EQ(r.has_value(), c.want.empty()) << c.addr;
    // The message is read on failure only, as a valid address leaves no error to ask for.
    if (!r) {
      EXPECT_EQ(r.error().message(), c.want) << c.addr;
    }
  }
}

// Here 0 stands for "no usable port", whether the port is missing, empty or not a number. Unlike
// validSocks5Addr this neither limits the range nor looks at the host, so "[::1]:9" gives 9.
TEST(ExtraListener, PortOf) {
  struct Case {
    std::string addr;
    int want;
  } cases[] = {
      {"127.0.0.1:1080", 1080}, {"[::1]:9", 9}, {"127.0.0.1", 0}, {"127.0.0.1:x", 0}, {"", 0}, {"h:", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(portOf(c.addr), c.want) << c.addr;
}

}  // namespace
}  // namespace zv
