// The direct node's MCP/1 member dialer: one MCP/1 client for the node's
// route, the grants it needs (renewed on demand through the account side),
// and the standby REALITY route the service offers for when the MCP/1
// endpoint itself cannot be reached.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "lib/protocol/records.h"
#include "protocol/mcp/tcp_client.h"
#include "runtime/async_mutex.h"
#include "runtime/context.h"
#include "runtime/log.h"

namespace zv {

class exchanger;

inline constexpr std::string_view kMsgMCPTestCertInvalid = "MCP/1 测试证书无效";
inline constexpr std::string_view kMsgMCPGrantExpired = "MCP/1 授权已到期，请重新连接";
inline constexpr std::string_view kMsgMCPRouteChanged = "MCP/1 节点或授权已更新，请重新连接";
inline constexpr std::string_view kMsgStandbyNoReality = "备用线路缺少 REALITY 配置";
inline constexpr std::string_view kMsgMCPTargetRefused = "目标地址不在 MCP/1 允许范围内";

// Marks err as a failure to reach the MCP/1 endpoint itself (its text stays
// err's, and err stays reachable as its cause).
Error mcpEndpointError(const Error& err);
// err, or an error it wraps, is an mcpEndpointError.
bool isMCPEndpointError(const Error& err);

// Hands out the route's grant while it has more than a small margin left,
// and renews the route otherwise. One decision at a time.
class mcpGrantProvider {
 public:
  using Clock = std::function<std::int64_t()>;  // Unix seconds
  // A grant this close to its expiry is renewed before use.
  static constexpr std::int64_t kMarginSeconds = 10;

  // closed: when it ends, waits and decisions fail with the closed error.
  mcpGrantProvider(protocol::MCPRoute route, Context closed, Clock now = {});

  Task<Result<std::string>> operator()(const Context& ctx);
  protocol::MCPRoute current() const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

// A renewed route replaces the current one only when it is the same route
// (endpoint, test node, CA certificates, ECH list, fallback flag) with a
// grant that is still good at now.
bool sameMCPRoute(const protocol::MCPRoute& cur, const protocol::MCPRoute& next);

class memberMCP : public std::enable_shared_from_this<memberMCP> {
 public:
  using DialFn = std::function<Task<Result<ConnPtr>>(Context, std::string)>;
  using PrimaryFn = std::function<Task<Result<void>>(Context)>;
  using StandbyFn = std::function<Task<Result<void>>(Context, std::shared_ptr<exchanger>)>;
  // How the client reaches the endpoint (host:port); tests put a closed
  // port or a stall behind it. Empty: TCP with keep-alive from the node
  // bind address.
  using EndpointDialFn = mcp::DialFn;

  static std::shared_ptr<memberMCP> create(const protocol::MCPRoute& route, LogFn log,
                                           EndpointDialFn endpointDial = {},
                                           mcpGrantProvider::Clock now = {});
  ~memberMCP();
  memberMCP(const memberMCP&) = delete;
  memberMCP& operator=(const memberMCP&) = delete;

  // A connection to destination through the MCP/1 endpoint.
  Task<Result<ConnPtr>> dial(Context ctx, std::string destination);
  // primary, and when it fails because the endpoint cannot be reached, the
  // standby check with the standby exchanger (once it exists, the standby
  // check only, while a grant is valid).
  Task<Result<void>> withFallback(Context ctx, PrimaryFn primary, StandbyFn standby);
  // The standby exchanger, made on first use from the route's Fallback.
  Task<Result<std::shared_ptr<exchanger>>> prepareFallback(Context ctx);
  // One connection through withFallback: dial, else dialMCPStandby.
  Task<Result<ConnPtr>> dialWithFallback(Context ctx, std::string destination);
  // The grant the next CONNECT would carry (test seam and standby gate).
  Task<Result<std::string>> authorize(const Context& ctx);

  void Close();
  bool hasFallback() const { return static_cast<bool>(fallback_); }
  // The construction error, if any.
  const std::optional<Error>& error() const { return err_; }
  std::shared_ptr<exchanger> standby() const { return standby_.load(); }

 private:
  memberMCP() = default;
  std::unique_ptr<mcp::TCPClient> client_;
  std::optional<Error> err_;
  Context closed_ = Context::background();
  std::shared_ptr<mcpGrantProvider> authorize_;
  std::function<Task<Result<protocol::NodeDescriptor>>(const Context&)> fallback_;
  AsyncMutex fallbackGate_;
  std::atomic<std::shared_ptr<exchanger>> standby_;
  LogFn log_;
};

// The standby check for dialling: the destination must be an ordinary web
// target, then the standby exchanger's own node dial.
Task<Result<ConnPtr>> dialMCPStandby(Context ctx, std::shared_ptr<exchanger> standby, std::string destination);

// Node verification through the member dialer: the probe runs over the
// MCP/1 tunnel, and over the standby exchanger when the endpoint cannot be
// reached. A dial failure other than the endpoint's is remembered and ends
// every later dial of the probe at once.
Task<Result<void>> verifyThroughMCP(
    Context ctx, std::shared_ptr<memberMCP> mcp,
    std::function<Task<Result<void>>(Context, std::function<Task<Result<ConnPtr>>(Context, std::string)>)> probe);

}  // namespace zv
