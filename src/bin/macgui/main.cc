/*
 * Passes the command-line arguments and program name to runLauncher and returns its status.
 */
#include <string>
#include <vector>

#include "bin/macgui/launcher.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string program = argc > 0 ? argv[0] : "zorvane-client";
  return zv::runLauncher(args, program);
}
