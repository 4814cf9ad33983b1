/*
 * Mixes a block of sources into one stereo bus and tracks each source's peak per level window.
 * mix_block clears the output, has mix_source add each source under its fader, pan and delay line,
 * adds the reverb if there is a send, then applies the master level and limit_frame. Delay
 * positions, the reverb, the limiter gain and the window position carry over from block to block,
 * so a mixer must get its blocks in playing order. Changing faders leaves that running state
 * alone, while set_delay discards the sound held in a line.
 */
#include "core/mix/live.h"

#include <algorithm>
#include <cmath>

#include "core/mix/level.h"
#include "core/mix/engine_rate.h"

namespace vt::live {
namespace {

// About 1 dB below full scale: 20 × log10(0.891) ≈ −1.0.
constexpr float kLimit = 0.891f;

// The offset counts from the first open window. Missing windows are opened in turn, so numbers
// stay consecutive: with next 7 and one window open, offset 2 adds 8 and 9.
LevelWindow& window_at(LevelWindows& w, std::size_t offset) {
  while (w.open.size() <= offset) w.open.push_back({.number = w.next + w.open.size()});
  return w.open[offset];
}

void note_level(LevelWindows& w, std::size_t offset, std::uint16_t id, float peak) {
  LevelWindow& window = window_at(w, offset);
  for (SourceLevel& l : window.levels) {
    if (l.id == id) {
      l.peak = std::max(l.peak, peak);
      return;
    }
  }
  window.levels.push_back({id, peak});
}

DelayLine* delay_of(LiveMixer& mixer, std::uint16_t id) {
  for (DelayLine& d : mixer.delays)
    if (d.id == id) return &d;
  return nullptr;
}

inline float clamp_unit(float x) {
  if (x > 1.0f) return 1.0f;
  if (x < -1.0f) return -1.0f;
  // Not a number fails both comparisons above and becomes 0 here.
  return x == x ? x : 0.0f;
}

}  // namespace

float db_gain(float db) {
  // Without the isinf test, plus infinity would be cut to the top and play at +24 dB.
  if (!(db > level::kSilenceDb) || std::isinf(db)) return 0;  // also not a number
  return std::pow(10.0f, std::min(db, level::kMaxDb) / 20.0f);
}

PanGains pan_gains(float gain, float pan) {
  const float p = std::isfinite(pan) ? std::clamp(pan, -1.0f, 1.0f) : 0.0f;
  // Only the side panned away from is lowered: gain 2 with pan 0.5 gives 1 on the left and 2 on
  // the right.
  return {gain * std::min(1.0f - p, 1.0f), gain * std::min(1.0f + p, 1.0f)};
}

LiveMixer new_mixer() {
  return {.reverb = reverb::new_stereo(),
          .limiter = {.gain = 1.0f,
                      .release = 1.0f - std::exp(-1.0f / (0.1f * float(engine_rate::kEngineRate))),
                      .hold = 1200}};
}

void apply_change(LiveMixState& state, const control::LiveMixChange& change) {
  // These test presence, not value, so a present 0 replaces the stored setting.
  if (change.master_db) state.master_db = change.master_db;
  if (change.reverb) state.reverb = change.reverb;
  for (const control::FaderChange& c : change.faders) {
    auto it = std::find_if(state.faders.begin(), state.faders.end(),
                           [&](const control::FaderChange& f) { return f.id == c.id; });
    if (it == state.faders.end()) {
      // Appended at once, so a second entry for the same new id in this change merges into it.
      state.faders.push_back(c);
      continue;
    }
    if (c.db) it->db = c.db;
    if (c.pan) it->pan = c.pan;
    if (c.mute) it->mute = c.mute;
  }
}

void fader_table(const control::LiveMixChange& change, float& master_db, std::uint8_t& reverb,
                 std::vector<FaderValue>& entries) {
  if (change.master_db) master_db = *change.master_db;
  if (change.reverb) reverb = *change.reverb;
  for (const control::FaderChange& c : change.faders) {
    auto it = std::find_if(entries.begin(), entries.end(),
                           [&](const FaderValue& f) { return f.id == c.id; });
    if (it == entries.end()) {
      entries.push_back({.id = c.id,
                         .db = c.db.value_or(0.0f),
                         .pan = c.pan.value_or(0.0f),
                         .mute = c.mute.value_or(false)});
      continue;
    }
    if (c.db) it->db = *c.db;
    if (c.pan) it->pan = *c.pan;
    if (c.mute) it->mute = *c.mute;
  }
}

void faders_from_list(LiveMixer& mixer, float master_db, std::uint8_t reverb,
                      std::span<const FaderValue> entries) {
  LiveMixState state{.master_db = master_db, .reverb = reverb};
  state.faders.reserve(entries.size());
  for (const FaderValue& e : entries)
    state.faders.push_back({.id = e.id, .db = e.db, .pan = e.pan, .mute = e.mute});
  // Faders missing from the list are dropped; delay lines, reverb and limiter run on.
  mixer.state = std::move(state);
}

void set_delay(LiveMixer& mixer, std::uint16_t id, std::size_t frames) {
  std::erase_if(mixer.delays, [&](const DelayLine& d) { return d.id == id; });
  if (frames > 0) mixer.delays.push_back({.id = id, .frames = std::vector<float>(2 * frames, 0.0f)});
}

void mix_source(LiveMixer& mixer, const LiveSource& source, std::span<float> out,
                LevelWindows* windows) {
  float level = 0, pan = 0;
  bool muted = source.mute;
  for (const control::FaderChange& f : mixer.state.faders) {
    if (f.id != source.id) continue;
    level = f.db.value_or(0.0f);
    pan = f.pan.value_or(0.0f);
    muted = f.mute.value_or(source.mute);
    break;
  }
  const float gain = muted ? 0.0f : db_gain(level);
  const PanGains g = pan_gains(gain, pan);
  const std::size_t frames = out.size() / 2;
  const std::uint32_t start = windows ? windows->position : 0;

  DelayLine* delay = delay_of(mixer, source.id);
  // A source with a delay line goes on even at gain 0, because its line must keep taking input and
  // giving up old frames.
  if (!delay && gain == 0.0f) {
    if (windows && frames > 0)
      for (std::size_t j = 0; j <= (start + frames - 1) / kWindowFrames; ++j)
        note_level(*windows, j, source.id, 0.0f);
    return;
  }

  const bool stereo = source.channels >= 2;
  const std::size_t have = stereo ? source.samples.size() / 2 : source.samples.size();
  const float* in = source.samples.data();
  std::size_t i = 0;
  while (i < frames) {
    // One segment per level window (the whole block when windows are not kept).
    std::size_t end = frames;
    // The segment stops at the next window edge: with start 4000 and 2000 frames, the first ends
    // at 800 and the second at 2000. Adding before subtracting keeps the unsigned arithmetic from
    // wrapping.
    if (windows) end = std::min(frames, (start + i) / kWindowFrames * kWindowFrames + kWindowFrames - start);
    float peak = 0;
    for (; i < end; ++i) {
      float l = 0, r = 0;
      if (i < have) {
        l = stereo ? in[2 * i] : in[i];
        r = stereo ? in[2 * i + 1] : l;
      }
      if (delay) {
        // The swap takes out the oldest frame and stores the new one in its place, so the delay
        // equals the length of the line.
        float* slot = delay->frames.data() + 2 * delay->pos;
        std::swap(l, slot[0]);
        std::swap(r, slot[1]);
        if (++delay->pos == delay->frames.size() / 2) delay->pos = 0;
      }
      const float ol = l * g.left, orr = r * g.right;
      out[2 * i] += ol;
      out[2 * i + 1] += orr;
      // With the running peak first, a sample that is not a number loses the comparison and is
      // ignored.
      peak = std::max({peak, std::fabs(ol), std::fabs(orr)});
    }
    if (windows) note_level(*windows, (start + end - 1) / kWindowFrames, source.id, peak);
  }
}

void mix_block(LiveMixer& mixer, std::span<const LiveSource> sources, std::span<float> out,
               LevelWindows* windows) {
  std::fill(out.begin(), out.end(), 0.0f);
  const std::size_t frames = out.size() / 2;
  const std::uint32_t send =
      mixer.state.reverb ? std::min<std::uint32_t>(*mixer.state.reverb, 100) : 0;

  if (send > 0) {
    for (const LiveSource& s : sources)
      if (!s.dry) mix_source(mixer, s, out, windows);
    // At this point the output holds only the non-dry sources, so it serves as the reverb's input.
    const float wet = reverb::begin_block(mixer.reverb, send);
    if (wet > 0)
      for (std::size_t i = 0; i < frames; ++i) {
        const reverb::Frame w = reverb::process(mixer.reverb, out[2 * i], out[2 * i + 1]);
        out[2 * i] += wet * w.left;
        out[2 * i + 1] += wet * w.right;
      }
    for (const LiveSource& s : sources)
      if (s.dry) mix_source(mixer, s, out, windows);
  } else {
    for (const LiveSource& s : sources) mix_source(mixer, s, out, windows);
    // Marks the reverb as stopped, so an old tail is not heard when the send returns.
    mixer.reverb.active = false;
  }

  if (windows && frames > 0) {
    // Opens every window the block reaches, even with no sources, so the loop below always has a
    // front window to close.
    window_at(*windows, (windows->position + frames - 1) / kWindowFrames);
    std::uint64_t position = windows->position + std::uint64_t{frames};
    while (position >= kWindowFrames) {
      position -= kWindowFrames;
      windows->next = windows->open.front().number + 1;
      windows->closed.push_back(std::move(windows->open.front()));
      windows->open.pop_front();
    }
    windows->position = static_cast<std::uint32_t>(position);
  }

  const float master = mixer.state.master_db ? db_gain(*mixer.state.master_db) : 1.0f;
  Limiter& lim = mixer.limiter;
  for (std::size_t i = 0; i < frames; ++i) {
    float l = out[2 * i] * master, r = out[2 * i + 1] * master;
    limit_frame(lim, l, r);
    out[2 * i] = l;
    out[2 * i + 1] = r;
  }
}

void limit_frame(Limiter& lim, float& left, float& right) {
  const float al = std::fabs(left), ar = std::fabs(right);
  // If both sides are not a number, so is the peak; the next comparison then fails and the target
  // is 1.
  const float peak = std::isnan(al) ? ar : std::isnan(ar) ? al : std::max(al, ar);
  const float target = peak > kLimit ? kLimit / peak : 1.0f;
  // Reduction is immediate: a peak of 1.782 sets the gain to 0.5. Any frame that needs the current
  // gain or less restarts the hold; otherwise the hold runs out before recovery starts.
  if (lim.gain >= target) {
    lim.gain = target;
    lim.hold_left = lim.hold;
  } else if (lim.hold_left > 0) {
    --lim.hold_left;
  } else {
    lim.gain += (1.0f - lim.gain) * lim.release;
  }
  left = clamp_unit(left * lim.gain);
  right = clamp_unit(right * lim.gain);
}

}  // namespace vt::live
