// Test program for the namespace test of global mode: starts the global-mode
// runner with this system's device backend, relaying through the SOCKS5
// listener given, prints "ready NAME" once device, address and routes are
// in place, and on SIGTERM stops it (routes removed) and prints "stopped".
//
// Usage: tun_runner_probe SOCKS_ADDR DNS_UPSTREAM
#include <boost/asio/signal_set.hpp>
#include <iostream>

#include "core/tun/tun_runner.h"
#include "platform/tun.h"

using namespace zv;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: tun_runner_probe SOCKS_ADDR DNS_UPSTREAM\n";
    return 2;
  }
  asio::io_context ctx;
  auto mode = newTunGlobalMode(platform::defaultTunSystem());
  std::unique_ptr<platform::TunRunner> runner;
  int rc = 0;
  asio::co_spawn(
      ctx,
      [&]() -> Task<void> {
        std::vector<std::string> bypass;
        auto r = co_await mode->startTun2Socks(argv[1], argv[2], "", std::move(bypass));
        if (!r) {
          std::cerr << "tun_runner_probe: " << r.error().message() << "\n";
          rc = 1;
          ctx.stop();
          co_return;
        }
        runner = std::move(*r);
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
