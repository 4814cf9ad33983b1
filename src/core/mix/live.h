#pragma once
// The broadcast bus of the sound engineer's seat: per-source faders (level, pan, mute), an
// optional delay line per source, the shared reverb with a send level, a master level and a
// peak limiter; plus, for the stream's timed metadata, which sources were present and how loud
// in every 4800-frame window. The live push runs it for every block it encodes; the output
// callback runs it without level windows for the engineer's own listening.
//
// Which thread may call what:
// - The mixer's owning thread, including the output callback (no lock, no wait, and no
//   allocation as long as `windows` is null): mix_block(), mix_source(), db_gain(),
//   pan_gains().
// - Ordinary threads only (they allocate): new_mixer(), apply_change(), fader_table(),
//   faders_from_list(), set_delay(); mix_block()/mix_source() with level windows (a window
//   list grows, a window opens).
// A LiveMixer is used by one thread at a time; settings change between blocks only.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "core/control/control.h"
#include "core/mix/reverb.h"

namespace vt::live {

// The mix settings: optional master level and reverb send, and fader changes by source id,
// each field optional. Same record as the change that updates it.
using LiveMixState = control::LiveMixChange;

// One fader in flat form, every field present (the relay's broadcast-mix entry).
using FaderValue = control::LiveMixFader;

inline constexpr std::uint32_t kWindowFrames = 4800;

// Stereo frames interleaved, zeroed when made; delays a source by its length.
struct DelayLine {
  std::uint16_t id = 0;
  std::vector<float> frames;
  std::size_t pos = 0;  // in frames
};

struct Limiter {
  float gain = 1.0f;
  float release = 0;            // share of the gap to 1 recovered per frame
  std::uint32_t hold = 0;       // frames the gain stays after a reduction
  std::uint32_t hold_left = 0;
};

// One frame through a peak limiter with ceiling 0.891: the frame is scaled and clamped to
// −1..+1 (a sample that is not a number becomes 0; the other side then sets the peak).
// Audio threads: allocation-free.
void limit_frame(Limiter& limiter, float& left, float& right);

struct LiveMixer {
  LiveMixState state;
  std::vector<DelayLine> delays;
  reverb::Reverb reverb;  // reverb::new_stereo(); without one the send stays silent
  Limiter limiter;
};

// One input of a block. Mono when channels is 0 or 1, otherwise interleaved stereo pairs.
struct LiveSource {
  std::span<const float> samples;
  std::uint32_t channels = 1;
  std::uint16_t id = 0;
  bool mute = false;  // default when no fader names the source
  bool dry = false;   // mixed after the reverb, never sent into it
};

struct SourceLevel {
  std::uint16_t id = 0;
  float peak = 0;
  bool operator==(const SourceLevel&) const = default;
};

struct LevelWindow {
  std::uint64_t number = 0;
  std::vector<SourceLevel> levels;  // in order of first appearance
};

// Open windows are numbered on from `next`, which is the number of the first open one.
struct LevelWindows {
  std::deque<LevelWindow> open;
  std::vector<LevelWindow> closed;  // the owner drains these
  std::uint64_t next = 0;
  std::uint32_t position = 0;  // frames already in the first open window, 0..4799
};

// The gain convention: the silence floor and below, infinite or not a number is silence;
// otherwise 10^(min(db, top) / 20) (level.h).
float db_gain(float db);

// Pan p (not finite counts as 0, clamped to −1..+1): left gain × min(1 − p, 1), right gain ×
// min(1 + p, 1), so the centre keeps full level on both sides.
struct PanGains {
  float left = 0;
  float right = 0;
};
PanGains pan_gains(float gain, float pan);

// A mixer as the live push makes it: a fresh reverb, limiter gain 1, 100 ms release
// (1 − e^(−1/4800)), 25 ms hold (1200 frames).
LiveMixer new_mixer();

// Merges `change` into `state`: a present master level or reverb replaces the stored one; a
// fader is merged into the entry with its id (present fields replace, absent ones leave the
// stored value) or appended as it is. Also merges a change into a pending change.
void apply_change(LiveMixState& state, const control::LiveMixChange& change);

// The same merge into the flat form; a new id takes 0 dB, centre and unmuted for what the
// change leaves out.
void fader_table(const control::LiveMixChange& change, float& master_db, std::uint8_t& reverb,
                 std::vector<FaderValue>& entries);

// Makes the mixer's settings the given whole mix, every field present.
void faders_from_list(LiveMixer& mixer, float master_db, std::uint8_t reverb,
                      std::span<const FaderValue> entries);

// Removes every delay line of `id`; with frames > 0 adds a new silent one of that length.
void set_delay(LiveMixer& mixer, std::uint16_t id, std::size_t frames);

// One block into `out` (interleaved stereo, out.size() / 2 frames): every source under its
// fader; with a reverb send the non-dry sources are mixed first, the reverb added at
// send × 0.5 / 100, then the dry ones; then the master level and the limiter, the result
// clamped to −1..+1 (not a number becomes 0). With windows, the block's frames move the
// window position on and full windows move to the closed list.
void mix_block(LiveMixer& mixer, std::span<const LiveSource> sources, std::span<float> out,
               LevelWindows* windows);

// Adds one source into `out` under its fader (part of mix_block; does not move the window
// position). A silent source without a delay line is not mixed, only listed with level 0 in
// each window the block touches; a source shorter than the block continues as silence.
void mix_source(LiveMixer& mixer, const LiveSource& source, std::span<float> out,
                LevelWindows* windows);

}  // namespace vt::live
