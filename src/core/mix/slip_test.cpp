#include "core/mix/slip.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace vt::slip {
namespace {

constexpr double kFrameUs = 4000.0 / 3.0;  // 64 samples at 48 kHz

struct Counted {
  std::uint64_t frame_index;
  std::uint64_t arrival_us;
};

// A sender that sends `per_call` frames in each call (calls every per_call frames of its
// device); the calls listed in `lost_before` come after the device lost that many frames'
// worth of cycles, and those in `late` come that much later than their time (the next call on
// time). Each frame arrives 20 ms after its call. Returns the lateness of every counted frame
// against its frame clock, with the slip taken off, in counting order, beside its index.
struct Sender {
  std::uint32_t per_call = 1;
  std::vector<std::pair<std::uint32_t, double>> lost_before;  // call, frames lost
  std::vector<std::pair<std::uint32_t, double>> late;         // call, µs late
};

std::vector<std::pair<std::uint64_t, double>> run(const Sender& s, std::uint32_t calls) {
  Tracker t;
  std::vector<std::pair<std::uint64_t, double>> out;
  double lost_us = 0;
  std::uint64_t frame = 0;
  for (std::uint32_t call = 0; call < calls; ++call) {
    for (const auto& [at, frames] : s.lost_before)
      if (at == call) lost_us += frames * kFrameUs;
    double late_us = 0;
    for (const auto& [at, us] : s.late)
      if (at == call) late_us = us;
    // The call sends what its period made: its frames' content ends at the call's time.
    const double sent = static_cast<double>(frame + s.per_call) * kFrameUs + lost_us + late_us + 5'000'000;
    for (std::uint32_t k = 0; k < s.per_call; ++k, ++frame) {
      take(t, static_cast<std::uint32_t>(sent), frame, static_cast<std::uint64_t>(sent + 20'000), kFrameUs,
           [&](std::uint64_t index, std::uint64_t arrival) {
             out.emplace_back(index, static_cast<double>(arrival) - static_cast<double>(index) * kFrameUs);
           });
    }
  }
  return out;
}

double spread(const std::vector<std::pair<std::uint64_t, double>>& lateness) {
  double lo = lateness.front().second, hi = lo;
  for (const auto& [i, l] : lateness) {
    lo = std::min(lo, l);
    hi = std::max(hi, l);
  }
  return hi - lo;
}

TEST(Slip, EveryFrameIsCountedOnce) {
  const Sender senders[] = {{1, {}, {}}, {1, {{50, 1}, {51, 1}, {120, 3}}, {{80, 900}}}, {7, {{30, 7}}, {{60, 5000}}}};
  for (const Sender& s : senders) {
    auto counted = run(s, 200);
    // Only the last calls' frames may still wait for their verdict.
    ASSERT_GE(counted.size(), 200u * s.per_call - kVerdictCalls * s.per_call);
    std::sort(counted.begin(), counted.end());
    for (std::size_t i = 0; i < counted.size(); ++i) ASSERT_EQ(counted[i].first, i);
  }
}

struct Case {
  const char* name;
  Sender sender;
  double lowest_spread_us, highest_spread_us;  // of the lateness counted over 200 calls
};

TEST(Slip, LostCyclesAreNoLatenessButLateCallsAre) {
  const Case cases[] = {
      {"a steady sender", {1, {}, {}}, 0, 2},
      {"frames lost one at a time", {1, {{20, 1}, {50, 1}, {90, 1}}, {}}, 0, 2},
      {"lost in calls one after the other", {1, {{50, 1}, {51, 1}, {53, 2}}, {}}, 0, 2},
      {"three lost at once", {1, {{40, 3}}, {}}, 0, 2},
      {"a call 900 µs late, the next on time", {1, {}, {{40, 900}}}, 898, 902},
      {"a call 5 ms late, then two more at 4 ms", {1, {}, {{40, 5000}, {41, 4000}, {42, 4000}}}, 4998, 5002},
      {"seven frames a call (a 448-frame device period)", {7, {}, {}}, 6 * kFrameUs - 2, 6 * kFrameUs + 2},
      {"seven a call, a period lost", {7, {{30, 7}, {70, 7}}, {}}, 6 * kFrameUs - 2, 6 * kFrameUs + 2},
      {"seven a call, one call 3 ms late", {7, {}, {{60, 3000}}}, 6 * kFrameUs + 2998, 6 * kFrameUs + 3002},
      {"below the rise that asks for a verdict", {1, {{20, 0.2}}, {}}, 0.2 * kFrameUs - 2, 0.2 * kFrameUs + 2},
  };
  for (const Case& c : cases) {
    const double s = spread(run(c.sender, 200));
    EXPECT_GE(s, c.lowest_spread_us) << c.name;
    EXPECT_LE(s, c.highest_spread_us) << c.name;
  }
}

TEST(Slip, MoreRisenFramesThanCanWaitCountAsLateness) {
  // 80 frames in one call 300 ms late: more than can wait for a verdict.
  Tracker t;
  std::size_t counted = 0;
  const auto count = [&](std::uint64_t, std::uint64_t) { ++counted; };
  take(t, 0, 0, 0, kFrameUs, count);
  for (std::uint64_t f = 1; f <= 80; ++f) take(t, 300'000, f, 300'000, kFrameUs, count);
  EXPECT_EQ(counted, 1u + kHeld);
  EXPECT_EQ(t.slip_us, 0.0);
}

TEST(Slip, ResetStartsAgainFromTheNextFrame) {
  Tracker t;
  const auto none = [](std::uint64_t, std::uint64_t) {};
  for (std::uint32_t f = 0; f < 10; ++f) take(t, static_cast<std::uint32_t>((f + (f >= 5 ? 2 : 0)) * 1333), f, 0, kFrameUs, none);
  EXPECT_GT(t.slip_us, 2000.0);
  reset(t);
  std::uint64_t arrival = 0;
  take(t, 77, 0, 500, kFrameUs, [&](std::uint64_t, std::uint64_t a) { arrival = a; });
  EXPECT_EQ(arrival, kBaseUs + 500);
}

TEST(Slip, TheSendersClockWrapsWithoutARise) {
  Tracker t;
  std::vector<double> lateness;
  const std::uint64_t start = 0xFFFF'F000;  // 4 ms before the 32-bit clock wraps
  for (std::uint64_t f = 0; f < 10; ++f) {
    const std::uint64_t sent = start + static_cast<std::uint64_t>(static_cast<double>(f) * kFrameUs);
    take(t, static_cast<std::uint32_t>(sent), f, sent, kFrameUs, [&](std::uint64_t index, std::uint64_t a) {
      lateness.push_back(static_cast<double>(a) - static_cast<double>(index) * kFrameUs);
    });
  }
  ASSERT_EQ(lateness.size(), 10u);
  for (double l : lateness) EXPECT_NEAR(l, lateness.front(), 1.0);
}

}  // namespace
}  // namespace vt::slip
