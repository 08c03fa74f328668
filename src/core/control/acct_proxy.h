// The account routes that are thin proxies over one backend path each:
// withdrawals, balance and reward records, help articles and support
// tickets. They check the page's input, then hand the backend's data back as
// it was sent.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/control/control.h"
#include "core/control/http.h"

namespace zv {

inline constexpr const char* kMsgBadTRC20 = "请填写正确的 TRC20 地址（T 开头，34 位）";
inline constexpr const char* kMsgNoLoginPassword = "请输入登录密码";
inline constexpr const char* kMsgNoAmount = "请输入提现金额";
inline constexpr const char* kMsgUnknownRecords = "未知的记录类型";
inline constexpr const char* kMsgNoArticle = "文章不存在";
inline constexpr const char* kMsgNoTitle = "请填写标题";
inline constexpr const char* kMsgNoContent = "请填写内容";
inline constexpr const char* kMsgNoTicket = "工单不存在";
inline constexpr const char* kMsgBadReply = "请填写回复内容";

// "T" and 33 characters of the Base58 alphabet (no 0, O, I or l).
bool validTRC20(std::string_view address);

// Without a stored token answers "未登录". Otherwise calls the backend with
// it and answers the backend's data as it was sent; 301 signs out.
Task<void> acctProxy(control& c, HttpResponse& w, std::string method, std::string path,
                     std::optional<nlohmann::json> body);

// Adds /v1/acct/{withdraw,withdraw_address,withdraw_apply,balance_log,
// records,articles,article,ticket,tickets,ticket/messages,ticket/reply}.
void addAcctProxyRoutes(Router& r, control& c);

HttpHandler acctWithdrawHandler(control& c);
HttpHandler acctWithdrawAddressHandler(control& c);
HttpHandler acctWithdrawApplyHandler(control& c);
HttpHandler acctBalanceLogHandler(control& c);
HttpHandler acctRecordsHandler(control& c);
HttpHandler acctArticlesHandler(control& c);
HttpHandler acctArticleHandler(control& c);
HttpHandler acctTicketHandler(control& c);
HttpHandler acctTicketsHandler(control& c);
HttpHandler acctTicketMessagesHandler(control& c);
HttpHandler acctTicketReplyHandler(control& c);

}  // namespace zv
