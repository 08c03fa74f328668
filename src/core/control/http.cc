/*
 * Holds the parts of request and response handling that need no network code: header lookup, query
 * decoding, plain-text replies and path routing. A router walks its registered patterns, picks the
 * longest match and awaits that handler, which fills the response record in place. Request headers
 * are looked up by lower-cased name, while response headers keep their spelling and are compared
 * without regard to case.
 */
#include "core/control/http.h"

#include <algorithm>

namespace zv {

namespace {
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}
}  // namespace

// An absent header and an empty one both come back empty; has_header tells them apart.
std::string HttpRequest::header(std::string_view name) const {
  auto it = headers.find(lower(name));
  return it == headers.end() ? std::string() : it->second;
}

bool HttpRequest::has_header(std::string_view name) const { return headers.count(lower(name)) > 0; }

std::string url_decode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    // "%41" becomes 4 * 16 + 1 = 65, "A". An incomplete or non-hex escape such as "%4" or "%zz" is
    // copied through unchanged.
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else if (s[i] == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string HttpRequest::query_param(std::string_view key) const {
  std::string_view q = query;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    // Pairs are split before decoding, so an encoded "%26" inside a value does not end it.
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    auto eq = pair.find('=');
    std::string k = url_decode(pair.substr(0, eq));
    if (k == key) return eq == std::string_view::npos ? std::string() : url_decode(pair.substr(eq + 1));
  }
  return {};
}

// Replacing a match keeps one entry per name, so a handler can override a header set before it
// ran.
void HttpResponse::set_header(std::string name, std::string value) {
  for (auto& [n, v] : headers) {
    if (iequals(n, name)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return v;
  return {};
}

void HttpResponse::text(int code, std::string_view message) {
  status = code;
  set_header("Content-Type", "text/plain; charset=utf-8");
  set_header("X-Content-Type-Options", "nosniff");
  body = std::string(message) + "\n";
}

void Router::handle(std::string pattern, HttpHandler h) { routes_.emplace_back(std::move(pattern), std::move(h)); }

// The pointer refers into routes_, so a later handle() call may invalidate it. Of two equal
// patterns the one registered first wins.
const HttpHandler* Router::match(std::string_view path) const {
  const HttpHandler* best = nullptr;
  std::size_t best_len = 0;
  for (const auto& [pattern, h] : routes_) {
    bool hit = pattern.back() == '/' ? path.starts_with(pattern) : path == pattern;
    if (hit && (best == nullptr || pattern.size() > best_len)) {
      best = &h;
      best_len = pattern.size();
    }
  }
  return best;
}

Task<void> Router::serve(const HttpRequest& req, HttpResponse& resp) const {
  if (const HttpHandler* h = match(req.path)) {
    co_await (*h)(req, resp);
    co_return;
  }
  resp.text(404, "404 page not found");
}

std::vector<std::string> Router::patterns() const {
  std::vector<std::string> out;
  for (const auto& r : routes_) out.push_back(r.first);
  return out;
}

}  // namespace zv
