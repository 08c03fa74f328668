// Test program for the namespace test of global mode: starts the global-mode
// runner with this system's device backend, relaying through the SOCKS5
// listener given, prints "ready NAME" once device, address and routes are
// in place, and on SIGTERM stops it (routes removed) and prints "stopped".
//
// Before that it prints "physical IP" (the detected physical address), and
// after the start "bound NAME": the interface a socket bound to that address
// is tied to.
//
// Usage: tun_runner_probe SOCKS_ADDR DNS_UPSTREAM [BYPASS_IP...]
#include <sys/socket.h>

#include <boost/asio/signal_set.hpp>
#include <iostream>

#include "core/proxy/iface_bind.h"
#include "core/tun/tun_runner.h"
#include "platform/tun.h"
#include "runtime/tcp.h"

using namespace zv;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: tun_runner_probe SOCKS_ADDR DNS_UPSTREAM [BYPASS_IP...]\n";
    return 2;
  }
  asio::io_context ctx;
  auto mode = newTunGlobalMode(platform::defaultTunSystem());
  std::unique_ptr<platform::TunRunner> runner;
  int rc = 0;
  asio::co_spawn(
      ctx,
      [&]() -> Task<void> {
        std::vector<std::string> bypass(argv + 3, argv + argc);
        auto phys = co_await mode->detectPhysicalIP();
        std::cout << "physical " << (phys ? *phys : "none: " + phys.error().message()) << std::endl;
        // Arguments as named values: g++ 12 mishandles a conditional
        // expression's temporary passed into a coroutine call.
        std::string socks = argv[1], upstream = argv[2], physIP = phys ? *phys : "";
        auto r = co_await mode->startTun2Socks(socks, upstream, physIP, std::move(bypass));
        if (!r) {
          std::cerr << "tun_runner_probe: " << r.error().message() << "\n";
          rc = 1;
          ctx.stop();
          co_return;
        }
        runner = std::move(*r);
        if (phys) {
          tcp::socket sock(ctx);
          auto local = asio::ip::make_address(*phys);
          sock.open(tcp::v4());
          auto b = bindToPhysicalInterface(sock, local);
          char name[64] = {};
          socklen_t len = sizeof name;
          ::getsockopt(sock.native_handle(), SOL_SOCKET, SO_BINDTODEVICE, name, &len);
          std::cout << "bound " << (b ? std::string(name) : b.error().message()) << std::endl;
        }
        std::cout << "ready " << runner->name() << std::endl;
      },
      asio::detached);
  asio::signal_set sigs(ctx, SIGINT, SIGTERM);
  sigs.async_wait([&](auto, int) {
    asio::co_spawn(
        ctx,
        [&]() -> Task<void> {
          if (runner) co_await runner->Stop();
          runner.reset();
          std::cout << "stopped" << std::endl;
          ctx.stop();
        },
        asio::detached);
  });
  ctx.run();
  return rc;
}
