#pragma once
// The RIFF/WAVE reader for audio files from outside (test input, backing tracks): 16-bit PCM,
// mono or stereo, at 48000 Hz. Every length in the file is checked against the bytes there
// are by comparison, never by a subtraction that could wrap.
//
// Any ordinary thread (allocates); never the audio callbacks.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vt::wav {

struct Pcm {
  std::vector<std::int16_t> samples;  // interleaved
  std::uint32_t channels = 0;         // 1 or 2
};

// The file's samples; none when it is not a WAVE file of that kind. Chunks before "data" are
// walked with their pad bytes; a "data" chunk cut short keeps its whole frames.
[[nodiscard]] std::optional<Pcm> read(std::span<const std::uint8_t> bytes);

}  // namespace vt::wav
