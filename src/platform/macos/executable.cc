// macOS: there is no /proc; dyld knows the path the program was started
// from, which may still be relative or go through symbolic links.
#include <mach-o/dyld.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/executable.h"

namespace zv::platform {

Result<std::string> executable_path() {
  std::uint32_t size = 0;
  (void)_NSGetExecutablePath(nullptr, &size);  // asks for the size it needs
  std::vector<char> buf(size + 1);
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return fail("executable path: buffer too small");
  char resolved[PATH_MAX];
  if (!::realpath(buf.data(), resolved)) return fail("executable path: cannot resolve " + std::string(buf.data()));
  return std::string(resolved);
}

}  // namespace zv::platform
