#pragma once
// The cycles a sender's device lost, read from the stream: every entry carries the sender's
// clock (µs, 32 bits, when its input call sent it) beside its frame counter. A device that
// loses a cycle makes no frame for it, so from then on every frame leaves one period later
// by the sender's clock than by its counter: lateness read against the counter would grow
// by that period at each loss, although nothing arrives later than before. The tracker
// keeps the sender's lost time (its slip: what clock − counter rose by and kept) and hands
// each arrival on with the slip taken off, so that lateness follows the sender's device.
//
// A rise of clock − counter is either a lost cycle (it lasts) or the sender's call running
// late (its next calls come on time and it falls back), and only the sender's next calls
// tell which. So the arrival of a frame whose clock − counter rose is held, its samples
// already written, until it falls back (it counts with its lateness: the call was late) or
// until kVerdictCalls more of the sender's calls have kept it up (a lost cycle: the slip
// grows by the rise, and the held frames count without it). Other frames are handed on at
// once. Clock − counter falling (a sender's device running fast, several frames sent in one
// call) only lowers the level that later rises are measured from: lateness already follows
// it. A stream whose clock never rises beyond its counter (every sender's, while its device
// loses nothing) is counted exactly as without the tracker.
//
// Audio threads (the output callback): take(), reset(); no allocation, no lock. A tracker
// belongs to one stream and one thread.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

namespace vt::slip {

// What a sender's clock may run ahead of its counter without a verdict: its callback's
// ordinary unevenness.
inline constexpr double kRiseUs = 333.0;
// The sender's calls (distinct clock readings) a rise must last to be a lost cycle.
inline constexpr std::uint32_t kVerdictCalls = 3;
// Frames held at most: a longer rise is taken for a late call (its lateness counts).
inline constexpr std::size_t kHeld = 64;

struct Held {
  std::uint64_t frame_index = 0;
  std::uint64_t arrival_us = 0;
  double rise_us = 0;      // clock − counter
  std::uint32_t call = 0;  // the sender's call it came in
};

struct Tracker {
  bool started = false;
  std::uint32_t last_clock = 0;   // sender clock of the last frame
  std::int64_t clock_us = 0;      // the sender's clock since the first frame, unwrapped
  double level_us = 0;            // clock − counter that rises are measured from
  double slip_us = 0;             // the sender's lost time since the first frame
  std::uint32_t call = 0;         // the sender's calls (distinct clock readings) so far
  std::array<Held, kHeld> held{};
  std::size_t held_count = 0;
};

// Arrival times handed on start here, so that a slip taken off never reaches below zero.
inline constexpr std::uint64_t kBaseUs = std::uint64_t{1} << 40;

// One frame's arrival: at `frame_index` of the receiving buffer's frame clock (frames of
// `us_per_frame`), sent at `sender_clock`, arrived at `arrival_us`. Calls
// `count(frame_index, arrival_us)` once for each frame when its lateness is known, this one
// or held ones (not always in their order): the arrival time is kBaseUs + arrival − the slip.
template <class Count>
void take(Tracker& t, std::uint32_t sender_clock, std::uint64_t frame_index, std::uint64_t arrival_us,
          double us_per_frame, Count&& count);

// Forgets the stream: the next frame starts it again (with the buffers' frame clock).
void reset(Tracker& t);

// ---- implementation of the template ---------------------------------------------------------

namespace detail {
inline std::uint64_t without_slip(std::uint64_t arrival_us, double slip_us) {
  const double t = static_cast<double>(kBaseUs) + static_cast<double>(arrival_us) - slip_us;
  return t > 0 ? static_cast<std::uint64_t>(t) : 0;
}
}  // namespace detail

template <class Count>
void take(Tracker& t, std::uint32_t sender_clock, std::uint64_t frame_index, std::uint64_t arrival_us,
          double us_per_frame, Count&& count) {
  if (!t.started) {
    t = {};
    t.started = true;
  } else {
    const auto step = static_cast<std::int32_t>(sender_clock - t.last_clock);
    if (step != 0) ++t.call;
    t.clock_us += step;
  }
  t.last_clock = sender_clock;
  const double rise = static_cast<double>(t.clock_us) - static_cast<double>(frame_index) * us_per_frame;
  const auto release_all = [&] {
    for (std::size_t i = 0; i < t.held_count; ++i)
      count(t.held[i].frame_index, detail::without_slip(t.held[i].arrival_us, t.slip_us));
    t.held_count = 0;
  };
  if (rise < t.level_us) t.level_us = rise;
  if (rise <= t.level_us + kRiseUs) {
    release_all();  // back at the level: what was held came from a late call
    count(frame_index, detail::without_slip(arrival_us, t.slip_us));
    return;
  }
  if (t.held_count == kHeld) release_all();
  t.held[t.held_count++] = {frame_index, arrival_us, rise, t.call};
  // A rise that lasted its calls is lost time: the slip grows by the lowest of the held
  // calls, and the frames of the calls at that level count without it (their frames above
  // it too: several frames of one call stand apart by their places in it); calls that rose
  // further wait for their own verdict. The call in progress waits for its end.
  while (t.held_count > 0 && t.call - t.held[0].call >= kVerdictCalls) {
    double lowest = t.held[0].rise_us;
    for (std::size_t i = 1; i < t.held_count && t.held[i].call != t.call; ++i)
      lowest = std::min(lowest, t.held[i].rise_us);
    t.slip_us += lowest - t.level_us;
    t.level_us = lowest;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < t.held_count;) {
      std::size_t end = i;
      double floor = t.held[i].rise_us;
      for (; end < t.held_count && t.held[end].call == t.held[i].call; ++end) floor = std::min(floor, t.held[end].rise_us);
      const bool settled = t.held[i].call != t.call && floor <= t.level_us + kRiseUs;
      for (; i < end; ++i) {
        if (settled)
          count(t.held[i].frame_index, detail::without_slip(t.held[i].arrival_us, t.slip_us));
        else
          t.held[kept++] = t.held[i];
      }
    }
    t.held_count = kept;
  }
}

}  // namespace vt::slip
