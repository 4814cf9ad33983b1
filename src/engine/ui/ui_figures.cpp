/*
 * Turns raw engine state into the numbers and lists the user interface shows, keeping nothing
 * between calls. Link quality starts as relay totals, becomes a difference between two samples and
 * ends as ratios, each worked out only when its denominator isn't zero. The metronome reader
 * checks a sequence number to tell whether its loads belong together and falls back to the
 * beat-one mark when they don't. The rest are conversions where absent, zero or oversized values
 * decide the result.
 */
#include "engine/ui/ui_figures.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include "engine/dsp/clicker.h"
#include "engine/session/engine_core.h"
#include "engine/session/session.h"
#include "engine/rt/stats.h"
#include "engine/ui/ui_views.h"
#include "core/mix/level.h"
#include "core/mix/engine_rate.h"

namespace vt::ui {
namespace {

constexpr std::uint64_t kLargest = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t kLargest32 = std::numeric_limits<std::uint32_t>::max();

// Two decimals, half away from zero.
double hundredths(double v) { return std::round(100.0 * v) / 100.0; }

// counts and span_of fill this by position, so their braces must follow any change to the field
// order; a swap would still compile.
struct Counts {
  std::uint64_t jitter_sum, pkts, late, lost, jitter_count;
};

Counts counts(const control::LinkTotals& t) { return {t.jitter_sum_us, t.pkts, t.late, t.lost, t.jitter_count}; }

// The newest totals less the oldest, unless one of them went back (the relay restarted them).
Counts span_of(const control::LinkTotals& newest, const control::LinkTotals* oldest) {
  const Counts n = counts(newest);
  if (!oldest) return n;
  const Counts o = counts(*oldest);
  // One counter that went back is enough to give up all five differences: unsigned subtraction
  // would wrap to a huge value, and mixing raw and subtracted counters would set a ratio's two
  // halves on different spans.
  if (n.jitter_sum < o.jitter_sum || n.pkts < o.pkts || n.late < o.late || n.lost < o.lost || n.jitter_count < o.jitter_count)
    return n;
  return {n.jitter_sum - o.jitter_sum, n.pkts - o.pkts, n.late - o.late, n.lost - o.lost, n.jitter_count - o.jitter_count};
}

std::optional<QualityFigures> figures(const Counts& c) {
  // Late packets are a share of those received, lost ones a share of received plus lost: 98
  // received, 2 late and 2 lost give 2 / 98 = 2.04 % and 2 / 100 = 2.0 %. Losses alone still give
  // a result, without a jitter figure.
  if (c.pkts + c.lost == 0) return std::nullopt;
  QualityFigures f;
  if (c.jitter_count > 0) f.jitter_ms = hundredths(double(c.jitter_sum) / double(c.jitter_count) / 1000.0);
  if (c.pkts > 0) f.late_pct = hundredths(100.0 * double(c.late) / double(c.pkts));
  f.lost_pct = hundredths(100.0 * double(c.lost) / double(c.pkts + c.lost));
  return f;
}

const control::PongMember* entry_for(const NetSample& sample, std::uint16_t id) {
  const auto it = std::find_if(sample.begin(), sample.end(), [&](const control::PongMember& m) { return m.id == id; });
  return it == sample.end() ? nullptr : &*it;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > kLargest / a) return kLargest;
  return a * b;
}

}  // namespace

std::vector<LinkQuality> link_quality(const NetSample& newest, const NetSample* oldest) {
  std::vector<LinkQuality> out;
  out.reserve(newest.size());
  for (const control::PongMember& m : newest) {
    const control::PongMember* before = oldest ? entry_for(*oldest, m.id) : nullptr;
    out.push_back({.id = m.id,
                   .up = figures(span_of(m.up, before ? &before->up : nullptr)),
                   .down = figures(span_of(m.down, before ? &before->down : nullptr))});
  }
  return out;
}

