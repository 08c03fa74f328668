// Node transports: how the client reaches an account node directly. A
// registry maps a node's protocol name to the transport that speaks it; the
// process-wide bind address is the local source of every node connection.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <boost/asio/ip/address.hpp>

#include "lib/protocol/records.h"
#include "lib/vmess/client.h"
#include "runtime/conn.h"
#include "runtime/context.h"

namespace zv::node {

// Opens the carrier to a server address (host:port); empty: plain TCP.
using DialFn = vmess::DialFn;

class Transport {
 public:
  virtual ~Transport() = default;
  virtual Task<Result<ConnPtr>> Dial(Context ctx, protocol::NodeDescriptor node,
                                     std::string destination) = 0;
  virtual std::string Protocol() const = 0;
};

// The transport registered for protocol (exact match), or "node: no
// transport registered for protocol %q (plug one in)".
Result<std::shared_ptr<Transport>> For(std::string_view protocol);

// Registers t under its Protocol(), replacing any earlier one, and returns
// the one it replaced (null when none). "vmess" is registered from the start.
std::shared_ptr<Transport> Register(std::shared_ptr<Transport> t);

// Dials destination (host:port) through the transport of node.Protocol.
Task<Result<ConnPtr>> Dial(Context ctx, std::string destination, protocol::NodeDescriptor node);

// The local address node connections bind to; nullopt: the system's choice.
void SetBindIP(std::optional<asio::ip::address> ip);
std::optional<asio::ip::address> BindIP();

class VMessTransport final : public Transport {
 public:
  Task<Result<ConnPtr>> Dial(Context ctx, protocol::NodeDescriptor node,
                             std::string destination) override;
  std::string Protocol() const override { return "vmess"; }
};

// Checks the node's VMess settings and dials destination through it. dial
// opens the carrier (a REALITY tunnel); empty: TCP from the bind address.
Task<Result<ConnPtr>> DialVMess(Context ctx, std::string destination, DialFn dial, protocol::NodeDescriptor node);

// The VMess client settings for a node, without dialling: what DialVMess
// checks. Exposed so the checks can be tested without a server.
Result<vmess::Client> VMessClientFor(const protocol::NodeDescriptor& node);

}  // namespace zv::node
