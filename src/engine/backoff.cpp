#include "engine/backoff.h"

#include <array>
#include <cstdint>
#include <random>

#include "platform/random.h"

namespace vt::backoff {
namespace {

// 53 random bits as a double in [0, 1), from a generator each thread seeds once from the
// system's random source.
double draw() {
  thread_local std::mt19937_64 generator = [] {
    std::array<std::uint8_t, 8> seed{};
    std::uint64_t value = 0x9E3779B97F4A7C15ull;
    if (random::fill(seed)) {
      value = 0;
      for (const std::uint8_t b : seed) value = value << 8 | b;
    }
    return std::mt19937_64(value);
  }();
  return static_cast<double>(generator() >> 11) * 0x1.0p-53;
}

}  // namespace

Duration next_delay(Backoff& b) { return next_delay(b, b.jitter ? draw() : 0.0); }

Duration next_delay(Backoff& b, double r) {
  const Duration d = b.current;
  b.current = d > kCap / 2 ? kCap : d * 2;
  if (!b.jitter) return d;
  const double seconds = std::chrono::duration<double>(d).count() * (1.0 + 0.2 * (2.0 * r - 1.0));
  return std::chrono::round<Duration>(std::chrono::duration<double>(seconds));
}

void reset(Backoff& b) { b.current = b.initial > kCap ? kCap : b.initial; }

}  // namespace vt::backoff
