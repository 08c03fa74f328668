// Bounded JSON parsing for text that comes from outside the process.
//
// nlohmann's parser keeps its nesting on the heap, but copying, comparing and
// serialising a value recurse once per level: a 1 MiB reply of "[[[[..."
// nests half a million levels and overflows a thread's stack the first time
// it is copied or dumped. Replies of the backend, the broker and the
// discovery sources go through these, which refuse such text before any
// value is built. No reply we rely on nests more than a handful of levels.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>

#include "runtime/error.h"

namespace zv {

inline constexpr std::size_t kMaxJSONDepth = 128;

// Fails with "json: nesting deeper than N levels" when the first JSON value
// of text nests arrays and objects deeper than max_depth. Brackets inside
// strings do not count. Says nothing else about the syntax: the parser that
// follows judges that.
Result<void> checkJSONDepth(std::string_view text, std::size_t max_depth = kMaxJSONDepth);

// Exactly one JSON value (white space around it allowed), nesting at most
// max_depth. The error is the depth error or the parser's own text.
template <class J = nlohmann::json>
Result<J> parseJSON(std::string_view text, std::size_t max_depth = kMaxJSONDepth) {
  if (auto r = checkJSONDepth(text, max_depth); !r) return fail(r.error());
  try {
    return J::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return fail(Error(e.what()));
  }
}

// The same for callers that test is_discarded(): text that is refused for
// any reason gives a discarded value.
template <class J = nlohmann::json>
J parseJSONOrDiscarded(std::string_view text, std::size_t max_depth = kMaxJSONDepth) {
  if (!checkJSONDepth(text, max_depth)) return J(J::value_t::discarded);
  return J::parse(text, nullptr, false);
}

}  // namespace zv
