// The sandbox backend's shop and user centre: plans and payment switches,
// orders with their payment page, balance payment, the daily check-in,
// invitations and rebates, withdrawals, balance records, help articles and
// support tickets, kept per account in memory.
//
// Shop holds no lock of its own: the Backend calls it with its own lock held
// and hands it the account table, so one request sees the accounts and the
// shop change together.
//
// Sandbox-only (served by the Backend):
//   POST /sandbox/shop with a JSON object, every key optional:
//     email               the account the keys below apply to (default: the
//                         demo account)
//     balance             text, "12.50"
//     first_discount, first_discount_set   numbers
//     rebate_enabled      0 or 1
//     checkin_minutes     minutes a check-in grants, announced in user/info
//                         (0 hides check-in; null stops announcing them)
//     checked_today       0 clears today's check-in, 1 marks it done
//     orders, invitees, withdraw_rows      N: replace those rows with N
//                         generated ones
//     withdraw            object merged into the withdrawal data (enabled,
//                         min_amount, fee_rate, address, pending, frozen)
//     invite              object merged into the invitation settings shared
//                         by all accounts (bonus_days, rebate_rate, share_url,
//                         special_domains, special_bonus_days,
//                         special_invitee_days, special_inviter_days,
//                         buy_reward_rate)
//     pay_methods         object replacing the payment switches
//     pay_methods_fail    true: "pay_methods" answers a refusal
//     payment_url         text: the payment link of later orders, with
//                         "{order_no}" replaced ("" restores the pay page)
//     combos              array replacing the plans
//     order               {order_no, status}: "paid" also extends VIP
//     ticket_reply        {id, content}: a support message (status 1)
//     ticket_status       {id, status}
//     articles            array replacing the articles
//   GET /pay/<order_no>   the payment page; POST to it pays the order.
#pragma once

#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/control/http.h"

namespace zv::sandbox {

// Times as the service writes them: UTC+08:00, "YYYY-MM-DD hh:mm:ss".
std::string serviceTime(std::time_t t);
std::optional<std::time_t> parseServiceTime(std::string_view s);
// The UTC+08:00 day, "YYYY-MM-DD".
std::string serviceDay(std::time_t t);

// Amounts in cents; text with two decimals.
std::string money(long long cents);
// Digits with at most two decimals; nothing else.
std::optional<long long> parseMoney(std::string_view s);

struct ShopAccount {
  long long balance = 0;  // cents
  double first_discount = 0;
  double first_discount_set = 0;
  int rebate_enabled = 1;
  // Minutes a check-in grants as user/info announces them; not announced
  // until set (a check-in then grants kDefaultCheckinMinutes).
  std::optional<int> checkin_minutes;
  std::string expire_time_vip;
  std::string checkin_day;  // UTC+08:00 day of the last check-in
  std::string code;         // the account's own welfare code
  std::string inviter;      // e-mail of the account whose code was bound
  // Rows newest first.
  nlohmann::ordered_json orders = nlohmann::ordered_json::array();         // order_no, name, amount, pay_type, pay_time
  nlohmann::ordered_json invitees = nlohmann::ordered_json::array();       // name, invited_at, reward
  nlohmann::ordered_json rewards = nlohmann::ordered_json::array();        // name, amount, remark, created_at
  nlohmann::ordered_json balance_log = nlohmann::ordered_json::array();    // amount, balance, remark, created_at
  nlohmann::ordered_json withdraw_rows = nlohmann::ordered_json::array();  // amount, fee, created_at, remark, status
  nlohmann::ordered_json withdraw = {{"enabled", 1},  {"min_amount", "10.00"}, {"fee_rate", 2},
                                     {"address", ""}, {"pending", 0},          {"frozen", "0.00"}};
};

inline constexpr int kDefaultCheckinMinutes = 60;

// One account of the sandbox backend.
struct Account {
  std::string password;
  std::string invite_code;  // the code given at registration
  std::string dist_code;
  int id = 0;
  bool vip = false;
  bool has_time = true;
  // A year from the sandbox's start: a fixed date would run out under the
  // tests one day.
  std::string expire_time = serviceTime(std::time(nullptr) + 365 * 24 * 3600);
  ShopAccount shop;
};

using Accounts = std::map<std::string, Account>;

class Shop {
 public:
  Shop();

  // Gives a new account its welfare code and binds the inviter's code it
  // registered with, when that code is known.
  void open(Accounts& accounts, const std::string& email);
  // The demo account's history: balance, orders of every payment type,
  // invitees, withdrawals in each state and two tickets.
  void seedDemo(Accounts& accounts, const std::string& email);

  // Serves an "/api/" path (relative, without query) for the signed-in
  // account who; false when the path is not the shop's.
  bool serve(Accounts& accounts, const std::string& who, const std::string& path, const HttpRequest& req,
             const nlohmann::json& body, HttpResponse& w);
  // The shop's part of "user/info".
  void userInfo(const Account& a, nlohmann::ordered_json& info) const;

  // POST /sandbox/shop; error is set (and the answer empty) on a failure.
  nlohmann::ordered_json control(Accounts& accounts, const std::string& default_email, const nlohmann::ordered_json& in,
                                 std::string& error);
  // GET (the page) and POST (pays) /pay/<order_no>.
  void payPage(Accounts& accounts, const HttpRequest& req, HttpResponse& w);

 private:
  struct Order {
    std::string no, email, name, method, status;
    long long amount = 0;  // cents
    int day = 0;
    std::time_t created = 0;
  };
  struct Message {
    long long id = 0;
    bool staff = false;
    std::string created_at, content;
  };
  struct Ticket {
    long long id = 0;
    std::string email, title, content, created_at;
    int status = 0;
    std::vector<Message> messages;
  };

  const nlohmann::ordered_json* combo(long long id) const;
  long long duePrice(const Account& a, const nlohmann::ordered_json& plan) const;
  void extendVIP(Account& a, int days);
  void payOrder(Accounts& accounts, Order& o);
  void rebate(Accounts& accounts, const std::string& buyer, long long amount);
  std::string newOrderNo();
  long long addTicket(const std::string& email, std::string title, std::string content, std::time_t at);
  void addMessage(Ticket& t, bool staff, std::string content, std::time_t at);
  nlohmann::ordered_json ticketRow(const Ticket& t) const;
  void generateOrders(ShopAccount& s, int n);
  void generateInvitees(ShopAccount& s, int n);
  void generateWithdrawRows(ShopAccount& s, int n);

  nlohmann::ordered_json combos_;
  nlohmann::ordered_json pay_methods_;
  bool pay_methods_fail_ = false;
  nlohmann::ordered_json articles_;
  nlohmann::ordered_json invite_;
  std::string payment_url_;
  std::map<std::string, Order> orders_;
  std::map<long long, Ticket> tickets_;
  long long next_ticket_ = 1;
  long long next_message_ = 1;
  long long next_order_ = 1;
};

}  // namespace zv::sandbox
