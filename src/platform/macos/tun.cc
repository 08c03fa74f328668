// macOS global mode: the utun device, its address and routes through
// `ifconfig` and `route`, and the DNS servers of every enabled network
// service through `networksetup`. Only the device needs the system's
// headers; the rest runs programs through the command runner and is built on
// every host.
#include "platform/tun.h"

#include <boost/asio/ip/address.hpp>
#include <cstring>
#include <mutex>

#include "platform/sysproxy.h"
#include "platform/tun_state.h"
#include "runtime/command.h"
#include "runtime/format.h"
#include "runtime/log.h"
#include "runtime/text.h"

#if defined(__APPLE__)
#include <fcntl.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/kern_control.h>
#include <sys/socket.h>
#include <sys/sys_domain.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <system_error>
#endif

namespace zv::platform {

namespace mac {

Result<ConstBytes> stripUtunHeader(ConstBytes frame) {
  if (frame.size() <= kUtunHeader) return fail(format("utun: frame of %d bytes carries no packet", frame.size()));
  return frame.subspan(kUtunHeader);
}

Result<std::vector<std::byte>> addUtunHeader(ConstBytes packet) {
  if (packet.empty()) return fail("utun: empty packet");
  std::uint32_t family = 0;
  switch (std::to_integer<unsigned>(packet[0]) >> 4) {
    case 4: family = kUtunAFInet; break;
    case 6: family = kUtunAFInet6; break;
    default: return fail(format("utun: not an IP packet (version %d)", std::to_integer<unsigned>(packet[0]) >> 4));
  }
  std::vector<std::byte> frame(kUtunHeader + packet.size());
  frame[0] = std::byte(family >> 24);
  frame[1] = std::byte(family >> 16);
  frame[2] = std::byte(family >> 8);
  frame[3] = std::byte(family);
  std::memcpy(frame.data() + kUtunHeader, packet.data(), packet.size());
  return frame;
}

namespace {

// The lines of a tool's report, blanks trimmed, empty ones left out.
std::vector<std::string_view> reportLines(std::string_view report) {
  std::vector<std::string_view> out;
  while (!report.empty()) {
    auto nl = report.find('\n');
    auto line = trim_space(report.substr(0, nl));
    report = nl == std::string_view::npos ? std::string_view() : report.substr(nl + 1);
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

}  // namespace

std::string gatewayFromRouteGet(std::string_view report) {
  constexpr std::string_view kKey = "gateway:";
  for (auto line : reportLines(report))
    if (line.starts_with(kKey)) return std::string(trim_space(line.substr(kKey.size())));
  return {};
}

std::optional<std::vector<std::string>> dnsServersFromReport(std::string_view report) {
  auto lines = reportLines(report);
  // "There aren't any DNS Servers set on Wi-Fi."
  if (lines.size() == 1 && lines[0].starts_with("There aren't any DNS Servers set")) return std::vector<std::string>{};
  if (lines.empty()) return std::nullopt;
  std::vector<std::string> out;
  for (auto line : lines) {
    boost::system::error_code ec;
    (void)asio::ip::make_address(std::string(line), ec);
    if (ec) return std::nullopt;
    out.emplace_back(line);
  }
  return out;
}

namespace {

constexpr std::string_view kAdapterAddress = "10.111.222.1";
constexpr std::string_view kAdapterNetmask = "255.255.255.0";
constexpr unsigned kDeviceMTU = 1400;
const std::vector<std::string> kCapturedRoutes = {"0.0.0.0/1", "128.0.0.0/1"};

// (Argument lists are built outside the coroutines: g++ 12 rejects braced
// lists of string literals as coroutine arguments.)
std::vector<std::string> args(std::initializer_list<std::string> l) { return l; }

struct ToolRun {
  int exit_code = 0;
  std::string out;  // standard output and error, trimmed
};

// Runs program with args and waits. An error when it cannot run or exits
// non-zero: the trimmed output, then the cause ("route: File exists: exit
// status 1").
Task<Result<ToolRun>> tool(std::string program, std::vector<std::string> argv) {
  CommandSpec spec;
  spec.program = std::move(program);
  spec.args = std::move(argv);
  spec.timeout = std::chrono::seconds(10);
  auto r = co_await run_command(Context::background(), std::move(spec));
  if (!r) co_return fail(r.error());
  ToolRun run{r->exit_code, std::string(trim_space(r->out + r->err))};
  if (run.exit_code != 0) {
    std::string status = format("exit status %d", run.exit_code);
    co_return fail(run.out.empty() ? status : run.out + ": " + status);
  }
  co_return run;
}

// `route -n get default`: its gateway, or empty when there is none or the
// command fails.
Task<std::string> defaultGatewayDarwin() {
  auto argv = args({"-n", "get", "default"});
  auto r = co_await tool("route", std::move(argv));
  if (!r) co_return std::string();
  co_return gatewayFromRouteGet(r->out);
}

Task<Result<void>> addNetRoute(std::string dev, std::string prefix) {
  auto argv = args({"-n", "add", "-net", prefix, "-interface", dev});
  auto r = co_await tool("route", std::move(argv));
  if (!r) co_return fail(r.error());
  co_return Result<void>{};
}

Task<void> deleteNetRoute(std::string dev, std::string prefix) {
  auto argv = args({"-n", "delete", "-net", prefix, "-interface", dev});
  (void)co_await tool("route", std::move(argv));
}

Task<void> deleteHostRoute(std::string ip) {
  auto argv = args({"-n", "delete", "-host", ip});
  (void)co_await tool("route", std::move(argv));
}

Task<Result<void>> setDNSServers(std::string service, std::vector<std::string> servers) {
  auto argv = args({"-setdnsservers", service});
  if (servers.empty()) argv.push_back("Empty");
  argv.insert(argv.end(), servers.begin(), servers.end());
  auto r = co_await tool("networksetup", std::move(argv));
  if (!r) co_return fail(Error::wrap("networksetup -setdnsservers " + service, r.error()));
  co_return Result<void>{};
}

// The servers a service has now; an error when they cannot be read.
Task<Result<std::vector<std::string>>> getDNSServers(std::string service) {
  auto argv = args({"-getdnsservers", service});
  auto r = co_await tool("networksetup", std::move(argv));
  auto what = "networksetup -getdnsservers " + service;
  if (!r) co_return fail(Error::wrap(what, r.error()));
  auto servers = dnsServersFromReport(r->out);
  if (!servers) co_return fail(what + ": unexpected answer " + quote(r->out));
  co_return std::move(*servers);
}

Task<Result<std::vector<std::string>>> enabledServices() {
  co_return co_await run_blocking([] { return networkServices(); });
}

// Gives every recorded service its own servers back. After a crash
// (onlyIfOurs), a service whose servers no longer point at the device has
// been changed by someone else since and is left alone.
Task<void> restoreDNS(std::vector<TunServiceDNS> services, bool onlyIfOurs) {
  for (auto& svc : services) {
    if (onlyIfOurs) {
      auto now = co_await getDNSServers(svc.service);
      if (!now) {
        logf("tun: dns: %v", now.error());
        continue;
      }
      if (*now != std::vector<std::string>{std::string(kTunDNSAddress)}) continue;
    }
    if (auto r = co_await setDNSServers(svc.service, std::move(svc.servers)); !r) logf("tun: dns: %v", r.error());
  }
}

class MacTunSystem final : public TunSystem {
 public:
  MacTunSystem(TunSystemOptions opts, bool manageDNS) : opts_(std::move(opts)), manageDNS_(manageDNS) {}

  Result<std::unique_ptr<TunDevice>> createDevice(Executor ex) override {
    return openTunDevice(std::move(ex), "utun", kDeviceMTU);
  }

  Task<Result<void>> configureAdapter(std::string name) override {
    auto argv = args({name, "inet", std::string(kAdapterAddress), std::string(kAdapterAddress), "netmask",
                      std::string(kAdapterNetmask), "up"});
    auto r = co_await tool("ifconfig", std::move(argv));
    if (!r) co_return fail(r.error());
    co_return Result<void>{};
  }

  Task<Result<void>> activateRoutes(std::string name, std::vector<std::string> bypass) override {
    TunRecord rec;
    rec.device = name;
    rec.gateway = co_await defaultGatewayDarwin();
    if (!rec.gateway.empty()) rec.bypass = std::move(bypass);
    rec.dns = TunDNSMethod::networksetup;
    // Before anything changes, so a crash from here on can be undone.
    if (auto r = record(rec); !r) co_return fail(r.error());

    std::vector<std::string> added;  // host routes that went in
    for (const auto& ip : rec.bypass) {
      auto argv = args({"-n", "add", "-host", ip, rec.gateway});
      if (co_await tool("route", std::move(argv))) added.push_back(ip);
    }
    for (std::size_t i = 0; i < kCapturedRoutes.size(); ++i) {
      if (auto r = co_await addNetRoute(name, kCapturedRoutes[i]); !r) {
        // Back to where activation began: what went in comes out again.
        for (std::size_t k = 0; k < i; ++k) co_await deleteNetRoute(name, kCapturedRoutes[k]);
        for (const auto& ip : added) co_await deleteHostRoute(ip);
        if (!opts_.stateDir.empty()) removeTunRecord(opts_.stateDir);
        co_return r;
      }
    }
    // Deactivation takes out the host routes that went in, not the ones
    // that were there before.
    rec.bypass = std::move(added);

    // Each service's servers are read before they change, so they can be
    // given back; a service whose servers cannot be read is left as it is
    // (its queries still reach the device through the routes).
    Result<std::vector<std::string>> services = std::vector<std::string>{};
    if (manageDNS_) services = co_await enabledServices();
    if (!services) logf("tun: dns: %v", services.error());
    for (const auto& svc : services ? *services : std::vector<std::string>{}) {
      auto servers = co_await getDNSServers(svc);
      if (!servers) {
        logf("tun: dns: %v", servers.error());
        continue;
      }
      // Our own address (left by a run that could not clean up) is not
      // worth keeping: the service gets its network's servers back.
      if (*servers == std::vector<std::string>{std::string(kTunDNSAddress)}) servers->clear();
      rec.services.push_back({svc, std::move(*servers)});
    }
    // Servers that could not be recorded could not be given back after a
    // crash: then DNS stays as it is.
    if (auto r = record(rec); !r) {
      logf("tun: dns: %v", r.error());
      rec.services.clear();
    }
    for (const auto& svc : rec.services) {
      auto argv = args({"-setdnsservers", svc.service, std::string(kTunDNSAddress)});
      if (auto r = co_await tool("networksetup", std::move(argv)); !r)
        logf("tun: dns: networksetup -setdnsservers %s: %v", svc.service, r.error());
    }
    {
      std::lock_guard lock(mu_);
      current_ = std::move(rec);
    }
    co_return Result<void>{};
  }

  Task<void> deactivateRoutes(std::string name, std::vector<std::string> bypass) override {
    std::optional<TunRecord> rec;
    {
      std::lock_guard lock(mu_);
      rec = std::exchange(current_, std::nullopt);
    }
    if (!rec) {
      rec.emplace();
      rec->device = name;
      rec->bypass = std::move(bypass);
    }
    for (const auto& prefix : kCapturedRoutes) co_await deleteNetRoute(name, prefix);
    for (const auto& ip : rec->bypass) co_await deleteHostRoute(ip);
    co_await restoreDNS(std::move(rec->services), false);
    if (!opts_.stateDir.empty()) removeTunRecord(opts_.stateDir);
  }

 private:
  Result<void> record(const TunRecord& rec) {
    if (opts_.stateDir.empty()) return {};
    if (auto r = writeTunRecord(opts_.stateDir, rec); !r) return fail(Error::wrap("global mode record", r.error()));
    return {};
  }

  const TunSystemOptions opts_;
  const bool manageDNS_;
  std::mutex mu_;  // guards current_; never held across a wait
  std::optional<TunRecord> current_;
};

}  // namespace

std::shared_ptr<TunSystem> macTunSystem(TunSystemOptions opts) {
  return std::make_shared<MacTunSystem>(std::move(opts), true);
}

Task<void> macRecoverTunState(TunSystemOptions opts) {
  auto rec = readTunRecord(opts.stateDir);
  if (!rec) {
    logf("tun: %v (record removed)", rec.error());
    removeTunRecord(opts.stateDir);
    co_return;
  }
  if (!*rec) co_return;
  TunRecord r = std::move(**rec);
  logf("tun: undoing global mode left by an earlier run (adapter %q, %d host routes, dns of %d network services)",
       r.device, r.bypass.size(), r.services.size());
  // The device's own routes went with it; the host routes and the DNS
  // settings stay until they are taken back.
  for (const auto& ip : r.bypass) co_await deleteHostRoute(ip);
  co_await restoreDNS(std::move(r.services), true);
  removeTunRecord(opts.stateDir);
}

}  // namespace mac

#if defined(__APPLE__)

namespace {

// The kernel control that hands out utun devices, and its socket option
// giving the device's name (net/if_utun.h).
constexpr const char* kUtunControl = "com.apple.net.utun_control";
constexpr int kUtunOptIfname = 2;

Error sys_error(std::string_view what, int err) {
  return Error::wrap(what, Error::from(std::error_code(err, std::system_category())));
}

class MacUtun final : public TunDevice {
 public:
  MacUtun(Executor ex, int fd, std::string name, unsigned mtu)
      : sd_(std::make_shared<asio::posix::stream_descriptor>(ex, fd)),
        name_(std::move(name)),
        mtu_(mtu),
        frame_(mac::kUtunHeader + mtu) {}
  ~MacUtun() override {
    if (!closed_->exchange(true)) {
      boost::system::error_code ec;
      sd_->close(ec);
    }
  }

