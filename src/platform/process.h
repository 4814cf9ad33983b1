#pragma once
// Facts about the running process.
#include <cstdint>

namespace vt::process {

// The operating system's id of this process.
std::uint32_t id();

// Milliseconds since the Unix epoch from the system's most precise wall clock; 0 when the
// clock reads earlier than 1970.
std::uint64_t unix_time_ms();
// The same in microseconds.
std::uint64_t unix_time_us();

}  // namespace vt::process
