#include "platform/tun.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

#include "platform/tun_state.h"
#include "runtime/command.h"
#include "runtime/log.h"
#include "runtime/text.h"

namespace zv::platform {

namespace {

Error sys_error(std::string_view what, int err) {
  return Error::wrap(what, Error::from(std::error_code(err, std::system_category())));
}

class LinuxTun final : public TunDevice {
 public:
  LinuxTun(Executor ex, int fd, std::string name, unsigned mtu)
      : sd_(std::make_shared<asio::posix::stream_descriptor>(ex, fd)), name_(std::move(name)), mtu_(mtu) {}
  ~LinuxTun() override {
    if (!closed_->exchange(true)) {
      boost::system::error_code ec;
      sd_->close(ec);
    }
  }

  std::string name() const override { return name_; }
  unsigned mtu() const override { return mtu_; }

  Task<Result<std::size_t>> read_packet(Bytes buf) override {
    if (closed_->load()) co_return fail(Error::of(ErrKind::closed));
    // A read on a TUN descriptor returns exactly one packet.
    auto [ec, n] = co_await sd_->async_read_some(asio::buffer(buf.data(), buf.size()), use_nothrow);
    if (closed_->load()) co_return fail(Error::of(ErrKind::closed));
    if (ec) co_return fail(Error::wrap("tun: read", asio_error(ec)));
    co_return n;
  }

  Task<Result<void>> write_packet(ConstBytes packet) override {
    if (closed_->load()) co_return fail(Error::of(ErrKind::closed));
    auto [ec, n] = co_await sd_->async_write_some(asio::buffer(packet.data(), packet.size()), use_nothrow);
    if (closed_->load()) co_return fail(Error::of(ErrKind::closed));
    if (ec) co_return fail(Error::wrap("tun: write", asio_error(ec)));
    if (n != packet.size()) co_return fail("tun: write: packet cut short");
    co_return Result<void>{};
  }

  void close() override {
    if (closed_->exchange(true)) return;
    // The descriptor belongs to the executor's thread; closing it there
    // ends a pending read with operation_aborted.
    asio::post(sd_->get_executor(), [sd = sd_] {
      boost::system::error_code ec;
      sd->close(ec);
    });
  }

 private:
  std::shared_ptr<asio::posix::stream_descriptor> sd_;
  std::string name_;
  unsigned mtu_;
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
};

Result<void> set_mtu(const std::string& name, unsigned mtu) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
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

Task<Result<void>> run_tool(std::string program, std::vector<std::string> args) {
  CommandSpec spec;
  spec.program = program;
  spec.args = std::move(args);
  spec.timeout = std::chrono::seconds(10);
  std::string line = program;
  for (auto& a : spec.args) line += " " + a;
  auto r = co_await run_command(Context::background(), spec);
  if (!r) co_return fail(Error::wrap("tun: " + line, r.error()));
  if (r->exit_code != 0) {
    std::string out(trim_space(r->err.empty() ? r->out : r->err));
    co_return fail("tun: " + line + ": " + out + " (exit status " + std::to_string(r->exit_code) + ")");
  }
  co_return Result<void>{};
}

Task<Result<void>> run_ip(std::vector<std::string> args) { co_return co_await run_tool("ip", std::move(args)); }

}  // namespace

Result<std::unique_ptr<TunDevice>> openTunDevice(Executor ex, const std::string& name, unsigned mtu) {
  if (name.size() >= IFNAMSIZ) return fail("tun: device name too long: " + name);
  int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(sys_error("tun: open /dev/net/tun", errno));
  ifreq ifr{};
  // Bare IP packets: no packet-information header in front (framing 0).
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    const int err = errno;
    ::close(fd);
    return fail(sys_error("tun: create device " + name, err));
  }
  std::string actual(ifr.ifr_name);
  if (auto r = set_mtu(actual, mtu); !r) {
    ::close(fd);
    return fail(r.error());
  }
  return std::make_unique<LinuxTun>(std::move(ex), fd, actual, mtu);
}

// (The argument lists are built outside the coroutines: g++ 12 rejects
// braced lists of string literals as coroutine arguments.)
static std::vector<std::string> ip_args(std::initializer_list<std::string> l) { return l; }

Task<Result<void>> configureTunAddress(std::string dev, std::string cidr) {
  auto addr = ip_args({"addr", "add", cidr, "dev", dev});
  auto up = ip_args({"link", "set", "dev", dev, "up"});
  if (auto r = co_await run_ip(std::move(addr)); !r) co_return r;
  co_return co_await run_ip(std::move(up));
}

