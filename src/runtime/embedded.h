// Files compiled into the program (the web pages, the built-in rule lists).
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace zv {

struct EmbeddedFile {
  std::string_view name;  // path relative to the embedded folder, "/"-separated
  std::string_view data;
};

// Looks a name up in a generated table.
inline std::optional<std::string_view> find_embedded(const EmbeddedFile* files, std::size_t n,
                                                     std::string_view name) {
  for (std::size_t i = 0; i < n; ++i)
    if (files[i].name == name) return files[i].data;
  return std::nullopt;
}

}  // namespace zv