  std::string name() const override { return name_; }
  unsigned mtu() const override { return mtu_; }

  Task<Result<std::size_t>> read_packet(Bytes buf) override {
    for (;;) {
      if (closed_->load()) co_return fail(Error::of(ErrKind::closed));
      // One read is one frame: the family header, then the packet.
      auto [ec, n] = co_await sd_->async_read_some(asio::buffer(frame_.data(), frame_.size()), use_nothrow);
      if (closed_->load()) co_return fail(Error::of(ErrKind::closed));
      if (ec) co_return fail(Error::wrap("tun: read", asio_error(ec)));
      auto pkt = mac::stripUtunHeader(ConstBytes(frame_.data(), n));
      if (!pkt || pkt->size() > buf.size()) continue;
      std::memcpy(buf.data(), pkt->data(), pkt->size());
      co_return pkt->size();
    }
  }

  Task<Result<void>> write_packet(ConstBytes packet) override {
    if (closed_->load()) co_return fail(Error::of(ErrKind::closed));
    auto frame = mac::addUtunHeader(packet);
    if (!frame) co_return fail(Error::wrap("tun: write", frame.error()));
    auto [ec, n] = co_await sd_->async_write_some(asio::buffer(frame->data(), frame->size()), use_nothrow);
    if (closed_->load()) co_return fail(Error::of(ErrKind::closed));
    if (ec) co_return fail(Error::wrap("tun: write", asio_error(ec)));
    if (n != frame->size()) co_return fail("tun: write: packet cut short");
    co_return Result<void>{};
  }

