// The launcher's command line: -c, -browser, -no-open (one or two dashes).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zv {

struct LaunchFlags {
  std::string config;  // -c
  bool browser = false;
  bool no_open = false;
};

struct FlagParse {
  std::optional<LaunchFlags> flags;  // set when the program should go on
  int exit_code = 0;                 // otherwise: 0 for help, 2 for an error
  std::string message;               // what to print first on an error
};

FlagParse parseFlags(const std::vector<std::string>& args);
std::string usageText(const std::string& program);

}  // namespace zv
