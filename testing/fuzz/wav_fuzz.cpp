// The WAVE reader on arbitrary bytes: it never reads outside them, and what it accepts is
// whole frames of one or two channels that the file's bytes can hold.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/codec/wav.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto pcm = vt::wav::read(std::span<const std::uint8_t>(data, size));
  if (!pcm) return 0;
  if (pcm->channels != 1 && pcm->channels != 2) std::abort();
  if (pcm->samples.size() % pcm->channels != 0) std::abort();
  if (2 * pcm->samples.size() + 44 > size) std::abort();
  return 0;
}
