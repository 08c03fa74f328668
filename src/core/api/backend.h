// The account backend as the client sees it: every operation with its method,
// path and the fields exchanged, and the rules every answer keeps. The client
// (acctClient and the account routes) and the sandbox backend both build on
// this one list, so a path or a field name cannot drift between them.
//
// Paths are relative to the discovered base, which ends in "/api/".
#pragma once

#include <span>
#include <string_view>

namespace zv::backend {

// ---- The envelope every answer is --------------------------------------
//
// {"code": <int>, "msg": <text>, "data": <any JSON>}
//
//  1. code 200 is success; 301 means the bearer token sent is no longer
//     valid; any other code is a refusal whose msg is shown to the user as it
//     is, with the offending request field in data.field when there is one.
//  2. An HTTP status from 500 to 599, or no answer, means the request did not
//     succeed on this base; every other status carries an envelope.
//  3. The token in the data of a successful "login" is a bearer token that
//     every later call presents in Authorization.
//  4. Cookies set in answers to the pre-sign-in calls are accepted when they
//     come back with the next such call.
//  5. Every request carries the distributor code in X-Dist-Code.
inline constexpr int kCodeOK = 200;
inline constexpr int kCodeTokenInvalid = 301;
inline constexpr std::string_view kKeyCode = "code";
inline constexpr std::string_view kKeyMsg = "msg";
inline constexpr std::string_view kKeyData = "data";
inline constexpr std::string_view kKeyField = "field";  // inside data of a refusal

// ---- Request headers ---------------------------------------------------
inline constexpr std::string_view kHeaderDistCode = "X-Dist-Code";
inline constexpr std::string_view kHeaderAuthorization = "Authorization";
inline constexpr std::string_view kBearerPrefix = "Bearer ";
inline constexpr std::string_view kContentTypeJSON = "application/json";

// Replies are read into memory whole up to this size; the rest is ignored.
inline constexpr std::size_t kMaxReplyBytes = 1 << 20;

// ---- Paths -------------------------------------------------------------
// Configuration document: {"api_root": <root domain or "">}, possibly inside
// the envelope (or, from the cloud function, inside {"statusCode","body"}).
inline constexpr std::string_view kConfig = "config";
inline constexpr std::string_view kConfigKeyRoot = "api_root";

// Sign-in and profile. A refusal names the offending input in data.field.
//  login                 POST {email, password, captcha?, platform "mac",
//                              device_id?, endpoint_on_connect 1, mac_address?}
//                        -> data {token}
//  register              POST {email, password, captcha, dist_code, invite_code}
//  send_reset_captcha    POST {email}
//  send_register_captcha POST {email}
//  send_login_captcha    POST {email}
//  reset                 POST {email, captcha, password}
//  user/password         POST {password, new_password}                 (token)
//  auth_config           GET  -> data {email_verify, login_email_verify,
//                              bonus_days, special_domains, special_register_days,
//                              special_bonus_days, special_invitee_days,
//                              special_inviter_days}
//  logout                GET                                           (token)
//  user/info             GET  -> data {id, email, nickname, expire_time, is_vip,
//                              balance, expire_time_vip, has_time, checked_today,
//                              checkin_minutes?, invite_bound, rebate_enabled?,
//                              first_discount, first_discount_set}     (token)
inline constexpr std::string_view kLogin = "login";
inline constexpr std::string_view kRegister = "register";
inline constexpr std::string_view kSendResetCaptcha = "send_reset_captcha";
inline constexpr std::string_view kSendRegisterCaptcha = "send_register_captcha";
inline constexpr std::string_view kSendLoginCaptcha = "send_login_captcha";
inline constexpr std::string_view kReset = "reset";
inline constexpr std::string_view kUserPassword = "user/password";
inline constexpr std::string_view kAuthConfig = "auth_config";
inline constexpr std::string_view kLogout = "logout";
inline constexpr std::string_view kUserInfo = "user/info";

// Node catalogue and connect.
inline constexpr std::string_view kNodes = "node?";
inline constexpr std::string_view kNodesConnect = "nodes/connect";
inline constexpr std::string_view kNodesConnectStatus = "nodes/connect/status?";
inline constexpr std::string_view kNodesMCPLease = "nodes/mcp/lease";

// Presence and reports.
inline constexpr std::string_view kNodeHeartbeat = "node/heartbeat";
inline constexpr std::string_view kNodeLeave = "node/leave";
inline constexpr std::string_view kNodeConnectionResult = "node/connection_result";

// Shop and rewards.
inline constexpr std::string_view kCombo = "combo";
inline constexpr std::string_view kPayMethods = "pay_methods";
inline constexpr std::string_view kUserOrders = "user/orders";
inline constexpr std::string_view kUserOrderStatus = "user/order_status?";
inline constexpr std::string_view kUserInvite = "user/invite";
inline constexpr std::string_view kUserWithdraw = "user/withdraw";
inline constexpr std::string_view kUserBalanceLog = "user/balance_log";
inline constexpr std::string_view kUserRecords = "user/records/";  // + kind
inline constexpr std::string_view kUserBuyBalance = "user/buy_balance";
inline constexpr std::string_view kUserCreateOrder = "user/create_order";
inline constexpr std::string_view kUserCheckin = "user/checkin";
inline constexpr std::string_view kUserBindInvite = "user/bind_invite";
inline constexpr std::string_view kUserWithdrawAddress = "user/withdraw/address";
inline constexpr std::string_view kUserWithdrawApply = "user/withdraw/apply";

// Articles and tickets.
inline constexpr std::string_view kArticleList = "article/list";
inline constexpr std::string_view kArticleShow = "article/show?";
inline constexpr std::string_view kUserTickets = "user/tickets?";
inline constexpr std::string_view kUserTicketMessages = "user/ticket/messages?";
inline constexpr std::string_view kUserTicket = "user/ticket";
inline constexpr std::string_view kUserTicketReply = "user/ticket/reply";

// Version information: "config?" with its query.
inline constexpr std::string_view kVersionConfig = "config?";

// Support chat: one of the two prefixes followed by an action.
inline constexpr std::string_view kUserSupportChat = "user/support-chat/";
inline constexpr std::string_view kGuestSupportChat = "guest/support-chat/";
inline constexpr std::string_view kChatAccess = "access";      // GET
inline constexpr std::string_view kChatMessages = "messages";  // GET
inline constexpr std::string_view kChatImage = "image";        // GET
inline constexpr std::string_view kChatRead = "read";          // POST
inline constexpr std::string_view kChatSend = "send";          // POST

// ---- The operation table -------------------------------------------------

enum class Method { GET, POST };

struct Operation {
  Method method;
  std::string_view path;  // ends in "?" or "/" when a query or suffix follows
  bool token;             // presents the bearer token
  bool jar;               // a pre-sign-in call: sent through the cookie jar
};

inline constexpr Operation kOperations[] = {
    {Method::POST, kLogin, false, true},
    {Method::POST, kRegister, false, true},
    {Method::POST, kSendResetCaptcha, false, true},
    {Method::POST, kSendRegisterCaptcha, false, true},
    {Method::POST, kSendLoginCaptcha, false, true},
    {Method::POST, kReset, false, true},
    {Method::POST, kUserPassword, true, false},
    {Method::GET, kAuthConfig, false, false},
    {Method::GET, kLogout, true, false},
    {Method::GET, kUserInfo, true, false},
    {Method::GET, kNodes, true, false},
    {Method::POST, kNodesConnect, true, false},
    {Method::GET, kNodesConnectStatus, true, false},
    {Method::POST, kNodesMCPLease, true, false},
    {Method::POST, kNodeHeartbeat, true, false},
    {Method::POST, kNodeLeave, true, false},
    {Method::POST, kNodeConnectionResult, true, false},
    {Method::GET, kCombo, true, false},
    {Method::GET, kPayMethods, true, false},
    {Method::GET, kUserOrders, true, false},
    {Method::GET, kUserOrderStatus, true, false},
    {Method::GET, kUserInvite, true, false},
    {Method::GET, kUserWithdraw, true, false},
    {Method::GET, kUserBalanceLog, true, false},
    {Method::GET, kUserRecords, true, false},
    {Method::POST, kUserBuyBalance, true, false},
    {Method::POST, kUserCreateOrder, true, false},
    {Method::POST, kUserCheckin, true, false},
    {Method::POST, kUserBindInvite, true, false},
    {Method::POST, kUserWithdrawAddress, true, false},
    {Method::POST, kUserWithdrawApply, true, false},
    {Method::GET, kArticleList, true, false},
    {Method::GET, kArticleShow, true, false},
    {Method::GET, kUserTickets, true, false},
    {Method::GET, kUserTicketMessages, true, false},
    {Method::POST, kUserTicket, true, false},
    {Method::POST, kUserTicketReply, true, false},
    {Method::GET, kVersionConfig, false, false},
    {Method::GET, kConfig, false, false},
};

inline constexpr std::string_view methodName(Method m) {
  return m == Method::GET ? "GET" : "POST";
}

// The operation a request path (relative to the base, query included) names,
// or null. Support-chat paths are not in the table (their actions vary).
inline constexpr const Operation* findOperation(std::string_view method, std::string_view path) {
  std::string_view bare = path.substr(0, path.find('?'));
  for (const auto& op : kOperations) {
    if (methodName(op.method) != method) continue;
    std::string_view p = op.path;
    if (p.ends_with('?')) {
      if (bare == p.substr(0, p.size() - 1) && path.size() > bare.size()) return &op;
    } else if (p.ends_with('/')) {
      if (bare.starts_with(p) && bare.size() > p.size()) return &op;
    } else if (bare == p && path.size() == bare.size()) {
      return &op;
    }
  }
  return nullptr;
}

}  // namespace zv::backend
