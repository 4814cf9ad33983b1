#include "platform/system_memory.h"

#include <windows.h>

namespace vt::system_memory {

std::optional<std::uint64_t> available_bytes() {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  if (!::GlobalMemoryStatusEx(&status)) return std::nullopt;
  return std::uint64_t(status.ullAvailPhys);
}

}  // namespace vt::system_memory
