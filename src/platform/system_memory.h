#pragma once
// How much memory the machine can still give this process without swapping: the figure a
// large allocation (a long backing track) is checked against before it is made. Safe on any
// thread; never called from the audio callbacks.
#include <cstdint>
#include <optional>

namespace vt::system_memory {

// Bytes available for new allocations now (Linux: MemAvailable; Windows: the available
// physical memory); none when the system does not say (or gives no total).
[[nodiscard]] std::optional<std::uint64_t> available_bytes();

}  // namespace vt::system_memory