void attach_link_figures(RoomView& view, const NetSample* newest) {
  for (MemberView& m : view.members) {
    if (m.account) m.account = account_text(*m.account);
    const control::PongMember* e = newest ? entry_for(*newest, m.id) : nullptr;
    m.rtt_ms = e ? e->rtt_ms : std::nullopt;
  }
}

Mixer mixer_of(const engine_core::EngineCore& core, const RoomView& view) {
  Mixer out;
  out.channels.reserve(view.members.size());
  out.volumes.reserve(view.members.size());
  for (const MemberView& m : view.members) {
    const cells::ChannelWord w = cells::unpack_channel(cells::channel_word(core.mix, m.id));
    const ChannelSettings c{.db = float(w.level_db), .mute = w.mute, .solo = w.solo, .pan = float(w.pan) / 100.0f, .hicut = w.hicut};
    out.channels.emplace_back(m.id, c);
    // Mute replaces the level only here; the channel entry keeps the set level beside its flag.
    // Solo doesn't lower the other members' volumes.
    out.volumes.emplace_back(m.id, c.mute ? level::kSilenceDb : c.db);
  }
  return out;
}

ChatView chat_view(const std::map<std::uint64_t, session::ChatEntry>& lines, std::vector<PendingChat> pending,
                   std::span<const std::string> blocked, const RoomView* view, const std::optional<std::string>& own_account) {
  ChatView out;
  out.lines = chat_lines(lines, blocked, kChatLines, view, own_account);
  std::reverse(out.lines.begin(), out.lines.end());
  out.pending = std::move(pending);
  return out;
}

std::vector<std::uint64_t> channels_from_one(std::uint64_t mask) {
  std::vector<std::uint64_t> out;
  for (const std::uint32_t c : lowest_channel(mask)) out.push_back(std::uint64_t{c} + 1);
  return out;
}

bool stereo_pair(bool flag, std::uint64_t mask) {
  constexpr std::uint64_t kLowOfPairs = 0x55555555;
  // Bit i of mask & (mask >> 1) is set when channels i and i + 1, from 0, are both chosen; the
  // constant keeps even i below 32. So 0b1100 leaves bit 2 and passes, while 0b0110 leaves only
  // bit 1 and fails.
  return flag && (mask & (mask >> 1) & kLowOfPairs) != 0;
}

std::vector<std::uint64_t> outputs_of(std::uint32_t word) {
  std::vector<std::uint64_t> out{std::uint64_t{word & 0xFFFF} + 1};
  if ((word >> 16) != 0) out.push_back(word >> 16);
  return out;
}

std::optional<ConnectionState> connection_of(bool joined, bool ended, bool has_send_key,
                                             std::optional<std::chrono::steady_clock::time_point> last_receive,
                                             std::chrono::steady_clock::time_point now) {
  if (!joined || ended || !has_send_key || !last_receive) return std::nullopt;
  return now - *last_receive >= std::chrono::seconds(10) ? ConnectionState::offline : ConnectionState::online;
}

std::optional<std::int64_t> noticeable_skew(std::optional<std::int64_t> skew_ms) {
  // Both bounds are compared instead of taking the absolute value, which has no result for the
  // smallest 64-bit integer.
  if (!skew_ms || (*skew_ms > -30001 && *skew_ms < 30001)) return std::nullopt;
  return skew_ms;
}

