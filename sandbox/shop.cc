/*
 * Plays the store side of the sandbox's account service: plans, orders, balance, check-in,
 * invitations, withdrawals, articles and support tickets. serve answers the client's requests,
 * control lets a test change the same state, and payPage shows a page that settles a pending
 * order. Per-account data sits in each Account's shop member, while plans, invite rules, articles,
 * open orders and tickets are held by Shop and shared by the accounts. Money is counted in whole
 * cents and turned into text for rows and replies. An account has to be in the map before open or
 * seedDemo is called for it, as both look it up with at().
 */
#include "sandbox/shop.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "core/api/backend.h"
#include "core/control/envelope.h"
#include "runtime/text.h"

namespace zv::sandbox {

namespace {

constexpr std::time_t kDay = 24 * 3600;
// Service times are wall-clock texts eight hours ahead of UTC. serviceTime adds this offset and
// parseServiceTime takes it off again, so the two must change together.
constexpr std::time_t kUTC8 = 8 * 3600;
// Unpaid orders lapse after this long, as on the service.
constexpr std::time_t kOrderLifetime = 15 * 60;
// Messages of a ticket answered per request.
constexpr std::size_t kMessagePage = 10;
// The exchange rate the sandbox quotes USDT amounts with (yuan per USDT).
constexpr double kUSDTRate = 7.2;

// The result code travels inside the JSON body. The data key is written even without a payload, as
// null, so the envelope has the same three keys in each answer.
void reply(HttpResponse& w, int code, std::string_view msg, ojson data = nullptr) {
  ojson env;
  env[backend::kKeyCode] = code;
  env[backend::kKeyMsg] = msg;
  env[backend::kKeyData] = std::move(data);
  writeJSON(w, env);
}

// Refusals carry code 400 in the envelope. When a field is given, data names the input at fault;
// otherwise data stays null.
void refuse(HttpResponse& w, std::string_view msg, std::string_view field = "") {
  ojson data = nullptr;
  if (!field.empty()) data = ojson{{backend::kKeyField, field}};
  reply(w, 400, msg, std::move(data));
}

// Reads a text member leniently: a missing key, a value of another type, or a j that is not an
// object all give an empty string, so callers need no shape check of the request body first.
template <class J>
std::string str(const J& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->template get<std::string>() : std::string();
}

// Reads a number, cutting a fraction toward zero, so 2.9 gives 2. Texts and booleans are not
// numbers here and give the fallback: a flag compared with 1 must be stored as 1, not as true.
template <class J>
long long integer(const J& j, const char* key, long long fallback = 0) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return fallback;
  return it->is_number_float() ? static_cast<long long>(it->template get<double>()) : it->template get<long long>();
}

// The whole text must be a decimal number. An absent or empty parameter, "12x", "+5" or a value
// beyond long long gives the fallback.
long long queryNumber(const HttpRequest& req, const char* key, long long fallback) {
  std::string v = req.query_param(key);
  long long n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size()) return fallback;
  return n;
}

// A page of rows: list, total, page, size.
ojson paged(const ojson& rows, const HttpRequest& req) {
  // Bad or missing values fall back to page 1 and size 10. Pages count from 1.
  long long page = queryNumber(req, "page", 1), size = queryNumber(req, "size", 10);
  if (page < 1) page = 1;
  if (size < 1) size = 10;
  const long long total = static_cast<long long>(rows.size());
  ojson list = ojson::array();
  // Comparing before multiplying keeps (page - 1) * size from overflowing on a huge page number.
  // With 23 rows of size 10, page 3 lists rows 20 to 22, while page 4 fails the test (3 > 2) and
  // gives an empty list with the true total.
  if (page - 1 <= total / size)
    for (long long i = (page - 1) * size; i < total && i < page * size; ++i) list.push_back(rows[i]);
  return ojson{{"list", list}, {"total", total}, {"page", page}, {"size", size}};
}

// "ab***@example.org" for an e-mail address.
std::string masked(const std::string& email) {
  // Without an "@" the whole text counts as the user part. At most two characters of it are kept,
  // so a one-letter user "a" becomes "a***" followed by the domain.
  auto at = email.find('@');
  std::string user = email.substr(0, at == std::string::npos ? email.size() : at);
  std::string domain = at == std::string::npos ? "" : email.substr(at);
  return user.substr(0, std::min<std::size_t>(2, user.size())) + "***" + domain;
}

// Maps the method text of a paid order to the number its order row carries. Whatever is not Alipay
// or WeChat, USDT included, gets 1; purchases from the balance don't come through here and write 4
// themselves.
int payTypeOf(const std::string& method) {
  if (method == "alipay") return 2;
  if (method == "wxpay" || method == "wechat") return 6;
  return 1;
}

// Prices are decimal texts, as duePrice parses them with parseMoney, and day is the number of VIP
// days a purchase adds.
ojson defaultCombos() {
  return ojson::parse(R"([
    {"id": 1, "name": "月卡", "price": "30.00", "day": 30, "tag": "热销", "tag_color": "red"},
    {"id": 2, "name": "季卡", "price": "78.00", "day": 90, "tag": "推荐", "tag_color": "orange"},
    {"id": 3, "name": "半年卡", "price": "148.00", "day": 180, "tag": "超值", "tag_color": "blue"},
    {"id": 4, "name": "年卡", "price": "268.00", "day": 365, "tag": "最划算", "tag_color": "green"},
    {"id": 5, "name": "周卡", "price": "9.90", "day": 7, "tag": "", "tag_color": ""}
  ])");
}

// An inline data URI lets the articles show an image without the client fetching anything.
constexpr const char* kPixelPNG =
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";

