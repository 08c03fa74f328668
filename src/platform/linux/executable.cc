// Linux: the kernel names the executable in /proc/self/exe.
#include <filesystem>

#include "platform/executable.h"

namespace zv::platform {

Result<std::string> executable_path() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(Error::wrap("executable path", Error(ec.message())));
  if (exe.empty()) return fail("executable path: empty path");
  return exe.string();
}

}  // namespace zv::platform
