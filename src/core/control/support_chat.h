// The support chat relay and the screenshot route of the chat widget.
//
// Every path below "/v1/acct/support-chat/" names one chat action, optionally
// after "guest/": signed-in users chat as members with the stored token,
// signed-out users as guests with the 64-hex token their page keeps and
// sends itself. The screenshot route runs the launcher's capture operation
// and hands the picture back as a data URL.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/control/control.h"
#include "core/control/http.h"

namespace zv {

inline constexpr std::string_view kSupportChatPrefix = "/v1/acct/support-chat/";
inline constexpr std::string_view kSupportScreenshotPath = "/v1/support-screenshot";

inline constexpr const char* kMsgChatBadRead = "消息格式无效";
inline constexpr const char* kMsgChatBadSend = "消息格式无效或图片太大";
inline constexpr const char* kMsgChatBadGuest = "游客身份无效";
inline constexpr const char* kMsgCaptureBusy = "正在等待截图";
inline constexpr const char* kMsgCaptureEmpty = "未取得截图或截图过大";

// Body limits of the two chat actions that take one.
inline constexpr std::size_t kChatReadLimit = 128;
inline constexpr std::size_t kChatSendBodyLimit = 1'024'000;
// The largest screenshot handed to the page.
inline constexpr std::size_t kScreenshotLimit = 750'000;

// One relay request as the page sent it, checked and turned into what goes
// to the backend. Pure: no I/O.
struct ChatRequest {
  bool guest = false;
  std::string action;                   // one of the five chat actions
  std::string method;                   // its method
  std::string query;                    // for the backend, without "?"
  std::optional<nlohmann::json> body;   // for the backend
  std::string token;                    // guest mode: the guest token
};

// The outcome of checking a relay request: either a ready request or the
// reply to give at once.
struct ChatParse {
  std::optional<ChatRequest> request;
  // Set when the request is refused: status 200 means a failure envelope
  // with `message`; 404/405 a plain-text reply (405 with `allow`).
  int status = 200;
  std::string message;
  std::string allow;
};

// The guest token of an Authorization header "Bearer <64 lower-case hex>",
// or empty.
std::string guestToken(std::string_view authorization);

// Checks a request to a path below kSupportChatPrefix in the order the relay
// answers refusals: path, method, body or query, guest token.
ChatParse parseChatRequest(const HttpRequest& req);

// The backend path of a checked request, query included.
std::string chatBackendPath(const ChatRequest& r);

// The handler of every path below "/v1/acct/support-chat/".
HttpHandler acctSupportChat(control& c);

// The handler of "/v1/support-screenshot" over a capture operation.
HttpHandler supportScreenshotHandler(control& c, CaptureFn capture);

// Registers the chat subtree, and the screenshot route when the control
// record holds a capture operation.
void addSupportChatRoutes(Router& r, control& c);

}  // namespace zv