ojson defaultArticles() {
  const std::string t1 = serviceTime(std::time(nullptr) - 30 * kDay), t2 = serviceTime(std::time(nullptr) - 3 * kDay);
  ojson a = ojson::array();
  a.push_back({{"id", 1},
               {"title", "如何购买 VIP 会员"},
               {"content", std::string("<h3>购买步骤</h3><p>打开<strong>商店</strong>，选择套餐后点击<em>去支付</em>。</p>"
                                       "<ul><li>支持支付宝、微信与 USDT</li><li>也可以使用<b>返利余额</b>支付</li></ul>"
                                       "<p><img src=\"") +
                               kPixelPNG +
                               "\" alt=\"示意图\"></p><p>更多说明见 <a href=\"https://example.invalid/x\">官网帮助</a>。</p>"},
               {"created_at", t1},
               {"updated_at", t2}});
  // This article holds a script element and event-handler attributes, and the next one a
  // javascript: link. Each would set the document title if it ran, so a test can tell from the
  // title whether the client executed article markup. The empty updated_at covers an article that
  // was not edited.
  a.push_back({{"id", 2},
               {"title", "连接失败怎么办"},
               {"content", std::string("<p>请先切换线路再试。</p><script>document.title='pwned'</script>"
                                       "<p onclick=\"document.title='pwned'\">仍然失败请提交工单。</p>"
                                       "<img src=\"") +
                               kPixelPNG + "\" onerror=\"document.title='pwned'\">"},
               {"created_at", t1},
               {"updated_at", ""}});
  a.push_back({{"id", 3},
               {"title", "返利与提现说明"},
               {"content", "<p>返利余额可直接购买 VIP，也可以申请提现。</p>"
                           "<p><a href=\"javascript:document.title='pwned'\">查看规则</a></p>"},
               {"created_at", t2},
               {"updated_at", t2}});
  return a;
}

// Invite rules shared by all accounts. rebate uses rebate_rate as a percentage, so 30 turns a
// 30.00 order into a reward of 9.00. The record is copied key by key into the invite answer.
ojson defaultInvite() {
  return {{"bonus_days", 1},
          {"rebate_rate", 30},
          {"share_url", ""},
          {"special_domains", ojson::array()},
          {"special_bonus_days", 0},
          {"special_invitee_days", 0},
          {"special_inviter_days", 0},
          {"buy_reward_rate", 0}};
}

// Shallow merge: a key in the patch replaces the whole old value, nested ones too, and keys the
// patch lacks stay. Both must be objects, which control checks for the patch.
void mergeInto(ojson& target, const ojson& patch) {
  for (auto it = patch.begin(); it != patch.end(); ++it) target[it.key()] = it.value();
}

}  // namespace

std::string serviceTime(std::time_t t) {
  // Shifting the time first and then formatting it as UTC makes the result independent of the
  // machine's time zone. Time 0 gives "1970-01-01 08:00:00".
  t += kUTC8;
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// The first ten characters are the date, so the service's day changes at 16:00 UTC. Check-ins and
// order numbers go by this day.
std::string serviceDay(std::time_t t) { return serviceTime(t).substr(0, 10); }

// The inverse of serviceTime. An empty text, another layout or trailing characters give nullopt,
// which the callers here turn into 0, a time long past.
std::optional<std::time_t> parseServiceTime(std::string_view s) {
  std::tm tm{};
  std::string text(s);
  const char* end = ::strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
  if (!end || *end != '\0') return std::nullopt;
  return ::timegm(&tm) - kUTC8;
}

// The sign is written apart from the digits because integer division would lose it for small
// debts: -50 / 100 is 0, yet the text must be "-0.50". Positive amounts get no plus sign; the
// balance log adds its own.
std::string money(long long cents) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s%lld.%02lld", cents < 0 ? "-" : "", std::llabs(cents) / 100,
                std::llabs(cents) % 100);
  return buf;
}

// Accepts digits with an optional point and one or two decimals: "9.9" gives 990 and "30" gives
// 3000. An empty text, "9.", ".5", any sign and a third decimal are refused. The limit of 12 whole
// digits keeps the sum in cents far inside long long.
std::optional<long long> parseMoney(std::string_view s) {
  auto dot = s.find('.');
  std::string_view whole = s.substr(0, dot), frac = dot == std::string_view::npos ? "" : s.substr(dot + 1);
  if (whole.empty() || whole.size() > 12 || frac.size() > 2 || (dot != std::string_view::npos && frac.empty()))
    return std::nullopt;
  for (char c : whole)
    if (c < '0' || c > '9') return std::nullopt;
  for (char c : frac)
    if (c < '0' || c > '9') return std::nullopt;
  long long cents = 0;
  for (char c : whole) cents = cents * 10 + (c - '0');
  cents *= 100;
  // A single decimal means tenths, so it counts for ten cents each: the 9 in "9.9" adds 90.
  if (frac.size() >= 1) cents += (frac[0] - '0') * 10;
  if (frac.size() == 2) cents += frac[1] - '0';
  return cents;
}

Shop::Shop()
    : combos_(defaultCombos()),
      pay_methods_({{"alipay", 1}, {"wechat", 1}, {"usdt", 1}, {"balance", 1}}),
      articles_(defaultArticles()),
      invite_(defaultInvite()) {}

// Gives an account its own invite code, derived from its id (id 1 gives "ZV1001"), and then links
// it to the account whose code it carries in invite_code. If no other account has that code,
// inviter stays as it was.
void Shop::open(Accounts& accounts, const std::string& email) {
  auto& a = accounts.at(email);
  char code[16];
  std::snprintf(code, sizeof code, "ZV%04d", 1000 + a.id);
  a.shop.code = code;
  if (a.invite_code.empty()) return;
  for (auto& [other, acc] : accounts) {
    if (other == email || acc.shop.code != a.invite_code) continue;
    a.shop.inviter = other;
    // Lists shown to the client are kept newest first, hence the insertion at the front. The row
    // holds the masked address, and rebate later finds it by that text.
    acc.shop.invitees.insert(acc.shop.invitees.begin(),
                             ojson{{"name", masked(email)}, {"invited_at", serviceTime(std::time(nullptr))}, {"reward", "0.00"}});
    break;
  }
}

