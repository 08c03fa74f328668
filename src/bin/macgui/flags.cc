/*
 * Reads the launcher's arguments left to right into either a full set of flags or an exit code
 * with an optional message, and builds the usage text the launcher prints in the second case.
 */
#include "bin/macgui/flags.h"

namespace zv {

namespace {
// Only these exact spellings count: "yes" or "tRUE" gives nullopt, which parseFlags turns into an
// error.
std::optional<bool> parseBool(const std::string& v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  return std::nullopt;
}
}  // namespace

std::string usageText(const std::string& program) {
  return "Usage of " + program +
         ":\n"
         "  -browser\n"
         "    \topen the web GUI in the system browser instead of an app window\n"
         "  -c string\n"
         "    \tconfig file path (default: ~/Library/Application Support/Zorvane/zorvane-client.json)\n"
         "  -no-open\n"
         "    \tdo not open the web GUI at all (headless daemon)\n";
}

FlagParse parseFlags(const std::vector<std::string>& args) {
  LaunchFlags f;
  FlagParse out;
  auto error = [&](std::string msg) {
    out.flags.reset();
    out.exit_code = 2;
    out.message = std::move(msg);
    return out;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // the first non-flag ends the flags
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    // Must precede the empty-name check: "--" leaves an empty name, which would be reported as bad
    // syntax.
    if (a == "--") break;
    if (name.empty() || name[0] == '-' || name[0] == '=') return error("bad flag syntax: " + a);
    std::optional<std::string> value;
    // Splits at the first '=', so -c=a=b gives the value "a=b".
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") {
      out.exit_code = 0;
      out.flags.reset();
      return out;
    }
    if (name == "c") {
      if (!value) {
        if (i + 1 >= args.size()) return error("flag needs an argument: -c");
        // Takes the next argument whatever it looks like: "-c -browser" sets the path to
        // "-browser".
        value = args[++i];
      }
      f.config = *value;
    } else if (name == "browser" || name == "no-open") {
      // A bare switch is true and takes no following argument: in "-browser false" the word
      // "false" ends the flags and browser stays on.
      bool on = true;
      if (value) {
        auto b = parseBool(*value);
        if (!b) return error("invalid boolean value \"" + *value + "\" for -" + name + ": parse error");
        on = *b;
      }
      (name == "browser" ? f.browser : f.no_open) = on;
    } else {
      return error("flag provided but not defined: -" + name);
    }
  }
  out.flags = f;
  return out;
}

}  // namespace zv
