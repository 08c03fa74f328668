// The account's node catalogue: the countries and nodes the backend offers
// this account, turned into NodeDescriptors for the node chooser and the
// connection, and the dynamic connect that has the backend prepare a node
// (endpoint and credential) at the moment the user connects.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/control/control.h"
#include "core/control/http.h"
#include "lib/protocol/records.h"
#include "runtime/context.h"
#include "runtime/log.h"

namespace zv {

inline constexpr const char* kMsgNotSignedIn = "未登录";
inline constexpr const char* kMsgSessionExpired = "登录已过期，请重新登录";
inline constexpr const char* kMsgBackendUnreachable = "无法连接账号服务: ";
inline constexpr const char* kMsgCancelled = "已取消连接";
inline constexpr const char* kMsgPrepareRefused = "线路授权失败，请稍后重试";
// A catalogue refusal that carries no text of its own (%d: the backend's code).
inline constexpr const char* kMsgBackendCode = "账号服务返回错误（code %d）";
inline constexpr const char* kMsgNotReady = "节点正在准备中，请稍后再连";
inline constexpr const char* kMsgTestGrantMissing = "未收到所选 F-02 线路的 MCP/1 授权";
inline constexpr const char* kMsgGrantMismatch = "未收到所选线路的有效 MCP/1 授权，请重试";
inline constexpr const char* kMsgEndpointInvalid = "线路连接配置无效，请重新选择线路";
inline constexpr const char* kMsgBadCredential = "节点凭据异常，请稍后重试";
inline constexpr const char* kMsgFallbackInvalid = "备用线路配置无效";
inline constexpr const char* kMsgFallbackCredential = "备用线路凭据无效";

// ---- Node credentials --------------------------------------------------

// 8-4-4-4-12 hexadecimal digits, either case.
bool isCanonicalUUID(std::string_view s);
// Empty for an empty value, the value itself for a canonical UUID, otherwise
// the opened plain text of standard padded Base64 of a value sealed under the
// account token; failures are "node uuid: <cause>".
Result<std::string> decryptNodeUUID(std::string_view value, std::string_view token);
// The inverse, for whoever hands out credentials (the sandbox backend).
Result<std::string> sealNodeUUID(std::string_view plain, std::string_view token);

std::string base64StdEncode(std::string_view in);
std::optional<std::string> base64StdDecode(std::string_view in);

// ---- Catalogue ------------------------------------------------------------

// The catalogue path for a selection: "api-<n>" with n > 0 asks the backend
// for that ingress line too.
std::string catalogPath(std::string_view selected);

struct ConvertedCatalogue {
  nlohmann::ordered_json countries = nlohmann::ordered_json::array();  // sorted by weight, as sent
  std::vector<protocol::NodeDescriptor> nodes;                          // backend order
};

// One product P of country C; nothing when the node is dropped (an ingress
// line that is not a dynamic MCP/1 node). A credential that does not open is
// logged through log and left empty.
std::optional<protocol::NodeDescriptor> convertAcctNode(const nlohmann::ordered_json& product,
                                                        const nlohmann::ordered_json& country,
                                                        const std::string& token, const LogFn& log);
// The catalogue's data list.
ConvertedCatalogue convertCatalogue(const nlohmann::ordered_json& data, const std::string& token, const LogFn& log);

struct AcctNodesResult {
  nlohmann::ordered_json countries = nlohmann::ordered_json::array();
  std::vector<protocol::NodeDescriptor> nodes;
  std::string msg;  // empty: success
};

// One fetch and conversion; on success the nodes replace acctNodes.
Task<AcctNodesResult> fetchAcctNodesForSelection(control& c, Context ctx, std::string selected);
// The same for the exchanger's current selection.
Task<AcctNodesResult> fetchAcctNodesContext(control& c, Context ctx);
// The start-up refresh (run on a task of its own).
Task<void> loadStartupAccountNodes(control& c);
// /v1/acct/nodes
HttpHandler acctNodesHandler(control& c);

// ---- Dynamic connect ------------------------------------------------------

struct dynConnectResp {
  std::string status;
  std::string request_id;
  int retry_after = 0;
  nlohmann::ordered_json node = nlohmann::ordered_json::object();
  std::shared_ptr<protocol::NativeRoutes> routes;  // null when none
};

struct DynConnectOutcome {
  bool tokenExpired = false;
  std::string msg;  // empty: ready
  dynConnectResp resp;
};

// How long to wait before the next status poll: 1, 2 or 3 seconds are
// honoured (anything under half a second or over 3 seconds waits 1).
Duration dynRetryWait(int retry_after);
// "nodes/connect/status?" and the query, keys in alphabetical order.
std::string dynStatusPath(const nlohmann::json& body, const std::string& request_id);

// Asks the backend to prepare a node and polls until it is ready. The
// readiness limit counts from the first answer.
Task<DynConnectOutcome> requestDynamicConnect(acctClient& acct, Context ctx, std::string token, nlohmann::json body,
                                              Duration readyLimit = std::chrono::seconds(20));

// The MCP/1 route of routes is the managed one of node d and still valid.
bool matchesManagedMCP(const protocol::NativeRoutes* routes, const protocol::NodeDescriptor& d,
                       std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Prepares the dynamic node d; an empty message means the returned node is
// the one to connect to.
Task<std::pair<protocol::NodeDescriptor, std::string>> acctConnectNode(control& c, Context ctx,
                                                                       protocol::NodeDescriptor d);

}  // namespace zv