// Replaces the order history with n made-up rows, one a day going back from now, newest first.
// Plans are taken in turn from the current catalogue.
void Shop::generateOrders(ShopAccount& s, int n) {
  s.orders = ojson::array();
  const std::time_t now = std::time(nullptr);
  for (int i = 0; i < n; ++i) {
    const auto& plan = combos_.empty() ? defaultCombos()[0] : combos_[static_cast<std::size_t>(i) % combos_.size()];
    char no[40];
    // The suffix counts down with age, so the newest row has the highest number: with n = 120, row
    // 0 ends in 0120. The dashes of the date are removed below.
    std::snprintf(no, sizeof no, "ZV%s%04d", serviceDay(now - i * kDay).c_str(), n - i);
    std::string id(no);
    std::erase(id, '-');
    s.orders.push_back({{"order_no", id},
                        {"name", plan.value("name", "月卡")},
                        {"amount", plan.value("price", "30.00")},
                        {"pay_type", 1 + i % 7},  // 7 is a type the pages do not know
                        {"pay_time", serviceTime(now - i * kDay - 3600)}});
  }
}

// Replaces both the invitee list and the reward list, so that the two agree. The balance and its
// log are left alone.
void Shop::generateInvitees(ShopAccount& s, int n) {
  s.invitees = ojson::array();
  s.rewards = ojson::array();
  const std::time_t now = std::time(nullptr);
  const char* domains[] = {"@qq.com", "@163.com", "@gmail.com", "@outlook.com"};
  for (int i = 0; i < n; ++i) {
    char user[24];
    // Masking keeps the first two characters, so those are the ones that vary. Together with the
    // four domains the masked names stay distinct for the first 52 rows: number 0 shows as
    // "ak***@qq.com".
    std::snprintf(user, sizeof user, "%c%cuser%02d", 'a' + i % 26, 'k' + i % 13, i + 1);
    std::string name = masked(user + std::string(domains[i % 4]));
    // Every third invitee has brought no reward, and so gets no row in rewards. The others vary: i
    // = 1 gives 18.00, i = 2 gives 27.00 and i = 4 gives 9.00.
    long long reward = i % 3 == 0 ? 0 : 900 * (i % 4 + 1);
    std::string at = serviceTime(now - (i + 1) * 2 * kDay);
    s.invitees.push_back({{"name", name}, {"invited_at", at}, {"reward", money(reward)}});
    if (reward > 0) s.rewards.push_back({{"name", name}, {"amount", money(reward)}, {"remark", "好友充值返利"}, {"created_at", at}});
  }
}

void Shop::generateWithdrawRows(ShopAccount& s, int n) {
  s.withdraw_rows = ojson::array();
  const std::time_t now = std::time(nullptr);
  const char* remarks[] = {"", "已打款至 TRC20 地址", "地址有误，已退回余额"};
  for (int i = 0; i < n; ++i) {
    // The status also picks the remark, so the two agree: 0 has none yet, 1 says paid out, 2 says
    // returned to the balance. Row 0, the newest, has status 0.
    int status = i % 3;
    long long amount = 2000 + 500 * (i % 5);
    // fee_rate is a percentage and the division drops part cents. At a rate of 5, an amount of
    // 25.00 has a fee of 1.25.
    long long fee = amount * integer(s.withdraw, "fee_rate") / 100;
    s.withdraw_rows.push_back({{"amount", money(amount)},
                               {"fee", money(fee)},
                               {"created_at", serviceTime(now - (i + 1) * 5 * kDay)},
                               {"remark", remarks[status]},
                               {"status", status}});
  }
}

// Fills one account with enough data to page through. Apart from the balance log and the tickets,
// which are added to what is there, the lists are replaced.
void Shop::seedDemo(Accounts& accounts, const std::string& email) {
  auto& s = accounts.at(email).shop;
  const std::time_t now = std::time(nullptr);
  s.balance = 8850;
  generateOrders(s, 120);
  generateInvitees(s, 23);
  // The address has the 34-character shape that the withdraw address request accepts.
  s.withdraw["address"] = "TSandboxPayoutAddress1234567899xyz";
  generateWithdrawRows(s, 6);
  // The newest request is still under review and holds its amount.
  s.withdraw["pending"] = 1;
  // Must come after generateWithdrawRows, since it copies the amount of the row just made, 20.00.
  s.withdraw["frozen"] = s.withdraw_rows[0]["amount"];
  // The log runs from newest to oldest, each row showing the balance after its entry, so the loop
  // undoes each entry to reach the one before. Starting at 88.50, undoing -30.00 gives 118.50 for
  // the second row, and undoing +23.40 gives 95.10 for the third.
  long long running = s.balance;
  const std::pair<long long, const char*> log[] = {
      {-3000, "余额购买 月卡"}, {2340, "好友充值返利"}, {-2000, "提现申请"}, {2700, "好友充值返利"}, {1800, "好友充值返利"}};
  for (std::size_t i = 0; i < std::size(log); ++i) {
    s.balance_log.push_back({{"amount", (log[i].first > 0 ? "+" : "") + money(log[i].first)},
                             {"balance", money(running)},
                             {"remark", log[i].second},
                             {"created_at", serviceTime(now - static_cast<std::time_t>(i + 1) * 4 * kDay)}});
    running -= log[i].first;
  }
  // With its opening text the ticket gets 12 messages, more than one page of 10, so a client has
  // to ask twice to see them all.
  long long t1 = addTicket(email, "无法连接香港节点", "昨晚开始香港节点一直连接超时，其他节点正常。", now - 3 * kDay);
  auto& first = tickets_[t1];
  for (int i = 0; i < 11; ++i) {
    bool staff = i % 2 == 0;
    addMessage(first, staff,
               staff ? "您好，我们已收到反馈，正在排查香港线路（" + std::to_string(i / 2 + 1) + "）。"
                     : "好的，我这边再试一下（" + std::to_string(i / 2 + 1) + "）。",
               now - 3 * kDay + (i + 1) * 1800);
  }
  // Status 1 goes with a last message from staff, the same value control sets after a staff reply.
  first.status = 1;
  addTicket(email, "余额可以购买季卡吗", "返利余额够的话能直接买季卡吗？", now - kDay);
}

