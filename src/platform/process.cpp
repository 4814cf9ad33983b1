/*
 * Reads the process id and the wall clock through POSIX calls.
 */
#include "platform/process.h"

#include <ctime>
#include <unistd.h>

namespace vt::process {

std::uint32_t id() { return static_cast<std::uint32_t>(::getpid()); }

std::uint64_t unix_time_us() {
  timespec ts{};
  // A failed clock read gives 0 too.
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
  // Rounds down: 2 s and 1999 ns give 2000001.
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

}  // namespace vt::process
