// Whole-file writes that a crash cannot leave half done.
#pragma once

#include <filesystem>
#include <string_view>

#include "runtime/error.h"

namespace zv {

// Writes data to a temporary file beside path, flushes it to disk and renames
// it over path (then syncs the folder), so a reader sees the old file or the
// new one, never a part. The file gets the given mode.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view data, int mode);

}  // namespace zv