  void close() override {
    if (closed_->exchange(true)) return;
    asio::post(sd_->get_executor(), [sd = sd_] {
      boost::system::error_code ec;
      sd->close(ec);
    });
  }

 private:
  std::shared_ptr<asio::posix::stream_descriptor> sd_;
  std::string name_;
  unsigned mtu_;
  std::vector<std::byte> frame_;  // used by the one pending read
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
};

Result<void> set_mtu(const std::string& name, unsigned mtu) {
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return fail(sys_error("tun: socket", errno));
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  ifr.ifr_mtu = static_cast<int>(mtu);
  const int rc = ::ioctl(s, SIOCSIFMTU, &ifr);
  const int err = errno;
  ::close(s);
  if (rc < 0) return fail(sys_error("tun: set mtu", err));
  return {};
}

// "utun" lets the system choose the unit; "utunN" asks for unit N (the
// control's units count from 1, 0 meaning any).
Result<std::uint32_t> utunUnit(const std::string& name) {
  if (name.empty() || name == "utun") return 0u;
  if (!name.starts_with("utun") || name.size() > 4 + 5) return fail("tun: not a utun device name: " + name);
  std::uint32_t n = 0;
  for (char c : std::string_view(name).substr(4)) {
    if (c < '0' || c > '9') return fail("tun: not a utun device name: " + name);
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return n + 1;
}

}  // namespace

Result<std::unique_ptr<TunDevice>> openTunDevice(Executor ex, const std::string& name, unsigned mtu) {
  auto unit = utunUnit(name);
  if (!unit) return fail(unit.error());
  int fd = ::socket(PF_SYSTEM, SOCK_DGRAM, SYSPROTO_CONTROL);
  if (fd < 0) return fail(sys_error("tun: utun control socket", errno));
  auto bad = [&](std::string_view what) {
    const int err = errno;
    ::close(fd);
    return fail(sys_error(what, err));
  };
  ctl_info info{};
  std::strncpy(info.ctl_name, kUtunControl, sizeof(info.ctl_name) - 1);
  if (::ioctl(fd, CTLIOCGINFO, &info) < 0) return bad("tun: find utun control");
  sockaddr_ctl sc{};
  sc.sc_len = sizeof(sc);
  sc.sc_family = AF_SYSTEM;
  sc.ss_sysaddr = AF_SYS_CONTROL;
  sc.sc_id = info.ctl_id;
  sc.sc_unit = *unit;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sc), sizeof(sc)) < 0) return bad("tun: create utun device");
  char ifname[IFNAMSIZ] = {};
  socklen_t len = sizeof(ifname);
  if (::getsockopt(fd, SYSPROTO_CONTROL, kUtunOptIfname, ifname, &len) < 0) return bad("tun: utun device name");
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) < 0) return bad("tun: utun close-on-exec");
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return bad("tun: utun non-blocking");
  std::string actual(ifname, ::strnlen(ifname, sizeof(ifname)));
  if (auto r = set_mtu(actual, mtu); !r) {
    ::close(fd);
    return fail(r.error());
  }
  return std::make_unique<MacUtun>(std::move(ex), fd, actual, mtu);
}

