// A small absolute-URL splitter for the discovery's URL rules: scheme,
// authority, path, query and fragment, without decoding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zv {

struct URLParts {
  std::string scheme;  // lower case
  bool has_userinfo = false;
  std::string host;      // with the port, as written
  std::string hostname;  // without the port and brackets
  std::string port;
  std::string path;
  std::string query;  // without "?"
  std::string fragment;
};

// nullopt when s is not "scheme://authority..." with a valid scheme, or the
// authority is malformed (bad port, unclosed bracket).
std::optional<URLParts> parseURL(std::string_view s);

// Query-component escaping as form encoders do it: letters, digits and
// "-_.~" stay, a space becomes "+", every other byte "%XX".
std::string queryEscape(std::string_view s);

// Resolves a Location value against the URL it came from.
std::optional<std::string> resolveURL(std::string_view base, std::string_view ref);

}  // namespace zv
