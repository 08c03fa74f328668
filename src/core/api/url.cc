/*
 * Splits, escapes and resolves URLs as text. The splitter takes the scheme and authority from the
 * front, then cuts fragment and query off the remainder, which leaves the path; percent escapes
 * stay as written. Resolving a reference goes through libcurl's URL API instead of the splitter.
 */
#include "core/api/url.h"

#include <curl/curl.h>

#include <cctype>

namespace zv {

std::string queryEscape(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps bytes above 0x7F valid for isalnum and as an index into hex: 0xE9
  // becomes "%E9".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::optional<URLParts> parseURL(std::string_view s) {
  auto sep = s.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  URLParts u;
  for (std::size_t i = 0; i < sep; ++i) {
    char c = s[i];
    bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
              (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
    if (!ok) return std::nullopt;
    u.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  std::string_view rest = s.substr(sep + 3);
  auto end = rest.find_first_of("/?#");
  std::string_view auth = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // The last "@" ends the userinfo, whose text is dropped; only the flag records that it was
  // there.
  if (auto at = auth.rfind('@'); at != std::string_view::npos) {
    u.has_userinfo = true;
    auth = auth.substr(at + 1);
  }
  u.host = std::string(auth);
  std::string_view hn = auth;
  // Brackets are handled first because an IPv6 address has colons of its own: "[::1]:80" gives
  // hostname "::1" and port "80".
  if (hn.starts_with('[')) {
    auto close = hn.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    u.hostname = std::string(hn.substr(1, close - 1));
    std::string_view after = hn.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      u.port = std::string(after.substr(1));
    }
  } else {
    auto colon = hn.rfind(':');
    if (colon != std::string_view::npos) {
      u.port = std::string(hn.substr(colon + 1));
      hn = hn.substr(0, colon);
    }
    u.hostname = std::string(hn);
  }
  for (char c : u.port)
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
  // The fragment goes first since it may contain a "?": "/a#b?c" has the fragment "b?c" and no
  // query.
  auto hash = rest.find('#');
  if (hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  auto q = rest.find('?');
  if (q != std::string_view::npos) {
    u.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  u.path = std::string(rest);
  return u;
}

std::optional<std::string> resolveURL(std::string_view base, std::string_view ref) {
  CURLU* h = curl_url();
  std::optional<std::string> out;
  std::string b(base), r(ref);
  if (curl_url_set(h, CURLUPART_URL, b.c_str(), 0) == CURLUE_OK &&
      curl_url_set(h, CURLUPART_URL, r.c_str(), 0) == CURLUE_OK) {
    char* s = nullptr;
    if (curl_url_get(h, CURLUPART_URL, &s, 0) == CURLUE_OK) {
      out = s;
      curl_free(s);
    }
  }
  curl_url_cleanup(h);
  return out;
}

}  // namespace zv
