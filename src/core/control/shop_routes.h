// The control-API routes of the shop and the rewards: plans and payment
// methods, orders and their payment links, balance payment, the daily
// check-in and invitations. Each checks the page's input, calls one backend
// path with the stored token and hands the backend's data back in the
// control envelope. Payment links are opened in the user's browser by the
// program itself, never by the page.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/api/client.h"
#include "core/control/control.h"
#include "core/control/http.h"

namespace zv {

inline constexpr const char* kMsgChoosePlan = "请选择套餐";
inline constexpr const char* kMsgNoInviteCode = "请输入邀请码";
inline constexpr const char* kMsgNoOrder = "订单不存在";
inline constexpr const char* kMsgPayLinkGone = "支付链接已失效，请重新下单";
inline constexpr const char* kMsgOpenerFailed = "无法打开浏览器: ";
inline constexpr const char* kMsgUnreachable = "无法连接账号服务: ";

// Request bodies of these routes are read up to these sizes; a larger body
// reads as empty.
inline constexpr std::size_t kSmallBodyLimit = 4096;
inline constexpr std::size_t kTicketBodyLimit = 65536;

// Order number -> payment URL of the orders created by this process and not
// yet known to have left "pending". Never persisted: after a restart the
// page is told to order again.
class PaymentLinks {
 public:
  void put(const std::string& order_no, const std::string& url);
  std::optional<std::string> find(const std::string& order_no) const;
  void erase(const std::string& order_no);
  void clear();

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> links_;
};

// The process-wide table.
PaymentLinks& paymentLinks();

// ---- Shared by the account routes of this file and acct_proxy ------------

// The page's JSON object; a body larger than limit, that failed to read or
// that is no JSON object reads as empty.
nlohmann::json acctBody(const HttpRequest& req, std::size_t limit);
// A text member, empty when absent or of another type.
std::string acctText(const nlohmann::json& j, const char* key);
// The backend's data as it was sent (key order kept), null when absent or
// not JSON.
nlohmann::ordered_json acctData(const apiResp& r);
// A backend call that did not complete.
void acctUnreachable(HttpResponse& w, const Error& e);
// On code 301: clears the stored token and e-mail, saves, answers that the
// session expired and returns true. Otherwise does nothing.
bool acctExpired(control& c, int code, HttpResponse& w);

// Query numbers: a decimal integer with an optional sign, nothing else.
std::optional<long long> parseQueryInt(std::string_view s);
// page: missing, unparsable or below 1 -> 1; size likewise -> 10.
long long queryPage(const HttpRequest& req);
long long querySize(const HttpRequest& req);

// Adds /v1/acct/{combos,pay_methods,orders,buy_balance,create_order,
// open_pay,order_status,checkin,invite,bind_invite}.
void addShopRoutes(Router& r, control& c);

HttpHandler acctCombosHandler(control& c);
HttpHandler acctPayMethodsHandler(control& c);
HttpHandler acctOrdersHandler(control& c);
HttpHandler acctBuyBalanceHandler(control& c);
HttpHandler acctCreateOrderHandler(control& c);
HttpHandler acctOpenPayHandler(control& c);
HttpHandler acctOrderStatusHandler(control& c);
HttpHandler acctCheckinHandler(control& c);
HttpHandler acctInviteHandler(control& c);
HttpHandler acctBindInviteHandler(control& c);

}  // namespace zv
