// The global-mode TUN device: one IP packet per read and per write, without
// the device's own framing (the macOS backend strips and adds utun's 4-byte
// header itself). Address and routes are set through the command runner.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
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

// This system's backend (Linux: /dev/net/tun and `ip`), or null where there
// is none. Routes only: the system's DNS settings stay as they are.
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

// The IPv4 address of the first interface that is up, not loopback and not
// a global-mode device; "no usable physical IPv4 address found" otherwise.
Result<std::string> findPhysicalIPv4();
// The name of the interface that carries exactly this address; empty when
// none does.
std::string interfaceNameForIP(const std::string& ip);

}  // namespace zv::platform