namespace {

// "10.111.222.1/24" -> ("10.111.222.1", "255.255.255.0")
Result<std::pair<std::string, std::string>> splitCIDR(const std::string& cidr) {
  auto slash = cidr.find('/');
  boost::system::error_code ec;
  auto addr = asio::ip::make_address_v4(cidr.substr(0, slash), ec);
  if (ec || slash == std::string::npos) return fail("tun: not an IPv4 prefix: " + cidr);
  unsigned bits = 0;
  for (char c : std::string_view(cidr).substr(slash + 1)) {
    if (c < '0' || c > '9' || bits > 32) return fail("tun: not an IPv4 prefix: " + cidr);
    bits = bits * 10 + static_cast<unsigned>(c - '0');
  }
  if (bits > 32 || slash + 1 == cidr.size()) return fail("tun: not an IPv4 prefix: " + cidr);
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t(0) << (32 - bits);
  return std::pair{addr.to_string(), asio::ip::address_v4(mask).to_string()};
}

}  // namespace

Task<Result<void>> configureTunAddress(std::string dev, std::string cidr) {
  auto parts = splitCIDR(cidr);
  if (!parts) co_return fail(parts.error());
  auto argv = mac::args({dev, "inet", parts->first, parts->first, "netmask", parts->second, "up"});
  auto r = co_await mac::tool("ifconfig", std::move(argv));
  if (!r) co_return fail(Error::wrap("tun: ifconfig " + dev, r.error()));
  co_return Result<void>{};
}

Task<Result<void>> addTunRoute(std::string dev, std::string prefix) {
  if (auto r = co_await mac::addNetRoute(dev, prefix); !r) co_return fail(Error::wrap("tun: route add " + prefix, r.error()));
  co_return Result<void>{};
}

Task<Result<void>> deleteTunRoute(std::string dev, std::string prefix) {
  auto argv = mac::args({"-n", "delete", "-net", prefix, "-interface", dev});
  auto r = co_await mac::tool("route", std::move(argv));
  if (!r) co_return fail(Error::wrap("tun: route delete " + prefix, r.error()));
  co_return Result<void>{};
}

std::shared_ptr<TunSystem> defaultTunSystem() { return std::make_shared<mac::MacTunSystem>(TunSystemOptions{}, false); }
std::shared_ptr<TunSystem> defaultTunSystem(TunSystemOptions opts) { return mac::macTunSystem(std::move(opts)); }
Task<void> recoverTunState(TunSystemOptions opts) { co_await mac::macRecoverTunState(std::move(opts)); }

#endif

}  // namespace zv::platform
