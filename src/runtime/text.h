// Small ASCII text helpers shared by the protocol and control code. Host
// names, schemes and header names compare without regard to letter case, and
// only ASCII letters fold: a locale must never change what matches.
#pragma once

#include <string>
#include <string_view>

namespace zv {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// True when a and b are equal after folding ASCII letters to lower case.
constexpr bool equal_fold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// s without leading and trailing ASCII white space (space, \t \n \v \f \r).
constexpr std::string_view trim_space(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace zv