// Stores the opening text twice: as the ticket's content for the list row and as the first message
// of the conversation. The text is moved on its second use, so the copy into content must come
// first.
long long Shop::addTicket(const std::string& email, std::string title, std::string content, std::time_t at) {
  Ticket t;
  t.id = next_ticket_++;
  t.email = email;
  t.title = std::move(title);
  t.content = content;
  t.created_at = serviceTime(at);
  addMessage(t, false, std::move(content), at);
  tickets_[t.id] = std::move(t);
  // The ticket has been moved into the map by now, so its id is worked out from the counter.
  return next_ticket_ - 1;
}

// Message ids come from one counter shared by all tickets. They rise within a ticket but may have
// gaps; paging with "before" depends on that order.
void Shop::addMessage(Ticket& t, bool staff, std::string content, std::time_t at) {
  t.messages.push_back(Message{next_message_++, staff, serviceTime(at), std::move(content)});
}

ojson Shop::ticketRow(const Ticket& t) const {
  // Each staff message overwrites the one before, which leaves the latest staff reply and its
  // time. Both texts stay empty until staff has answered.
  std::string reply, replied_at;
  for (const auto& m : t.messages)
    if (m.staff) {
      reply = m.content;
      replied_at = m.created_at;
    }
  return {{"id", t.id},           {"title", t.title}, {"content", t.content}, {"status", t.status},
          {"created_at", t.created_at}, {"reply", reply}, {"replied_at", replied_at}};
}

// control can replace the catalogue with any array, so each entry's shape is checked before its id
// is read. The pointer leads into combos_ and holds until that is replaced; nullptr means no such
// plan.
const ojson* Shop::combo(long long id) const {
  for (const auto& c : combos_)
    if (c.is_object() && c.contains("id") && c["id"].is_number() && c["id"].get<long long>() == id) return &c;
  return nullptr;
}

// The price in cents after the account's first-purchase discount, a percentage limited to 0 to 90.
// A 30.00 plan at 15 percent costs 2550 cents. A discounted price is at least one cent, while an
// unreadable price without discount counts as 0.
long long Shop::duePrice(const Account& a, const ojson& plan) const {
  long long price = 0;
  if (plan.contains("price") && plan["price"].is_string()) price = parseMoney(plan["price"].get<std::string>()).value_or(0);
  double d = std::clamp(a.shop.first_discount, 0.0, 90.0);
  if (d <= 0) return price;
  return std::max<long long>(1, std::llround(static_cast<double>(price) * (100 - d) / 100));
}

// Adds days to the time left, or counts from now when VIP has lapsed or was never set. An account
// with 10 days left that buys 30 ends up with 40.
void Shop::extendVIP(Account& a, int days) {
  std::time_t now = std::time(nullptr);
  std::time_t base = parseServiceTime(a.shop.expire_time_vip).value_or(0);
  if (base < now) base = now;
  a.shop.expire_time_vip = serviceTime(base + days * kDay);
  a.vip = true;
}

// Credits the buyer's inviter with a share of the amount. Nothing happens when the inviter is not
// among the accounts, has rebates switched off, or the share rounds down to zero. The balance is
// raised before the log row is written, because that row shows the balance after the entry.
void Shop::rebate(Accounts& accounts, const std::string& buyer, long long amount) {
  const std::string inviter = accounts.at(buyer).shop.inviter;
  auto it = accounts.find(inviter);
  if (it == accounts.end() || !it->second.shop.rebate_enabled) return;
  auto& s = it->second.shop;
  long long reward = amount * integer(invite_, "rebate_rate") / 100;
  if (reward <= 0) return;
  std::string name = masked(buyer), now = serviceTime(std::time(nullptr));
  s.balance += reward;
  s.rewards.insert(s.rewards.begin(), ojson{{"name", name}, {"amount", money(reward)}, {"remark", "好友充值返利"}, {"created_at", now}});
  s.balance_log.insert(s.balance_log.begin(),
                       ojson{{"amount", "+" + money(reward)}, {"balance", money(s.balance)}, {"remark", "好友充值返利"}, {"created_at", now}});
  // Invitee rows identify a person by the masked address, so the reward total is added where that
  // text matches. It is kept as text and has to be parsed and formatted again.
  for (auto& row : s.invitees)
    if (row["name"] == name) row["reward"] = money(parseMoney(row["reward"].get<std::string>()).value_or(0) + reward);
}

// Settles an order once: a second call finds it paid and returns, so VIP days and the rebate
// aren't granted twice. Other states don't stop it, so control can also pay an order that has
// expired.
void Shop::payOrder(Accounts& accounts, Order& o) {
  if (o.status == "paid") return;
  o.status = "paid";
  auto& a = accounts.at(o.email);
  extendVIP(a, o.day);
  // The discount is spent by the first purchase. The order keeps the amount fixed when it was
  // created, so clearing it here doesn't alter the row or the rebate.
  a.shop.first_discount = 0;
  a.shop.orders.insert(a.shop.orders.begin(), ojson{{"order_no", o.no},
                                                    {"name", o.name},
                                                    {"amount", money(o.amount)},
                                                    {"pay_type", payTypeOf(o.method)},
                                                    {"pay_time", serviceTime(std::time(nullptr))}});
  rebate(accounts, o.email, o.amount);
}

