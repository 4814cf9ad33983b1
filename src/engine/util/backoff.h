#pragma once
// A retry delay: each use hands out the current delay and doubles it, up to 30 s; with jitter
// the handed-out value is spread by plus or minus 20 %.
//
// Which thread may call what: any ordinary thread. A Backoff has no lock of its own: its owner
// guards it (a room link keeps its two delays under one mutex). The jitter's random source is
// per thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>

namespace vt::backoff {

using Duration = std::chrono::nanoseconds;

inline constexpr Duration kCap = std::chrono::seconds(30);

struct Backoff {
  Duration initial{};
  Duration current{};
  bool jitter = true;
};

// A delay starting at `initial`.
Backoff make(Duration initial, bool jitter = true);

// Hands out the current delay (spread by the thread's random draw when jitter is on) and
// doubles the stored one, at most 30 s.
Duration next_delay(Backoff& b);
// The same with the draw given: `r` in [0, 1) spreads the delay by the factor 1 + 0.2 (2r − 1).
Duration next_delay(Backoff& b, double r);

// The next delay handed out is the initial one again (at most 30 s).
void reset(Backoff& b);

// Sleeps `delay` in slices of at most `slice`, looking at `stop` before each: true when the
// whole delay passed, false as soon as `stop` says so.
bool wait_unless(Duration delay, const std::function<bool()>& stop, Duration slice);

// A uniform draw in [0, 1) with 53 random bits from the calling thread's generator: SipHash-1-3
// of the empty message under two per-thread keys taken once from the system's random
// generator, the first key counting up by one per draw.
double random_unit();

// SipHash with `c` compression and `d` finalisation rounds of `message` under the keys
// (k0, k1); the draws use SipHash-1-3.
std::uint64_t siphash(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> message, int c, int d);
inline std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> message) {
  return siphash(k0, k1, message, 1, 3);
}

}  // namespace vt::backoff
