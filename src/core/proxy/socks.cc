/*
 * Serves SOCKS5 clients: a greeting, one request, one reply, then a relay over the route the
 * exchanger supplied. The decoder does no I/O; it is called again as bytes arrive and tells the
 * handler the total it needs, which keeps parsing apart from socket reads. Scope objects close
 * both ends on each way out.
 */
#include "core/proxy/socks.h"

#include <boost/asio/ip/address.hpp>
#include <cstring>

#include "core/exchanger/exchanger.h"
#include "core/proxy/serve.h"
#include "core/proxy/stats.h"
#include "core/proxy/upstream.h"

namespace zv {

std::array<std::byte, 10> socksReply(std::uint8_t code) {
  std::array<std::byte, 10> r{};
  r[0] = std::byte{5};
  r[1] = std::byte{code};
  r[3] = std::byte{1};
  return r;
}

std::string socksIPHost(std::span<const std::byte> addr) {
  if (addr.size() == 4) {
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), addr.data(), 4);
    return asio::ip::address_v4(b).to_string();
  }
  // Any length other than 4 is read as 16 bytes, so the caller must guarantee one of the two; the
  // decoder does.
  asio::ip::address_v6::bytes_type b;
  std::memcpy(b.data(), addr.data(), 16);
  asio::ip::address_v6 a(b);
  if (a.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a).to_string();
  return a.to_string();
}

SocksRequest socksDecodeRequest(std::span<const std::byte> in) {
  SocksRequest r;
  auto more = [&](std::size_t n) {
    r.need = n;
    return r;
  };
  if (in.size() < 4) return more(4);
  if (in[0] != std::byte{5} || in[1] != std::byte{1}) {
    r.status = SocksRequest::refused;
    r.code = kSocksCmdNotSupported;
    return r;
  }
  std::size_t addr = 4, len = 0;
  switch (std::to_integer<int>(in[3])) {
    case 1: len = 4; break;
    case 3:
      if (in.size() < 5) return more(5);
      addr = 5;
      len = std::to_integer<std::size_t>(in[4]);
      break;
    case 4: len = 16; break;
    default:
      r.status = SocksRequest::refused;
      r.code = kSocksAddrNotSupported;
      return r;
  }
  // The last 2 bytes are the port. An IPv4 request takes 4 + 4 + 2 = 10 bytes; a name of 11
  // characters takes 5 + 11 + 2 = 18, with its port at offsets 16 and 17.
  if (in.size() < addr + len + 2) return more(addr + len + 2);
  auto a = in.subspan(addr, len);
  // Only the name form moves addr to 5, past its length byte, so this tells names from binary
  // addresses.
  if (addr == 5) r.host.assign(reinterpret_cast<const char*>(a.data()), len);
  else r.host = socksIPHost(a);
  // High byte first: 0x01 0xBB gives 443.
  r.port = static_cast<std::uint16_t>(std::to_integer<unsigned>(in[addr + len]) << 8 |
                                      std::to_integer<unsigned>(in[addr + len + 1]));
  r.status = SocksRequest::ok;
  r.size = addr + len + 2;
  return r;
}

Task<void> serveSocks(std::shared_ptr<TcpListener> ln, std::shared_ptr<exchanger> ex, std::shared_ptr<stats> st,
                      TaskGroup& tasks) {
  co_await proxy_detail::acceptLoop(std::move(ln), std::move(ex), std::move(st), tasks, &socksHandleConn, true);
}

Task<void> socksHandleConn(std::shared_ptr<Conn> client, std::shared_ptr<exchanger> ex, std::shared_ptr<stats> st) {
  proxy_detail::ClientScope scope(*client, ex->trackConn(client.get()));
  Conn& c = *client;
  // Also used for the greeting, whose method list is at most 255 bytes and so fits.
  std::array<std::byte, kSocksMaxRequest> buf;
  auto read = [&c, &buf](std::size_t n) { return read_full(c, Bytes(buf.data(), n)); };
  auto reply = [&c](std::uint8_t code) -> Task<void> {
    auto r = socksReply(code);
    co_await c.write(ConstBytes(r));
  };

  if (!co_await read(2)) co_return;
  if (buf[0] != std::byte{5}) co_return;
  // The offered methods are not examined: no authentication is always chosen.
  if (auto n = std::to_integer<std::size_t>(buf[1]); n > 0 && !co_await read(n)) co_return;
  static constexpr std::byte kNoAuth[2] = {std::byte{5}, std::byte{0}};
  if (!co_await c.write(ConstBytes(kNoAuth))) co_return;

  std::size_t have = 0;
  SocksRequest req;
  // need always exceeds have here, so each pass makes progress. For a name it goes 4, 5, then the
  // full length; for IPv4 it goes 4, then 10.
  while ((req = socksDecodeRequest(ConstBytes(buf.data(), have))).status == SocksRequest::more) {
    if (!co_await read_full(c, Bytes(buf.data() + have, req.need - have))) co_return;
    have = req.need;
  }
  if (req.status == SocksRequest::refused) {
    co_await reply(req.code);
    co_return;
  }
  const std::string& host = req.host;
  std::string target = join_host_port(host, std::to_string(req.port));

  auto up = co_await ex->route(host, target);
  if (!up) {
    co_await reply(kSocksConnRefused);
    co_return;
  }
  // Declared after the client's scope and therefore destroyed first: the upstream closes before
  // the client is untracked and closed.
  proxy_detail::UpstreamScope upScope{*up};
  auto ok = socksReply(kSocksSucceeded);
  auto w = co_await c.write(ConstBytes(ok));
  // Counted even if the reply could not be written, since the route itself was opened.
  st->nconns.fetch_add(1, std::memory_order_relaxed);
  if (!w) co_return;
  co_await up->relay(c, *st);
}

}  // namespace zv
