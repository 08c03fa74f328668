// The launcher: starts the service and shows the pages in a window, in the
// browser, or not at all, and owns the orderly shutdown.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace zv {

// One GET of url + "/v1/status": any response counts as up.
bool up(const std::string& url);
// Repeats up() every 300 ms until it succeeds or limit has passed.
void waitForUp(const std::string& url, std::chrono::milliseconds limit);

// The whole program; returns the exit status.
int runLauncher(const std::vector<std::string>& args, const std::string& program);

}  // namespace zv
