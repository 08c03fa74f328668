// Facts about this process that tests must be able to vary.
#pragma once

#include <optional>
#include <sys/types.h>

namespace zv {

// The effective user id, unless overridden. Everything here runs as root, so
// the paths for an ordinary user are tested through the override: in-process
// with set_euid_override, for the built program with ZORVANE_TEST_EUID.
uid_t effective_uid();
void set_euid_override(std::optional<uid_t> uid);
inline bool is_elevated() { return effective_uid() == 0; }

}  // namespace zv
