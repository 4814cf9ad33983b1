#pragma once
// The notification sounds of the headphones, rendered once per audio open at the output rate:
// four synthesized chimes (0 to 3) and the time-warning cue (4), a recorded 16-bit clip carried
// as a WAV image. The bank also holds the two play slots the output callback runs: the chime
// slot (one of sounds 0 to 3) and the cue slot (sound 4), which sound together.
//
// Which thread may call what:
// - Audio opening's thread only (allocates): render(), cue_wav(), read_clip().
// - The output callback only (no allocation, no lock, no wait): take_requests(), start_cue(),
//   next_sample(), chime_playing(). The bank is otherwise immutable once rendered.
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace vt::chime {

inline constexpr std::size_t kSounds = 5;
inline constexpr std::size_t kCue = 4;
inline constexpr std::size_t kIdle = std::numeric_limits<std::size_t>::max();
inline constexpr float kChimePeak = 0.12589253f;  // −18 dBFS
inline constexpr float kCuePeak = 0.17782794f;    // −15 dBFS

// The cue clip's file layout: mono 16-bit PCM at 48000 Hz, samples from this byte on.
inline constexpr std::size_t kClipDataOffset = 4096;
inline constexpr std::size_t kClipSamples = 99072;  // 2.064 s

struct ChimeBank {
  std::array<std::vector<float>, kSounds> sounds;  // mono, at the output rate
  std::uint8_t chime = 0;        // sound of the chime slot, 0 to 3
  std::size_t chime_pos = kIdle; // a position at or past the sound's end is idle
  bool link_chime = false;       // the chime came from the room (stops when room audio does)
  std::size_t cue_pos = kIdle;
};

// All five sounds at `rate` Hz, both slots idle. A rate of 0 gives empty sounds.
ChimeBank render(std::uint32_t rate);

// The application's cue clip as a WAV file: "fmt " chunk, a filler chunk, then the "data"
// chunk whose samples begin at kClipDataOffset.
std::vector<std::uint8_t> cue_wav();

// Up to kClipSamples samples from kClipDataOffset of a clip file, each divided by 32768.
std::vector<float> read_clip(std::span<const std::uint8_t> wav);

// One call's chime requests, each already taken (exchanged with 0) by the caller; 0 = none.
// A room request (1 to 4) counts only while room audio is on; an engine request of 5 or more
// counts as none. With room audio off a playing room chime stops at once. An engine request
// wins (raised to the room's when that is higher) and clears the room flag; a room request
// alone keeps the flag of a chime still playing, otherwise sets it.
void take_requests(ChimeBank& bank, std::uint8_t engine_request, std::uint8_t link_request,
                   bool room_audio);

// Restarts the cue from its first sample.
void start_cue(ChimeBank& bank);

bool chime_playing(const ChimeBank& bank);

// The next mono sample of both slots together (0 when idle); the slots advance.
float next_sample(ChimeBank& bank);

}  // namespace vt::chime