Task<Result<void>> addTunRoute(std::string dev, std::string prefix) {
  auto args = ip_args({"route", "add", prefix, "dev", dev});
  co_return co_await run_ip(std::move(args));
}

Task<Result<void>> deleteTunRoute(std::string dev, std::string prefix) {
  auto args = ip_args({"route", "del", prefix, "dev", dev});
  co_return co_await run_ip(std::move(args));
}

namespace {

constexpr std::string_view kAdapterCIDR = "10.111.222.1/24";
// The kernel numbers the device ("utun0", "utun1", ...), as macOS does.
constexpr std::string_view kDeviceName = "utun%d";
constexpr unsigned kDeviceMTU = 1400;
const std::vector<std::string> kCapturedRoutes = {"0.0.0.0/1", "128.0.0.0/1"};

// "default via 192.168.1.1 dev eth0 proto dhcp" -> "192.168.1.1"
std::string gateway_of(std::string_view out) {
  std::vector<std::string> words;
  std::string w;
  for (char c : out) {
    if (c == ' ' || c == '\n' || c == '\t') {
      if (!w.empty()) words.push_back(std::exchange(w, {}));
    } else {
      w += c;
    }
  }
  if (!w.empty()) words.push_back(w);
  for (std::size_t i = 0; i + 1 < words.size(); ++i)
    if (words[i] == "via") return words[i + 1];
  return {};
}

Task<std::string> defaultGateway() {
  CommandSpec show;
  show.program = "ip";
  show.args = {"-4", "route", "show", "default"};
  show.timeout = std::chrono::seconds(10);
  auto r = co_await run_command(Context::background(), show);
  if (r && r->exit_code == 0) co_return gateway_of(r->out);
  co_return std::string();
}

// Takes back what rec names; every step's failure is ignored. Without
// ownDevice (after a crash) the device's routes and resolved settings are
// left alone: they went with the device, and a device of that name now is
// someone else's.
Task<void> undoRecord(TunRecord rec, bool ownDevice) {
  if (ownDevice && !rec.device.empty())
    for (const auto& prefix : kCapturedRoutes) (void)co_await deleteTunRoute(rec.device, prefix);
  for (const auto& ip : rec.bypass) {
    auto args = ip_args({"route", "del", ip + "/32"});
    if (!rec.gateway.empty()) args = ip_args({"route", "del", ip + "/32", "via", rec.gateway});
    (void)co_await run_ip(std::move(args));
  }
  switch (rec.dns) {
    case TunDNSMethod::resolved: {
      // resolved forgets a link's settings when the link goes away.
      if (!ownDevice) break;
      auto args = ip_args({"revert", rec.device});
      if (auto r = co_await run_tool("resolvectl", std::move(args)); !r) logf("tun: dns: %v", r.error());
      break;
    }
    case TunDNSMethod::resolvConf: {
      auto now = readWholeFile(rec.resolvConfPath);
      // Only our own contents are put back: a file rewritten by someone
      // else since then is theirs.
      if (now && isTunResolvConf(*now)) {
        if (auto r = rewriteInPlace(rec.resolvConfPath, rec.resolvConfBackup); !r)
          logf("tun: dns: restore %s: %v", rec.resolvConfPath, r.error());
      }
      break;
    }
    case TunDNSMethod::networksetup:  // the macOS backend's
    case TunDNSMethod::none: break;
  }
}

class LinuxTunSystem final : public TunSystem {
 public:
  LinuxTunSystem() = default;
  explicit LinuxTunSystem(TunSystemOptions opts) : opts_(std::move(opts)), manageDNS_(true) {}

