/*
 * Turns chat requests from the page into backend calls and hands out screenshots. parseChatRequest
 * does the checking without I/O and yields either a ready request or a refusal; chatBackendPath
 * then builds the path from the ready request. Members go on through acctProxy, while guests are
 * called directly with the token their page sent. The screenshot handler is separate from that
 * path: it admits one capture at a time through a flag shared by its requests.
 */
#include "core/control/support_chat.h"

#include <array>
#include <climits>
#include <map>

#include "core/account/nodes.h"
#include "core/api/backend.h"
#include "core/api/client.h"
#include "core/api/url.h"
#include "core/control/acct_proxy.h"
#include "core/control/envelope.h"
#include "core/control/shop_routes.h"
#include "runtime/tcp.h"

namespace zv {

namespace {

struct Action {
  std::string_view name;
  std::string_view method;
};

constexpr std::array<Action, 5> kActions = {{
    {backend::kChatAccess, "GET"},
    {backend::kChatMessages, "GET"},
    {backend::kChatImage, "GET"},
    {backend::kChatRead, "POST"},
    {backend::kChatSend, "POST"},
}};

constexpr std::string_view kGuestPrefix = "guest/";
constexpr std::string_view kBearer = "Bearer ";
constexpr std::size_t kGuestTokenLength = 64;

// A query number as the backend gets it: unparsable or negative is 0.
long long queryCount(const HttpRequest& req, std::string_view key) {
  auto v = parseQueryInt(req.query_param(key));
  return v && *v > 0 ? *v : 0;
}

// A 64-bit integer member as the standard decoding reads it; nullopt when it
// has another type or does not fit.
std::optional<long long> jsonInt(const json& v) {
  // The parser stores non-negative numbers as unsigned, so this branch takes the negatives and the
  // next one must check the upper bound: 9223372036854775808 is one too large and gives nullopt. A
  // float such as 5.0 is refused as well.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<long long>();
  if (v.is_number_unsigned() && v.get<unsigned long long>() <= LLONG_MAX)
    return static_cast<long long>(v.get<unsigned long long>());
  return std::nullopt;
}

// The read body: a JSON object (or null) whose `id`, when present, is a
// 64-bit integer. 0 when it does not decode.
long long decodeReadID(const std::string& body) {
  // With exceptions turned off, bad JSON comes back as a discarded value, which has to be tested
  // before any member is looked up.
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !(j.is_object() || j.is_null())) return 0;
  if (j.is_null()) return 0;
  auto it = j.find("id");
  if (it == j.end() || it->is_null()) return 0;
  return jsonInt(*it).value_or(0);
}

// The send body: a JSON object (or null) whose text, image and nonce are
// texts when present. The three keys, missing ones empty.
std::optional<json> decodeSend(const std::string& body) {
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !(j.is_object() || j.is_null())) return std::nullopt;
  // Starting from the three empty keys means the backend gets them each time, and unknown members
  // of the page's object are not copied.
  json out = {{"text", ""}, {"image", ""}, {"nonce", ""}};
  if (j.is_null()) return out;
  for (const char* key : {"text", "image", "nonce"}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    out[key] = *it;
  }
  return out;
}

// The map sorts by key, so the same parameters give the same text, for example "after=5&before=0".
std::string encodeQuery(const std::map<std::string, std::string>& q) {
  std::string out;
  for (const auto& [k, v] : q) {
    if (!out.empty()) out += '&';
    out += queryEscape(k) + "=" + queryEscape(v);
  }
  return out;
}

bool fromLoopback(const std::string& remote) {
  auto hp = split_host_port(remote);
  std::string host = hp ? hp->host : remote;
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return false;
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).is_loopback();
  return addr.is_loopback();
}

void noStore(HttpResponse& w) { w.set_header("Cache-Control", "private, no-store"); }

// Clears the capture flag however the capture ends.
struct FlagReset {
  std::atomic<bool>* flag;
  ~FlagReset() { flag->store(false); }
};

}  // namespace

// The match is exact: upper-case hex digits, a lower-case "bearer" or a trailing space give an
// empty token.
std::string guestToken(std::string_view auth) {
  if (!auth.starts_with(kBearer)) return "";
  std::string_view t = auth.substr(kBearer.size());
  if (t.size() != kGuestTokenLength) return "";
  for (char ch : t)
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return "";
  return std::string(t);
}

