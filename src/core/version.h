#pragma once

#include <string>

namespace zv {

// The client version: the build-time override when set, else the version
// file compiled into the program, trimmed.
const std::string& clientVersion();

// The User-Agent of the account backend's requests: "Zorvane/<version> (<os>)".
const std::string& backendUserAgent();

}  // namespace zv