  Result<std::unique_ptr<TunDevice>> createDevice(Executor ex) override {
    return openTunDevice(std::move(ex), std::string(kDeviceName), kDeviceMTU);
  }
  Task<Result<void>> configureAdapter(std::string name) override {
    co_return co_await configureTunAddress(name, std::string(kAdapterCIDR));
  }
  Task<Result<void>> activateRoutes(std::string name, std::vector<std::string> bypass) override {
    TunRecord rec;
    rec.device = name;
    rec.gateway = co_await defaultGateway();
    if (!rec.gateway.empty()) rec.bypass = bypass;
    if (manageDNS_) {
      if (resolvedManagesDNS(opts_.resolvConf, opts_.resolvedRunDir)) {
        rec.dns = TunDNSMethod::resolved;
      } else if (auto old = readWholeFile(opts_.resolvConf)) {
        rec.dns = TunDNSMethod::resolvConf;
        rec.resolvConfPath = opts_.resolvConf.string();
        rec.resolvConfBackup = std::move(*old);
        // A record of our own file (a crash that recovery could not undo)
        // would make it permanent: keep the file's state unchanged instead.
        if (isTunResolvConf(rec.resolvConfBackup)) rec.dns = TunDNSMethod::none;
      } else {
        logf("tun: dns: %v", old.error());
      }
      // Before anything changes, so a crash from here on can be undone.
      if (!opts_.stateDir.empty()) {
        if (auto r = writeTunRecord(opts_.stateDir, rec); !r)
          co_return fail(Error::wrap("global mode record", r.error()));
      }
    }

    std::vector<std::string> added;  // host routes that went in
    for (const auto& ip : rec.bypass) {
      auto args = ip_args({"route", "add", ip + "/32", "via", rec.gateway});
      if (co_await run_ip(std::move(args))) added.push_back(ip);
    }
    for (std::size_t i = 0; i < kCapturedRoutes.size(); ++i) {
      if (auto r = co_await addTunRoute(name, kCapturedRoutes[i]); !r) {
        // Back to where activation began: what went in comes out again.
        for (std::size_t k = 0; k < i; ++k) (void)co_await deleteTunRoute(name, kCapturedRoutes[k]);
        for (const auto& ip : added) {
          auto args = ip_args({"route", "del", ip + "/32", "via", rec.gateway});
          (void)co_await run_ip(std::move(args));
        }
        if (manageDNS_ && !opts_.stateDir.empty()) removeTunRecord(opts_.stateDir);
        co_return r;
      }
    }
    // Deactivation takes out the host routes that went in, not the ones
    // that were there before.
    if (added.size() != rec.bypass.size()) {
      rec.bypass = std::move(added);
      if (manageDNS_ && !opts_.stateDir.empty()) (void)writeTunRecord(opts_.stateDir, rec);
    }
    if (rec.dns == TunDNSMethod::resolved) {
      auto dns = ip_args({"dns", name, std::string(kTunDNSAddress)});
      auto domain = ip_args({"domain", name, "~."});
      if (auto r = co_await run_tool("resolvectl", std::move(dns)); !r) logf("tun: dns: %v", r.error());
      if (auto r = co_await run_tool("resolvectl", std::move(domain)); !r) logf("tun: dns: %v", r.error());
    } else if (rec.dns == TunDNSMethod::resolvConf) {
      if (auto r = rewriteInPlace(rec.resolvConfPath, tunResolvConf()); !r) logf("tun: dns: %v", r.error());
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
    co_await undoRecord(std::move(*rec), true);
    if (manageDNS_ && !opts_.stateDir.empty()) removeTunRecord(opts_.stateDir);
  }

 private:
  const TunSystemOptions opts_;
  const bool manageDNS_ = false;
  std::mutex mu_;  // guards current_; never held across a wait
  std::optional<TunRecord> current_;
};

}  // namespace

std::shared_ptr<TunSystem> defaultTunSystem() { return std::make_shared<LinuxTunSystem>(); }
std::shared_ptr<TunSystem> defaultTunSystem(TunSystemOptions opts) {
  return std::make_shared<LinuxTunSystem>(std::move(opts));
}

Task<void> recoverTunState(TunSystemOptions opts) {
  auto rec = readTunRecord(opts.stateDir);
  if (!rec) {
    logf("tun: %v (record removed)", rec.error());
    removeTunRecord(opts.stateDir);
    co_return;
  }
  if (!*rec) co_return;
  TunRecord r = std::move(**rec);
  logf("tun: undoing global mode left by an earlier run (adapter %q, %d host routes, dns %s)", r.device,
       r.bypass.size(),
       r.dns == TunDNSMethod::resolvConf ? r.resolvConfPath
                                          : std::string(r.dns == TunDNSMethod::resolved ? "resolved" : "unchanged"));
  // The device died with that process; a device of the same name now is
  // someone else's, so its routes are left alone.
  co_await undoRecord(std::move(r), false);
  removeTunRecord(opts.stateDir);
}

}  // namespace zv::platform
