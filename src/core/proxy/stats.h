// Process-wide traffic counters of the local proxies and the rate sample the
// status report shows.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "runtime/io.h"

namespace zv {

struct stats {
  // The clock is injectable so rate tests need not sleep.
  using NowFn = std::function<TimePoint()>;
  explicit stats(NowFn now = {});

  // Updated by every relay task without a lock.
  std::atomic<std::int64_t> up{0};      // client -> far side, bytes
  std::atomic<std::int64_t> down{0};    // far side -> client, bytes
  std::atomic<std::int64_t> nconns{0};  // connections routed successfully
  std::atomic<std::int64_t> active{0};  // relays running now

  // Bytes per second since the previous sample; a sample less than half a
  // second after the previous one returns the stored rates unchanged, so
  // several readers polling at once do not see noise.
  std::pair<double, double> sample();
  // up_bytes, down_bytes, up_rate, down_rate (whole bytes per second),
  // nconns, active.
  nlohmann::ordered_json snapshot();

 private:
  NowFn now_;
  std::mutex mu_;  // serialises sample()
  std::optional<TimePoint> lastAt_;
  std::int64_t lastUp_ = 0, lastDown_ = 0;
  double upRate_ = 0, downRate_ = 0;
};

}  // namespace zv
