#include "platform/system_memory.h"

#include <windows.h>

#include <mutex>

namespace vt::system_memory {

std::optional<std::uint64_t> available_bytes() {
  // One caller at a time: Wine keeps the figure for a second and hands a caller that comes
  // while the first is still reading it a record of zeros, with success.
  static std::mutex one_at_a_time;
  std::lock_guard hold(one_at_a_time);
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  if (!::GlobalMemoryStatusEx(&status) || status.ullTotalPhys == 0) return std::nullopt;
  return std::uint64_t(status.ullAvailPhys);
}

}  // namespace vt::system_memory
