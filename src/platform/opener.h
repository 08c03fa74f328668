// Opens a link in the user's default browser through the system's open
// command. Callers check that the URL is one they mean to open (an http or
// https URL with a host); the URL is passed as one argument, never through a
// shell.
#pragma once

#include <string>

#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/io.h"

namespace zv::platform {

// Starts this system's open command with url and returns without waiting for
// the browser. An error only when the command cannot be started.
Task<Result<void>> open_url(Context ctx, std::string url);

// The per-system backends behind open_url. The macOS one only runs a
// program, so it is built (and tested) everywhere.
Task<Result<void>> mac_open_url(Context ctx, std::string url);
#if defined(__linux__)
Task<Result<void>> xdg_open_url(Context ctx, std::string url);
#endif

// Starts program with url as its one argument, without waiting.
Task<Result<void>> start_opener(Context ctx, std::string program, std::string url);

}  // namespace zv::platform
