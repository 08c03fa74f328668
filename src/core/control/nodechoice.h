// Which account node a connection uses: the usable nodes of the catalogue,
// the ranked and de-duplicated probe candidates, the fastest of them by TCP
// connect time, the alternate lines of a dead node, and the control routes
// for the node list, the selection and latency probes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "core/control/control.h"
#include "core/control/http.h"
#include "lib/protocol/records.h"

namespace zv {

inline constexpr const char* kLockUnhealthy = "该节点暂不可用，请选择其他节点";
inline constexpr const char* kLockFull = "该节点已满载，请选择其他节点";
inline constexpr const char* kLockVIP = "该节点仅限 VIP 会员使用，请购买VIP会员";
inline constexpr const char* kLockNoTime = "您已经没有时长，请购买VIP会员";
inline constexpr const char* kMsgNoEntry = "没有可用入口，请刷新线路后重试";
inline constexpr const char* kMsgNodeGone = "节点已下线，请重新选择节点";
inline constexpr const char* kMsgIngressChanged = "线路入口配置已变更，请重新选择线路";

inline constexpr std::size_t kMaxProbeCandidates = 3;
inline constexpr std::size_t kMaxAlternates = 3;
inline constexpr std::size_t kMaxLatencyIDs = 6;
inline constexpr int kProbeSlots = 3;

// Empty when the node may be used; otherwise why not.
std::string nodeLockMsg(const protocol::NodeDescriptor& n);

struct UsableNodes {
  std::vector<protocol::NodeDescriptor> nodes;
  std::string msg;  // set when nodes is empty
};
UsableNodes usableNodes(const std::vector<protocol::NodeDescriptor>& list);
UsableNodes usableAcctNodes(control& c);

// The host of an ingress as a comparison key: trimmed, lower case, without
// one trailing dot; an IP address in canonical form (IPv4-mapped as IPv4).
std::string ingressHost(std::string_view address);
// "address:port", IPv6 in brackets.
std::string nodeEndpoint(const protocol::NodeDescriptor& n);

// At most 3 nodes worth measuring for the selection, best first.
std::vector<protocol::NodeDescriptor> probeCandidates(const std::vector<protocol::NodeDescriptor>& list,
                                                      const std::string& selection,
                                                      const protocol::NodeDescriptor& current);

// TCP connect time to endpoint in whole milliseconds (at least 1), or -1.
// With a bind address (global mode) the socket leaves through the physical
// interface.
Task<int> measureNodeTCP(Context ctx, std::string endpoint, std::optional<asio::ip::address> bind = std::nullopt);

using MeasureFn = std::function<Task<int>(Context, std::string)>;
// The fastest candidate, weighing success rate and load; all are measured at
// once. With an endpoint-on-connect candidate the first one is taken as is.
Task<protocol::NodeDescriptor> autoPickNode(Context ctx, std::vector<protocol::NodeDescriptor> candidates,
                                            MeasureFn measure);
// The control record's measuring function.
MeasureFn measureFor(control& c);

// Up to 3 nodes in the current node's country that may stand in for it.
std::vector<protocol::NodeDescriptor> alternateLines(const std::vector<protocol::NodeDescriptor>& list,
                                                     const protocol::NodeDescriptor& current);
// The share of the context's remaining time one of `remaining` attempts may
// take, at most 6 seconds.
Duration probeBudget(const Context& ctx, std::size_t remaining);

// The process-wide gate of latency probes.
class ProbeGate {
 public:
  explicit ProbeGate(int slots);
  // Waits for a slot until ctx ends; false when it did first.
  Task<bool> acquire(Context ctx);
  void release();
  int freeSlots() const;

  static ProbeGate& process();

 private:
  struct State;
  std::shared_ptr<State> s_;
};

// Routes: /v1/nodes, /v1/select_node, /v1/acct/node_latency.
HttpHandler nodesHandler(control& c);
HttpHandler selectNodeHandler(control& c);
HttpHandler nodeLatencyHandler(control& c);

}  // namespace zv
