#include "core/tun/tun_runner.h"

#include <deque>
#include <unordered_map>

#include "core/dns/resolver.h"
#include "core/proxy/iface_bind.h"
#include "runtime/log.h"
#include "runtime/tcp.h"

#if defined(__linux__)
#include <sys/socket.h>
#elif defined(__APPLE__)
#include <net/if.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace zv {

// The device, the stack and what the two packet loops share. The loops and
// the flow handlers keep it alive; the runner only signals it to end.
struct tunRunner::Shared {
  std::unique_ptr<platform::TunDevice> dev;
  std::shared_ptr<netstack::Netstack> stack;
  std::string socksAddr;
  tunResolveFn resolve;
  std::deque<std::vector<std::byte>> outq;  // stack to device, on the stack's strand
  std::unique_ptr<asio::steady_timer> wake;  // wakes the outbound loop
  std::atomic<bool> die{false};

  // One program port asking one server: its queries are answered in turn,
  // and it ends after dnsIdle without one. On the stack's strand.
  struct DNSFlow {
    explicit DNSFlow(Executor ex) : wake(ex) {}
    std::deque<std::string> queries;
    asio::steady_timer wake;  // wakes the flow's task for a new query
  };
  Duration dnsIdle = kTunDNSFlowIdle;
  std::unordered_map<std::string, std::shared_ptr<DNSFlow>> dnsFlows;  // by "program>server"
  std::atomic<std::size_t> dnsFlowCount{0};

  // Ends what waits on the stack's strand: the outbound loop and the DNS
  // flows. On the strand.
  void wakeAll() {
    if (wake) wake->cancel();
    for (auto& [key, f] : dnsFlows) f->wake.cancel();
  }
};

namespace {

// Device to stack: one reused buffer, one copy into the stack per packet.
Task<void> inboundLoop(std::shared_ptr<tunRunner::Shared> sh) {
  std::vector<std::byte> buf(kTunMTU);
  while (!sh->die.load()) {
    auto n = co_await sh->dev->read_packet(buf);
    if (!n) break;
    sh->stack->input(ConstBytes(buf.data(), *n));
  }
}

// Stack to device, in the order the stack sent them.
Task<void> outboundLoop(std::shared_ptr<tunRunner::Shared> sh) {
  while (!sh->die.load()) {
    if (sh->outq.empty()) {
      sh->wake->expires_at(TimePoint::max());
      co_await sh->wake->async_wait(use_nothrow);
      continue;
    }
    auto pkt = std::move(sh->outq.front());
    sh->outq.pop_front();
    if (auto r = co_await sh->dev->write_packet(pkt); !r) break;
  }
}

// Program to SOCKS, then our end of the SOCKS connection is half-closed.
Task<void> epToConn(std::shared_ptr<netstack::TcpFlow> ep, std::shared_ptr<Conn> conn) {
  // Not zero-filled: a flow that sends little touches little of it.
  auto buf = std::make_unique_for_overwrite<std::byte[]>(kTunSocksRelayBuffer);
  for (;;) {
    auto n = co_await ep->read_some(Bytes(buf.get(), kTunSocksRelayBuffer));
    if (!n) break;
    if (auto w = co_await conn->write(ConstBytes(buf.get(), *n)); !w) break;
  }
  (void)co_await conn->close_write();
}

// SOCKS to the program, then the program gets its FIN.
Task<void> connToEp(std::shared_ptr<Conn> conn, std::shared_ptr<netstack::TcpFlow> ep) {
  auto buf = std::make_unique_for_overwrite<std::byte[]>(kTunSocksRelayBuffer);
  for (;;) {
    auto n = co_await conn->read_some(Bytes(buf.get(), kTunSocksRelayBuffer));
    if (!n) break;
    if (auto w = co_await ep->write(ConstBytes(buf.get(), *n)); !w) break;
  }
  (void)co_await ep->close_write();
}

// The flow's next query, waiting up to limit for one; nothing when none
// came in time or the runner stops.
Task<std::optional<std::string>> readDatagram(tunRunner::Shared& sh, tunRunner::Shared::DNSFlow& flow,
                                              Duration limit) {
  const auto deadline = Clock::now() + limit;
  while (flow.queries.empty()) {
    if (sh.die.load() || Clock::now() >= deadline) co_return std::nullopt;
    flow.wake.expires_at(deadline);
    co_await flow.wake.async_wait(use_nothrow);
  }
  if (sh.die.load()) co_return std::nullopt;
  auto q = std::move(flow.queries.front());
  flow.queries.pop_front();
  co_return q;
}

// One DNS flow: each query is resolved and answered from the server's
// address before the next is taken; a failed query gets no answer.
Task<void> handleDNSRequest(std::shared_ptr<tunRunner::Shared> sh, std::string key,
                            std::shared_ptr<tunRunner::Shared::DNSFlow> flow, netstack::Endpoint program,
                            netstack::Endpoint server) {
  for (;;) {
    auto query = co_await readDatagram(*sh, *flow, sh->dnsIdle);
    if (!query) break;
    auto answer = co_await sh->resolve(std::move(*query));
    if (sh->die.load()) break;
    if (!answer) {
      logf("tun: dns: %v", answer.error());
      continue;
    }
    if (auto r = sh->stack->send_udp(server, program, as_bytes(*answer)); !r) {
      logf("tun: dns: %v", r.error());
      break;
    }
  }
  // No wait since the last look at the queue: a query that comes after
  // this opens a new flow.
  if (auto it = sh->dnsFlows.find(key); it != sh->dnsFlows.end() && it->second == flow) {
    sh->dnsFlows.erase(it);
    sh->dnsFlowCount.fetch_sub(1);
  }
}

}  // namespace

