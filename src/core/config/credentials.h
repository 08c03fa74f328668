// First-start registration with the relay broker.
#pragma once

#include <filesystem>

#include "core/config/config.h"
#include "runtime/io.h"

namespace zv {

// Registers relay credentials when the configuration has none (and names no
// direct node), stores them and writes the file. Failures are logged only.
Task<void> ensureCredentials(Config& cfg, const std::filesystem::path& path,
                             const LegacyAPIKeys* keep_legacy = nullptr);

}  // namespace zv
