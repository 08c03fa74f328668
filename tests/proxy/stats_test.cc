// Traffic counters: rate sampling with an injected clock and the snapshot.
#include <gtest/gtest.h>

#include "core/proxy/stats.h"

#include <thread>
#include <vector>

namespace zv {
namespace {

struct FakeClock {
  TimePoint now = TimePoint(std::chrono::seconds(1000));
  stats::NowFn fn() {
    return [this] { return now; };
  }
};

TEST(Stats, RateSampling) {
  FakeClock clk;
  stats st(clk.fn());
  using ms = std::chrono::milliseconds;
  // Each step moves the clock, adds bytes, samples and expects the rates.
  struct Step {
    ms advance;
    std::int64_t addUp, addDown;
    double wantUp, wantDown;
  } steps[] = {
      {ms(0), 500, 100, 0, 0},          // the first sample reports nothing
      {ms(1000), 1000, 4000, 1000, 4000},
      {ms(499), 9999, 9999, 1000, 4000},  // within half a second: unchanged
      {ms(1), 1, 2, 20000, 20002},        // 0.5 s after the last real sample
      {ms(2000), 0, 0, 0, 0},
      {ms(250), 3000, 0, 0, 0},
      {ms(250), 0, 3000, 6000, 6000},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const auto& s = steps[i];
    clk.now += s.advance;
    st.up += s.addUp;
    st.down += s.addDown;
    auto [u, d] = st.sample();
    EXPECT_DOUBLE_EQ(u, s.wantUp) << "step " << i;
    EXPECT_DOUBLE_EQ(d, s.wantDown) << "step " << i;
  }
}

TEST(Stats, SnapshotKeysAndWholeRates) {
  FakeClock clk;
  stats st(clk.fn());
  st.snapshot();  // first sample
  st.up = 1001;
  st.down = 2;
  st.nconns = 7;
  st.active = 3;
  clk.now += std::chrono::milliseconds(2000);
  auto j = st.snapshot();
  EXPECT_EQ(j.dump(),
            R"({"up_bytes":1001,"down_bytes":2,"up_rate":500,"down_rate":1,"nconns":7,"active":3})");
  // A second read within half a second shows the same rates.
  st.up = 5000;
  clk.now += std::chrono::milliseconds(100);
  auto again = st.snapshot();
  EXPECT_EQ(again["up_rate"], 500);
  EXPECT_EQ(again["up_bytes"], 5000);
}

TEST(Stats, ConcurrentCountersAndSamples) {
  stats st;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        st.up += 3;
        st.down += 1;
        if (i % 1000 == 0) st.sample();
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(st.up.load(), 4 * 10000 * 3);
  EXPECT_EQ(st.down.load(), 4 * 10000);
}

}  // namespace
}  // namespace zv
