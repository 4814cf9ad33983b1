#pragma once
// The backing track's conversion to 48000 Hz: a synchronous converter that filters and
// changes the rate in the frequency domain, chunk by chunk with overlap-add.
//
// Which thread may call what: any ordinary thread (allocates; plans its transforms under a
// process-wide lock, the transform library's planner being shared).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace vt::pgm {

inline constexpr const char* kConverterFailed = "轉取樣設定失敗";
inline constexpr std::uint32_t kRequestedChunk = 1024;

struct ChunkSizes {
  std::uint32_t in = 0;   // frames fed per chunk
  std::uint32_t out = 0;  // frames produced per chunk
};

// The chunk sizes for `rate` → 48000 Hz; none for a rate of 0 or one whose chunks would not
// fit memory.
[[nodiscard]] std::optional<ChunkSizes> chunk_sizes(std::uint32_t rate);

// One or two equally long channels at `rate`, converted to 48000 Hz: ⌊frames · 48000 / rate⌋
// frames each, the converter's own delay of half an output chunk removed.
[[nodiscard]] std::expected<std::vector<std::vector<float>>, std::string> resample_to_48k(std::vector<std::vector<float>> channels,
                                                                            std::uint32_t rate);

}  // namespace vt::pgm