NetReport net_report(const stats::StatsSnapshot& snapshot) {
  NetReport r{.sent = snapshot.sent,
              .received = snapshot.received,
              .lost = snapshot.lost,
              .late = snapshot.reordered,
              .rejected = snapshot.discarded,
              .foreign = snapshot.foreign,
              .control_overflow = snapshot.control_overflow,
              .rtt_ms = snapshot.last_rtt_ms,
              .streams = {}};
  r.streams.reserve(snapshot.rows.size());
  for (const stats::StatsRow& row : snapshot.rows) {
    StreamReport s{.source = row.source_id,
                   .own = row.own,
                   .paused = row.paused,
                   .target_ms = row.target_ms,
                   .queue_ms = std::nullopt,
                   .codec_ms = row.frame_ms,
                   .rate_pct = row.speed_pct,
                   .underruns = row.underruns,
                   .skipped = row.skipped,
                   .lost = row.lost,
                   .late = row.reordered};
    if (row.queue_known == 1) s.queue_ms = std::pair(row.queue_min_ms, row.queue_max_ms);
    r.streams.push_back(s);
  }
  return r;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> callback_frames(std::optional<std::uint32_t> shared_block,
                                                                       std::uint64_t input_frames,
                                                                       std::uint64_t output_frames) {
  if (shared_block) {
    if (*shared_block == 0) return std::nullopt;
    return std::pair(*shared_block, *shared_block);
  }
  if (input_frames == 0 && output_frames == 0) return std::nullopt;
  // Capped before the cast, which alone would keep the low 32 bits and turn 2^40 into 0.
  return std::pair(static_cast<std::uint32_t>(std::min<std::uint64_t>(input_frames, kLargest32)),
                   static_cast<std::uint32_t>(std::min<std::uint64_t>(output_frames, kLargest32)));
}

std::optional<double> beat_one_ago_ms(std::uint64_t word, std::uint64_t beat_one_mark, const clicker::Published& anchor,
                                      std::uint64_t now_us) {
  const clicker::Pattern pattern = clicker::from_word(word);
  if (!pattern.on) return std::nullopt;
  const auto now = static_cast<std::uint32_t>(now_us);

  // Sequence-lock read: an odd number means a write is under way, a changed one that the values
  // may mix two anchors. The acquire load keeps the value loads after it, and the fence keeps them
  // before the second load. A failed attempt isn't repeated.
  const std::uint32_t s1 = anchor.sequence.load(std::memory_order_acquire);
  const std::uint64_t phase = anchor.position.load(std::memory_order_relaxed);
  const clicker::Pattern anchored = clicker::from_word(anchor.pattern.load(std::memory_order_relaxed));
  const std::uint64_t anchor_time = anchor.stamp.load(std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_acquire);
  const std::uint32_t s2 = anchor.sequence.load(std::memory_order_relaxed);
  // The upper halves must match so that an anchor from another change isn't used; a zero stamp
  // counts as no anchor even if the mark's upper half is zero too.
  const bool usable = (s1 & 1) == 0 && s1 == s2 && anchor_time != 0 && (anchor_time >> 32) == (beat_one_mark >> 32);
  if (!usable) {
    const auto since = static_cast<std::int32_t>(now - static_cast<std::uint32_t>(beat_one_mark));
    return double(std::max<std::int32_t>(since, 0)) / 1000.0;
  }

  const double since_anchor = double(static_cast<std::int32_t>(now - static_cast<std::uint32_t>(anchor_time))) / 1000.0;
  // The phase was counted at the anchor's tempo, so the beat length is too; the floor of 1 keeps
  // the remainders below from dividing by zero.
  const std::uint64_t beat = std::max<std::uint64_t>(clicker::beat_length(anchored.tempo), 1);
  if (!clicker::rhythm_differs(anchored, pattern)) {
    std::uint64_t b = anchored.beats;
    if (b < 2) b = 1;
    // An odd beat count is doubled. With 24000-sample beats, 4 beats make a cycle of 96000 and 3
    // beats one of 6 × 24000 = 144000; a count of 0 or 1 gives two beats.
    const std::uint64_t cycle = std::max<std::uint64_t>(saturating_mul(beat, b % 2 == 1 ? b * 2 : b), 1);
    return since_anchor + double(phase % cycle) * 1000.0 / double(engine_rate::kEngineRate);
  }
  // After a rhythm change beat one is the first beat boundary at or after the anchor's phase, so
  // the result is negative while it lies ahead. The outer remainder makes a phase right on a
  // boundary give 0, not a whole beat.
  return since_anchor - double((beat - phase % beat) % beat) * 1000.0 / double(engine_rate::kEngineRate);
}

}  // namespace vt::ui
