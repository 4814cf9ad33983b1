#pragma once
// A retry delay that doubles after each use up to 30 s, handed out with a random spread of
// plus or minus 20 % when its jitter is on.
//
// The record has no lock of its own: whoever shares one guards it. Any ordinary thread.
#include <chrono>

namespace vt::backoff {

using Duration = std::chrono::nanoseconds;

inline constexpr Duration kCap = std::chrono::seconds(30);

struct Backoff {
  Duration initial{};
  Duration current{};
  bool jitter = false;
};

// A record whose current delay is its initial delay.
constexpr Backoff make(Duration initial, bool jitter) { return Backoff{initial, initial, jitter}; }

// Hands out the current delay (times 1 + 0.2 * (2r - 1) with jitter on, r drawn uniformly
// from [0, 1)) and doubles the current delay, at most to 30 s.
Duration next_delay(Backoff& b);
// The same with `r` given (tests; r in [0, 1)).
Duration next_delay(Backoff& b, double r);

// The current delay becomes the initial delay, at most 30 s.
void reset(Backoff& b);

}  // namespace vt::backoff