// Date plus a running counter that is not reset with the day, such as "SB20240102000007". The "SB"
// prefix keeps these apart from the generated history, which starts with "ZV".
std::string Shop::newOrderNo() {
  std::string day = serviceDay(std::time(nullptr));
  std::erase(day, '-');
  char buf[48];
  std::snprintf(buf, sizeof buf, "SB%s%06lld", day.c_str(), next_order_++);
  return buf;
}

// Adds the shop's fields to a user record that the caller has begun.
void Shop::userInfo(const Account& a, ojson& info) const {
  info["is_vip"] = a.vip ? 1 : 0;
  info["balance"] = money(a.shop.balance);
  info["expire_time_vip"] = a.shop.expire_time_vip;
  // Worked out by comparing days, so the mark clears itself when the service's day changes.
  info["checked_today"] = a.shop.checkin_day == serviceDay(std::time(nullptr)) ? 1 : 0;
  if (a.shop.checkin_minutes)
    info["checkin_minutes"] = *a.shop.checkin_minutes;
  else
    info.erase("checkin_minutes");
  // An invite_code on the account counts as bound even when it matched nobody, the same test the
  // bind request uses to refuse a second code.
  info["invite_bound"] = a.shop.inviter.empty() && a.invite_code.empty() ? 0 : 1;
  info["rebate_enabled"] = a.shop.rebate_enabled;
  info["first_discount"] = a.shop.first_discount;
  info["first_discount_set"] = a.shop.first_discount_set;
}

