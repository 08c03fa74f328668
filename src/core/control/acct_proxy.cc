/*
 * Turns a page's request into one backend call and hands back the result. A handler checks its own
 * input first and answers a bad value without calling the backend; otherwise it builds a path or
 * JSON body and awaits acctProxy. That function reads the stored token, makes the call and picks
 * the answer for a missing token, a failed connection, an expired session, a refusal or a success.
 * The handlers hold the control object by reference, so it must outlive the router they are added
 * to.
 */
#include "core/control/acct_proxy.h"

#include <algorithm>
#include <array>
#include <climits>

#include "core/api/backend.h"
#include "core/api/client.h"
#include "core/api/url.h"
#include "core/control/acct_routes.h"
#include "core/control/envelope.h"
#include "core/control/shop_routes.h"
#include "runtime/text.h"

namespace zv {

namespace {

// The accepted kind is joined to the backend path without escaping, so this list is also what
// keeps other text out of that path. A new entry must be fit to stand in a URL as it is.
constexpr std::array<std::string_view, 5> kRecordKinds = {"orders", "invitees", "rewards", "balance", "withdraw"};

// Adds no separator of its own: the records route puts a "?" in front, while the tickets route
// joins it straight to kUserTickets, which must therefore end where a parameter can begin.
std::string pageQuery(const HttpRequest& req) {
  return "page=" + std::to_string(queryPage(req)) + "&size=" + std::to_string(querySize(req));
}

// The handler keeps path as a view for its whole life, so pass only text with static lifetime,
// such as the backend constants.
HttpHandler plainGet(control& c, std::string_view path) {
  return [&c, path](const HttpRequest&, HttpResponse& w) -> Task<void> {
    co_await acctProxy(c, w, "GET", std::string(path), std::nullopt);
  };
}

// A ticket reply as the standard decoding reads it: the body must be a JSON
// object (or null) whose id is a 64-bit integer and whose content is text,
// each when present.
struct TicketReply {
  // Turns true only after the last check. When content has the wrong type, id may already be
  // filled in, so callers must test this field first.
  bool decodes = false;
  long long id = 0;
  std::string content;
};

TicketReply decodeReply(const HttpRequest& req) {
  TicketReply r;
  // The size is tested before parsing, so an oversized body is never decoded.
  if (req.body_error || req.body.size() > kTicketBodyLimit) return r;
  json j = json::parse(req.body, nullptr, false);
  if (j.is_discarded() || !(j.is_object() || j.is_null())) return r;
  if (j.is_object()) {
    if (auto it = j.find("id"); it != j.end() && !it->is_null()) {
      if (it->is_number_integer()) {
        r.id = it->get<long long>();
      } else if (it->is_number_unsigned() && it->get<unsigned long long>() <= LLONG_MAX) {
        r.id = static_cast<long long>(it->get<unsigned long long>());
      } else {
        // A fraction such as 1.5 or a quoted "7" ends here with decodes still false. A missing or
        // null id passes instead and stays 0, which the reply handler refuses.
        return r;
      }
    }
    if (auto it = j.find("content"); it != j.end() && !it->is_null()) {
      if (!it->is_string()) return r;
      r.content = it->get<std::string>();
    }
  }
  r.decodes = true;
  return r;
}

}  // namespace

bool validTRC20(std::string_view a) {
  // The length test must come first: it keeps a[0] from being read on empty input.
  if (a.size() != 34 || a[0] != 'T') return false;
  for (char ch : a.substr(1)) {
    bool ok = (ch >= '1' && ch <= '9') || (ch >= 'A' && ch <= 'Z' && ch != 'I' && ch != 'O') ||
              (ch >= 'a' && ch <= 'z' && ch != 'l');
    if (!ok) return false;
  }
  return true;
}

// The strings and the body are taken by value because the coroutine may suspend in the backend
// call, and references to a caller's temporaries could dangle by then.
Task<void> acctProxy(control& c, HttpResponse& w, std::string method, std::string path,
                     std::optional<json> body) {
  std::string token = c.config().APIToken;
  if (token.empty()) {
    writeJSON(w, jerr(kNotSignedIn));
    co_return;
  }
  auto r = co_await c.acct->call(false, std::move(method), std::move(path), token, std::move(body));
  if (!r) co_return acctUnreachable(w, r.error());
  // When this returns true the answer is already settled, so nothing more may be written. It has
  // to precede the general refusal below, which would report an expired session as an ordinary
  // error.
  if (acctExpired(c, r->code, w)) co_return;
  if (r->code != backend::kCodeOK) {
    writeJSON(w, jerr(r->msg, splitField(r->data)));
    co_return;
  }
  writeJSON(w, jok(acctData(*r)));
}

HttpHandler acctWithdrawHandler(control& c) { return plainGet(c, backend::kUserWithdraw); }
HttpHandler acctBalanceLogHandler(control& c) { return plainGet(c, backend::kUserBalanceLog); }
HttpHandler acctArticlesHandler(control& c) { return plainGet(c, backend::kArticleList); }

HttpHandler acctWithdrawAddressHandler(control& c) {
  return [&c](const HttpRequest& req, HttpResponse& w) -> Task<void> {
    json in = acctBody(req, kSmallBodyLimit);
    std::string address(trim_space(acctText(in, "address")));
    // Taken untrimmed, unlike the address, because spaces can be part of a password.
    std::string password = acctText(in, "password");
    if (!validTRC20(address)) {
      writeJSON(w, jerr(kMsgBadTRC20, "address"));
      co_return;
    }
    if (password.empty()) {
      writeJSON(w, jerr(kMsgNoLoginPassword, "password"));
      co_return;
    }
    json body = {{"address", address}, {"password", password}};
    co_await acctProxy(c, w, "POST", std::string(backend::kUserWithdrawAddress), body);
  };
}

HttpHandler acctWithdrawApplyHandler(control& c) {
  return [&c](const HttpRequest& req, HttpResponse& w) -> Task<void> {
    // Only emptiness is checked here. The amount travels on as text, so an objection to its value
    // comes back through acctProxy as the backend's own message.
    std::string amount(trim_space(acctText(acctBody(req, kSmallBodyLimit), "amount")));
    if (amount.empty()) {
      writeJSON(w, jerr(kMsgNoAmount, "amount"));
      co_return;
    }
    json body = {{"amount", amount}};
    co_await acctProxy(c, w, "POST", std::string(backend::kUserWithdrawApply), body);
  };
}

HttpHandler acctRecordsHandler(control& c) {
  return [&c](const HttpRequest& req, HttpResponse& w) -> Task<void> {
    std::string kind = req.query_param("kind");
    if (std::find(kRecordKinds.begin(), kRecordKinds.end(), kind) == kRecordKinds.end()) {
      writeJSON(w, jerr(kMsgUnknownRecords));
      co_return;
    }
    co_await acctProxy(c, w, "GET", std::string(backend::kUserRecords) + kind + "?" + pageQuery(req), std::nullopt);
  };
}

HttpHandler acctArticleHandler(control& c) {
  return [&c](const HttpRequest& req, HttpResponse& w) -> Task<void> {
    std::string id(trim_space(req.query_param("id")));
    if (id.empty()) {
      writeJSON(w, jerr(kMsgNoArticle));
      co_return;
    }
    // The id is free text from the page, so it is escaped; a "&" inside it would otherwise start a
    // new parameter.
    co_await acctProxy(c, w, "GET", std::string(backend::kArticleShow) + "id=" + queryEscape(id), std::nullopt);
  };
}

HttpHandler acctTicketHandler(control& c) {
  return [&c](const HttpRequest& req, HttpResponse& w) -> Task<void> {
    json in = acctBody(req, kTicketBodyLimit);
    std::string title(trim_space(acctText(in, "title")));
    std::string content(trim_space(acctText(in, "content")));
    if (title.empty()) {
      writeJSON(w, jerr(kMsgNoTitle, "title"));
      co_return;
    }
    if (content.empty()) {
      writeJSON(w, jerr(kMsgNoContent, "content"));
      co_return;
    }
    json body = {{"title", title}, {"content", content}, {"platform", "mac"}};
    co_await acctProxy(c, w, "POST", std::string(backend::kUserTicket), body);
  };
}

HttpHandler acctTicketsHandler(control& c) {
  return [&c](const HttpRequest& req, HttpResponse& w) -> Task<void> {
    co_await acctProxy(c, w, "GET", std::string(backend::kUserTickets) + pageQuery(req), std::nullopt);
  };
}

HttpHandler acctTicketMessagesHandler(control& c) {
  return [&c](const HttpRequest& req, HttpResponse& w) -> Task<void> {
    // Not on the guard's POST list, so this route turns other methods away
    // itself.
    if (req.method != "GET") {
      w.text(405, "method not allowed");
      w.set_header("Allow", "GET");
      co_return;
    }
    auto id = parseQueryInt(req.query_param("id"));
    if (!id || *id <= 0) {
      writeJSON(w, jerr(kMsgNoTicket));
      co_return;
    }
    auto before = parseQueryInt(req.query_param("before"));
    // A missing, unreadable or non-positive value becomes 0: before=-3 is sent as before=0, while
    // before=50 stays 50.
    long long b = before && *before >= 1 ? *before : 0;
    co_await acctProxy(c, w, "GET",
                       std::string(backend::kUserTicketMessages) + "id=" + std::to_string(*id) +
                           "&before=" + std::to_string(b),
                       std::nullopt);
  };
}

HttpHandler acctTicketReplyHandler(control& c) {
  return [&c](const HttpRequest& req, HttpResponse& w) -> Task<void> {
    TicketReply in = decodeReply(req);
    // Trimming serves only the emptiness test; the content is sent with its outer spaces, whereas
    // a new ticket's content is trimmed before sending.
    if (!in.decodes || in.id <= 0 || trim_space(in.content).empty()) {
      writeJSON(w, jerr(kMsgBadReply));
      co_return;
    }
    json body = {{"id", in.id}, {"content", in.content}};
    co_await acctProxy(c, w, "POST", std::string(backend::kUserTicketReply), body);
  };
}

void addAcctProxyRoutes(Router& r, control& c) {
  r.handle("/v1/acct/withdraw", acctWithdrawHandler(c));
  r.handle("/v1/acct/withdraw_address", acctWithdrawAddressHandler(c));
  r.handle("/v1/acct/withdraw_apply", acctWithdrawApplyHandler(c));
  r.handle("/v1/acct/balance_log", acctBalanceLogHandler(c));
  r.handle("/v1/acct/records", acctRecordsHandler(c));
  r.handle("/v1/acct/articles", acctArticlesHandler(c));
  r.handle("/v1/acct/article", acctArticleHandler(c));
  r.handle("/v1/acct/ticket", acctTicketHandler(c));
  r.handle("/v1/acct/tickets", acctTicketsHandler(c));
  r.handle("/v1/acct/ticket/messages", acctTicketMessagesHandler(c));
  r.handle("/v1/acct/ticket/reply", acctTicketReplyHandler(c));
}

}  // namespace zv
