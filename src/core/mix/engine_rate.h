#pragma once
// The engine's sample rate: every stream in the room, the mix, the codec, the metronome, the
// backing track, a take and the broadcast run at it; a device at another rate is converted at
// the callbacks' edge. Any thread (a constant).
#include <cstdint>

namespace vt::engine_rate {

inline constexpr std::uint32_t kEngineRate = 48000;

}  // namespace vt::engine_rate
