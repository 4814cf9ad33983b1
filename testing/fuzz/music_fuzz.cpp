// The audio-file decoder (backing tracks) on arbitrary bytes named as a music file other than
// WAVE, the first byte choosing the name's extension (mp3, m4a, flac, ogg), the rest held at
// the very end of its own allocation; its answer is checked as the WAVE target's is.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>

#include "engine/track/pgm.h"
#include "testing/fuzz/track_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  static constexpr std::string_view kNames[] = {"fuzz.mp3", "fuzz.m4a", "fuzz.flac", "fuzz.ogg"};
  const std::size_t n = size - 1;
  const auto copy = std::make_unique<std::uint8_t[]>(n);
  std::memcpy(copy.get(), data + 1, n);
  vt::fuzz::check_track(vt::pgm::decode_file(std::span<const std::uint8_t>(copy.get(), n), kNames[data[0] % 4]));
  return 0;
}
