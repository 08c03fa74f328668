// How this machine describes itself to the account backend.
#pragma once

#include <string>

namespace zv {

// "zv-" and 32 lower-case hex digits from the system's secure random source.
std::string newDeviceID();

}  // namespace zv
