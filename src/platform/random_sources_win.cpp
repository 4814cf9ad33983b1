#include "platform/random_sources.h"

#include <windows.h>
// windows.h first: the two below need its types.
#include <bcrypt.h>
#include <ntsecapi.h>

#include <algorithm>

namespace vt::random_sources {
namespace {

// Both take at most a ULONG's worth of bytes per call.
constexpr std::size_t kChunk = 1u << 30;

}  // namespace

std::uint32_t primary(std::span<std::uint8_t> out) {
  for (std::size_t done = 0; done < out.size();) {
    const std::size_t n = std::min(kChunk, out.size() - done);
    const NTSTATUS status = ::BCryptGenRandom(nullptr, out.data() + done, static_cast<ULONG>(n),
                                              BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) return static_cast<std::uint32_t>(status);
    done += n;
  }
  return 0;
}

std::uint32_t fallback(std::span<std::uint8_t> out) {
  for (std::size_t done = 0; done < out.size();) {
    const std::size_t n = std::min(kChunk, out.size() - done);
    if (!RtlGenRandom(out.data() + done, static_cast<ULONG>(n))) {
      const DWORD error = ::GetLastError();
      return error != 0 ? static_cast<std::uint32_t>(error) : ERROR_GEN_FAILURE;
    }
    done += n;
  }
  return 0;
}

}  // namespace vt::random_sources
