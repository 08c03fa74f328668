// Keeping the client consistent with the account while signed in: the
// session watch (token revoked elsewhere, VIP lapsed on a VIP-only line, all
// time gone while connected) and the presence heartbeat that tells the
// backend which account node this client uses.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/control/control.h"
#include "lib/protocol/records.h"

namespace zv {

inline constexpr const char* kMsgAccessExpired = "VIP / 时长已到期，客户端已自动断开连接";
inline constexpr const char* kMsgVIPSwitched = "VIP 已到期，已切换为智能线路";

// One check of the account record.
Task<void> checkSession(control& c);
// Tracks whether the account had access; true exactly once, when access is
// gone while connected after the account had it.
bool accountAccessExpired(control& c, const std::string& token, const nlohmann::json& user);
// Replaces a VIP-only selection the account may no longer use with the smart
// line (disconnecting a running connection); returns the selection.
Task<std::string> refreshVIPSelection(control& c, std::string token,
                                      std::optional<std::vector<protocol::NodeDescriptor>> nodes, bool sessionCheck);
void selectSmartAfterVIPExpiry(control& c);

std::string kickedMsg(control& c);
std::string disconnectReason(control& c);

// The account node the running connection uses ("api-<n>"), or empty.
Task<std::string> connectedAcctNode(control& c);
Task<bool> presenceCall(control& c, std::string token, std::string path, std::string nodeID);
Task<void> presenceTick(control& c);

void startSessionWatch(control& c);
void startPresence(control& c);
// The account's background work at start-up: the node list load, the
// session watch and the presence heartbeat, owned by the service's tasks.
void startAccountTasks(control& c);

}  // namespace zv
