/*
 * Keeps the sandbox's support chats in memory and answers them on behalf of signed-in members,
 * guests and a separate chat service. Member and guest calls, and service calls carrying a grant,
 * all end in serveAction, which finds the conversation by a key such as "member:<email>" or
 * "guest:<token>" and runs one action on it. The access action hands out the service address and a
 * grant; the service handler turns that grant back into the key. No timer runs: automatic replies
 * wait in a queue and are delivered when their conversation is next touched. The control endpoint
 * inspects and alters the same state, and mu_ guards all of it.
 */
#include "sandbox/support.h"

#include <algorithm>

#include <openssl/rand.h>
#include <openssl/sha.h>

#include "core/account/nodes.h"
#include "core/api/backend.h"
#include "core/control/envelope.h"
#include "runtime/format.h"
#include "sandbox/shop.h"

namespace zv::sandbox {

namespace {

using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

// A 48 x 32 gradient, the picture of reply_image.
constexpr const char* kSmallJPEG =
    "/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDAAYEBQYFBAYGBQYHBwYIChAKCgkJChQODwwQFxQYGBcUFhYaHSUfGhsjHBYWICwgIyYnKSopGR8tMC0oMCUoKSj/2wBDAQcHBwoIChMKChMoGhYaKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCj/wAARCAAgADADASIAAhEBAxEB/8QAFQABAQAAAAAAAAAAAAAAAAAAAAT/xAAVEAEBAAAAAAAAAAAAAAAAAAAAE//EABcBAQEBAQAAAAAAAAAAAAAAAAAHAQb/xAAWEQEBAQAAAAAAAAAAAAAAAAAAFBH/2gAMAwEAAhEDEQA/AIpElsyagp/WikSWzJhWikSWzJhWukSWyJNxy1aKRJbIkYVopElsiRhW/9k=";

// Stored pictures are bare base64; this prefix is stripped from what arrives and put back for the
// "image" field of an answer.
constexpr std::string_view kDataURLPrefix = "data:image/jpeg;base64,";

// The code travels inside the JSON envelope. Without data the envelope still carries the key, as
// null.
void reply(HttpResponse& w, int code, std::string_view msg, ojson data = nullptr) {
  ojson env;
  env[backend::kKeyCode] = code;
  env[backend::kKeyMsg] = msg;
  env[backend::kKeyData] = std::move(data);
  writeJSON(w, env);
}

// n counts bytes, so the text is twice as long: randomHex(24) gives 48 digits.
std::string randomHex(std::size_t n) {
  std::string b(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(b.data()), static_cast<int>(n));
  return hex_encode(b);
}

std::string sha256Hex(std::string_view bytes) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
  return hex_encode(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

// Returns 0 for a missing or malformed number, which callers treat as not given. The 18-digit cap
// keeps stoll from overflowing: the largest accepted value, 999999999999999999, still fits a long
// long, while 19 digits might not.
long long queryNumber(const HttpRequest& req, std::string_view key) {
  std::string v = req.query_param(key);
  if (v.empty() || v.size() > 18 || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 0;
  return std::stoll(v);
}

// Counts code points by skipping continuation bytes, those of the form 10xxxxxx. A three-byte
// Chinese character therefore counts as 1.
std::size_t utf8Length(std::string_view s) {
  return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// Capitals are refused, so a guest token has a single spelling and cannot open two conversations
// that differ in case.
bool lowerHex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Gives an empty string when the header is missing or of another scheme. No grant is empty, so the
// lookup in grants_ then finds nothing.
std::string bearer(const HttpRequest& req) {
  std::string auth = req.header("authorization");
  return auth.starts_with(backend::kBearerPrefix) ? auth.substr(backend::kBearerPrefix.size()) : "";
}

// A missing key or a value of another type reads as empty, which avoids the exception get would
// throw on a mismatch.
std::string textOf(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A null result means the action is unknown, which lets serveAction tell a 404 from a 405.
const char* methodOf(const std::string& action) {
  if (action == backend::kChatAccess || action == backend::kChatMessages || action == backend::kChatImage)
    return "GET";
  if (action == backend::kChatRead || action == backend::kChatSend) return "POST";
  return nullptr;
}

// The frame page of the chat service. It speaks the widget's frame protocol
// with the page named in its fragment and records what it is sent in
// window.zvFrame for browser tests.
constexpr const char* kWidgetPage = R"HTML(<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<title>客服网页</title>
<style>
body { font: 14px/1.5 sans-serif; margin: 12px; color: #222; }
button { margin-right: 8px; }
#shot { max-width: 100%; display: block; margin-top: 8px; }
</style>
</head>
<body>
<h1 id="title">客服网页</h1>
<p>授权 <code id="grant"></code></p>
<p id="state">等待授权</p>
<button id="close" type="button">关闭</button>
<button id="capture" type="button">截图</button>
<button id="unread" type="button">有未读</button>
<button id="read" type="button">已读</button>
<p id="capture-state"></p>
<img id="shot" alt="">
<script>
(function () {
  var params = new URLSearchParams(location.hash.slice(1));
  var parentOrigin = params.get('parent') || '';
  var nonce = params.get('nonce') || '';
  var frame = window.zvFrame = { parent: parentOrigin, nonce: nonce, received: [], grant: '' };
  function post(message) {
    message.channel = 'zv-support-v1';
    message.nonce = nonce;
    if (parentOrigin) window.parent.postMessage(message, parentOrigin);
  }
  function hex(n) {
    var bytes = new Uint8Array(n);
    crypto.getRandomValues(bytes);
    return Array.prototype.map.call(bytes, function (b) { return ('0' + b.toString(16)).slice(-2); }).join('');
  }
  window.addEventListener('message', function (event) {
    if (event.source !== window.parent || event.origin !== parentOrigin) return;
    var data = event.data || {};
    if (data.channel !== 'zv-support-v1' || data.nonce !== nonce) return;
    frame.received.push(data);
    var state = document.getElementById('capture-state');
    if (data.type === 'access') {
      frame.grant = String(data.grant || '');
      document.getElementById('grant').textContent = frame.grant.slice(0, 8);
      document.getElementById('state').textContent = '已授权';
    } else if (data.type === 'draft' || (data.type === 'capture-result' && data.image)) {
      document.getElementById('shot').src = data.image;
      state.textContent = '截图 ' + String(data.image).length;
    } else if (data.type === 'capture-result') {
      state.textContent = data.cancelled ? '截图已取消' : String(data.error || '');
    } else if (data.type === 'capture-error') {
      state.textContent = String(data.error || '');
    }
  });
  document.getElementById('close').addEventListener('click', function () { post({ type: 'close' }); });
  document.getElementById('capture').addEventListener('click', function () { post({ type: 'capture', id: hex(16) }); });
  document.getElementById('unread').addEventListener('click', function () { post({ type: 'read-state', unread: true }); });
  document.getElementById('read').addEventListener('click', function () { post({ type: 'read-state', unread: false }); });
  post({ type: 'ready' });
})();
</script>
</body>
</html>
)HTML";

}  // namespace

void Support::setServiceURL(std::string url) {
  std::lock_guard lock(mu_);
  service_url_ = std::move(url);
}

// Returns a copy, because a reference would be read after the lock is gone.
std::string Support::serviceURL() const {
  std::lock_guard lock(mu_);
  return service_url_;
}

// Finds or creates the conversation; the caller holds mu_. A guest seen for the first time while
// guest_service_ is on starts with the service enabled and a grant of its own. Later changes to
// that switch reach existing guests through serveControl instead.
Support::Conversation& Support::conversation(const std::string& key) {
  auto [it, fresh] = conversations_.try_emplace(key);
  if (fresh && key.starts_with("guest:") && guest_service_) {
    it->second.service = true;
    it->second.grant = "grant-" + randomHex(24);
    // The service handler knows a caller by grant alone, so the grant must be registered together
    // with its key.
    grants_[it->second.grant] = key;
  }
  return it->second;
}

// Delivers the automatic replies that have come due. Replies are queued in sending order with the
// same delay, so the front is the earliest and the loop may stop at the first that is not due. A
// delivered reply gets its id and time now, not at its due moment: two quick user messages can
// both precede the first reply.
void Support::settle(Conversation& c) {
  auto now = std::chrono::steady_clock::now();
  while (!c.pending.empty() && c.pending.front().due <= now) {
    addMessage(c, true, std::move(c.pending.front().text), "");
    c.pending.erase(c.pending.begin());
  }
}

// Ids come from one counter shared by all conversations, so within a conversation they rise but
// may have gaps. Paging and read marks rely on that order. The status follows the last speaker, 1
// for staff and 0 for the user, overwriting whatever was set before.
void Support::addMessage(Conversation& c, bool staff, std::string text, std::string image) {
  Message m;
  m.id = next_id_++;
  m.staff = staff;
  m.at = std::time(nullptr);
  m.text = std::move(text);
  m.image = std::move(image);
  c.messages.push_back(std::move(m));
  c.status = staff ? 1 : 0;
}

// Only staff messages count. With read_through 7, a staff message 9 is unread, while a user
// message 10 changes nothing.
bool Support::unread(const Conversation& c) const {
  return std::any_of(c.messages.begin(), c.messages.end(),
                     [&](const Message& m) { return m.staff && m.id > c.read_through; });
}

// Picks one page, oldest first. "before" wins over "after", and with neither the newest page is
// sent. "more" points in the direction of paging: older messages remain for "before" and the
// default, newer ones for "after".
ojson Support::messagesData(Conversation& c, const HttpRequest& req) const {
  if (req.query_param("unread") == "1") return ojson{{"unread", unread(c)}};
  long long after = queryNumber(req, "after"), before = queryNumber(req, "before");
  const auto& all = c.messages;
  std::vector<const Message*> picked;
  bool more = false;
  if (before > 0) {
    // Ids rise, so everything ahead of this position is older than "before". If no id reaches it,
    // the page ends at the newest message.
    auto end = std::find_if(all.begin(), all.end(), [&](const Message& m) { return m.id >= before; });
    auto n = static_cast<std::size_t>(end - all.begin());
    // The comparison keeps the unsigned subtraction from wrapping. With a page size of 50 and n =
    // 120, from is 70: entries 70 to 119 are sent and more is true.
    auto from = n > kPageSize ? n - kPageSize : 0;
    more = from > 0;
    for (auto i = from; i < n; ++i) picked.push_back(&all[i]);
  } else if (after > 0) {
    for (const auto& m : all) {
      if (m.id <= after) continue;
      // Tested before adding, so more is set only when a further message really exists; a page
      // that is exactly full leaves it false.
      if (picked.size() == kPageSize) {
        more = true;
        break;
      }
      picked.push_back(&m);
    }
  } else {
    auto from = all.size() > kPageSize ? all.size() - kPageSize : 0;
    more = from > 0;
    for (auto i = from; i < all.size(); ++i) picked.push_back(&all[i]);
  }
  ojson rows = ojson::array();
  for (const Message* m : picked)
    rows.push_back(ojson{{"id", m->id},
                         {"staff", m->staff},
                         {"time", serviceTime(m->at)},
                         {"text", m->text},
                         {"image", !m->image.empty()}});
  ojson d = ojson::object();
  d["messages"] = std::move(rows);
  d["more"] = more;
  d["status"] = c.status ? ojson(*c.status) : ojson(nullptr);
  d["message_revision"] = c.revision;
  d["read_through"] = c.read_through;
  return d;
}

// The email is taken as given, so the caller must already have established who is signed in. The
// key prefix keeps members and guests apart.
void Support::serveMember(const std::string& email, const std::string& action, const HttpRequest& req,
                          HttpResponse& w) {
  serveAction("member:" + email, action, req, w, false);
}

void Support::serveGuest(const std::string& token, const std::string& action, const HttpRequest& req,
                         HttpResponse& w) {
  // Checked before a key is built, so a malformed token never creates a conversation.
  if (!lowerHex64(token)) return reply(w, 401, "游客身份无效");
  if (req.query_param("platform") != "mac") return reply(w, 400, "缺少平台参数");
  serveAction("guest:" + token, action, req, w, false);
}

// Runs one action for an already identified key. via_service tells that the request came through
// the chat service. Unknown actions and wrong methods are refused before conversation() is called,
// so they leave no empty conversation behind.
void Support::serveAction(const std::string& key, const std::string& action, const HttpRequest& req,
                          HttpResponse& w, bool via_service) {
  const char* method = methodOf(action);
  if (!method) {
    return reply(w, 404, "接口不存在");
  }
  if (req.method != method) {
    return reply(w, 405, "method not allowed");
  }
  // Parsing without exceptions yields a non-object for bad input, which is replaced by an empty
  // object; the actions then report the missing fields themselves.
  json body = json::parse(req.body.empty() ? std::string("{}") : req.body, nullptr, false);
  if (!body.is_object()) body = json::object();

  // Held to the end, since c refers into the shared map and the answers are built from it.
  std::lock_guard lock(mu_);
  Conversation& c = conversation(key);
  // Comes first so that due replies show up in this answer and get lower ids than a message sent
  // now.
  settle(c);
  if (action == backend::kChatAccess) {
    // Only a conversation with the service enabled gets an address and grant. A caller already on
    // the service gets empty values, as does one whose service is off.
    if (c.service && !via_service)
      return reply(w, 200, "ok", ojson{{"url", service_url_}, {"grant", c.grant}});
    return reply(w, 200, "ok", ojson{{"url", ""}, {"grant", ""}});
  }
  if (action == backend::kChatMessages) return reply(w, 200, "ok", messagesData(c, req));
  if (action == backend::kChatImage) {
    long long id = queryNumber(req, "id");
    auto it = std::find_if(c.messages.begin(), c.messages.end(), [&](const Message& m) { return m.id == id; });
    if (it == c.messages.end() || it->image.empty()) return reply(w, 404, "图片不存在");
    return reply(w, 200, "ok", ojson{{"image", std::string(kDataURLPrefix) + it->image}, {"jpeg", it->image}});
  }
  if (action == backend::kChatRead) {
    auto id = body.find("id");
    if (id == body.end() || !id->is_number_integer() || id->get<long long>() <= 0)
      return reply(w, 400, "消息不存在");
    long long newest_staff = 0;
    for (const auto& m : c.messages)
      if (m.staff) newest_staff = std::max(newest_staff, m.id);
    // Clamped to the newest staff message and never moved back. With staff messages 4 and 9, id
    // 100 marks 9, so a later reply still counts as unread; a late request with id 4 then leaves 9
    // in place.
    c.read_through = std::max(c.read_through, std::min(id->get<long long>(), newest_staff));
    return reply(w, 200, "ok", ojson{{"unread", unread(c)}});
  }
  // send
  std::string text = textOf(body, "text"), image = textOf(body, "image"), nonce = textOf(body, "nonce");
  if (image.starts_with(kDataURLPrefix)) image.erase(0, kDataURLPrefix.size());
  // A repeated nonce answers with the id of the first send and adds nothing, so a client can retry
  // after a lost answer. An empty nonce turns this off.
  if (auto it = c.nonces.find(nonce); !nonce.empty() && it != c.nonces.end())
    return reply(w, 200, "ok", ojson{{"id", it->second}});
  // Also true for empty text; such a message passes only with a picture.
  bool blank = std::all_of(text.begin(), text.end(), [](char ch) { return ch == ' ' || ch == '\n' || ch == '\t'; });
  if (blank && image.empty()) return reply(w, 400, "请输入消息内容");
  if (utf8Length(text) > kTextLimit) return reply(w, 400, "消息太长");
  std::string jpeg;
  if (!image.empty()) {
    // The limit applies to the base64 text, about a third longer than the picture itself, and is
    // tested before decoding.
    if (image.size() > kImageLimit) return reply(w, 413, "图片太大");
    auto bytes = base64StdDecode(image);
    // The three bytes that open a JPEG; nothing beyond them is examined.
    if (!bytes || !bytes->starts_with("\xFF\xD8\xFF")) return reply(w, 400, "图片格式无效");
    jpeg = std::move(*bytes);
  }
  addMessage(c, false, std::move(text), image);
  long long id = c.messages.back().id;
  if (!nonce.empty()) c.nonces[nonce] = id;
  if (!jpeg.empty()) {
    // The hash covers the decoded bytes, not the base64, so a test can compare it with the picture
    // it sent.
    c.sent_images++;
    c.last_image_sha256 = sha256Hex(jpeg);
  }
  c.user_messages++;
  // Only the first two user messages queue an automatic reply. Retries caught by the nonce never
  // get here and do not count.
  if (c.user_messages <= 2)
    c.pending.push_back(
        {std::chrono::steady_clock::now() + kAutoReplyDelay, c.user_messages == 1 ? kAutoReply1 : kAutoReply2});
  reply(w, 200, "ok", ojson{{"id", id}});
}

// Applies one control object; the caller holds mu_. Settling first puts due automatic replies
// ahead of the injected ones. The key is not known here, so the caller must enter a new grant in
// grants_.
void Support::applyControl(Conversation& c, const json& in) {
  settle(c);
  if (auto it = in.find("service"); it != in.end() && it->is_boolean()) {
    c.service = it->get<bool>();
    // An existing grant is kept, so switching the service off and on again makes the same grant
    // work once more.
    if (c.service && c.grant.empty()) {
      c.grant = "grant-" + randomHex(24);
    }
  }
  if (auto it = in.find("reply"); it != in.end() && it->is_string()) addMessage(c, true, it->get<std::string>(), "");
  if (auto it = in.find("reply_image"); it != in.end() && it->is_boolean() && it->get<bool>())
    addMessage(c, true, "", kSmallJPEG);
  // After the replies, which would set it to 1.
  if (auto it = in.find("status"); it != in.end() && it->is_number_integer()) c.status = it->get<int>();
  if (auto it = in.find("revise"); it != in.end() && it->is_boolean() && it->get<bool>()) c.revision++;
}

// GET shows a conversation's state, creating it if the key is new, and email wins over guest.
// Other methods change one member's conversation, or those of all known guests when no email is
// given.
void Support::serveControl(const HttpRequest& req, HttpResponse& w) {
  std::lock_guard lock(mu_);
  if (req.method == "GET") {
    std::string email = req.query_param("email"), guest = req.query_param("guest");
    std::string key = !email.empty() ? "member:" + email : "guest:" + guest;
    if (email.empty() && guest.empty()) return reply(w, 400, "email or guest");
    Conversation& c = conversation(key);
    settle(c);
    ojson rows = ojson::array();
    for (const auto& m : c.messages)
      rows.push_back(ojson{{"id", m.id},
                           {"staff", m.staff},
                           {"time", serviceTime(m.at)},
                           {"text", m.text},
                           {"image", m.image.size()}});
    ojson d{{"messages", std::move(rows)},
            {"sent_images", c.sent_images},
            {"last_image_sha256", c.last_image_sha256},
            {"status", c.status ? ojson(*c.status) : ojson(nullptr)},
            {"message_revision", c.revision},
            {"read_through", c.read_through},
            {"service", c.service},
            {"grant", c.grant}};
    return reply(w, 200, "ok", std::move(d));
  }
  json in = json::parse(req.body.empty() ? std::string("{}") : req.body, nullptr, false);
  if (!in.is_object()) return reply(w, 400, "body: a JSON object");
  // Checked before anything changes, so a bad status leaves no half-applied request.
  if (auto it = in.find("status"); it != in.end() && (!it->is_number_integer() || *it < 0 || *it > 2))
    return reply(w, 400, "status: 0, 1 or 2");
  std::string email = textOf(in, "email");
  std::vector<Conversation*> targets;
  if (!email.empty()) {
    targets.push_back(&conversation("member:" + email));
  } else {
    // Without an email the switch also becomes the default for guests who arrive later.
    if (auto it = in.find("service"); it != in.end() && it->is_boolean()) guest_service_ = it->get<bool>();
    for (auto& [key, c] : conversations_)
      if (key.starts_with("guest:")) targets.push_back(&c);
  }
  for (Conversation* c : targets) {
    applyControl(*c, in);
    if (!c->grant.empty()) {
      // The targets are bare pointers, so the key is recovered by comparing addresses. Registering
      // a known grant again changes nothing.
      for (auto& [key, conv] : conversations_)
        if (&conv == c) grants_[c->grant] = key;
    }
  }
  reply(w, 200, "ok", ojson{{"conversations", targets.size()}, {"guest_service", guest_service_}});
}

// The handler captures this, so the Support object must outlive it.
HttpHandler Support::serviceHandler() {
  return [this](const HttpRequest& req, HttpResponse& w) -> Task<void> {
    // The page that talks to the service directly lives on another loopback
    // origin.
    std::string origin = req.header("origin");
    // The colon is part of the match, so a host name that merely begins with localhost does not
    // pass. The headers are set ahead of every return below, so the page can read refusals too.
    if (origin.starts_with("http://127.0.0.1:") || origin.starts_with("http://localhost:")) {
      w.set_header("Access-Control-Allow-Origin", origin);
      w.set_header("Access-Control-Allow-Headers", "Authorization, Content-Type, Accept, X-Support-Chat");
      w.set_header("Access-Control-Allow-Methods", "GET, POST");
      w.set_header("Vary", "Origin");
    }
    // A browser's preflight carries no Authorization header, so it has to be answered before the
    // grant is checked.
    if (req.method == "OPTIONS") {
      w.status = 204;
      co_return;
    }
    // Served without a grant, because the page receives its grant by message from the parent page
    // after loading.
    if (req.path == "/widget/" || req.path == "/widget/index.html") {
      w.status = 200;
      w.set_header("Content-Type", "text/html; charset=utf-8");
      w.set_header("Cache-Control", "no-store");
      w.body = kWidgetPage;
      co_return;
    }
    constexpr std::string_view kMemberPrefix = "/api/member/";
    if (!req.path.starts_with(kMemberPrefix)) {
      w.text(404, "404 page not found");
      co_return;
    }
    std::string key;
    {
      // The lock ends with this block because serveAction takes mu_ itself; key is a copy and
      // stays valid.
      std::lock_guard lock(mu_);
      auto it = grants_.find(bearer(req));
      if (it != grants_.end()) key = it->second;
      auto conv = conversations_.find(key);
      // A grant stays registered when the service is switched off, so the flag is checked on each
      // request. An unknown grant leaves key empty, which matches no conversation.
      if (conv == conversations_.end() || !conv->second.service) key.clear();
    }
    if (key.empty()) {
      reply(w, 401, "授权无效");
      co_return;
    }
    // The rest of the path is the action name; serveAction answers 404 for one it does not know.
    serveAction(key, req.path.substr(kMemberPrefix.size()), req, w, true);
  };
}

}  // namespace zv::sandbox
