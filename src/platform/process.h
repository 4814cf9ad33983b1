#pragma once
// Facts about the running process.
#include <atomic>
#include <cstdint>

namespace vt::process {

// The operating system's id of this process.
std::uint32_t id();

// Microseconds since the Unix epoch from the system's most precise wall clock; 0 when the
// clock reads earlier than 1970.
std::uint64_t unix_time_us();
// Tests: unix_time_ms() reads `ms` from now on, for every thread, so that no stall of a busy
// machine ages what it stamps; 0 gives the clock back.
inline std::atomic<std::uint64_t> held_unix_time_ms{0};
inline void hold_unix_time_ms_for_testing(std::uint64_t ms) { held_unix_time_ms.store(ms); }
// The same in milliseconds (or the held time).
inline std::uint64_t unix_time_ms() {
  if (const std::uint64_t held = held_unix_time_ms.load(std::memory_order_relaxed)) return held;
  return unix_time_us() / 1000u;
}

}  // namespace vt::process