std::string fullDstOf(std::uint16_t port, const std::string& address) {
  if (address.find(':') != std::string::npos) return "[" + address + "]:" + std::to_string(port);
  return address + ":" + std::to_string(port);
}

Task<Result<void>> handleTCPRequest(std::string socksAddr, std::unique_ptr<netstack::TcpFlow> flow) {
  std::shared_ptr<netstack::TcpFlow> ep = std::move(flow);
  const auto dst = ep->destination();
  auto dialed = co_await dial_tcp(Context::background(), socksAddr);
  if (!dialed) {
    ep->close();
    co_return fail(dialed.error());
  }
  std::shared_ptr<Conn> conn = std::move(*dialed);
  if (auto r = co_await socksConnect(*conn, dst.address.to_string(), dst.port); !r) {
    conn->close();
    ep->close();
    co_return fail(r.error());
  }

  auto ex = co_await asio::this_coro::executor;
  struct Join {
    explicit Join(Executor ex) : timer(ex) {}
    int done = 0;
    asio::steady_timer timer;
  };
  auto join = std::make_shared<Join>(ex);
  auto finished = [join](std::exception_ptr) {
    ++join->done;
    join->timer.cancel();
  };
  asio::co_spawn(ex, epToConn(ep, conn), finished);
  asio::co_spawn(ex, connToEp(conn, ep), finished);
  while (join->done < 1) {
    join->timer.expires_at(TimePoint::max());
    co_await join->timer.async_wait(use_nothrow);
  }
  // The other direction may go on (a reply after the program's FIN), but
  // not for ever.
  const auto limit = Clock::now() + kTunSecondDirectionGrace;
  while (join->done < 2 && Clock::now() < limit) {
    join->timer.expires_at(limit);
    co_await join->timer.async_wait(use_nothrow);
  }
  conn->close();
  ep->close();
  co_return Result<void>{};
}

tunRunner::tunRunner(std::shared_ptr<platform::TunSystem> sys, std::unique_ptr<platform::TunDevice> dev,
                     std::string socksAddr, tunResolveFn resolve, std::vector<std::string> bypass,
                     Duration dnsIdle)
    : sys_(std::move(sys)), name_(dev->name()), socksAddr_(socksAddr), bypassIPs_(std::move(bypass)),
      sh_(std::make_shared<Shared>()) {
  sh_->dnsIdle = dnsIdle;
  sh_->dev = std::move(dev);
  sh_->socksAddr = std::move(socksAddr);
  sh_->resolve = std::move(resolve);
}