ChatParse parseChatRequest(const HttpRequest& req) {
  ChatParse p;
  ChatRequest r;
  std::string_view rest = req.path;
  if (rest.starts_with(kSupportChatPrefix)) rest.remove_prefix(kSupportChatPrefix.size());
  if (rest.starts_with(kGuestPrefix)) {
    rest.remove_prefix(kGuestPrefix.size());
    r.guest = true;
  }
  const Action* action = nullptr;
  // The remainder must equal an action name in full, so a second "guest/" or an extra path segment
  // ends in the 404 below.
  for (const auto& a : kActions)
    if (a.name == rest) action = &a;
  if (!action) {
    p.status = 404;
    p.message = "404 page not found";
    return p;
  }
  r.action = action->name;
  r.method = action->method;
  if (req.method != action->method) {
    p.status = 405;
    p.message = "method not allowed";
    p.allow = action->method;
    return p;
  }

  std::map<std::string, std::string> query;
  if (r.action == backend::kChatRead) {
    // A body of 128 bytes still passes. An unread, oversized or undecodable body becomes 0 and
    // shares the refusal of ids below 1.
    long long id = req.body_error || req.body.size() > kChatReadLimit ? 0 : decodeReadID(req.body);
    if (id <= 0) {
      p.message = kMsgChatBadRead;
      return p;
    }
    r.body = json{{"id", id}};
  } else if (r.action == backend::kChatSend) {
    std::optional<json> body;
    if (!req.body_error && req.body.size() <= kChatSendBodyLimit) body = decodeSend(req.body);
    if (!body) {
      p.message = kMsgChatBadSend;
      return p;
    }
    r.body = std::move(*body);
  } else if (r.action == backend::kChatMessages) {
    // An unread query leaves out after and before, even if the page sent them.
    if (req.query_param("unread") == "1") {
      query["unread"] = "1";
    } else {
      query["after"] = std::to_string(queryCount(req, "after"));
      query["before"] = std::to_string(queryCount(req, "before"));
    }
  } else if (r.action == backend::kChatImage) {
    query["id"] = std::to_string(queryCount(req, "id"));
  }

  if (r.guest) {
    // Checked last, so a guest with both a bad body and a bad token is told about the body.
    // Members leave the token empty, since acctProxy handles their call.
    r.token = guestToken(req.header("authorization"));
    if (r.token.empty()) {
      p.message = kMsgChatBadGuest;
      return p;
    }
    query["platform"] = "mac";
  }
  r.query = encodeQuery(query);
  p.request = std::move(r);
  return p;
}

std::string chatBackendPath(const ChatRequest& r) {
  std::string path(r.guest ? backend::kGuestSupportChat : backend::kUserSupportChat);
  path += r.action;
  if (!r.query.empty()) path += "?" + r.query;
  return path;
}

HttpHandler acctSupportChat(control& c) {
  return [&c](const HttpRequest& req, HttpResponse& w) -> Task<void> {
    noStore(w);
    ChatParse p = parseChatRequest(req);
    if (!p.request) {
      // Status 200 here marks a refusal delivered as a JSON failure envelope; the 404 and 405
      // refusals are plain text.
      if (p.status == 200) {
        writeJSON(w, jerr(p.message));
      } else {
        w.text(p.status, p.message);
        if (!p.allow.empty()) w.set_header("Allow", p.allow);
      }
      co_return;
    }
    ChatRequest& r = *p.request;
    std::string path = chatBackendPath(r);
    if (!r.guest) {
      co_await acctProxy(c, w, r.method, std::move(path), std::move(r.body));
      co_return;
    }
    // The reply code is passed to the page as it is, without acctExpired, which on 301 would clear
    // the signed-in user's stored token over a guest's reply.
    auto res = co_await c.acct->call(false, r.method, std::move(path), r.token, std::move(r.body));
    if (!res) co_return acctUnreachable(w, res.error());
    ojson env = ojson::object();
    env["code"] = res->code;
    env["msg"] = res->msg;
    env["data"] = acctData(*res);
    writeJSON(w, env);
  };
}

HttpHandler supportScreenshotHandler(control& c, CaptureFn capture) {
  // Shared ownership lets copies of the handler use one flag, so the limit of one capture holds
  // across them.
  auto busy = std::make_shared<std::atomic<bool>>(false);
  return [&c, capture = std::move(capture), busy](const HttpRequest& req, HttpResponse& w) -> Task<void> {
    (void)c;
    noStore(w);
    if (!fromLoopback(req.remote_addr) || req.header("x-support-chat") != "1") {
      w.text(403, "forbidden");
      co_return;
    }
    bool expected = false;
    // Tests and sets in one atomic step; a separate load and store could let two requests both
    // start a capture.
    if (!busy->compare_exchange_strong(expected, true)) {
      writeJSON(w, jerr(kMsgCaptureBusy));
      co_return;
    }
    // Must come after the flag is won: created earlier, it would let a refused request clear the
    // flag of the capture still running.
    FlagReset reset{busy.get()};
    auto shot = co_await capture(req.ctx);
    if (!shot) {
      writeJSON(w, jerr(shot.error().message()));
      co_return;
    }
    // Base64 turns 3 bytes into 4 characters, so a picture at the limit of 750,000 bytes becomes
    // 1,000,000 characters, which leaves 24,000 bytes for the rest of a chat send body.
    if (shot->empty() || shot->size() > kScreenshotLimit) {
      writeJSON(w, jerr(kMsgCaptureEmpty));
      co_return;
    }
    writeJSON(w, jok(ojson{{"image", "data:image/jpeg;base64," + base64StdEncode(*shot)}}));
  };
}

void addSupportChatRoutes(Router& r, control& c) {
  r.handle(std::string(kSupportChatPrefix), acctSupportChat(c));
  // The capture operation is copied at registration, so one set on the control record afterwards
  // adds no route.
  if (c.capture) r.handle(std::string(kSupportScreenshotPath), supportScreenshotHandler(c, c.capture));
}

}  // namespace zv
