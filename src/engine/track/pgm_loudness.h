#pragma once
// The backing track's loudness after ITU-R BS.1770 (integrated, gated) and the playback gain
// that brings it to -30 LUFS without lifting its peak above 0.891.
//
// Which thread may call what: any ordinary thread (allocates).
#include <cstdint>
#include <optional>
#include <span>

#include "engine/track/pgm.h"

namespace vt::pgm {

inline constexpr double kTargetLufs = -30.0;
inline constexpr double kMaxBoostDb = 12.0;
inline constexpr double kBoostPeak = 0.891;

// The mean of the block powers whose loudness lies strictly above `gate` (LUFS); none when
// no block does.
[[nodiscard]] std::optional<double> gated_mean_power(std::span<const double> powers, double gate);

// The track's integrated loudness in LUFS; none when it is silent or shorter than 400 ms.
[[nodiscard]] std::optional<double> integrated_loudness(const Track& track);

// The largest |sample| / 32767 of the track.
double peak_of(const Track& track);

// The linear gain for a loudness (none: 1) and a peak.
float gain_for(std::optional<double> loudness, double peak);

// gain_for() of the track's own figures.
float loudness_gain(const Track& track);

}  // namespace vt::pgm
