// A small printf-like formatter for log lines and messages. It understands the
// verbs the system's texts use: %s and %v (the value as text), %d (integers),
// %q (a double-quoted, escaped string), %x (lower-case hex of an integer or of
// a string's bytes) and %%. Any value with a to_text overload can be formatted.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "runtime/error.h"

namespace zv {

// Quotes s the way a Go %q does: double quotes, backslash escapes for quotes,
// backslashes and control characters.
std::string quote(std::string_view s);
std::string hex_encode(std::string_view bytes);

inline std::string to_text(std::string_view s) { return std::string(s); }
inline std::string to_text(const std::string& s) { return s; }
inline std::string to_text(const char* s) { return s ? s : ""; }
inline std::string to_text(bool b) { return b ? "true" : "false"; }
inline std::string to_text(const Error& e) { return e.message(); }
std::string to_text(double v);
template <class T>
  requires std::is_integral_v<T> && (!std::is_same_v<T, bool>)
std::string to_text(T v) {
  return std::to_string(v);
}
template <class T>
std::string to_text(const std::expected<T, Error>& r) {
  return r ? std::string("<nil>") : r.error().message();
}

namespace detail {

struct FmtArg {
  std::string text;
  bool is_integer = false;
  unsigned long long uvalue = 0;
};

template <class T>
FmtArg make_arg(const T& v) {
  FmtArg a{to_text(v)};
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    a.is_integer = true;
    a.uvalue = static_cast<unsigned long long>(v);
  }
  return a;
}

std::string format_args(std::string_view fmt, const FmtArg* args, std::size_t n);

}  // namespace detail

template <class... Args>
std::string format(std::string_view fmt, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return detail::format_args(fmt, nullptr, 0);
  } else {
    const detail::FmtArg list[] = {detail::make_arg(args)...};
    return detail::format_args(fmt, list, sizeof...(Args));
  }
}

}  // namespace zv
