#pragma once
// The backing-track player as the output callback reads it, and the file decoder that audio
// opening borrows for its test input.
// Stand-in: the player's fields the callback needs, and a decoder of 16-bit PCM WAV files
// only; loading, normalising, sharing and the other formats are completed with the
// backing-track work.
//
// Which thread may call what:
// - The output callback: try_lock() of `lock` only, then the guarded fields; the atomics.
// - Ordinary threads: everything, the guarded fields only while holding `lock` (they spin on
//   try_lock() with a yield: holders keep it for one buffer at most).
// - decode_file() runs on ordinary threads only (allocates).
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/own_track.h"
#include "engine/session.h"

namespace vt::pgm {

inline constexpr std::uint32_t kNoSource = 0xFFFFFFFF;

// Interleaved 16-bit samples at 48000 Hz.
struct Track {
  std::vector<std::int16_t> samples;
  std::uint32_t channels = 1;  // 1 or 2
};

struct PgmState {
  own_track::TryLock lock;
  // Guarded by `lock`:
  std::optional<Track> track;
  float gain = 1.0f;                         // loudness-normalising gain, linear
  std::unique_ptr<session::ChildLink> child;  // none: the track is not shared

  std::atomic<std::uint64_t> position{0};   // frames of the track; seeks move it
  std::atomic<std::uint8_t> playing{0};
  std::atomic<std::uint32_t> source_id{kNoSource};
  // The stream's frame counter; kept here so that it runs on across device reopens.
  std::atomic<std::uint32_t> send_counter{0};
};

struct Decoded {
  std::vector<std::int16_t> samples;  // interleaved, 48000 Hz
  std::uint32_t channels = 0;
};

// A file's audio as interleaved 16-bit samples at 48000 Hz; the error is the user's text
// "這個檔案讀不懂(試試 mp3、m4a、wav)". (For now: mono or stereo 16-bit PCM WAV at 48000 Hz.)
std::expected<Decoded, std::string> decode_file(std::span<const std::uint8_t> bytes,
                                                std::string_view path);

}  // namespace vt::pgm
