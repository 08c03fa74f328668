#include "runtime/json.h"

#include "runtime/format.h"

namespace zv {

Result<void> checkJSONDepth(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    switch (text[i]) {
      case '"':
        // Skip the string; an escaped character never ends it.
        for (++i; i < text.size() && text[i] != '"'; ++i)
          if (text[i] == '\\') ++i;
        break;
      case '[':
      case '{':
        if (++depth > max_depth) return fail(format("json: nesting deeper than %d levels", max_depth));
        break;
      case ']':
      case '}':
        // The first value ends here (or the text is malformed, which the
        // parser will say); whatever follows is not this value's depth.
        if (depth == 0 || --depth == 0) return {};
        break;
      default:
        break;
    }
  }
  return {};
}

}  // namespace zv
