/*
 * Scans /proc/meminfo for the MemAvailable line and returns its figure in bytes, or none if the
 * file won't open or no line parses.
 */
#include "platform/system_memory.h"

#include <cstdio>
#include <cstring>

namespace vt::system_memory {

std::optional<std::uint64_t> available_bytes() {
  std::FILE* f = std::fopen("/proc/meminfo", "r");
  if (!f) return std::nullopt;
  std::optional<std::uint64_t> out;
  char line[256];
  while (std::fgets(line, sizeof line, f)) {
    unsigned long long kib = 0;
    if (std::strncmp(line, "MemAvailable:", 13) == 0 && std::sscanf(line + 13, "%llu", &kib) == 1) {
      // The kernel counts in KiB, so 2048 becomes 2097152 bytes.
      out = std::uint64_t(kib) * 1024;
      break;
    }
  }
  std::fclose(f);
  return out;
}

}  // namespace vt::system_memory
