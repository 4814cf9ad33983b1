/*
 * Produces metronome clicks on a grid counted in samples from the bar origin, plus a separate tap
 * click that shares only the click waveform. Each call of run() unpacks the pattern word and uses
 * its stamp to choose between carrying on, queueing a change for the next beat, and starting or
 * resuming a grid. It then renders the call in stretches that end where a queued pattern takes
 * over, and finally publishes position, pattern and end time under a sequence counter. A new
 * stream's first call reads that record before overwriting it, which is how the phase survives a
 * reopen. One Clicker must be passed to successive calls, since the position lives there.
 */
#include "engine/dsp/clicker.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <utility>

#include "core/mix/engine_rate.h"

namespace vt::clicker {
namespace {


// A sine under a 6 ms decay, which is down to e⁻⁵, about 0.7 %, when the click is cut at 30 ms. It
// starts at phase 0, so a click's first sample is 0.
float click(double frequency, double gain, double t) {
  const float v = static_cast<float>(std::sin(2.0 * std::numbers::pi * frequency * t) *
                                     std::exp(-t / 0.006) * gain);
  return v * 0.3f;
}

std::uint64_t saturating_add(std::uint64_t a, std::int64_t d) {
  if (d >= 0) {
    const auto u = static_cast<std::uint64_t>(d);
    return a > std::numeric_limits<std::uint64_t>::max() - u ? std::numeric_limits<std::uint64_t>::max()
                                                             : a + u;
  }
  // Adding 1 before negating avoids overflow for the most negative value, which has no positive
  // counterpart: −3 becomes −(−2) + 1 = 3.
  const std::uint64_t u = static_cast<std::uint64_t>(-(d + 1)) + 1;
  return a < u ? 0 : a - u;
}

// Reads the previous stream's published state; none when it is being written, was never
// written, changed while read, or belongs to another epoch.
struct Resume {
  std::uint64_t position, pattern, stamp;
};
std::optional<Resume> read_published(const Published& p, std::uint64_t stamp) {
  // The acquire load pairs with the release increment that ends run()'s publishing, so an even
  // count makes the fields stored before it visible.
  const std::uint32_t seq = p.sequence.load(std::memory_order_acquire);
  if (seq & 1) return std::nullopt;
  const Resume r{p.position.load(std::memory_order_relaxed), p.pattern.load(std::memory_order_relaxed),
                 p.stamp.load(std::memory_order_relaxed)};
  // Keeps the three relaxed loads ahead of the second look at the counter; without it a
  // half-updated record could pass as unchanged.
  std::atomic_thread_fence(std::memory_order_acquire);
  if (p.sequence.load(std::memory_order_relaxed) != seq) return std::nullopt;
  if (r.stamp == 0 || (r.stamp >> 32) != (stamp >> 32)) return std::nullopt;
  return r;
}

}  // namespace

Pattern from_word(std::uint64_t w) {
  Pattern p;
  p.on = (w & 1) != 0;
  p.subdivision = static_cast<std::uint8_t>((w >> 1) & 3);
  p.beats = static_cast<std::uint8_t>((w >> 3) & 31);
  p.accents = static_cast<std::uint16_t>((w >> 8) & 0xFFFF);
  p.tempo = double((w >> 24) & 0xFFFF) / 100.0;
  p.spare = static_cast<std::uint8_t>((w >> 40) & 0xFF);
  return p;
}

std::uint64_t to_word(const Pattern& p) {
  // The negated comparison also catches NaN, and the upper limit is tested before the cast,
  // because converting an out-of-range double is undefined.
  const double t = std::round(p.tempo * 100.0);
  const std::uint64_t tempo = !(t > 0) ? 0 : t >= 65535.0 ? 65535 : static_cast<std::uint64_t>(t);
  // Subdivision and beats are masked, not clamped: 32 beats would be stored as 0.
  return std::uint64_t(p.on) | std::uint64_t(p.subdivision & 3) << 1 |
         std::uint64_t(p.beats & 31) << 3 | std::uint64_t(p.accents) << 8 | tempo << 24 |
         std::uint64_t(p.spare) << 40;
}

// `spare` is left out so that a change in it alone does not wait for a beat; run() copies it into
// the current pattern at once.
bool rhythm_differs(const Pattern& a, const Pattern& b) {
  return a.subdivision != b.subdivision || a.beats != b.beats || a.accents != b.accents ||
         a.tempo != b.tempo;
}

// 120 BPM gives 24000 samples. Tempo 0 divides to infinity and takes the upper limit, while a
// negative or huge tempo gives 0, which callers raise to 1 before dividing by it.
std::uint64_t beat_length(double tempo) {
  const double l = std::trunc(2880000.0 / tempo);
  if (!(l >= 0)) return 0;
  if (l >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(l);
}

// At 100 BPM with subdivision 3 a beat is 28800 samples and a subdivision 9600. Position 39000 is
// then 10200 into beat 1, so k = 1 with 600 samples gone: 12.5 ms into an 800 Hz click.
float click_sample(const Pattern& p, std::uint64_t position) {
  const std::uint64_t length = std::max<std::uint64_t>(beat_length(p.tempo), 1);
  const std::uint64_t s = p.subdivision;
  const std::uint64_t sub = std::max<std::uint64_t>(length / std::max<std::uint64_t>(s, 1), 1);
  const std::uint64_t beat = position / length;
  const std::uint64_t within = position % length;
  const std::uint64_t bar_beat = beat % std::max<std::uint64_t>(p.beats, 1);
  const std::uint64_t k = within / sub;
  const double t = double(within % sub) / double(engine_rate::kEngineRate);
  // `k >= s` silences subdivision 0 and also the samples left over when the beat does not divide
  // evenly: 29599 samples in thirds of 9866 leave one with k = 3.
  if (k >= s || t >= kClickSeconds) return 0.0f;
  if (within < sub) {
    // There are 16 accent bits but up to 31 beats, so beat 16 uses bit 0 again.
    const bool accented = (p.accents >> (bar_beat % 16)) & 1;
    return accented ? click(1500.0, 1.0, t) : click(1000.0, 0.6, t);
  }
  return click(800.0, 0.35, t);
}

// What click_sample() gives for each position, counted on from the first one's division.

void click_samples(const Pattern& p, std::uint64_t position, std::span<float> out) {
  const std::uint64_t length = std::max<std::uint64_t>(beat_length(p.tempo), 1);
  const std::uint64_t s = p.subdivision;
  const std::uint64_t sub = std::max<std::uint64_t>(length / std::max<std::uint64_t>(s, 1), 1);
  std::uint64_t beat = position / length;
  std::uint64_t within = position % length;
  std::uint64_t k = within / sub;  // the subdivision, and the sample in it
  std::uint64_t at = within % sub;
  for (float& o : out) {
    const double t = double(at) / double(engine_rate::kEngineRate);
    if (k >= s || t >= kClickSeconds) {
      o = 0.0f;
    } else if (within < sub) {
      const std::uint64_t bar_beat = beat % std::max<std::uint64_t>(p.beats, 1);
      const bool accented = (p.accents >> (bar_beat % 16)) & 1;
      o = accented ? click(1500.0, 1.0, t) : click(1000.0, 0.6, t);
    } else {
      o = click(800.0, 0.35, t);
    }
    // The end of the beat is tested first, so that left-over samples after the last full
    // subdivision never carry into the next beat's count.
    if (++within == length) {
      within = k = at = 0;
      ++beat;
    } else if (++at == sub) {
      at = 0;
      ++k;
    }
  }
}

bool run(Clicker& c, Published& published, std::uint64_t word, std::uint64_t stamp,
         std::uint32_t clock, std::span<float> clicks) {
  const Pattern p = from_word(word);
  // Used up even when the pattern is off, so only a stream whose very first call has the metronome
  // on can resume the published phase.
  const bool first = std::exchange(c.first_call, false);
  if (!p.on) {
    c.current.reset();
    c.pending.reset();
    c.last_stamp = stamp;
    std::fill(clicks.begin(), clicks.end(), 0.0f);
    return false;
  }
  if (stamp == c.last_stamp) {
    // Reached when the pattern comes back on with the stamp it had before, or on a first call with
    // stamp 0. The grid then starts at this call.
    if (!c.current) {
      c.current = p;
      c.position = 0;
    } else if (rhythm_differs(p, *c.current) && (!c.pending || rhythm_differs(p, *c.pending))) {
      // A change without a new start time: it waits for the next beat.
      c.pending = p;
    } else if (!rhythm_differs(p, *c.current)) {
      c.pending.reset();
      c.current->spare = p.spare;
    }
  } else {
    c.last_stamp = stamp;
    c.pending.reset();
    const std::optional<Resume> resume = first ? read_published(published, stamp) : std::nullopt;
    if (resume) {
      // The clock wraps at 32 bits; subtracting unsigned and reading the result as signed still
      // gives the short distance, so clock 5 after stamp 0xFFFFFFFB is 10 µs.
      const std::int32_t d = static_cast<std::int32_t>(clock - static_cast<std::uint32_t>(resume->stamp));
      if (std::abs(std::int64_t(d)) <= kResumeWindowUs) {
        c.position = saturating_add(resume->position, std::int64_t(d) * engine_rate::kEngineRate / 1000000);
        c.current = from_word(resume->pattern);
      } else {
        c.position = 0;
        c.current = p;
      }
    } else {
      // A start time still ahead gives a negative value and is held at 0. One 0.5 s in the past
      // puts the grid 24000 samples in.
      const std::int32_t since = static_cast<std::int32_t>(clock - static_cast<std::uint32_t>(stamp));
      c.position = std::uint64_t(std::max<std::int32_t>(since, 0)) * engine_rate::kEngineRate / 1000000;
      c.current = p;
    }
    // A resumed grid goes on with the published pattern, and a different word takes over only at
    // its next beat.
    if (rhythm_differs(p, *c.current)) c.pending = p;
  }
  if (c.pending) {
    const std::uint64_t l = std::max<std::uint64_t>(beat_length(c.current->tempo), 1);
    // The outer remainder turns a position exactly on a beat into 0, so the change happens at once
    // and not a whole beat later.
    c.countdown = (l - c.position % l) % l;
  }

  constexpr std::uint64_t kLast = std::numeric_limits<std::uint64_t>::max();
  for (std::size_t i = 0; i < clicks.size();) {
    if (c.pending && c.countdown == 0) {
      // On the beat: the new pattern's grid takes over with a beat here, so the bar count
      // goes on and the next click follows the new tempo.
      const std::uint64_t old_length = std::max<std::uint64_t>(beat_length(c.current->tempo), 1);
      const std::uint64_t new_length = std::max<std::uint64_t>(beat_length(c.pending->tempo), 1);
      const std::uint64_t beat = c.position / old_length;
      // Keeps the beat number and rescales the position: at 48000 with 24000-sample beats, beat 2
      // moves to 64000 when beats become 32000 long. If the product would overflow, the count
      // restarts at 0.
      c.position = beat > kLast / new_length ? 0 : beat * new_length;
      c.current = c.pending;
      c.pending.reset();
    }
    // The samples up to the next change of pattern, or to the end of the call.
    std::size_t n = clicks.size() - i;
    // A countdown of 0 was dealt with above, so the stretch has at least one sample and the loop
    // advances.
    if (c.pending) {
      n = static_cast<std::size_t>(std::min<std::uint64_t>(n, c.countdown));
      c.countdown -= n;
    }
    const std::span<float> stretch = clicks.subspan(i, n);
    if (c.position <= kLast - n) {
      click_samples(*c.current, c.position, stretch);
      c.position += n;
    } else {
      for (float& out : stretch) {  // the position stops at its largest value
        out = click_sample(*c.current, c.position);
        if (c.position != kLast) ++c.position;
      }
    }
    i += n;
  }

  // Makes the counter odd while the fields change. The release fence keeps their stores from
  // showing before it, and the closing release increment makes it even after them.
  published.sequence.fetch_add(1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  published.position.store(c.position, std::memory_order_relaxed);
  published.pattern.store(to_word(*c.current), std::memory_order_relaxed);
  // Summed in 64 bits and then cut to the low 32, so it wraps as the engine clock does while the
  // epoch in the high half stays intact. 256 frames add 5333 µs.
  const std::uint64_t end = std::uint64_t(clock) + clicks.size() * 1000000 / engine_rate::kEngineRate;
  published.stamp.store((stamp & 0xFFFFFFFF00000000ull) | (end & 0xFFFFFFFFull),
                        std::memory_order_relaxed);
  published.sequence.fetch_add(1, std::memory_order_release);
  return true;
}

void tap(Clicker& c, bool tapped, std::span<float> left, std::span<float> right, float left_gain,
         float right_gain) {
  if (tapped) c.tap_position = 0;
  const std::size_t n = std::min(left.size(), right.size());
  // The position outlives the call, so a click cut off by a short buffer goes on in the next:
  // after 480 samples 960 remain. It rests at kTapSamples until the next tap.
  for (std::size_t i = 0; i < n && c.tap_position < kTapSamples; ++i, ++c.tap_position) {
    const double t = double(c.tap_position) / double(engine_rate::kEngineRate);
    const float v = t < kClickSeconds ? click(1000.0, 0.6, t) : 0.0f;
    left[i] += v * left_gain;
    right[i] += v * right_gain;
  }
}

}  // namespace vt::clicker