tunRunner::~tunRunner() {
  if (stopped_.exchange(true)) return;
  // Dropped without Stop: end the loops and the stack; routes stay as they
  // are (Stop is the way to take them away).
  sh_->die.store(true);
  sh_->dev->close();
  if (sh_->stack) {
    asio::dispatch(sh_->stack->get_executor(), [sh = sh_] { sh->wakeAll(); });
    sh_->stack->close();
  }
}

Result<void> tunRunner::start(Executor ex) {
  std::weak_ptr<Shared> weak = sh_;
  auto stack = netstack::Netstack::create(ex, netstack::Options{}, [weak](ConstBytes pkt) {
    auto sh = weak.lock();
    if (!sh || sh->die.load()) return;
    // A full queue or a packet longer than the device takes is dropped; TCP
    // sends it again.
    if (sh->outq.size() >= kTunPacketQueue || pkt.size() > kTunMTU) return;
    sh->outq.emplace_back(pkt.begin(), pkt.end());
    sh->wake->cancel();
  });
  if (!stack) return fail(Error::wrap("netstack create NIC", stack.error()));
  sh_->stack = *stack;
  auto sx = sh_->stack->get_executor();
  sh_->wake = std::make_unique<asio::steady_timer>(sx);

  sh_->stack->set_tcp_handler([weak, socks = socksAddr_, sx](std::unique_ptr<netstack::TcpFlow> f) {
    auto sh = weak.lock();
    if (!sh || sh->die.load()) return;  // the flow's destructor resets it
    const auto dst = f->destination();
    asio::co_spawn(sx, handleTCPRequest(socks, std::move(f)),
                   [dst](std::exception_ptr e, Result<void> r) {
                     if (e) return;
                     if (!r) logf("tun: tcp relay %s: %v", fullDstOf(dst.port, dst.address.to_string()), r.error());
                   });
  });
  sh_->stack->set_udp_handler([weak, sx](netstack::Datagram d) {
    // Queries to any server are answered here; all other UDP is dropped.
    if (d.destination.port != 53) return;
    auto sh = weak.lock();
    if (!sh || sh->die.load()) return;
    auto key = netstack::to_string(d.source) + ">" + netstack::to_string(d.destination);
    auto& flow = sh->dnsFlows[key];
    if (flow) {
      if (flow->queries.size() >= kTunDNSFlowQueue) return;
      flow->queries.push_back(std::move(d.payload));
      flow->wake.cancel();
      return;
    }
    flow = std::make_shared<Shared::DNSFlow>(sx);
    flow->queries.push_back(std::move(d.payload));
    sh->dnsFlowCount.fetch_add(1);
    asio::co_spawn(sx, handleDNSRequest(sh, std::move(key), flow, d.source, d.destination), asio::detached);
  });
  asio::co_spawn(sx, inboundLoop(sh_), asio::detached);
  asio::co_spawn(sx, outboundLoop(sh_), asio::detached);
  return {};
}

std::size_t tunRunner::dnsFlows() const { return sh_->dnsFlowCount.load(); }

Task<Result<void>> tunRunner::Activate() {
  auto g = co_await amu_.lock();
  if (!g) co_return fail(Error::of(ErrKind::cancelled));
  if (active_) co_return Result<void>{};
  if (auto r = co_await sys_->activateRoutes(name_, bypassIPs_); !r) co_return fail(r.error());
  active_ = true;
  co_return Result<void>{};
}

Task<Result<void>> tunRunner::Deactivate() {
  auto g = co_await amu_.lock();
  if (!g) co_return fail(Error::of(ErrKind::cancelled));
  if (!active_) co_return Result<void>{};
  co_await sys_->deactivateRoutes(name_, bypassIPs_);
  active_ = false;
  co_return Result<void>{};
}

Task<void> tunRunner::Stop() {
  if (stopped_.exchange(true)) co_return;
  sh_->die.store(true);
  (void)co_await Deactivate();
  if (sh_->stack) {
    asio::dispatch(sh_->stack->get_executor(), [sh = sh_] { sh->wakeAll(); });
    sh_->stack->close();
  }
  sh_->dev->close();
}

