// The relay broker as the sandbox plays it: JSON-RPC over HTTP POST at "/",
// and GET /v1/info as its health probe.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/control/http.h"

namespace zv::sandbox {

class Broker {
 public:
  Broker();
  HttpHandler handler();
  std::uint64_t registrations() const { return next_uid_.load() - 1000; }

 private:
  std::atomic<std::uint64_t> next_uid_{1000};
};

}  // namespace zv::sandbox
