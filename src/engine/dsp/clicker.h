#pragma once
// The room metronome's click generator and the local tap click. The generator follows the
// pattern word and its stamp from the engine core: it starts the bar grid at the pattern's
// start time, resumes the phase that the previous stream published when the device is
// reopened, and lets tempo, beat and accent changes take effect at the next beat. After each
// call it publishes its position for the next stream.
//
// Which thread may call what: run(), tap(), click_sample() and click_samples() run on the
// output callback (no allocation, no lock, no wait); the Published record is written by run()
// only and read with its sequence check. Packing and unpacking words runs anywhere.
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>

namespace vt::clicker {

inline constexpr std::uint64_t kTapSamples = 1440;  // 30 ms; a position at or past it is idle
inline constexpr double kClickSeconds = 0.03;
inline constexpr std::int64_t kResumeWindowUs = 10000000;

// The pattern word: bit 0 on, bits 1-2 subdivision, 3-7 beats per bar (0 counts as 1), 8-23
// accents (bit b: beat b of the bar, b mod 16), 24-39 tempo in BPM × 100, 40-47 spare.
struct Pattern {
  double tempo = 0;  // BPM
  std::uint16_t accents = 0;
  bool on = false;
  std::uint8_t subdivision = 0;  // clicks per beat; 0 = none
  std::uint8_t beats = 0;
  std::uint8_t spare = 0;
  bool operator==(const Pattern&) const = default;
};

Pattern from_word(std::uint64_t word);
std::uint64_t to_word(const Pattern& p);  // tempo as round(tempo × 100), at most 65535
// Differs in subdivision, beats, accents or tempo.
bool rhythm_differs(const Pattern& a, const Pattern& b);
// Samples per beat: trunc(2880000 / tempo); a tempo of 0 gives the largest value.
std::uint64_t beat_length(double tempo);

// The generator's published state (in the engine core), for the next stream after a reopen.
struct Published {
  std::atomic<std::uint32_t> sequence{0};  // odd while being written
  std::atomic<std::uint64_t> position{0};
  std::atomic<std::uint64_t> pattern{0};
  std::atomic<std::uint64_t> stamp{0};  // low 32: engine clock at the end of the last call
};

struct Clicker {
  std::optional<Pattern> current;
  std::optional<Pattern> pending;
  std::uint64_t countdown = 0;     // samples to the next beat while a pattern is pending
  std::uint64_t position = 0;      // samples since the bar grid's origin
  std::uint64_t last_stamp = 0;
  bool first_call = true;
  std::uint64_t tap_position = kTapSamples;
};

// The click at `position` of the grid of `p` (0 between clicks).
float click_sample(const Pattern& p, std::uint64_t position);
// click_sample() at `position`, `position` + 1, … into `out` (position + out.size() must not
// pass the largest u64): the divisions once, then the place on the grid counted on.
void click_samples(const Pattern& p, std::uint64_t position, std::span<float> out);

// One call of clicks.size() engine frames: pattern `word` with `stamp` (low 32 bits the
// pattern's start on the engine clock, high 32 the epoch), `clock` the engine clock (µs, low
// 32 bits) at the start of the call. Fills `clicks` (zeros when off) and publishes. Returns
// whether the metronome runs, i.e. whether its blocks are to be sent.
bool run(Clicker& c, Published& published, std::uint64_t word, std::uint64_t stamp,
         std::uint32_t clock, std::span<float> clicks);

// The tap click: `tapped` restarts it; adds the rest of it into the buses with the gains.
void tap(Clicker& c, bool tapped, std::span<float> left, std::span<float> right, float left_gain,
         float right_gain);

}  // namespace vt::clicker
