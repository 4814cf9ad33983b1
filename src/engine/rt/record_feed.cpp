/*
 * Moves audio blocks from the callbacks into a take's track rings without waiting for a lock. An
 * output block runs begin_block, then add_member and add_source, which sum into the per-track
 * rows, then end_block, which stages the rows into the rings. The input callback brackets its
 * writes to own_ring with begin_input and end_input, and a later begin_block reads them. A begin
 * call that returns true leaves a try-lock held until its end call, so the two must pair up.
 */
#include "engine/rt/record_feed.h"

#include <algorithm>

namespace vt::record_feed {

std::string_view kind_name(StopKind kind) {
  switch (kind) {
    case StopKind::disk_full: return "disk_full";
    case StopKind::write_error: return "write_error";
    default: return "ok";
  }
}

void wake(WriterControl& control) {
  {
    std::lock_guard hold(control.queue_lock);
    // Set under the lock so that a waiter testing `woken` under `queue_lock` cannot miss the wake
    // between its test and its sleep.
    control.woken = true;
  }
  control.wake_up.notify_all();
}

bool store_reason(WriterControl& control, StopReason reason) {
  std::lock_guard hold(control.reason_lock);
  if (control.reason) return false;
  control.reason = std::move(reason);
  return true;
}

std::optional<StopReason> stored_reason(const WriterControl& control) {
  std::lock_guard hold(control.reason_lock);
  return control.reason;
}

TrackRings::TrackRings(std::size_t samples_each) {
  for (auto& r : ring) r = std::make_unique<own_track::FrameRing>(samples_each / 2);
}

RecordShared::RecordShared(Flags flags, std::shared_ptr<WriterControl> writer, std::shared_ptr<TrackRings> track_rings,
                           std::size_t own_samples)
    : plan(flags),
      route(new std::atomic<std::uint8_t>[kSourceIds]{}),
      control(std::move(writer)),
      rings(std::move(track_rings)),
      own_ring(own_samples / 2) {
  // Sized once, 2 × 4096 = 8192 floats a row, so that the callbacks can fill the rows without
  // allocating.
  for (auto& row : rows) row.assign(2 * kRowFrames, 0.0f);
}

bool begin_block(RecordShared& take, std::size_t n) {
  if (take.closed.load(std::memory_order_acquire) || take.control->failed.load(std::memory_order_acquire))
    return false;
  if (take.callback_lock.try_lock() != own_track::TryLock::Try::taken) return false;
  if (take.closed.load(std::memory_order_acquire)) {  // stop sets it under the lock
    take.callback_lock.unlock();
    return false;
  }
  n = std::min(n, kRowFrames);
  // Only the first n frames are zeroed, so end_block() needs the same n: a larger one would hand
  // over samples left from an earlier block.
  for (auto& row : take.rows) std::fill_n(row.begin(), 2 * n, 0.0f);
  if (take.plan.me) {
    std::vector<float>& me = take.rows[kMeTrack];
    const std::uint32_t glitches = own_track::take_frames(
        take.own_ring, n, take.last_input_frames.load(std::memory_order_relaxed), std::span<float>(me.data(), 2 * n));
    if (glitches) take.own_glitches.fetch_add(glitches, std::memory_order_relaxed);
    if (take.plan.mix) {
      std::vector<float>& mix = take.rows[kMixTrack];
      for (std::size_t i = 0; i < 2 * n; ++i) mix[i] += me[i];
    }
  }
  return true;
}

bool add_member(RecordShared& take, std::uint16_t source, std::uint8_t channels, std::span<const float> left,
                std::span<const float> right) {
  const std::uint8_t route = take.route[source].load(std::memory_order_relaxed);
  // The table holds track + 1, so 11 means track 10. The upper bound keeps t inside `wanted` and
  // `rows`.
  if (route == 0 || route > kTracks) return false;
  const std::size_t t = route - 1u;
  if (take.control->wanted[t].load(std::memory_order_relaxed) == 0) return false;
  if (t < kMemberTracks)
    take.control->channels[t].store(std::clamp<std::uint8_t>(channels, 1, 2), std::memory_order_relaxed);
  add_source(take, t, left, right, 1.0f, 1.0f);
  return true;
}

void add_into(std::span<float> row, std::size_t frames, std::span<const float> left, std::span<const float> right,
              float left_gain, float right_gain) {
  const std::size_t n = std::min({frames, left.size(), right.size(), row.size() / 2});
  for (std::size_t i = 0; i < n; ++i) {
    row[2 * i] += left[i] * left_gain;
    row[2 * i + 1] += right[i] * right_gain;
  }
}

void add_source(RecordShared& take, std::size_t track, std::span<const float> left, std::span<const float> right,
                float left_gain, float right_gain) {
  if (track < kTracks) add_into(take.rows[track], kRowFrames, left, right, left_gain, right_gain);
}

void end_block(RecordShared& take, std::size_t n) {
  n = std::min(n, kRowFrames);
  bool room = true;
  // The rings take the block together or not at all, which keeps the tracks aligned in time. Only
  // the holder of `callback_lock` fills them, so room found here cannot shrink before the staging
  // below.
  for (auto& ring : take.rings->ring) room = room && ring->free_frames() >= n;
  if (!room) {
    take.dropped.fetch_add(1, std::memory_order_relaxed);
  } else {
    for (std::size_t t = 0; t < kTracks; ++t) {
      own_track::FrameRing& ring = *take.rings->ring[t];
      (void)ring.stage_frames(std::span<const float>(take.rows[t].data(), 2 * n));  // room checked above
      ring.commit();
    }
    take.frames.fetch_add(n, std::memory_order_relaxed);
  }
  take.callback_lock.unlock();
}

bool begin_input(RecordShared& take) {
  if (!take.plan.me || take.closed.load(std::memory_order_acquire) ||
      take.control->failed.load(std::memory_order_acquire))
    return false;
  // A lock apart from `callback_lock`, so an input call can fill own_ring while an output block
  // drains it.
  return take.own_lock.try_lock() == own_track::TryLock::Try::taken;
}

void end_input(RecordShared& take, std::size_t pushed, bool refused) {
  take.own_ring.commit();
  // One refused call adds one glitch, however many frames did not fit.
  if (refused) take.own_glitches.fetch_add(1, std::memory_order_relaxed);
  take.last_input_frames.store(pushed, std::memory_order_relaxed);
  take.own_lock.unlock();
}

}  // namespace vt::record_feed