// Returns true once an answer has been written, refusals included, and false when the path is not
// one of the shop's or who is not a known account. Plans, payment methods and articles come first
// because they are answered without looking at the account.
bool Shop::serve(Accounts& accounts, const std::string& who, const std::string& path, const HttpRequest& req,
                 const json& body, HttpResponse& w) {
  const std::time_t now = std::time(nullptr);
  if (path == backend::kCombo) {
    reply(w, 200, "ok", combos_);
    return true;
  }
  if (path == backend::kPayMethods) {
    if (pay_methods_fail_)
      refuse(w, "支付方式暂不可用");
    else
      reply(w, 200, "ok", pay_methods_);
    return true;
  }
  if (path == backend::kArticleList) {
    ojson list = ojson::array();
    for (const auto& art : articles_) {
      ojson row = art;
      // Lists leave out the body, which is sent by the article request. The row is a copy, so the
      // stored article keeps its content.
      if (row.is_object()) row.erase("content");
      list.push_back(row);
    }
    reply(w, 200, "ok", list);
    return true;
  }
  // This constant ends in "?", ready for a query to be appended, while path has none, so one is
  // added for the comparison. Several paths below are matched the same way.
  if (path + "?" == backend::kArticleShow) {
    std::string id = req.query_param("id");
    for (const auto& art : articles_) {
      if (!art.is_object() || !art.contains("id")) continue;
      const auto& v = art["id"];
      // Articles set through control may have a number or a text as id, and both are compared with
      // the query as text.
      if ((v.is_number() && std::to_string(v.get<long long>()) == id) || (v.is_string() && v.get<std::string>() == id)) {
        reply(w, 200, "ok", art);
        return true;
      }
    }
    refuse(w, "文章不存在", "id");
    return true;
  }

  auto found = accounts.find(who);
  // Everything below works on the account, so an unknown one ends here with nothing written.
  if (found == accounts.end()) return false;
  Account& a = found->second;
  ShopAccount& s = a.shop;

  if (path == backend::kUserOrders) {
    reply(w, 200, "ok", s.orders);
  } else if (path == backend::kUserCreateOrder) {
    const ojson* plan = combo(integer(body, "combo_id"));
    std::string method = str(body, "method");
    if (!plan) return refuse(w, "套餐不存在", "combo_id"), true;
    // "wxpay" and "wechat" are two spellings of one method, and share the key "wechat" in
    // pay_methods_. Balance is not accepted here, as it has a request of its own.
    const char* key = method == "alipay" ? "alipay"
                      : method == "wxpay" || method == "wechat" ? "wechat"
                      : method == "usdt" ? "usdt"
                                         : nullptr;
    if (!key) return refuse(w, "不支持的支付方式", "method"), true;
    if (!pay_methods_.contains(key) || pay_methods_[key] != 1) return refuse(w, "该支付方式暂不可用", "method"), true;
    Order o;
    o.no = newOrderNo();
    o.email = who;
    o.name = plan->value("name", "");
    o.method = method;
    o.status = "pending";
    // The price is fixed now, so a later change of plan or discount doesn't affect this order.
    o.amount = duePrice(a, *plan);
    o.day = static_cast<int>(integer(*plan, "day"));
    o.created = now;
    std::string actual;
    // For USDT the client also gets the converted amount: 30.00 yuan / 7.2 gives "4.17". Other
    // methods leave it empty.
    if (method == "usdt") {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(o.amount) / 100 / kUSDTRate);
      actual = buf;
    }
    // Built from the request's Host header, so the link leads back to the address the client
    // reached, where payPage answers. A payment_url_ set through control takes its place, with the
    // first "{order_no}" (10 characters) filled in.
    std::string url = "http://" + req.header("host") + "/pay/" + o.no;
    if (!payment_url_.empty()) {
      url = payment_url_;
      if (auto p = url.find("{order_no}"); p != std::string::npos) url.replace(p, 10, o.no);
    }
    reply(w, 200, "ok",
          ojson{{"order_no", o.no},
                {"amount", money(o.amount)},
                {"actual_amount", actual},
                {"name", o.name},
                {"method", method},
                {"payment_url", url}});
    // Stored last, as the move empties the order that the reply above still reads.
    orders_[o.no] = std::move(o);
  } else if (path + "?" == backend::kUserOrderStatus) {
    auto it = orders_.find(req.query_param("order_no"));
    // Another account's order gets the same answer as one that doesn't exist.
    if (it == orders_.end() || it->second.email != who) return refuse(w, "订单不存在", "order_no"), true;
    Order& o = it->second;
    // Expiry is applied when the status is asked for. An order exactly 900 seconds old is still
    // pending; at 901 it becomes expired.
    if (o.status == "pending" && now - o.created > kOrderLifetime) o.status = "expired";
    ojson d{{"order_no", o.no}, {"status", o.status}};
    if (o.status == "paid") d["expire_time_vip"] = s.expire_time_vip;
    reply(w, 200, "ok", d);
  } else if (path == backend::kUserBuyBalance) {
    const ojson* plan = combo(integer(body, "combo_id"));
    if (!plan) return refuse(w, "套餐不存在", "combo_id"), true;
    // The price must be taken before first_discount is cleared below. This purchase completes at
    // once, without an entry in orders_ and without a rebate for the inviter.
    long long due = duePrice(a, *plan);
    if (s.balance < due) return refuse(w, "余额不足"), true;
    s.balance -= due;
    extendVIP(a, static_cast<int>(integer(*plan, "day")));
    s.first_discount = 0;
    std::string name = plan->value("name", "");
    std::string no = newOrderNo();
    s.orders.insert(s.orders.begin(), ojson{{"order_no", no},
                                            {"name", name},
                                            {"amount", money(due)},
                                            {"pay_type", 4},
                                            {"pay_time", serviceTime(now)}});
    // Written after the deduction so that the row shows the new balance. money(-due) supplies the
    // minus sign.
    s.balance_log.insert(s.balance_log.begin(), ojson{{"amount", money(-due)},
                                                      {"balance", money(s.balance)},
                                                      {"remark", "余额购买 " + name},
                                                      {"created_at", serviceTime(now)}});
    reply(w, 200, "支付成功", ojson{{"expire_time_vip", s.expire_time_vip}, {"balance", money(s.balance)}});
  } else if (path == backend::kUserCheckin) {
    if (s.checkin_day == serviceDay(now)) return refuse(w, "今日已签到"), true;
    s.checkin_day = serviceDay(now);
    // A check-in extends the ordinary time, not the VIP time. As with VIP, time left is kept and
    // lapsed time restarts from now: with one hour left and 30 minutes granted, 90 minutes remain.
    std::time_t base = parseServiceTime(a.expire_time).value_or(0);
    if (base < now) base = now;
    const int minutes = s.checkin_minutes.value_or(kDefaultCheckinMinutes);
    a.expire_time = serviceTime(base + minutes * 60);
    a.has_time = true;
    reply(w, 200, "签到成功", ojson{{"expire_time", a.expire_time}, {"minutes", minutes}});
  } else if (path == backend::kUserInvite) {
    ojson d = ojson::object();
    long long total = 0;
    for (const auto& r : s.rewards) total += parseMoney(r.value("amount", "0")).value_or(0);
    d["code"] = s.code;
    d["invited_count"] = s.invitees.size();
    d["rebate_total"] = money(total);
    d["balance"] = money(s.balance);
    // The shared rules are copied over the answer, so a key of the same name set through control
    // replaces the value above. rebate_enabled is written afterwards so that the account's own
    // switch prevails.
    for (auto it = invite_.begin(); it != invite_.end(); ++it) d[it.key()] = it.value();
    d["rebate_enabled"] = s.rebate_enabled;
    reply(w, 200, "ok", d);
  } else if (path == backend::kUserBindInvite) {
    std::string code = str(body, "code");
    if (!s.inviter.empty() || !a.invite_code.empty()) return refuse(w, "已绑定过邀请码", "code"), true;
    if (code == s.code) return refuse(w, "不能填写自己的邀请码", "code"), true;
    auto inviter = std::find_if(accounts.begin(), accounts.end(), [&](const auto& kv) { return kv.second.shop.code == code; });
    // The empty code is refused even if found, since an account whose shop has no code yet would
    // match it.
    if (code.empty() || inviter == accounts.end()) return refuse(w, "邀请码不存在", "code"), true;
    // Binding grants nothing by itself; the inviter gains when this account's orders are paid,
    // through rebate.
    s.inviter = inviter->first;
    inviter->second.shop.invitees.insert(inviter->second.shop.invitees.begin(),
                                         ojson{{"name", masked(who)}, {"invited_at", serviceTime(now)}, {"reward", "0.00"}});
    reply(w, 200, "绑定成功", ojson{{"invite_bound", 1}});
  } else if (path == backend::kUserWithdraw) {
    ojson d = ojson::object();
    d["balance"] = money(s.balance);
    for (auto it = s.withdraw.begin(); it != s.withdraw.end(); ++it) d[it.key()] = it.value();
    reply(w, 200, "ok", d);
  } else if (path == backend::kUserWithdrawAddress) {
    std::string address = str(body, "address");
    // 34 characters, a leading "T", and the rest from the Base58 alphabet, which leaves out 0, I,
    // O and l because they are easily confused.
    bool ok = address.size() == 34 && address[0] == 'T' &&
              std::all_of(address.begin() + 1, address.end(), [](char c) {
                return (c >= '1' && c <= '9') || (c >= 'A' && c <= 'Z' && c != 'I' && c != 'O') ||
                       (c >= 'a' && c <= 'z' && c != 'l');
              });
    if (!ok) return refuse(w, "收款地址格式不正确", "address"), true;
    if (str(body, "password") != a.password) return refuse(w, "登录密码错误", "password"), true;
    s.withdraw["address"] = address;
    reply(w, 200, "保存成功", ojson{{"address", address}});
  } else if (path == backend::kUserWithdrawApply) {
    // All checks come before the first change, so a refused request leaves the account untouched.
    // wd refers to the live record, not a copy.
    const ojson& wd = s.withdraw;
    auto amount = parseMoney(str(body, "amount"));
    long long min = parseMoney(str(wd, "min_amount")).value_or(0);
    if (integer(wd, "enabled") != 1) return refuse(w, "提现暂未开放"), true;
    if (str(wd, "address").empty()) return refuse(w, "请先设置收款地址", "address"), true;
    // One request at a time: pending is set below and stays until control patches it back.
    if (integer(wd, "pending") == 1) return refuse(w, "已有一笔提现正在审核"), true;
    if (!amount || *amount <= 0) return refuse(w, "金额格式不正确", "amount"), true;
    if (*amount < min) return refuse(w, "单次提现不能低于 ¥" + money(min), "amount"), true;
    if (*amount > s.balance) return refuse(w, "余额不足", "amount"), true;
    // The fee is only noted in the row. The balance drops by the full amount, which moves to
    // frozen.
    long long fee = *amount * integer(wd, "fee_rate") / 100;
    s.balance -= *amount;
    long long frozen = parseMoney(str(wd, "frozen")).value_or(0) + *amount;
    s.withdraw["frozen"] = money(frozen);
    s.withdraw["pending"] = 1;
    s.withdraw_rows.insert(s.withdraw_rows.begin(), ojson{{"amount", money(*amount)},
                                                          {"fee", money(fee)},
                                                          {"created_at", serviceTime(now)},
                                                          {"remark", ""},
                                                          {"status", 0}});
    s.balance_log.insert(s.balance_log.begin(), ojson{{"amount", money(-*amount)},
                                                      {"balance", money(s.balance)},
                                                      {"remark", "提现申请"},
                                                      {"created_at", serviceTime(now)}});
    reply(w, 200, "提交成功", ojson{{"balance", money(s.balance)}, {"frozen", money(frozen)}, {"pending", 1}});
  } else if (path == backend::kUserBalanceLog) {
    reply(w, 200, "ok", s.balance_log);
  } else if (path.starts_with(backend::kUserRecords)) {
    // The rest of the path names the list to page through.
    std::string kind = path.substr(backend::kUserRecords.size());
    const ojson* rows = kind == "orders"     ? &s.orders
                        : kind == "invitees" ? &s.invitees
                        : kind == "rewards"  ? &s.rewards
                        : kind == "balance"  ? &s.balance_log
                        : kind == "withdraw" ? &s.withdraw_rows
                                             : nullptr;
    if (!rows) return refuse(w, "未知的记录类型"), true;
    reply(w, 200, "ok", paged(*rows, req));
  } else if (path == backend::kUserTicket) {
    std::string title(trim_space(str(body, "title"))), content(trim_space(str(body, "content")));
    if (title.empty()) return refuse(w, "请填写标题", "title"), true;
    if (content.empty()) return refuse(w, "请填写内容", "content"), true;
    long long id = addTicket(who, title, content, now);
    reply(w, 200, "提交成功", ojson{{"id", id}});
  } else if (path + "?" == backend::kUserTickets) {
    ojson rows = ojson::array();
    // Ticket ids rise with time, so walking the map backwards lists the newest first.
    for (auto it = tickets_.rbegin(); it != tickets_.rend(); ++it)
      if (it->second.email == who) rows.push_back(ticketRow(it->second));
    reply(w, 200, "ok", paged(rows, req));
  } else if (path + "?" == backend::kUserTicketMessages) {
    auto it = tickets_.find(queryNumber(req, "id", 0));
    if (it == tickets_.end() || it->second.email != who) return refuse(w, "工单不存在"), true;
    // Pages go backwards: "before" is the oldest id the client has, and 0 or none asks for the
    // latest messages.
    long long before = queryNumber(req, "before", 0);
    std::vector<const Message*> older;
    for (const auto& m : it->second.messages)
      if (before <= 0 || m.id < before) older.push_back(&m);
    // Keeps the last ten of those, in their original order. Of 12 messages the first request gets
    // numbers 3 to 12 with more set, and asking before the third gives the first two with more
    // unset.
    std::size_t from = older.size() > kMessagePage ? older.size() - kMessagePage : 0;
    ojson list = ojson::array();
    for (std::size_t i = from; i < older.size(); ++i)
      list.push_back({{"id", older[i]->id}, {"staff", older[i]->staff}, {"created_at", older[i]->created_at},
                      {"content", older[i]->content}});
    reply(w, 200, "ok", ojson{{"messages", list}, {"more", from > 0}, {"status", it->second.status}});
  } else if (path == backend::kUserTicketReply) {
    auto it = tickets_.find(integer(body, "id"));
    if (it == tickets_.end() || it->second.email != who) return refuse(w, "工单不存在"), true;
    // Status 2 closes a ticket to the user. control can set it, or reopen the ticket with another
    // status.
    if (it->second.status == 2) return refuse(w, "工单已关闭"), true;
    if (trim_space(str(body, "content")).empty()) return refuse(w, "请填写回复内容", "content"), true;
    addMessage(it->second, false, str(body, "content"), now);
    // Back to 0 after the user's message, as the last word is no longer the staff's.
    it->second.status = 0;
    reply(w, 200, "回复成功", ojson{{"id", it->second.messages.back().id}});
  } else {
    return false;
  }
  return true;
}