Task<Result<std::unique_ptr<tunRunner>>> startTun2Socks(std::shared_ptr<platform::TunSystem> sys,
                                                        std::string socksAddr, tunResolveFn resolve,
                                                        std::vector<std::string> bypass, Duration dnsIdle) {
  auto ex = co_await asio::this_coro::executor;
  auto dev = sys->createDevice(ex);
  if (!dev) co_return fail(Error::wrap("create utun device (root required)", dev.error()));
  auto runner = std::make_unique<tunRunner>(sys, std::move(*dev), std::move(socksAddr), std::move(resolve),
                                            std::move(bypass), dnsIdle);
  if (auto r = runner->start(ex); !r) {
    co_await runner->Stop();
    co_return fail(r.error());
  }
  if (auto r = co_await sys->configureAdapter(runner->name()); !r) {
    co_await runner->Stop();
    co_return fail(Error::wrap("configure adapter", r.error()));
  }
  if (auto r = co_await runner->Activate(); !r) {
    co_await runner->Stop();
    co_return fail(Error::wrap("configure adapter routes", r.error()));
  }
  co_return std::move(runner);
}

namespace {

class TunGlobalMode final : public platform::GlobalMode {
 public:
  explicit TunGlobalMode(std::shared_ptr<platform::TunSystem> sys) : sys_(std::move(sys)) {}

  Task<Result<std::string>> detectPhysicalIP() override {
    if (!sys_) co_return fail(std::string(platform::kErrGlobalModeUnavailable));
    co_return platform::findPhysicalIPv4();
  }

  Task<Result<std::unique_ptr<platform::TunRunner>>> startTun2Socks(std::string socksAddr, std::string dnsUpstream,
                                                                    std::string physicalIP,
                                                                    std::vector<std::string> bypass) override {
    // The runner does not need it: sockets bound to it are tied to its
    // interface by the binder installed below.
    (void)physicalIP;
    if (!sys_) co_return fail(std::string(platform::kErrGlobalModeUnavailable));
    auto resolver = newDNSResolver(socksAddr, dnsUpstream);
    tunResolveFn resolve = [resolver](std::string q) { return resolver->Resolve(std::move(q)); };
    auto r = co_await zv::startTun2Socks(sys_, std::move(socksAddr), std::move(resolve), std::move(bypass));
    if (!r) co_return fail(r.error());
    installBinder();
    co_return std::unique_ptr<platform::TunRunner>(std::move(*r));
  }

 private:
  // The tunnel's own sockets leave by the physical interface: the routes
  // into the device would otherwise capture them too.
  static void installBinder() {
#if defined(__linux__)
    setPhysicalInterfaceBinder([](tcp::socket& sock, const asio::ip::address& local) -> Result<void> {
      auto name = platform::interfaceNameForIP(local.to_string());
      if (name.empty()) return {};
      if (::setsockopt(sock.native_handle(), SOL_SOCKET, SO_BINDTODEVICE, name.data(),
                       static_cast<socklen_t>(name.size())) != 0)
        return fail(Error::wrap("bind to " + name, Error::from(std::error_code(errno, std::system_category()))));
      return {};
    });
#elif defined(__APPLE__)
    setPhysicalInterfaceBinder([](tcp::socket& sock, const asio::ip::address& local) -> Result<void> {
      auto name = platform::interfaceNameForIP(local.to_string());
      const unsigned index = name.empty() ? 0 : ::if_nametoindex(name.c_str());
      if (index == 0) return {};
      // IP_BOUND_IF / IPV6_BOUND_IF: the socket leaves by this interface
      // whatever the routes say.
      const int idx = static_cast<int>(index);
      const int rc = local.is_v4() ? ::setsockopt(sock.native_handle(), IPPROTO_IP, 25, &idx, sizeof(idx))
                                   : ::setsockopt(sock.native_handle(), IPPROTO_IPV6, 125, &idx, sizeof(idx));
      if (rc != 0)
        return fail(Error::wrap("bind to " + name, Error::from(std::error_code(errno, std::system_category()))));
      return {};
    });
#endif
  }

  std::shared_ptr<platform::TunSystem> sys_;
};

}  // namespace

std::shared_ptr<platform::GlobalMode> newTunGlobalMode(std::shared_ptr<platform::TunSystem> sys) {
  return std::make_shared<TunGlobalMode>(std::move(sys));
}

}  // namespace zv
