/*
 * Serves the shop and account routes by forwarding them to the backend and reshaping its answers
 * for the GUI. A typical handler checks the stored token, validates its input, makes the call
 * through signedInCall and wraps the data in an ok envelope. When that helper returns nothing it
 * has already written the response, so the handler must simply return. Payment links are kept in a
 * process-wide table: creating an order fills it, reopening a payment reads it, and a status other
 * than pending removes the entry. Malformed input and backend data are turned into empty values
 * rather than exceptions.
 */
#include "core/control/shop_routes.h"

#include <charconv>
#include <climits>

#include "core/account/update.h"
#include "core/api/backend.h"
#include "core/api/url.h"
#include "core/control/acct_routes.h"
#include "core/control/envelope.h"
#include "platform/opener.h"
#include "runtime/text.h"

namespace zv {

void PaymentLinks::put(const std::string& order_no, const std::string& url) {
  std::lock_guard lock(mu_);
  // A second link for the same order replaces the first.
  links_[order_no] = url;
}

std::optional<std::string> PaymentLinks::find(const std::string& order_no) const {
  std::lock_guard lock(mu_);
  auto it = links_.find(order_no);
  if (it == links_.end()) return std::nullopt;
  // Returns a copy, so the link stays usable after the lock is released, even if another request
  // erases the entry.
  return it->second;
}

void PaymentLinks::erase(const std::string& order_no) {
  std::lock_guard lock(mu_);
  links_.erase(order_no);
}

void PaymentLinks::clear() {
  std::lock_guard lock(mu_);
  links_.clear();
}

PaymentLinks& paymentLinks() {
  // Built on first use, which the language makes thread-safe, and held in memory only, so links do
  // not outlive the process.
  static PaymentLinks table;
  return table;
}

// An oversized, broken or non-object body becomes an empty object, so callers handle it like
// missing fields. A body of exactly limit bytes is still accepted.
json acctBody(const HttpRequest& req, std::size_t limit) {
  if (req.body_error || req.body.size() > limit) return json::object();
  // The false argument turns parse exceptions off; a failed parse yields a discarded value, which
  // is not an object.
  json j = json::parse(req.body, nullptr, false);
  return j.is_object() ? j : json::object();
}

std::string acctText(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Empty and unparsable data both come back as null. The ordered JSON type keeps the backend's key
// order.
ojson acctData(const apiResp& r) {
  if (r.data.empty()) return nullptr;
  ojson d = ojson::parse(r.data, nullptr, false);
  return d.is_discarded() ? ojson(nullptr) : d;
}

void acctUnreachable(HttpResponse& w, const Error& e) { writeJSON(w, jerr(kMsgUnreachable + e.message())); }

// True means the response is already written and the caller must stop. The stored token and email
// are cleared and saved first, so later requests count as signed out.
bool acctExpired(control& c, int code, HttpResponse& w) {
  if (code != backend::kCodeTokenInvalid) return false;
  c.updateConfig([](Config& cfg) {
    cfg.APIToken.clear();
    cfg.APIEmail.clear();
  });
  c.saveConfig();
  writeJSON(w, jerr(kSessionExpired));
  return true;
}

std::optional<long long> parseQueryInt(std::string_view s) {
  // from_chars accepts a minus but no plus, so one leading plus is removed here.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be a number in range: "+5" gives 5 and "-3" gives -3, while "5a", " 5" and
  // an overflowing value give nothing.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

long long queryPage(const HttpRequest& req) {
  auto v = parseQueryInt(req.query_param("page"));
  // Missing, malformed, zero and negative pages all become page 1.
  return v && *v > 0 ? *v : 1;
}

long long querySize(const HttpRequest& req) {
  auto v = parseQueryInt(req.query_param("size"));
  // Follows the same rule as the page, with 10 as the fallback.
  return v && *v > 0 ? *v : 10;
}

namespace {

// An integer member as the standard decoding reads it: only an integer
// literal counts; anything else leaves 0.
long long intMember(const json& j, const char* key) {
  // The text "3" and the literal 3.0 both leave 0, which the callers treat as no plan chosen.
  auto it = j.find(key);
  if (it == j.end()) return 0;
  if (it->is_number_integer()) return it->get<long long>();
  if (it->is_number_unsigned()) {
    auto u = it->get<unsigned long long>();
    return u > static_cast<unsigned long long>(LLONG_MAX) ? 0 : static_cast<long long>(u);
  }
  return 0;
}

void notSignedIn(HttpResponse& w) { writeJSON(w, jerr(kNotSignedIn)); }

// The backend's data when it is an object, else an empty one.
ojson objectData(const apiResp& r) {
  // Callers set keys on the result, and doing that on a JSON array or string would throw.
  ojson d = acctData(r);
  return d.is_object() ? d : ojson::object();
}

// One row of "user/orders" with its keys in order.
ojson backendOrder(const ojson& row) {
  // Gives an empty string for a missing or non-string member, so each row has the same keys and
  // types; an amount sent as the number 9.9 comes out empty.
  auto str = [&](const char* k) -> ojson {
    auto it = row.find(k);
    return it != row.end() && it->is_string() ? *it : ojson("");
  };
  ojson o = ojson::object();
  o["order_no"] = str("order_no");
  o["name"] = str("name");
  o["amount"] = str("amount");
  auto pt = row.find("pay_type");
  o["pay_type"] = pt != row.end() && pt->is_number_integer() ? pt->get<long long>() : 0;
  o["pay_time"] = str("pay_time");
  return o;
}

// One backend call of a route that needs the sign-in: the answer when its
// code is 200. Otherwise the failure has been answered already: the
// backend out of reach, an expired sign-in, or the backend's refusal with
// its message (and its field when withField).
Task<std::optional<apiResp>> signedInCall(control& c, HttpResponse& w, std::string token, std::string verb,
                                          std::string path, std::optional<json> body, bool withField) {
  auto r = co_await c.acct->call(false, std::move(verb), std::move(path), std::move(token), std::move(body));
  if (!r) {
    acctUnreachable(w, r.error());
    co_return std::nullopt;
  }
  // Must come before the general refusal below: an invalid token is also not an OK code, and would
  // otherwise be shown as a plain refusal with the dead sign-in still stored.
  if (acctExpired(c, r->code, w)) co_return std::nullopt;
  if (r->code != backend::kCodeOK) {
    const std::string field = withField ? splitField(r->data) : std::string();
    writeJSON(w, jerr(r->msg, field));
    co_return std::nullopt;
  }
  co_return std::move(*r);
}

Task<Result<void>> openLink(const std::string& url) {
  // Callers only pass links that passed safeHTTPURL; checked again here so
  // that no other kind of address can ever reach the system's opener.
  if (!safeHTTPURL(url)) co_return fail("opener: refusing a link that is not http or https");
  co_return co_await platform::open_url(Context::background(), url);
}

}  // namespace

HttpHandler acctCombosHandler(control& c) {
  return [&c](const HttpRequest&, HttpResponse& w) -> Task<void> {
    std::string token = c.config().APIToken;
    // Plans are requested without a sign-in check, so the token may be empty. Any refusal is
    // passed on as a message and leaves the stored sign-in alone.
    auto r = co_await c.acct->call(false, "GET", std::string(backend::kCombo), token, std::nullopt);
    if (!r) {
      acctUnreachable(w, r.error());
      co_return;
    }
    if (r->code != backend::kCodeOK) {
      writeJSON(w, jerr(r->msg));
      co_return;
    }
    ojson d = acctData(*r);
    // Anything but an array is answered as null, still in an ok envelope.
    writeJSON(w, jok(ojson{{"combos", d.is_array() ? d : ojson(nullptr)}}));
  };
}

HttpHandler acctPayMethodsHandler(control& c) {
  return [&c](const HttpRequest&, HttpResponse& w) -> Task<void> {
    // These defaults stand when the backend is out of reach or refuses, so this route answers ok
    // in either case.
    ojson methods = ojson::object();
    methods["alipay"] = 0;
    methods["wechat"] = 0;
    methods["usdt"] = 1;
    methods["balance"] = 1;
    std::string token = c.config().APIToken;
    auto r = co_await c.acct->call(false, "GET", std::string(backend::kPayMethods), token, std::nullopt);
    if (r && r->code == backend::kCodeOK) {
      ojson d = acctData(*r);
      if (d.is_object()) {
        // Only the keys listed above are taken over, and only from integers:
        // {"alipay":1,"usdt":true,"card":1} turns alipay on, leaves usdt at its default and
        // ignores card.
        for (auto& [key, value] : methods.items()) {
          auto it = d.find(key);
          if (it != d.end() && it->is_number_integer()) value = it->get<long long>();
        }
      }
    }
    writeJSON(w, jok(methods));
  };
}

HttpHandler acctOrdersHandler(control& c) {
  return [&c](const HttpRequest&, HttpResponse& w) -> Task<void> {
    std::string token = c.config().APIToken;
    if (token.empty()) co_return notSignedIn(w);
    const std::string verb = "GET";
    std::optional<json> none;
    const std::string where(backend::kUserOrders);
    auto r = co_await signedInCall(c, w, token, verb, where, none, false);
    if (!r) co_return;
    ojson d = acctData(*r);
    // Data that is not an array gives an empty list, and rows that are not objects are dropped.
    ojson orders = ojson::array();
    if (d.is_array())
      for (const auto& row : d)
        if (row.is_object()) orders.push_back(backendOrder(row));
    writeJSON(w, jok(ojson{{"orders", orders}}));
  };
}

HttpHandler acctBuyBalanceHandler(control& c) {
  return [&c](const HttpRequest& req, HttpResponse& w) -> Task<void> {
    std::string token = c.config().APIToken;
    if (token.empty()) co_return notSignedIn(w);
    // A missing body, a missing key or a non-integer arrives here as 0 and is refused before the
    // backend is asked to charge anything.
    long long combo = intMember(acctBody(req, kSmallBodyLimit), "combo_id");
    if (combo <= 0) {
      writeJSON(w, jerr(kMsgChoosePlan));
      co_return;
    }
    std::optional<json> body = json{{"combo_id", combo}};
    const std::string verb = "POST";
    const std::string where(backend::kUserBuyBalance);
    auto r = co_await signedInCall(c, w, token, verb, where, body, false);
    if (!r) co_return;
    writeJSON(w, jok(acctData(*r)));
  };
}

HttpHandler acctCreateOrderHandler(control& c) {
  return [&c](const HttpRequest& req, HttpResponse& w) -> Task<void> {
    std::string token = c.config().APIToken;
    if (token.empty()) co_return notSignedIn(w);
    json in = acctBody(req, kSmallBodyLimit);
    long long combo = intMember(in, "combo_id");
    if (combo <= 0) {
      writeJSON(w, jerr(kMsgChoosePlan));
      co_return;
    }
    std::string method = acctText(in, "method");
    // An absent or non-string method becomes "usdt"; other text goes to the backend unchanged,
    // which decides whether it accepts it.
    if (method.empty()) method = "usdt";
    std::optional<json> body = json{{"combo_id", combo}, {"method", method}};
    const std::string verb = "POST";
    const std::string where(backend::kUserCreateOrder);
    auto r = co_await signedInCall(c, w, token, verb, where, body, false);
    if (!r) co_return;
    ojson order = objectData(*r);
    auto textOf = [&](const char* k) {
      auto it = order.find(k);
      return it != order.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    std::string url = textOf("payment_url");
    bool opened = false;
    if (safeHTTPURL(url)) {
      // Stored before opening, so the open_pay route can try again with the order number when the
      // system's opener fails.
      paymentLinks().put(textOf("order_no"), url);
      opened = static_cast<bool>(co_await openLink(url));
    }
    // False covers both a link that is not http or https and an opener that failed; the order
    // itself was created in either case.
    order["opened"] = opened;
    writeJSON(w, jok(order));
  };
}

HttpHandler acctOpenPayHandler(control&) {
  return [](const HttpRequest& req, HttpResponse& w) -> Task<void> {
    // The request names only an order, not an address, so the links opened here are the ones
    // stored when an order was created. No sign-in or backend call is needed, but an order from
    // before a restart is answered with kMsgPayLinkGone.
    std::string no = acctText(acctBody(req, kSmallBodyLimit), "order_no");
    auto url = paymentLinks().find(no);
    if (!url) {
      writeJSON(w, jerr(kMsgPayLinkGone));
      co_return;
    }
    if (auto r = co_await openLink(*url); !r) {
      writeJSON(w, jerr(kMsgOpenerFailed + r.error().message()));
      co_return;
    }
    writeJSON(w, jok(ojson{{"url", *url}, {"opened", true}}));
  };
}

HttpHandler acctOrderStatusHandler(control& c) {
  return [&c](const HttpRequest& req, HttpResponse& w) -> Task<void> {
    std::string token = c.config().APIToken;
    if (token.empty()) co_return notSignedIn(w);
    // Trimmed once, so the query and the erase below use the same key.
    std::string no(trim_space(req.query_param("order_no")));
    if (no.empty()) {
      writeJSON(w, jerr(kMsgNoOrder));
      co_return;
    }
    // The order number comes from the request, so it is escaped; a raw "&" would otherwise start
    // another parameter.
    std::string path = std::string(backend::kUserOrderStatus) + "order_no=" + queryEscape(no);
    const std::string verb = "GET";
    std::optional<json> none;
    auto r = co_await signedInCall(c, w, token, verb, path, none, false);
    if (!r) co_return;
    ojson status = objectData(*r);
    auto it = status.find("status");
    // The link is kept only while the status is exactly "pending": "paid", a missing status or a
    // non-string one drops it. A failed call has returned above, so the link survives an
    // unreachable backend.
    if (it == status.end() || !it->is_string() || it->get<std::string>() != "pending") paymentLinks().erase(no);
    writeJSON(w, jok(status));
  };
}

HttpHandler acctCheckinHandler(control& c) {
  return [&c](const HttpRequest&, HttpResponse& w) -> Task<void> {
    std::string token = c.config().APIToken;
    if (token.empty()) co_return notSignedIn(w);
    const std::string verb = "POST";
    std::optional<json> none;
    const std::string where(backend::kUserCheckin);
    auto r = co_await signedInCall(c, w, token, verb, where, none, false);
    if (!r) co_return;
    ojson d = objectData(*r);
    auto exp = d.find("expire_time");
    // Without a non-empty expire_time text the check-in is still answered as ok, but with null
    // data.
    if (exp == d.end() || !exp->is_string() || exp->get<std::string>().empty()) {
      writeJSON(w, jok(nullptr));
      co_return;
    }
    ojson out = ojson::object();
    out["expire_time"] = *exp;
    // The minutes are optional: if absent or not an integer, the key is left out rather than set
    // to 0.
    if (auto m = d.find("minutes"); m != d.end() && m->is_number_integer()) out["minutes"] = m->get<long long>();
    writeJSON(w, jok(out));
  };
}

HttpHandler acctInviteHandler(control& c) {
  return [&c](const HttpRequest&, HttpResponse& w) -> Task<void> {
    std::string token = c.config().APIToken;
    if (token.empty()) co_return notSignedIn(w);
    const std::string verb = "GET";
    std::optional<json> none;
    const std::string where(backend::kUserInvite);
    auto r = co_await signedInCall(c, w, token, verb, where, none, false);
    if (!r) co_return;
    // The backend's data is passed through as it is, and as null when it is empty or unreadable.
    writeJSON(w, jok(acctData(*r)));
  };
}

HttpHandler acctBindInviteHandler(control& c) {
  return [&c](const HttpRequest& req, HttpResponse& w) -> Task<void> {
    std::string token = c.config().APIToken;
    if (token.empty()) co_return notSignedIn(w);
    // Spaces around a pasted code are removed, so a code of blanks alone counts as missing and is
    // refused with the field name "code".
    std::string code(trim_space(acctText(acctBody(req, kSmallBodyLimit), "code")));
    if (code.empty()) {
      writeJSON(w, jerr(kMsgNoInviteCode, "code"));
      co_return;
    }
    std::optional<json> body = json{{"code", code}};
    const std::string verb = "POST";
    const std::string where(backend::kUserBindInvite);
    // The last argument is true only in this handler: a refusal then carries the field that
    // splitField takes from the backend's data, so the form can mark the input.
    auto r = co_await signedInCall(c, w, token, verb, where, body, true);
    if (!r) co_return;
    writeJSON(w, jok(acctData(*r)));
  };
}

void addShopRoutes(Router& r, control& c) {
  r.handle("/v1/acct/combos", acctCombosHandler(c));
  r.handle("/v1/acct/pay_methods", acctPayMethodsHandler(c));
  r.handle("/v1/acct/checkin", acctCheckinHandler(c));
  r.handle("/v1/acct/orders", acctOrdersHandler(c));
  r.handle("/v1/acct/invite", acctInviteHandler(c));
  r.handle("/v1/acct/bind_invite", acctBindInviteHandler(c));
  r.handle("/v1/acct/buy_balance", acctBuyBalanceHandler(c));
  r.handle("/v1/acct/create_order", acctCreateOrderHandler(c));
  r.handle("/v1/acct/open_pay", acctOpenPayHandler(c));
  r.handle("/v1/acct/order_status", acctOrderStatusHandler(c));
}

}  // namespace zv
