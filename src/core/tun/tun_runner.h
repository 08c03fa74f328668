// Global mode: the TUN device with the user-space stack behind it. Every TCP
// connection the stack accepts is relayed through the client's own SOCKS5
// listener (so routing, bypass and the tunnel apply as for proxied
// programs); every UDP datagram to port 53 is answered by the DNS resolver;
// everything else is dropped.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/netstack/netstack.h"
#include "platform/network.h"
#include "platform/tun.h"
#include "runtime/async_mutex.h"
#include "runtime/conn.h"

namespace zv {

class dnsResolver;

// Each direction of a flow's relay reads this much at a time; a thousand
// flows at once keep their buffers small (the stack bounds what they queue).
inline constexpr std::size_t kTunSocksRelayBuffer = 8192;
inline constexpr Duration kTunSecondDirectionGrace = std::chrono::seconds(120);
inline constexpr std::size_t kTunPacketQueue = 1024;
inline constexpr unsigned kTunMTU = 1400;
// A DNS flow (one program port asking one server) ends after this long
// without a query.
inline constexpr Duration kTunDNSFlowIdle = std::chrono::seconds(15);
// Queries of one flow waiting for the one before them to be answered; more
// are dropped (the program asks again).
inline constexpr std::size_t kTunDNSFlowQueue = 64;

// Answers one DNS query (the resolver's Resolve in the service).
using tunResolveFn = std::function<Task<Result<std::string>>(std::string query)>;

class tunRunner final : public platform::TunRunner {
 public:
  tunRunner(std::shared_ptr<platform::TunSystem> sys, std::unique_ptr<platform::TunDevice> dev,
            std::string socksAddr, tunResolveFn resolve, std::vector<std::string> bypass,
            Duration dnsIdle = kTunDNSFlowIdle);
  ~tunRunner() override;

  // Builds the stack and starts both packet loops (no address, no routes).
  Result<void> start(Executor ex);

  std::string name() const override { return name_; }
  Task<Result<void>> Activate() override;
  Task<Result<void>> Deactivate() override;
  Task<void> Stop() override;

  bool active() const { return active_; }
  // DNS flows open now (any thread).
  std::size_t dnsFlows() const;

  // The device, the stack and the loops' state (defined in the .cc).
  struct Shared;

 private:
  std::shared_ptr<platform::TunSystem> sys_;
  std::string name_;
  std::string socksAddr_;
  std::vector<std::string> bypassIPs_;
  std::shared_ptr<Shared> sh_;  // device, stack and loops
  AsyncMutex amu_;
  bool active_ = false;
  std::atomic<bool> stopped_{false};
};

// Creates the device, the runner, the adapter address and the routes, in
// that order; any failure stops what was started and returns the error.
Task<Result<std::unique_ptr<tunRunner>>> startTun2Socks(std::shared_ptr<platform::TunSystem> sys,
                                                        std::string socksAddr, tunResolveFn resolve,
                                                        std::vector<std::string> bypass,
                                                        Duration dnsIdle = kTunDNSFlowIdle);

// One relayed connection: SOCKS5 CONNECT to the flow's destination through
// the listener at socksAddr, then bytes both ways.
Task<Result<void>> handleTCPRequest(std::string socksAddr, std::unique_ptr<netstack::TcpFlow> flow);

// "1.2.3.4:80", "[2001:db8::1]:443"
std::string fullDstOf(std::uint16_t port, const std::string& address);

// Global mode over this system's device backend (unavailable where there is
// none): the physical address from the interface list, the runner relaying
// through socksAddr with DNS answered by a resolver for the upstream.
std::shared_ptr<platform::GlobalMode> newTunGlobalMode(std::shared_ptr<platform::TunSystem> sys);

}  // namespace zv
