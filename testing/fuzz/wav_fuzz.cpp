// The audio-file decoder (backing tracks and the engine's test input) on arbitrary WAVE
// files: bytes that start as a RIFF/WAVE file, held at the very end of their own allocation
// so that one byte read past them is outside. It never reads outside them; what it accepts
// is whole frames of one or two channels, and what it refuses gets one of its own texts.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>

#include "engine/track/pgm.h"
#include "testing/fuzz/track_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 12 || std::memcmp(data, "RIFF", 4) != 0 || std::memcmp(data + 8, "WAVE", 4) != 0) return 0;
  const auto copy = std::make_unique<std::uint8_t[]>(size);
  std::memcpy(copy.get(), data, size);
  vt::fuzz::check_track(vt::pgm::decode_file(std::span<const std::uint8_t>(copy.get(), size), "fuzz.wav"));
  return 0;
}
