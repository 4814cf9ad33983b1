/*
 * Turns the source blocks the output callback leaves in the feed's ring into numbered fMP4
 * segments of Opus audio. The push thread sits in `run`: about every 20 ms a pass takes the newest
 * roster and mix changes, mixes the waiting blocks to stereo, cuts the result into frames and
 * closes a segment after `seg_frames` of them. `State` belongs to that thread alone, while `Run`
 * is shared with the control side and carries the stop flag, the roster slot, the queue count and
 * the numbers a restart continues from. The init segment is queued before any media segment.
 */
#include "engine/live/segmenter.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "core/mix/engine_rate.h"

namespace vt::segmenter {
namespace {

constexpr std::uint64_t kTick = fmp4::kTickSamples;
constexpr std::uint64_t kFrame = fmp4::kFrameSamples;

// Adds one for a remainder instead of computing a + b - 1, which could overflow: 7 by 3 gives 3, 6
// by 3 gives 2.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0); }

// The delay line holds interleaved stereo, so half its floats is the delay in frames. A source
// without a line has a delay of 0.
std::size_t held_delay(const live::LiveMixer& mixer, std::uint16_t id) {
  for (const live::DelayLine& d : mixer.delays)
    if (d.id == id) return d.frames.size() / 2;
  return 0;
}

// Kind 1 delays the named source; any other kind ends the hint and takes its delay away. At most
// one source is held back by a hint at a time.
void apply_hint(State& s, const DelayHint& h) {
  if (h.kind != 1) {
    if (s.hint_active) live::set_delay(s.mixer, s.hint_source, 0);
    s.hint_active = false;
    return;
  }
  // The source named before gets its delay removed first, otherwise it would stay late after the
  // hint has moved on.
  if (s.hint_active && s.hint_source != h.source) live::set_delay(s.mixer, s.hint_source, 0);
  s.hint_active = true;
  s.hint_source = h.source;
  const std::uint64_t held = held_delay(s.mixer, h.source);
  const std::uint64_t gap = held > h.delay ? held - h.delay : h.delay - held;
  // Small moves are ignored so the delay line is not reset for each of them, but a change to or
  // from exactly 0 goes through whatever its size. The source is already recorded above, so it is
  // let into the mix even when the delay stays.
  if (gap <= kSameDelay && (held == 0) == (h.delay == 0)) return;
  live::set_delay(s.mixer, h.source, static_cast<std::size_t>(h.delay));
}

// A block value as a whole number in 0..limit (negative and not-a-number give 0).
std::size_t whole(float v, std::size_t limit) {
  // Written as a negation so that not-a-number is caught too. The limit is tested before the
  // conversion, since converting a float that does not fit the integer is undefined; fractions are
  // cut, 2.9 gives 2.
  if (!(v > 0)) return 0;
  return v >= float(limit) ? limit : static_cast<std::size_t>(v);
}

// The current position: the segment's start plus what is encoded and what is waiting.
std::uint64_t position(const State& s) { return s.start_sample + s.sizes.size() * kFrame + s.frame_buf.size() / 2; }

// Only tries the lock: if another thread is posting a roster just now, this pass goes on with the
// audio and the list waits for the next one.
void take_roster(State& s, Run& run) {
  std::unique_lock hold(run.roster_lock, std::try_to_lock);
  if (!hold.owns_lock()) return;
  hls::RosterList posted = std::move(run.roster);
  // The emptied slot marks the list as taken. The comparison comes after the unlock, so whoever
  // posts is not held up by it.
  run.roster.reset();
  hold.unlock();
  if (!posted) return;
  if (s.roster.current && *s.roster.current == *posted) return;
  s.roster.current = std::move(posted);
  const std::uint64_t p = position(s);
  if (p % kTick == 0) return;  // the boundary records it when the next frame starts
  if (!s.roster.history.empty() && s.roster.history.back().first == p / kTick) {
    s.roster.history.back().second = s.roster.current;  // a change inside a tick: that tick keeps the newest
    return;
  }
  s.roster.history.push_back({p / kTick, s.roster.current});
}

// Builds one row per source heard in ticks `first` up to but not including `end`, or no table if
// no window falls there. Windows from `end` on stay for the next segment; the older ones are
// removed, used or not.
std::optional<fmp4::LevelsTable> levels_table(State& s, std::uint64_t first, std::uint64_t end) {
  auto& closed = s.tick_levels.closed;
  std::size_t used = 0;
  std::vector<const live::LevelWindow*> kept;
  while (used < closed.size() && closed[used].number < end) {
    if (closed[used].number >= first) kept.push_back(&closed[used]);
    ++used;
  }
  std::optional<fmp4::LevelsTable> table;
  if (!kept.empty()) {
    std::vector<std::uint16_t> ids;
    for (const live::LevelWindow* w : kept)
      for (const live::SourceLevel& l : w->levels) ids.push_back(l.id);
    // Sorted and without repeats, so each source gets one row and the binary search below finds
    // it.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    table.emplace();
    // 255 stands for silence, as in `level_byte`, and remains wherever a source has no level for a
    // tick.
    for (std::uint16_t id : ids) table->push_back({id, std::vector<std::uint8_t>(end - first, 255)});
    for (const live::LevelWindow* w : kept)
      for (const live::SourceLevel& l : w->levels) {
        auto it = std::lower_bound(table->begin(), table->end(), l.id,
                                   [](const fmp4::LevelsEntry& e, std::uint16_t id) { return e.id < id; });
        // Columns count from the segment's first tick: with `first` 10, window 12 goes to column
        // 2.
        it->levels[w->number - first] = level_byte(l.peak);
      }
  }
  closed.erase(closed.begin(), closed.begin() + static_cast<std::ptrdiff_t>(used));
  return table;
}

LiveSegment finish_segment(State& s) {
  const std::uint64_t n = s.seg_frames * kFrame, start = s.start_sample;
  // Rounding both ends up gives each tick to the segment in which it starts. With ticks of 10
  // samples, a segment from 15 to 35 gets ticks 2 and 3, and the one after it begins at tick 4, so
  // none is missed or counted twice.
  const std::uint64_t first = ceil_div(start, kTick), end = ceil_div(start + n, kTick);
  const std::optional<fmp4::LevelsTable> table = levels_table(s, first, end);
  const auto tag = hls::timed_metadata(s.roster, start, n, table ? &*table : nullptr);
  LiveSegment seg{.name = fmp4::segment_name(s.epoch, s.seq),
                  .bytes = fmp4::media_segment(s.seq, start, s.sizes, s.payload, table ? &*table : nullptr,
                                               tag ? std::optional<std::span<const std::uint8_t>>(*tag) : std::nullopt),
                  .media = control::Segment{s.epoch, s.seq}};
  // Moved on only after the segment is built, because its name, number and base time use the old
  // values.
  s.start_sample += n;
  ++s.seq;
  s.payload.clear();
  s.sizes.clear();
  return seg;
}

// Appends exactly one entry to `sizes` per call, even when encoding fails, because the position on
// the timeline is counted from the number of entries.
void encode_frame(State& s) {
  std::uint8_t packet[fmp4::kMaxPacket];
  int n = 0;
  if (s.frame_buf.size() == kFrameFloats) {
    n = opus::encode(s.encoder, s.frame_buf, packet);
    // A frame that cannot be encoded is replaced by silence of the same length; if that fails as
    // well, an entry of size 0 keeps its place.
    if (n <= 0) {
      static const std::vector<float> silence(kFrameFloats, 0.0f);
      n = opus::encode(s.encoder, silence, packet);
    }
  }
  const std::size_t size = n > 0 ? static_cast<std::size_t>(n) : 0;
  s.payload.insert(s.payload.end(), packet, packet + size);
  s.sizes.push_back(static_cast<std::uint32_t>(size));
  s.frame_buf.clear();
}

}  // namespace

State::State(opus::OpusEncoder enc, std::uint64_t frames, std::uint32_t ep, std::uint32_t first_seq,
             std::shared_ptr<live_feed::PushState> f, channel::Receiver<MixMessage> rx)
    : encoder(std::move(enc)), seg_frames(std::max<std::uint64_t>(frames, 1)), epoch(ep), seq(first_seq),
      feed(std::move(f)), mix_rx(std::move(rx)), mixer(live::new_mixer()) {
  frame_buf.reserve(kFrameFloats);
  payload.reserve(seg_frames * fmp4::kMaxPacket);
  sizes.reserve(seg_frames);
  block.resize(live_feed::kMaxStemsBlock);
  mixed.resize(2 * live_feed::kBlockFrames);
  samples.reserve(engine_rate::kEngineRate);
}

// The peak as whole decibels below full scale: 1.0 and above give 0, 0.5 is about -6.02 dB and
// gives 6, 0.001 gives 60. Zero, not-a-number and anything below -254 dB give 255.
std::uint8_t level_byte(float peak) {
  if (!(peak > 0)) return 255;
  const double d = 20.0 * std::log10(double(peak));
  if (d >= 0) return 0;
  if (d < -254) return 255;
  return static_cast<std::uint8_t>(std::clamp(std::lround(-d), 0L, 254L));
}

// Applies waiting mix changes first, so the blocks drained after them are already mixed with the
// new settings. The stereo result is appended to `samples`, which `pass` empties beforehand.
void next_mix_block(State& s) {
  // A bounded share of the mix changes per pass: changes that arrive faster than this thread
  // applies them must not keep it from the audio, the rest wait for the next pass.
  for (int taken = 0; taken < kMixChangesPerPass; ++taken) {
    auto m = s.mix_rx.recv_until(channel::Deadline::min());
    if (!m) break;
    if (const auto* mix = std::get_if<FullMix>(&*m))
      live::faders_from_list(s.mixer, mix->master_db, mix->reverb, mix->faders);
    else
      apply_hint(s, std::get<DelayHint>(*m));
  }
  if (!s.feed) return;
  own_track::FrameRing& ring = s.feed->ring;
  float head[2];
  // Only the blocks committed before the drain began: a callback writing faster than this
  // thread mixes (a slow or busy machine) would otherwise keep one pass going, so no segment
  // would be queued and the stop flag never read. The output callback commits whole blocks,
  // so a waiting header has its block behind it.
  std::size_t waiting = ring.available();
  while (waiting > 0 && ring.pop(head) == 1) {
    --waiting;
    const std::size_t frames = whole(head[0], live_feed::kBlockFrames);
    const std::size_t count = whole(head[1], live_feed::kMaxTracks);
    // Each source has one pair for id and flags, then its frames: two sources of 128 frames make 2
    // * 129 = 258 pairs, or 516 floats.
    const std::size_t pairs = count * (1 + frames);
    // `whole` has already cut the header values to their limits, so the raw ones are tested as
    // well; otherwise an oversized header would pass for the largest valid block.
    if (pairs > waiting || head[0] > float(live_feed::kBlockFrames) || head[1] > float(live_feed::kMaxTracks)) {
      ring.discard(ring.available());  // not a block this callback writes: start afresh
      return;
    }
    const std::size_t got = ring.pop(std::span<float>(s.block.data(), 2 * pairs));
    if (got != pairs) return;
    waiting -= pairs;
    std::array<live::LiveSource, live_feed::kMaxTracks> sources;
    std::size_t used = 0;
    for (std::size_t k = 0; k < count; ++k) {
      const float* rec = s.block.data() + k * 2 * (1 + frames);
      const auto id = static_cast<std::uint16_t>(whole(rec[0], 65535));
      const auto flags = static_cast<std::uint32_t>(whole(rec[1], 255));
      // A source with flag 0x02 is mixed only while the hint names it. Its record is still stepped
      // over, because the whole block was read at once.
      if ((flags & 0x02) && !(s.hint_active && s.hint_source == id)) continue;
      sources[used++] = {.samples = std::span<const float>(rec + 2, 2 * frames), .channels = 2, .id = id,
                         .mute = (flags & 0x01) != 0, .dry = (flags & 0x04) != 0};
    }
    const std::span<float> out(s.mixed.data(), 2 * frames);
    live::mix_block(s.mixer, std::span<const live::LiveSource>(sources.data(), used), out, &s.tick_levels);
    s.samples.insert(s.samples.end(), out.begin(), out.end());
  }
}

// One round of the push thread. A frame or segment left unfinished stays in the state and is
// completed by later passes.
void pass(State& s, Queue& q) {
  take_roster(s, *q.run);
  s.samples.clear();
  next_mix_block(s);
  std::vector<LiveSegment> finished;
  std::size_t at = 0;
  while (at < s.samples.size()) {
    // At the start of a frame that falls on a tick boundary the roster in force is recorded for
    // that tick, changed or not. Changes inside a tick are recorded by `take_roster`.
    if (s.frame_buf.empty() && s.roster.current) {
      const std::uint64_t p = s.start_sample + s.sizes.size() * kFrame;
      if (p % kTick == 0) s.roster.history.push_back({p / kTick, s.roster.current});
    }
    const std::size_t take = std::min(kFrameFloats - s.frame_buf.size(), s.samples.size() - at);
    s.frame_buf.insert(s.frame_buf.end(), s.samples.begin() + at, s.samples.begin() + at + take);
    at += take;
    if (s.frame_buf.size() < kFrameFloats) break;
    encode_frame(s);
    if (s.sizes.size() == s.seg_frames) finished.push_back(finish_segment(s));
  }
  // The next number is published before the segments reach the upload thread: control may
  // stop the push as soon as one is stored, and a restart then goes on from that number.
  q.run->next_seq.store(s.seq);
  // The start of the segment now being filled. Its frames so far are not counted, so a restart
  // continues right where the last finished segment ended.
  q.run->next_sample.store(s.start_sample);
  for (LiveSegment& seg : finished) queue_segment(q, std::move(seg));
}

void queue_segment(Queue& q, LiveSegment segment) {
  // Counts first and takes it back if the queue was already full; `fetch_add` gives the count
  // before this segment. A dropped segment has used up its number, so the stream keeps a gap
  // there.
  if (q.run->queued.fetch_add(1) >= kQueueLimit) {
    q.run->queued.fetch_sub(1);
    if (q.log) q.log(fmt::format("直播的上傳佇列滿了,丟掉 {}", segment.name));
    return;
  }
  // A failed send means the segment is not in the queue, so its place in the count is given back.
  if (!q.tx.send(std::move(segment))) q.run->queued.fetch_sub(1);
}

void run(State s, Queue q) {
  queue_segment(q, LiveSegment{.name = fmp4::segment_name(s.epoch, std::nullopt), .bytes = fmp4::init_segment()});
  while (!q.run->stop.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Looked at again after the sleep, so a stop that came meanwhile does not start another pass.
    // Audio of an unfinished segment is not queued.
    if (q.run->stop.load()) break;
    pass(s, q);
  }
}

}  // namespace vt::segmenter
