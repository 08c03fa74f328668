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
  asio::ip::address_v6::bytes_type b;
  std::memcpy(b.data(), addr.data(), 16);
  asio::ip::address_v6 a(b);
  if (a.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a).to_string();
  return a.to_string();
}

Task<void> serveSocks(std::shared_ptr<TcpListener> ln, std::shared_ptr<exchanger> ex, std::shared_ptr<stats> st,
                      TaskGroup& tasks) {
  co_await proxy_detail::acceptLoop(std::move(ln), std::move(ex), std::move(st), tasks, &socksHandleConn, true);
}

Task<void> socksHandleConn(std::shared_ptr<Conn> client, std::shared_ptr<exchanger> ex, std::shared_ptr<stats> st) {
  proxy_detail::ClientScope scope(*client, ex->trackConn(client.get()));
  Conn& c = *client;
  // Large enough for the biggest field: a 255-byte domain name.
  std::array<std::byte, 256> buf;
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

  if (!co_await read(4)) co_return;
  if (buf[0] != std::byte{5} || buf[1] != std::byte{1}) {
    co_await reply(kSocksCmdNotSupported);
    co_return;
  }
  std::string host;
  switch (std::to_integer<int>(buf[3])) {
    case 1:
      if (!co_await read(4)) co_return;
      host = socksIPHost(std::span(buf.data(), 4));
      break;
    case 3: {
      if (!co_await read(1)) co_return;
      auto n = std::to_integer<std::size_t>(buf[0]);
      if (n > 0 && !co_await read(n)) co_return;
      host.assign(reinterpret_cast<const char*>(buf.data()), n);
      break;
    }
    case 4:
      if (!co_await read(16)) co_return;
      host = socksIPHost(std::span(buf.data(), 16));
      break;
    default:
      co_await reply(kSocksAddrNotSupported);
      co_return;
  }
  if (!co_await read(2)) co_return;
  auto port = (std::to_integer<unsigned>(buf[0]) << 8) | std::to_integer<unsigned>(buf[1]);
  std::string target = join_host_port(host, std::to_string(port));

  auto up = co_await ex->route(host, target);
  if (!up) {
    co_await reply(kSocksConnRefused);
    co_return;
  }
  proxy_detail::UpstreamScope upScope{*up};
  auto ok = socksReply(kSocksSucceeded);
  auto w = co_await c.write(ConstBytes(ok));
  st->nconns.fetch_add(1, std::memory_order_relaxed);
  if (!w) co_return;
  co_await up->relay(c, *st);
}

}  // namespace zv
