// The sandbox's live-support chat: one conversation per member (by e-mail)
// and per guest (by guest token), kept in memory, served under the backend's
// "/api/" as user/support-chat/<action> and guest/support-chat/<action>, and
// by the separate chat service stand-in as /api/member/<action> with a grant.
// Support answers itself about a second after each of the first two messages
// of a conversation.
//
// Sandbox-only (served by the Backend):
//   POST /sandbox/support with a JSON object, every key optional:
//     email        the member conversation the keys apply to; absent: every
//                  guest conversation (and the guests' defaults for new ones)
//     reply        text: a support message now
//     reply_image  true: a support message with a small JPEG
//     service      true: access answers the chat service address and a
//                  grant; false: "" again
//     status       0, 1 or 2
//     revise       true: the history is rewritten (message_revision + 1)
//   GET /sandbox/support?email=E or ?guest=TOKEN: the conversation with
//     messages (image: the length of its Base64, 0 without), sent_images
//     (pictures the user sent), last_image_sha256 (hex SHA-256 of the last
//     one's JPEG bytes, "" before any), status, message_revision,
//     read_through, service.
//
// The chat service stand-in (its own listener): GET /widget/ is a frame
// page speaking the widget's frame protocol; /api/member/<action> takes the
// grant an access answer handed out as bearer token.
#pragma once

#include <chrono>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/control/http.h"

namespace zv::sandbox {

class Support {
 public:
  // The support messages written on their own after the first two user
  // messages of a conversation.
  static constexpr const char* kAutoReply1 = "您好，这里是在线客服";
  static constexpr const char* kAutoReply2 = "<b>不是粗体</b><img src=x onerror=alert(1)>";
  static constexpr std::chrono::milliseconds kAutoReplyDelay{1000};
  static constexpr std::size_t kPageSize = 20;
  static constexpr std::size_t kTextLimit = 2000;
  static constexpr std::size_t kImageLimit = 1'000'000;  // Base64 characters

  // The chat service's API address ("http://127.0.0.1:PORT/api/"), handed
  // out by access once a conversation is switched to it.
  void setServiceURL(std::string url);
  std::string serviceURL() const;

  // Serves "<action>" of a member (e-mail) or guest (token) conversation.
  void serveMember(const std::string& email, const std::string& action, const HttpRequest& req,
                   HttpResponse& w);
  void serveGuest(const std::string& token, const std::string& action, const HttpRequest& req,
                  HttpResponse& w);
  // /sandbox/support.
  void serveControl(const HttpRequest& req, HttpResponse& w);
  // The chat service stand-in: /widget/ and /api/member/<action>.
  HttpHandler serviceHandler();

 private:
  struct Message {
    long long id = 0;
    bool staff = false;
    std::time_t at = 0;
    std::string text;
    std::string image;  // Base64 JPEG, "" without
  };
  struct Pending {
    std::chrono::steady_clock::time_point due;
    std::string text;
  };
  struct Conversation {
    std::vector<Message> messages;
    std::map<std::string, long long> nonces;
    std::vector<Pending> pending;
    std::optional<int> status;
    long long revision = 1;
    long long read_through = 0;
    int user_messages = 0;
    int sent_images = 0;
    std::string last_image_sha256;
    bool service = false;
    std::string grant;
  };

  Conversation& conversation(const std::string& key);
  void settle(Conversation& c);
  void addMessage(Conversation& c, bool staff, std::string text, std::string image);
  void serveAction(const std::string& key, const std::string& action, const HttpRequest& req,
                   HttpResponse& w, bool via_service);
  nlohmann::ordered_json messagesData(Conversation& c, const HttpRequest& req) const;
  bool unread(const Conversation& c) const;
  void applyControl(Conversation& c, const nlohmann::json& in);

  mutable std::mutex mu_;
  std::string service_url_;
  std::map<std::string, Conversation> conversations_;  // "member:" + e-mail, "guest:" + token
  std::map<std::string, std::string> grants_;           // grant -> conversation key
  bool guest_service_ = false;                          // default of new guest conversations
  long long next_id_ = 1;
};

}  // namespace zv::sandbox
