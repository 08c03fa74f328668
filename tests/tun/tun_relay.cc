// Test program for the namespace test: opens a TUN device with the netstack
// behind it and relays every TCP connection the stack accepts, whatever its
// destination, to one fixed address (a loopback server of the test). UDP
// datagrams to port 53 are answered with their own payload, sent back from
// the address they were sent to.
//
// Usage: tun_relay DEVICE ADDRESS/PREFIX ROUTE SINK_ADDR
// Prints "ready" once the device, its address and the route are in place;
// runs until SIGTERM or SIGINT.
#include <boost/asio/signal_set.hpp>
#include <cstdio>
#include <deque>
#include <iostream>

#include "lib/netstack/netstack.h"
#include "platform/tun.h"
#include "runtime/context.h"
#include "runtime/tcp.h"

using namespace zv;

namespace {

constexpr unsigned kMtu = 1400;
constexpr std::size_t kWriteQueue = 1024;

struct Pump {
  std::unique_ptr<platform::TunDevice> dev;
  std::shared_ptr<netstack::Netstack> stack;
  std::deque<std::vector<std::byte>> outq;
  std::unique_ptr<asio::steady_timer> wake;
  bool stopped = false;
};

Task<void> inbound(Pump& p) {
  std::vector<std::byte> buf(kMtu);
  for (;;) {
    auto n = co_await p.dev->read_packet(buf);
    if (!n) break;
    p.stack->input(ConstBytes(buf.data(), *n));
  }
}

Task<void> outbound(Pump& p) {
  while (!p.stopped) {
    if (p.outq.empty()) {
      p.wake->expires_at(TimePoint::max());
      co_await p.wake->async_wait(use_nothrow);
      continue;
    }
    auto pkt = std::move(p.outq.front());
    p.outq.pop_front();
    if (auto r = co_await p.dev->write_packet(pkt); !r) break;
  }
}

Task<void> copy(Conn& from, Conn& to) {
  std::vector<std::byte> buf(65536);
  for (;;) {
    auto n = co_await from.read_some(buf);
    if (!n) break;
    if (auto w = co_await to.write(ConstBytes(buf.data(), *n)); !w) break;
  }
  (void)co_await to.close_write();
}

Task<void> relay(std::unique_ptr<netstack::TcpFlow> flow, std::string sink) {
  auto up = co_await dial_tcp(Context::background(), sink);
  if (!up) {
    std::cerr << "tun_relay: dial " << sink << ": " << up.error().message() << "\n";
    flow->abort();
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  int done = 0;
  asio::steady_timer both(ex, TimePoint::max());
  auto finish = [&](std::exception_ptr) {
    if (++done == 2) both.cancel();
  };
  asio::co_spawn(ex, copy(*flow, **up), finish);
  asio::co_spawn(ex, copy(**up, *flow), finish);
  while (done < 2) co_await both.async_wait(use_nothrow);
  (*up)->close();
  flow->close();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: tun_relay DEVICE ADDRESS/PREFIX ROUTE SINK_ADDR\n";
    return 2;
  }
  const std::string devname = argv[1], cidr = argv[2], route = argv[3], sink = argv[4];
  asio::io_context ctx;
  Pump p;
  auto dev = platform::openTunDevice(ctx.get_executor(), devname, kMtu);
  if (!dev) {
    std::cerr << "tun_relay: " << dev.error().message() << "\n";
    return 1;
  }
  p.dev = std::move(*dev);
  auto stack = netstack::Netstack::create(ctx.get_executor(), netstack::Options{}, [&p](ConstBytes pkt) {
    if (p.outq.size() >= kWriteQueue || pkt.size() > kMtu) return;
    p.outq.emplace_back(pkt.begin(), pkt.end());
    p.wake->cancel();
  });
  if (!stack) {
    std::cerr << "tun_relay: " << stack.error().message() << "\n";
    return 1;
  }
  p.stack = *stack;
  p.wake = std::make_unique<asio::steady_timer>(p.stack->get_executor());
  p.stack->set_tcp_handler([&](std::unique_ptr<netstack::TcpFlow> f) {
    asio::co_spawn(p.stack->get_executor(), relay(std::move(f), sink), asio::detached);
  });
  p.stack->set_udp_handler([&](netstack::Datagram d) {
    if (d.destination.port != 53) return;
    if (auto r = p.stack->send_udp(d.destination, d.source, as_bytes(d.payload)); !r)
      std::cerr << "tun_relay: " << r.error().message() << "\n";
  });

  int rc = 0;
  asio::co_spawn(
      p.stack->get_executor(),
      [&]() -> Task<void> {
        if (auto r = co_await platform::configureTunAddress(devname, cidr); !r) {
          std::cerr << "tun_relay: " << r.error().message() << "\n";
          rc = 1;
          ctx.stop();
          co_return;
        }
        if (auto r = co_await platform::addTunRoute(devname, route); !r) {
          std::cerr << "tun_relay: " << r.error().message() << "\n";
          rc = 1;
          ctx.stop();
          co_return;
        }
        asio::co_spawn(p.stack->get_executor(), inbound(p), asio::detached);
        asio::co_spawn(p.stack->get_executor(), outbound(p), asio::detached);
        std::cout << "ready" << std::endl;
      },
      asio::detached);

  asio::signal_set sigs(ctx, SIGINT, SIGTERM);
  sigs.async_wait([&](auto, int) {
    p.stopped = true;
    p.dev->close();
    p.wake->cancel();
    p.stack->close();
    ctx.stop();
  });
  ctx.run();
  return rc;
}
