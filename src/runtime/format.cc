/*
 * Expands printf-like templates into text. The arguments arrive already converted by to_text, with
 * integers also carried as an unsigned value, so format_args only walks the template and chooses
 * how to show the next one. quote and hex_encode do the work for %q and %x and can be called on
 * their own.
 */
#include "runtime/format.h"

#include <charconv>
#include <cstdio>

namespace zv {

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Bytes from 0x80 up pass through unchanged, which keeps UTF-8 readable; a control byte
        // such as 0x1b becomes \x1b.
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string hex_encode(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string to_text(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

namespace detail {

std::string format_args(std::string_view fmt, const FmtArg* args, std::size_t n) {
  std::string out;
  out.reserve(fmt.size() + 16 * n);
  std::size_t next = 0;
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    // A lone % at the very end has no verb and is copied as it is.
    if (c != '%' || i + 1 == fmt.size()) {
      out += c;
      continue;
    }
    char verb = fmt[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    // Too few arguments show up in the text: "%s %d" with only "a" gives "a %!d(MISSING)". Surplus
    // arguments are ignored.
    if (next >= n) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FmtArg& a = args[next++];
    switch (verb) {
      case 'q': out += quote(a.text); break;
      case 'x':
        if (a.is_integer) {
          char buf[32];
          // A negative integer prints as its 64-bit two's complement: -1 gives sixteen f digits.
          std::snprintf(buf, sizeof buf, "%llx", a.uvalue);
          out += buf;
        } else {
          out += hex_encode(a.text);
        }
        break;
      default: out += a.text; break;  // %s %v %d
    }
  }
  return out;
}

}  // namespace detail
}  // namespace zv
