/*
 * Applies changes to the ear's mixer and switches from ordinary threads while the output callback
 * uses them. Relay mixes and local changes both land in taps.ear.mixer; EarState remembers the
 * last relay mix and the last applied alignment, so that repeats and small moves can be skipped.
 * The mixer is changed under the ear block's lock, the two parts of EarState under their own
 * mutexes.
 */
#include "engine/live/ear.h"

#include <thread>

#include "core/mix/live.h"

namespace vt::ear {
namespace {

// Holds the ear block against the output callback, which only try-locks it.
class BlockHold {
 public:
  explicit BlockHold(own_track::TryLock& lock) : lock_(lock) {
    while (lock_.try_lock() != own_track::TryLock::Try::taken) std::this_thread::yield();
  }
  ~BlockHold() { lock_.unlock(); }
  // A copy would unlock the block a second time.
  BlockHold(const BlockHold&) = delete;
  BlockHold& operator=(const BlockHold&) = delete;

 private:
  own_track::TryLock& lock_;
};

bool same(const AppliedMix& a, float master_db, std::uint8_t reverb, const std::vector<control::LiveMixFader>& faders) {
  // Exact comparison, order included: the same faders in another order count as a new mix.
  if (a.master_db != master_db || a.reverb != reverb || a.faders.size() != faders.size()) return false;
  for (std::size_t i = 0; i < faders.size(); ++i) {
    const auto& x = a.faders[i];
    const auto& y = faders[i];
    if (x.id != y.id || x.db != y.db || x.pan != y.pan || x.mute != y.mute) return false;
  }
  return true;
}

// Larger minus smaller, since an unsigned difference would wrap below zero.
std::uint64_t distance(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }

}  // namespace

void set_switches(cells::Taps& taps, bool live, bool meter, bool cdn) {
  taps.ear_live.store(live);
  taps.ear_meter.store(meter);
  taps.ear_cdn.store(live && cdn);
}

void set_mix(cells::Taps& taps, EarState& ear, const control::LiveMixChange& change) {
  {
    BlockHold hold(taps.ear.lock);
    live::apply_change(taps.ear.mixer.state, change);
  }
  // The block is released by now: taking last_lock while holding it would reverse the lock order
  // and could deadlock with on_control.
  std::lock_guard hold(ear.last_lock);
  ear.last_live_mix.reset();
}

bool on_control(cells::Taps& taps, EarState& ear, float master_db, std::uint8_t reverb,
                const std::vector<control::LiveMixFader>& faders) {
  std::lock_guard hold(ear.last_lock);
  if (ear.last_live_mix && same(*ear.last_live_mix, master_db, reverb, faders)) return false;
  {
    BlockHold block(taps.ear.lock);
    live::faders_from_list(taps.ear.mixer, master_db, reverb, faders);
  }
  ear.last_live_mix = AppliedMix{.master_db = master_db, .reverb = reverb, .faders = faders};
  return true;
}

void reset_for_link(cells::Taps& taps, EarState& ear) {
  taps.ear_live.store(false);
  taps.ear_meter.store(false);
  taps.ear_cdn.store(false);
  taps.listener_running.store(false);
  taps.ear.own.own_id.store(own_track::kNoOwnTrack);
  live::LiveMixer fresh = live::new_mixer();  // made outside the lock: it allocates
  {
    BlockHold hold(taps.ear.lock);
    // `fresh` now holds the old mixer, which is freed on return, after the locks are released.
    std::swap(taps.ear.mixer, fresh);
  }
  {
    std::lock_guard hold(ear.last_lock);
    ear.last_live_mix.reset();
  }
  std::lock_guard hold(ear.alignment_lock);
  ear.alignment = Alignment{};
}

bool update_alignment(cells::Taps& taps, EarState& ear, const Figure& figure) {
  // Stored on each call, even when the delay lines stay as they are.
  taps.ear.own.own_id.store(figure.live_source ? figure.source : own_track::kNoOwnTrack);
  std::lock_guard hold(ear.alignment_lock);
  const Alignment& was = ear.alignment;
  bool change = false;
  if (was.state == 2) {
    change = true;
  } else if (was.state == 1) {
    // Measured from the applied delay, so small moves add up: from 900, 1140 is 240 away and
    // changes nothing, 1141 is 241 away and applies.
    change = !figure.live_source || figure.source != was.source || distance(figure.delay, was.delay) > kDelayStep;
  } else {
    change = figure.live_source || distance(figure.delay, was.delay) > kDelayStep;
  }
  if (!change) return false;
  {
    BlockHold block(taps.ear.lock);
    // Delay 0 removes the old source's line. `was` refers to ear.alignment, so this has to run
    // before the assignment below.
    if (was.state == 1 && !(figure.live_source && figure.source == was.source)) live::set_delay(taps.ear.mixer, was.source, 0);
    if (figure.live_source) live::set_delay(taps.ear.mixer, figure.source, figure.delay);
  }
  ear.alignment = Alignment{.state = std::uint16_t(figure.live_source ? 1 : 0), .source = figure.source, .delay = figure.delay};
  return true;
}

}  // namespace vt::ear
