// Fake external programs for the platform tests: shell scripts that record
// their arguments, one per line, and then do what the test asks.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "testing/testing.h"

namespace zv::platform::test {

// Writes an executable script at path. `action` runs after the arguments are
// recorded in `log`; in it, $last is the last argument.
inline void write_fake(const std::filesystem::path& path, const std::filesystem::path& log,
                       const std::string& action) {
  std::string script =
      "#!/bin/sh\n"
      "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
      log.string() +
      ".tmp'\n"
      "mv '" +
      log.string() + ".tmp' '" + log.string() +
      "'\n"
      "eval \"last=\\${$#}\"\n" +
      action + "\n";
  zv::testing::write_file(path, script);
  ::chmod(path.c_str(), 0755);
}

inline std::vector<std::string> read_lines(const std::filesystem::path& p) {
  std::vector<std::string> out;
  std::stringstream ss(zv::testing::read_file(p));
  std::string line;
  while (std::getline(ss, line)) out.push_back(line);
  return out;
}

}  // namespace zv::platform::test
