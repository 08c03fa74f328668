// Where the running program's own file is: the path a relaunch of the
// client (elevation) would start.
#pragma once

#include <string>

#include "runtime/error.h"

namespace zv::platform {

// The absolute path of this process's executable, symbolic links resolved.
Result<std::string> executable_path();

}  // namespace zv::platform
