/*
 * Turns running totals into rates and a JSON status record. The previous sample and its rates
 * change only under the mutex, while the totals are atomics read without it.
 */
#include "core/proxy/stats.h"

namespace zv {

stats::stats(NowFn now) : now_(now ? std::move(now) : NowFn([] { return Clock::now(); })) {}

std::pair<double, double> stats::sample() {
  std::lock_guard lock(mu_);
  std::int64_t u = up.load(std::memory_order_relaxed);
  std::int64_t d = down.load(std::memory_order_relaxed);
  TimePoint now = now_();
  if (lastAt_) {
    auto elapsed = std::chrono::duration<double>(now - *lastAt_).count();
    // The baseline stays put, so the window keeps growing: after a sample at 0 s, a poll at 0.3 s
    // gets the old rates and one at 0.6 s measures the full 0.6 s. This also rules out dividing by
    // zero.
    if (elapsed < 0.5) return {upRate_, downRate_};
    upRate_ = static_cast<double>(u - lastUp_) / elapsed;
    downRate_ = static_cast<double>(d - lastDown_) / elapsed;
  }
  lastAt_ = now;
  lastUp_ = u;
  lastDown_ = d;
  return {upRate_, downRate_};
}

nlohmann::ordered_json stats::snapshot() {
  auto [ur, dr] = sample();
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["up_bytes"] = up.load(std::memory_order_relaxed);
  o["down_bytes"] = down.load(std::memory_order_relaxed);
  o["up_rate"] = static_cast<std::int64_t>(ur);
  o["down_rate"] = static_cast<std::int64_t>(dr);
  o["nconns"] = nconns.load(std::memory_order_relaxed);
  o["active"] = active.load(std::memory_order_relaxed);
  return o;
}

}  // namespace zv
