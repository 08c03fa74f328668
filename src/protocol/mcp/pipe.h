// An in-memory, unbuffered connection pair: what one end writes the other
// end reads, and a write completes only once the reader has taken every
// byte of it, so the pair itself never holds data. A tunnel stream sits
// behind the far end; the near end is what callers get as their Conn.
#pragma once

#include <utility>

#include "runtime/conn.h"

namespace zv::mcp {

// Both ends run on ex. close() of either end ends both directions for both
// (pending operations fail with a "closed" error); close_write() of one end
// lets the other read end of stream once it has read everything before it.
std::pair<ConnPtr, ConnPtr> makePipe(Executor ex, std::string near_address = "mcp-pipe",
                                     std::string far_address = "mcp-pipe");

}  // namespace zv::mcp
