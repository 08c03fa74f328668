// The sandbox's support chat as the browser tests meet it: the backend's
// chat paths, its controls and the chat service stand-in.
#include "sandbox/support.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include "core/account/nodes.h"
#include "runtime/format.h"
#include "sandbox/backend.h"
#include "testing/testing.h"

namespace zv {
namespace {

using nlohmann::json;

// The shape the sandbox demands of a guest: 64 lowercase hex digits. The first test below shows
// that 63 digits or capitals are turned away.
const std::string kGuest(64, 'e');

// Calls the sandbox's handlers directly, with no server or client in between. The backend has to
// stay ahead of api and service, which are initialised from it in order of declaration.
struct Sb {
  sandbox::Backend backend;
  HttpHandler api = backend.handler();
  HttpHandler service = backend.support().serviceHandler();
  HttpResponse last;

  // h chooses the side: api for the backend's own paths, service for the chat service. A body that
  // is not JSON, such as the widget page, gives a discarded value instead of an exception and is
  // read from last.
  Task<json> call(HttpHandler& h, std::string method, std::string path, std::string query, std::string body,
                  std::string bearer, std::string origin = "") {
    HttpRequest req;
    req.method = std::move(method);
    req.path = std::move(path);
    req.query = std::move(query);
    req.body = std::move(body);
    req.headers.emplace("x-dist-code", "sandbox");
    if (!bearer.empty()) req.headers.emplace("authorization", "Bearer " + bearer);
    if (!origin.empty()) req.headers.emplace("origin", origin);
    HttpResponse w;
    co_await h(req, w);
    last = w;
    co_return json::parse(w.body, nullptr, false);
  }
  // Adds platform=mac to each query, since the sandbox answers a guest without it with code 400.
  Task<json> guest(std::string method, std::string action, std::string query = "", std::string body = "") {
    std::string path = "/api/guest/support-chat/" + action;
    std::string q = query.empty() ? "platform=mac" : query + "&platform=mac";
    co_return co_await call(api, method, path, q, body, kGuest);
  }
  // GET reads the state of the conversation that the query names by guest or email; POST makes
  // changes from a JSON body. No token is sent.
  Task<json> control(std::string method, std::string query, std::string body = "") {
    std::string path = "/sandbox/support", bearer;
    co_return co_await call(api, method, path, query, body, bearer);
  }
  // The nonce identifies the message: sending the same one again returns the first id and stores
  // nothing new, so a loop needs a fresh nonce each time.
  Task<json> send(std::string text, std::string nonce, std::string image = "") {
    std::string method = "POST", action = "send", query;
    std::string body = json{{"text", text}, {"image", image}, {"nonce", nonce}}.dump();
    co_return co_await guest(method, action, query, body);
  }
};

std::vector<long long> ids(const json& page) {
  std::vector<long long> out;
  for (const auto& m : page["data"]["messages"]) out.push_back(m["id"].get<long long>());
  return out;
}

// Both ends are included: range(21, 25) is 21, 22, 23, 24, 25.
std::vector<long long> range(long long from, long long to) {
  std::vector<long long> out;
  for (long long i = from; i <= to; ++i) out.push_back(i);
  return out;
}

TEST(SandboxSupport, GuestIdentityAndPlatform) {
  Sb sb;
  testing::run<void>([&]() -> Task<void> {
    struct Case {
      std::string bearer, query;
      int code;
    };
    // Platform and identity fail with different codes: 400 when the platform is not mac, 401 for a
    // token that is short, in capitals or absent. These are codes in the JSON body, not the HTTP
    // status.
    const std::vector<Case> cases = {
        {kGuest, "platform=mac", 200},
        {kGuest, "", 400},
        {kGuest, "platform=win", 400},
        {std::string(64, 'E'), "platform=mac", 401},
        {std::string(63, 'e'), "platform=mac", 401},
        {"", "platform=mac", 401},
    };
    for (const auto& k : cases) {
      std::string method = "GET", path = "/api/guest/support-chat/access", body;
      auto r = co_await sb.call(sb.api, method, path, k.query, body, k.bearer);
      EXPECT_EQ(r["code"], k.code) << k.bearer << " " << k.query;
    }
    // Members need a live token.
    std::string method = "GET", path = "/api/user/support-chat/access", query, body, bearer = "nope";
    auto r = co_await sb.call(sb.api, method, path, query, body, bearer);
    EXPECT_EQ(r["code"], 301);
  });
}

// Ids count up from 1 across both sides, and the numbers below depend on it: 1 and 2 are the
// guest's, 3 and 4 the automatic replies, 5 to 25 the loop's.
TEST(SandboxSupport, AutomaticRepliesAndPaging) {
  Sb sb;
  testing::run<void>([&]() -> Task<void> {
    auto empty = co_await sb.guest("GET", "messages", "after=0&before=0");
    // Status is null until the first message, then 0, and 1 once the automatic replies are in.
    EXPECT_EQ(empty["data"]["status"], nullptr);
    EXPECT_EQ(empty["data"]["messages"], json::array());

    auto first = co_await sb.send("one", "n1");
    auto again = co_await sb.send("one", "n1");
    EXPECT_EQ(first["data"]["id"], again["data"]["id"]);
    co_await sb.send("two", "n2");
    auto before = co_await sb.guest("GET", "messages", "after=0&before=0");
    EXPECT_EQ(before["data"]["messages"].size(), 2u);
    EXPECT_EQ(before["data"]["status"], 0);
    // The guest's own messages do not count as unread; it takes one from staff.
    auto quiet = co_await sb.guest("GET", "messages", "unread=1");
    EXPECT_EQ(quiet["data"], json({{"unread", false}}));

    // The replies come after a delay, so the test sleeps past it with 200 ms to spare.
    co_await sleep_for(sandbox::Support::kAutoReplyDelay + std::chrono::milliseconds(200));
    auto after = co_await sb.guest("GET", "messages", "after=0&before=0");
    CO_ASSERT_TRUE(after["data"]["messages"].size() == 4);
    EXPECT_EQ(after["data"]["messages"][2]["text"], sandbox::Support::kAutoReply1);
    EXPECT_EQ(after["data"]["messages"][3]["text"], sandbox::Support::kAutoReply2);
    EXPECT_EQ(after["data"]["messages"][3]["staff"], true);
    EXPECT_EQ(after["data"]["status"], 1);
    auto unread = co_await sb.guest("GET", "messages", "unread=1");
    EXPECT_EQ(unread["data"], json({{"unread", true}}));
    // 4 is the last reply, so reading up to it clears unread. It also fixes the read_through that
    // the pages below report, which the guest's later messages do not move.
    std::string readBody = json{{"id", 4}}.dump();
    auto read = co_await sb.guest("POST", "read", "", readBody);
    EXPECT_EQ(read["data"], json({{"unread", false}}));

    // 21 more messages (ids 5..25): only the first two get replies.
    for (int i = 0; i < 21; ++i) co_await sb.send("m" + std::to_string(i), "p" + std::to_string(i));
    struct Case {
      std::string query;
      std::vector<long long> ids;
      bool more;
    };
    // A page holds at most 20 messages, oldest first. With both numbers 0 it is the newest 20, 6
    // to 25, and before=6 gives the five older ones. after=3 has 22 to give, so it returns 4 to 23
    // and sets more; after=5 has exactly 20 and does not.
    const std::vector<Case> cases = {
        {"after=0&before=0", range(6, 25), true},
        {"after=0&before=6", range(1, 5), false},
        {"after=20&before=0", range(21, 25), false},
        {"after=3&before=0", range(4, 23), true},
        {"after=5&before=0", range(6, 25), false},
        {"after=25&before=0", {}, false},
    };
    for (const auto& k : cases) {
      auto page = co_await sb.guest("GET", "messages", k.query);
      EXPECT_EQ(ids(page), k.ids) << k.query;
      EXPECT_EQ(page["data"]["more"], k.more) << k.query;
      EXPECT_EQ(page["data"]["read_through"], 4) << k.query;
    }
  });
}

TEST(SandboxSupport, PicturesBothWays) {
  Sb sb;
  testing::run<void>([&]() -> Task<void> {
    // The first three bytes, FF D8 FF, encode to /9j/, which is what the data URL check below
    // looks for.
    const std::string jpeg = std::string("\xFF\xD8\xFF\xE0", 4) + "rest of the picture";
    const std::string b64 = base64StdEncode(jpeg);
    auto sent = co_await sb.send("", "pic", b64);
    EXPECT_EQ(sent["code"], 200) << sb.last.body;
    const std::string png = base64StdEncode(std::string("\x89PNG")), noText, pngNonce = "png";
    auto notJpeg = co_await sb.send(noText, pngNonce, png);
    EXPECT_EQ(notJpeg["code"], 400);

    std::string on = json{{"reply_image", true}}.dump();
    co_await sb.control("POST", "", on);
    auto page = co_await sb.guest("GET", "messages", "after=0&before=0");
    // The guest's picture and the staff's; the refused PNG left no message behind. The page
    // carries image as a flag, and the picture itself is fetched by id.
    CO_ASSERT_TRUE(page["data"]["messages"].size() == 2);
    EXPECT_EQ(page["data"]["messages"][0]["image"], true);
    EXPECT_EQ(page["data"]["messages"][1]["image"], true);
    EXPECT_EQ(page["data"]["messages"][1]["staff"], true);

    for (int i = 0; i < 2; ++i) {
      long long id = page["data"]["messages"][i]["id"];
      auto img = co_await sb.guest("GET", "image", "id=" + std::to_string(id));
      std::string url = img["data"]["image"];
      CO_ASSERT_TRUE(url.starts_with("data:image/jpeg;base64,/9j/"));
      // The same picture comes twice, once as a data URL and once bare; 23 is the length of the
      // URL's prefix.
      EXPECT_EQ(img["data"]["jpeg"], url.substr(23));
      if (i == 0) {
        EXPECT_EQ(url.substr(23), b64);
      }
    }
    auto none = co_await sb.guest("GET", "image", "id=999");
    EXPECT_NE(none["code"], 200);

    auto state = co_await sb.control("GET", "guest=" + kGuest);
    std::string md(SHA256_DIGEST_LENGTH, '\0');
    // The digest is taken over the raw picture bytes, not over the base64 text that was sent.
    SHA256(reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), reinterpret_cast<unsigned char*>(md.data()));
    EXPECT_EQ(state["data"]["sent_images"], 1);
    EXPECT_EQ(state["data"]["last_image_sha256"], hex_encode(md));
    // In the control state image is the length of the base64 text, not a flag: 23 bytes make 32
    // characters.
    EXPECT_EQ(state["data"]["messages"][0]["image"], b64.size());
    EXPECT_EQ(state["data"]["messages"][0]["text"], std::string());
  });
}

TEST(SandboxSupport, ControlsAndTheChatService) {
  Sb sb;
  // Nothing has to listen there: the test compares the address as text and calls the service
  // handler itself.
  sb.backend.support().setServiceURL("http://127.0.0.1:1/api/");
  testing::run<void>([&]() -> Task<void> {
    co_await sb.send("hello", "h1");
    // One request carries three changes: it adds a staff message, sets the status and moves
    // message_revision on, to 2 here.
    std::string body = json{{"reply", "人工回复"}, {"status", 2}, {"revise", true}}.dump();
    auto r = co_await sb.control("POST", "", body);
    EXPECT_EQ(r["data"]["conversations"], 1);
    auto page = co_await sb.guest("GET", "messages", "after=0&before=0");
    EXPECT_EQ(page["data"]["status"], 2);
    EXPECT_EQ(page["data"]["message_revision"], 2);
    EXPECT_EQ(page["data"]["messages"].back()["text"], "人工回复");
    std::string badStatus = json{{"status", 3}}.dump();
    auto refusedStatus = co_await sb.control("POST", "", badStatus);
    EXPECT_EQ(refusedStatus["code"], 400);

    // The chat service: access hands out its address and a grant.
    std::string on = json{{"service", true}}.dump();
    co_await sb.control("POST", "", on);
    auto access = co_await sb.guest("GET", "access");
    EXPECT_EQ(access["data"]["url"], "http://127.0.0.1:1/api/");
    std::string grant = access["data"]["grant"];
    EXPECT_FALSE(grant.empty());

    std::string method = "GET", path = "/api/member/messages", query = "after=0&before=0", none;
    // The grant takes the place of the guest token, and no platform is needed. The caller's origin
    // comes back in a response header, which a browser requires before a page on another origin
    // may read the answer.
    auto via = co_await sb.call(sb.service, method, path, query, none, grant, "http://127.0.0.1:5555");
    // Both ways lead to the same conversation; page is still current, as the test has sent nothing
    // since.
    EXPECT_EQ(ids(via), ids(page));
    EXPECT_EQ(sb.last.header("access-control-allow-origin"), "http://127.0.0.1:5555");
    std::string wrong = "x" + grant;
    auto refused = co_await sb.call(sb.service, method, path, query, none, wrong);
    EXPECT_EQ(refused["code"], 401);
    // The widget page is asked for without a grant, and its text is searched because it is not
    // JSON.
    std::string widget = "/widget/", noQuery;
    co_await sb.call(sb.service, method, widget, noQuery, none, none);
    EXPECT_NE(sb.last.body.find("客服网页"), std::string::npos);
    EXPECT_NE(sb.last.body.find("zv-support-v1"), std::string::npos);

    // A member's conversation is switched on its own.
    std::string member = json{{"email", "demo@zorvane.test"}, {"reply", "会员"}}.dump();
    co_await sb.control("POST", "", member);
    // The service was switched on above while just the guest's conversation existed, so the
    // member's has it off and holds its own single message.
    auto state = co_await sb.control("GET", "email=demo@zorvane.test");
    EXPECT_EQ(state["data"]["service"], false);
    EXPECT_EQ(state["data"]["messages"].size(), 1u);

    std::string off = json{{"service", false}}.dump();
    co_await sb.control("POST", "", off);
    auto local = co_await sb.guest("GET", "access");
    EXPECT_EQ(local["data"]["url"], "");
    // Switching the service off ends the grant as well: the one that worked before is now refused.
    auto after = co_await sb.call(sb.service, method, path, query, none, grant);
    EXPECT_EQ(after["code"], 401);
  });
}

}  // namespace
}  // namespace zv
