#pragma once
// The backing track's conversion to 48000 Hz: a synchronous converter that filters and
// changes the rate in the frequency domain, chunk by chunk with overlap-add.
//
// Which thread may call what: any ordinary thread (allocates; plans its transforms under a
// process-wide lock, the transform library's planner being shared).
#include <cstdint>
#include <expected>
#include <memory>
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

// The same conversion fed piece by piece, for audio too long to hold whole as floats: the
// frames given so far come out as soon as whole chunks allow, and finish() adds the rest, so
// that the output equals resample_to_48k's of everything given.
class Resampler {
 public:
  // For `channels` (1 or 2) at `rate`; kConverterFailed when the converter cannot be built.
  [[nodiscard]] static std::expected<Resampler, std::string> make(std::uint32_t rate, std::size_t channels);
  Resampler(Resampler&&) noexcept;
  Resampler& operator=(Resampler&&) noexcept;
  ~Resampler();

  // `frames` frames of each channel: planes[c] points at channel c's.
  void push(const float* const* planes, std::size_t frames);
  // The partial chunk padded with silence and the filter's tail, cut at ⌊frames given ·
  // 48000 / rate⌋ frames in all.
  void finish();
  // The converted frames not taken yet, channel by channel (all equally long).
  [[nodiscard]] std::size_t ready_frames() const;
  [[nodiscard]] const float* ready(std::size_t channel) const;
  void take_ready();

 private:
  struct Impl;
  explicit Resampler(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vt::pgm