// Changes the shop from a test's JSON and returns a summary of the account. Keys that are absent,
// or mostly also those of the wrong type, are passed over. They are applied in the order below, so
// an unknown order or ticket sets error and returns null with the earlier keys already in force.
ojson Shop::control(Accounts& accounts, const std::string& default_email, const ojson& in, std::string& error) {
  std::string email = in.contains("email") && in["email"].is_string() ? in["email"].get<std::string>() : default_email;
  auto acc = accounts.find(email);
  if (acc == accounts.end()) {
    error = "no such account";
    return nullptr;
  }
  ShopAccount& s = acc->second.shop;
  auto num = [&](const char* k) -> std::optional<double> {
    auto it = in.find(k);
    if (it == in.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
  };
  // Row counts are held between 0 and 100000: -5 gives 0, 250000 gives 100000.
  auto count = [&](const char* k) -> std::optional<int> {
    auto n = num(k);
    if (!n) return std::nullopt;
    return std::clamp(static_cast<int>(*n), 0, 100000);
  };
  if (in.contains("balance")) {
    // Balance is strict where others are lenient: a number such as 12.5 is refused, and it has to
    // be the text "12.5".
    auto b = in["balance"].is_string() ? parseMoney(in["balance"].get<std::string>()) : std::nullopt;
    if (!b) {
      error = "balance: a decimal text with at most two decimals";
      return nullptr;
    }
    s.balance = *b;
  }
  if (auto v = num("first_discount")) s.first_discount = *v;
  if (auto v = num("first_discount_set")) s.first_discount_set = *v;
  if (auto v = num("rebate_enabled")) s.rebate_enabled = *v != 0 ? 1 : 0;
  if (auto v = num("checkin_minutes")) s.checkin_minutes = static_cast<int>(*v);
  // An explicit null brings back the default, while a missing key leaves the setting alone.
  if (in.contains("checkin_minutes") && in["checkin_minutes"].is_null()) s.checkin_minutes.reset();
  if (auto v = num("checked_today")) s.checkin_day = *v != 0 ? serviceDay(std::time(nullptr)) : "";
  if (auto n = count("orders")) generateOrders(s, *n);
  if (auto n = count("invitees")) generateInvitees(s, *n);
  // Merged before the rows are generated, so that a new fee_rate in the same request applies to
  // their fees.
  if (in.contains("withdraw") && in["withdraw"].is_object()) mergeInto(s.withdraw, in["withdraw"]);
  if (auto n = count("withdraw_rows")) generateWithdrawRows(s, *n);
  if (in.contains("invite") && in["invite"].is_object()) mergeInto(invite_, in["invite"]);
  // Unlike invite and withdraw, this replaces the whole record: a method left out is no longer
  // offered.
  if (in.contains("pay_methods") && in["pay_methods"].is_object()) pay_methods_ = in["pay_methods"];
  if (in.contains("pay_methods_fail") && in["pay_methods_fail"].is_boolean()) pay_methods_fail_ = in["pay_methods_fail"].get<bool>();
  if (in.contains("payment_url") && in["payment_url"].is_string()) payment_url_ = in["payment_url"].get<std::string>();
  if (in.contains("combos") && in["combos"].is_array()) combos_ = in["combos"];
  if (in.contains("articles") && in["articles"].is_array()) articles_ = in["articles"];
  if (in.contains("order") && in["order"].is_object()) {
    auto it = orders_.find(str(in["order"], "order_no"));
    std::string status = str(in["order"], "status");
    if (it == orders_.end()) {
      error = "no such order";
      return nullptr;
    }
    // "paid" goes through payOrder, so VIP time, history and rebate follow. Any other text just
    // sets the status and undoes nothing. The order is found by number, whichever account the
    // request names.
    if (status == "paid")
      payOrder(accounts, it->second);
    else if (!status.empty())
      it->second.status = status;
  }
  // The reply is handled first, so when both keys are given the explicit status overrides the 1
  // that a reply sets.
  for (const char* key : {"ticket_reply", "ticket_status"}) {
    if (!in.contains(key) || !in[key].is_object()) continue;
    auto it = tickets_.find(integer(in[key], "id"));
    if (it == tickets_.end()) {
      error = "no such ticket";
      return nullptr;
    }
    if (std::string_view(key) == "ticket_reply") {
      addMessage(it->second, true, str(in[key], "content"), std::time(nullptr));
      it->second.status = 1;
    } else {
      it->second.status = static_cast<int>(integer(in[key], "status"));
    }
  }
  ojson tickets = ojson::array();
  for (const auto& [id, t] : tickets_)
    if (t.email == email) tickets.push_back(id);
  return {{"email", email},
          {"balance", money(s.balance)},
          {"expire_time_vip", s.expire_time_vip},
          {"code", s.code},
          {"orders", s.orders.size()},
          {"invitees", s.invitees.size()},
          {"withdraw", s.withdraw},
          {"withdraw_rows", s.withdraw_rows.size()},
          {"tickets", tickets}};
}

// Expects a path that begins with "/pay/"; the rest is the order number.
void Shop::payPage(Accounts& accounts, const HttpRequest& req, HttpResponse& w) {
  std::string no = req.path.substr(std::string_view("/pay/").size());
  auto it = orders_.find(no);
  // The order number comes from the request path and the status can be any text set through
  // control, so both are escaped before they go into the page.
  auto escape = [](const std::string& s) {
    std::string out;
    for (char c : s) {
      if (c == '<') out += "&lt;";
      else if (c == '>') out += "&gt;";
      else if (c == '&') out += "&amp;";
      else if (c == '"') out += "&quot;";
      else out += c;
    }
    return out;
  };
  std::string state;
  if (it == orders_.end()) {
    w.status = 404;
    state = "unknown order";
  } else {
    // Only a POST on a pending order pays it. Sending the form again finds it paid and just shows
    // the page.
    if (req.method == "POST" && it->second.status == "pending") payOrder(accounts, it->second);
    state = it->second.status;
  }
  std::string html = "<!doctype html><html><head><meta charset=\"utf-8\"><title>Sandbox payment</title></head><body>"
                     "<h1>Sandbox payment</h1><p>Order <code id=\"order\">" +
                     escape(no) + "</code>: <span id=\"status\">" + escape(state) + "</span></p>";
  if (it != orders_.end())
    html += "<p>Amount: ¥" + money(it->second.amount) + "</p>";
  // The form names no action, so the browser posts to the page's own address, and the answer then
  // shows "paid" without the button.
  if (it != orders_.end() && it->second.status == "pending")
    html += "<form method=\"post\"><button type=\"submit\">Pay</button></form>";
  html += "</body></html>\n";
  w.set_header("Content-Type", "text/html; charset=utf-8");
  w.body = std::move(html);
}

}  // namespace zv::sandbox
