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
#include <system_error>

#include "runtime/command.h"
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

Task<Result<void>> run_ip(std::vector<std::string> args) {
  CommandSpec spec;
  spec.program = "ip";
  spec.args = std::move(args);
  spec.timeout = std::chrono::seconds(10);
  std::string line = "ip";
  for (auto& a : spec.args) line += " " + a;
  auto r = co_await run_command(Context::background(), spec);
  if (!r) co_return fail(Error::wrap("tun: " + line, r.error()));
  if (r->exit_code != 0) {
    std::string out(trim_space(r->err.empty() ? r->out : r->err));
    co_return fail("tun: " + line + ": " + out + " (exit status " + std::to_string(r->exit_code) + ")");
  }
  co_return Result<void>{};
}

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

class LinuxTunSystem final : public TunSystem {
 public:
  Result<std::unique_ptr<TunDevice>> createDevice(Executor ex) override {
    return openTunDevice(std::move(ex), std::string(kDeviceName), kDeviceMTU);
  }
  Task<Result<void>> configureAdapter(std::string name) override {
    co_return co_await configureTunAddress(name, std::string(kAdapterCIDR));
  }
  Task<Result<void>> activateRoutes(std::string name, std::vector<std::string> bypass) override {
    CommandSpec show;
    show.program = "ip";
    show.args = {"-4", "route", "show", "default"};
    show.timeout = std::chrono::seconds(10);
    std::string gw;
    if (auto r = co_await run_command(Context::background(), show); r && r->exit_code == 0) gw = gateway_of(r->out);
    if (!gw.empty()) {
      for (const auto& ip : bypass) {
        auto args = ip_args({"route", "add", ip + "/32", "via", gw});
        (void)co_await run_ip(std::move(args));
      }
    }
    for (const auto& prefix : kCapturedRoutes)
      if (auto r = co_await addTunRoute(name, prefix); !r) co_return r;
    co_return Result<void>{};
  }
  Task<void> deactivateRoutes(std::string name, std::vector<std::string> bypass) override {
    for (const auto& prefix : kCapturedRoutes) (void)co_await deleteTunRoute(name, prefix);
    for (const auto& ip : bypass) {
      auto args = ip_args({"route", "del", ip + "/32"});
      (void)co_await run_ip(std::move(args));
    }
  }
};

}  // namespace

std::shared_ptr<TunSystem> defaultTunSystem() { return std::make_shared<LinuxTunSystem>(); }

}  // namespace zv::platform
