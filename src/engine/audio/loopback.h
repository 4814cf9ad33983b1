#pragma once
// Finding inputs that carry what the player hears: each input channel's 10 ms level envelope
// against the headphone feed's over the last three seconds; a channel that follows it is no
// longer sent, and when every sent channel does, sending pauses until the page restores it.
//
// Which thread may call what: the check runs on the thread "audio" once a second; it only
// reads the callbacks' level rings and writes the core's atomics.
#include <cstdint>
#include <vector>

#include "engine/audio/audio_host_open.h"

namespace vt::loopback {

// Element k is samples[k + 1] − samples[k].
std::vector<float> first_differences(const std::vector<float>& samples);

// The best correlation of the two envelopes' differences over delays 0 to 20 slots; none when
// the headphone feed is too short, quiet or flat, or no delay could be judged.
[[nodiscard]] std::optional<double> similarity(const std::vector<float>& headphones, const std::vector<float>& input);

// One check at `now_slot` (10 ms units since the clock origin).
void check(audio_host::AudioHost& host, std::uint64_t now_slot);

// The current 10 ms slot of the host's clock.
std::uint64_t current_slot(const audio_host::AudioHost& host);

}  // namespace vt::loopback
