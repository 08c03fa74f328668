// The global-mode TUN device: one IP packet per read and per write, without
// the device's own framing (the macOS backend strips and adds utun's 4-byte
// header itself). Address and routes are set through the command runner.
#pragma once

#include <memory>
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

}  // namespace zv::platform
