// The global-mode TUN device: one IP packet per read and per write, without
// the device's own framing (the macOS backend strips and adds utun's 4-byte
// header itself). Address and routes are set through the command runner.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/conn.h"
#include "runtime/io.h"

namespace zv::platform {

class TunDevice {
 public:
  virtual ~TunDevice() = default;
  // The device's system name ("zv0", "utun5").
  virtual std::string name() const = 0;
  virtual unsigned mtu() const = 0;
  // Reads the next packet into buf (at least mtu() bytes), its length in
  // return. Ends with a "closed" error once close() is called.
  virtual Task<Result<std::size_t>> read_packet(Bytes buf) = 0;
  // Writes one whole packet.
  virtual Task<Result<void>> write_packet(ConstBytes packet) = 0;
  // Ends pending reads and writes. Idempotent, thread-safe.
  virtual void close() = 0;
};

// Creates (or attaches to) the device with the requested name; an empty
// name lets the system choose. Needs administrator rights.
Result<std::unique_ptr<TunDevice>> openTunDevice(Executor ex, const std::string& name, unsigned mtu);

// Gives the device an address with prefix ("10.111.222.1/24") and brings it
// up.
Task<Result<void>> configureTunAddress(std::string dev, std::string cidr);
// Routes a prefix ("0.0.0.0/1") into the device / removes that route.
Task<Result<void>> addTunRoute(std::string dev, std::string prefix);
Task<Result<void>> deleteTunRoute(std::string dev, std::string prefix);

// What global mode needs of the system for its device: created with a fixed
// address, routes that capture IPv4 traffic (and host routes that keep the
// tunnel's own peers outside), and their removal.
class TunSystem {
 public:
  virtual ~TunSystem() = default;
  virtual Result<std::unique_ptr<TunDevice>> createDevice(Executor ex) = 0;
  // Address 10.111.222.1/24, up. On failure: the command's output and error.
  virtual Task<Result<void>> configureAdapter(std::string name) = 0;
  // Host routes for bypass through the default gateway found first (their
  // failures ignored), then 0.0.0.0/1 and 128.0.0.0/1 into the device.
  virtual Task<Result<void>> activateRoutes(std::string name, std::vector<std::string> bypass) = 0;
  // Removes them again; never fails.
  virtual Task<void> deactivateRoutes(std::string name, std::vector<std::string> bypass) = 0;
};

// This system's backend (Linux: /dev/net/tun and `ip`; macOS: utun,
// `ifconfig` and `route`), or null where there is none. Routes only: the
// system's DNS settings stay as they are.
std::shared_ptr<TunSystem> defaultTunSystem();

// Where the backend of the running client keeps its crash record and finds
// the system's resolver.
struct TunSystemOptions {
  std::filesystem::path stateDir;  // the configuration folder
  std::filesystem::path resolvConf = "/etc/resolv.conf";
  std::filesystem::path resolvedRunDir = "/run/systemd/resolve";
};

// The backend of the running client: activation also points the system's
// DNS at the device (through systemd-resolved when it serves the system,
// else by rewriting the resolver file in place), and records the host
// routes and the old resolver file in the state folder before changing
// anything; deactivation undoes both and removes the record.
std::shared_ptr<TunSystem> defaultTunSystem(TunSystemOptions opts);

// Undoes what a client that died in global mode left behind, as its record
// in opts.stateDir names, and removes the record; logs what it found.
// Nothing happens without a record.
Task<void> recoverTunState(TunSystemOptions opts);

// macOS: utun devices, `ifconfig`, `route` and `networksetup`. Everything but
// the device itself only runs programs through the command runner, so it is
// built (and tested with fake tools) on every host.
namespace mac {

// A utun device puts the packet's address family, 4 bytes in network order,
// in front of every packet it reads and wants the same in front of every
// packet written to it. These are the system's own numbers, not the build
// host's.
inline constexpr std::size_t kUtunHeader = 4;
inline constexpr std::uint32_t kUtunAFInet = 2;
inline constexpr std::uint32_t kUtunAFInet6 = 30;

// The packet inside one frame read from the device; a frame of at most 4
// bytes carries none and is refused.
Result<ConstBytes> stripUtunHeader(ConstBytes frame);
// The frame to write for one IPv4 or IPv6 packet (the family comes from the
// version in its first byte); anything else is refused.
Result<std::vector<std::byte>> addUtunHeader(ConstBytes packet);

// The gateway in the report of `route -n get default`: the rest of the first
// line that starts with "gateway:" (blanks trimmed); empty without one.
std::string gatewayFromRouteGet(std::string_view report);
// The servers in the report of `networksetup -getdnsservers <service>`: one
// address a line, or none when the tool says there aren't any set. Nullopt
// when the report is anything else (an error the tool printed).
std::optional<std::vector<std::string>> dnsServersFromReport(std::string_view report);

// The backend: activation routes both halves of IPv4 into the device, adds
// the host routes through the gateway found before, and points the DNS of
// every enabled network service at the device after reading what each had;
// deactivation gives every service its own servers back. With a state
// folder, what is changed is recorded there first (global-mode.state), so
// that macRecoverTunState can undo it after a crash.
std::shared_ptr<TunSystem> macTunSystem(TunSystemOptions opts);
// recoverTunState for this backend: removes the recorded host routes and
// gives the recorded services their servers back, as far as they still
// point at the device.
Task<void> macRecoverTunState(TunSystemOptions opts);

}  // namespace mac

// The IPv4 address of the first interface that is up, not loopback and not
// a global-mode device; "no usable physical IPv4 address found" otherwise.
Result<std::string> findPhysicalIPv4();
// The name of the interface that carries exactly this address; empty when
// none does.
std::string interfaceNameForIP(const std::string& ip);

}  // namespace zv::platform
