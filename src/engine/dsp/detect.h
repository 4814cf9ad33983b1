#pragma once
// Finds the input channel that carries the instrument while none is selected: learns each
// channel's quiet level, looks for channels clearly above it, prefers a genuine stereo pair
// (two active neighbours that are not copies of each other) over one channel, and adopts a
// choice once three 2400-frame windows in a row agree.
//
// Which thread may call what: begin() and feed() run on the input device's thread (no
// allocation, no lock, no wait); the Detector belongs to the input callback's state.
// Publishing a decision (input mask, stereo flag, echo pause) is the caller's.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace vt::detect {

inline constexpr std::size_t kMaxChannels = 32;
inline constexpr std::uint64_t kWindowFrames = 2400;  // 50 ms at 48000 Hz; counted in device frames
inline constexpr float kActiveLevel = 0.0056f;        // about −45 dBFS
inline constexpr float kAboveFloor = 10.0f;
inline constexpr double kCopyCorrelation = 0.98;
inline constexpr float kCopyLevelRatio = 1.4125f;     // 3 dB
inline constexpr std::uint32_t kAgreeingWindows = 3;

enum class Kind : std::uint8_t { mono = 0, stereo = 1, none = 2 };

// A mono channel, or a stereo pair starting at `channel` (always even).
struct Decision {
  Kind kind = Kind::none;
  std::uint32_t channel = 0;
  bool operator==(const Decision&) const = default;
};

// The input mask of a decision: bit c for mono, bits c and c + 1 for stereo; 0 for none.
std::uint64_t mask_of(Decision decision);

struct Detector {
  std::optional<std::uint32_t> restart_seen;  // none: not reset yet, the first begin() resets
  std::uint64_t width = 0;                    // channels examined
  std::array<float, kMaxChannels> peaks{};
  std::array<float, kMaxChannels> floors{};
  std::array<double, kMaxChannels / 2> cross{}, energy_left{}, energy_right{};
  std::uint64_t window_frames = 0;
  std::uint64_t excluded = 0;  // channels never chosen (the loopback mask)
  Decision last{};
  std::uint32_t streak = 0;
};

// Once per callback, before its frames: resets the block when `restarts` differs from the
// count it was last reset for (width = min(channels, 32), floors +infinity, no streak), and
// takes the excluded channels.
void begin(Detector& d, std::uint32_t restarts, std::size_t channels, std::uint64_t excluded);

// Runs over the callback's interleaved frames (`channels` samples each; a last partial frame
// is ignored) and returns the first decision taken in them, if any.
[[nodiscard]] std::optional<Decision> feed(Detector& d, std::span<const float> samples, std::size_t channels);

}  // namespace vt::detect
