#include "platform/process.h"

#include <windows.h>

namespace vt::process {
namespace {

// FILETIME counts 100 ns ticks from 1601-01-01; the Unix epoch is this many ticks later.
constexpr std::uint64_t kUnixEpochTicks = 116444736000000000ull;

}  // namespace

std::uint32_t id() { return static_cast<std::uint32_t>(::GetCurrentProcessId()); }

std::uint64_t unix_time_us() {
  FILETIME ft{};
  ::GetSystemTimePreciseAsFileTime(&ft);
  const std::uint64_t ticks = (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  if (ticks < kUnixEpochTicks) return 0;
  return (ticks - kUnixEpochTicks) / 10u;
}

}  // namespace vt::process
