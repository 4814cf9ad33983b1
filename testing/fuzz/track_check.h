#pragma once
// What the audio-file decoder's fuzz targets require of its answer: a track is whole frames of
// one or two channels; a refusal is one of its texts.
#include <cstdlib>
#include <expected>
#include <string>

#include "engine/track/pgm.h"

namespace vt::fuzz {

inline void check_track(const std::expected<pgm::Track, std::string>& track) {
  if (!track) {
    if (track.error().empty()) std::abort();
    return;
  }
  if (track->channels != 1 && track->channels != 2) std::abort();
  if (track->samples.empty() || track->samples.size() % track->channels != 0) std::abort();
}

}  // namespace vt::fuzz
