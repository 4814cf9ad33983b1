// The input callback: test input, timing, meters and level history, instrument detection,
// channel combination, rate conversion, the own-signal rings and the own stream. Runs on the
// input device's thread only.
#include <algorithm>
#include <bit>
#include <cmath>

#include "engine/rt/client.h"

namespace vt::client {
namespace {


// Magnitudes up to this value pass soft_clip unchanged; everything louder is squeezed into the
// remaining 0.2 below full scale.
constexpr float kClipKnee = 0.8f;

// Above the knee the excess runs through tanh, scaled so that the curve leaves the knee with slope
// 1 and levels off at 1.0. For 1.5 the excess 0.7 gives tanh(3.5) = 0.9982, so the result is
// 0.99964; copysign restores the sign.
float soft_clip(float x) {
  const float a = std::fabs(x);
  // The negated test also sends NaN out unchanged.
  if (!(a > kClipKnee)) return x;
  const float k = 1.0f - kClipKnee;  // 0.19999999 in single precision
  return std::copysign(kClipKnee + k * std::tanh((a - kClipKnee) / k), x);
}

// Replaces one chunk of the capture by the looping test file.
std::span<const float> test_capture(InputState& s, std::span<const float> x, std::size_t channels) {
  TestInput& t = *s.test;
  // The buffer bounds the frames played, so it must hold a whole chunk at the device's channel
  // count or the chunk comes out shorter.
  const std::size_t frames = std::min(x.size() / channels, t.buffer.size() / channels);
  const std::size_t file_channels = std::max<std::uint32_t>(t.channels, 1);
  // At least one frame, so that an empty file still wraps its position and plays silence.
  const std::size_t file_frames = std::max<std::size_t>(t.samples.size() / file_channels, 1);
  for (std::size_t f = 0; f < frames; ++f) {
    // The fraction is cut off: the file is played by nearest lower frame, without interpolation.
    const auto p = static_cast<std::size_t>(t.position);
    for (std::size_t c = 0; c < channels; ++c) {
      const std::size_t at = p * file_channels + c;
      t.buffer[f * channels + c] =
          c < file_channels && at < t.samples.size() ? float(t.samples[at]) / 32767.0f : 0.0f;
    }
    t.position += t.step;
    // Subtracting the length instead of going to zero keeps the fraction, so the playing speed
    // holds across loops.
    if (t.position >= double(file_frames)) t.position -= double(file_frames);
  }
  // The span points into the test buffer and holds until the next chunk overwrites it.
  return std::span<const float>(t.buffer.data(), frames * channels);
}

// Peaks go out once per chunk, while the RMS history gathers samples over 10 ms slots and may span
// several calls. Channels beyond kInputChannels have no cells and are left out.
void meters(InputState& s, std::span<const float> x, std::size_t channels, std::uint64_t now) {
  const cells::Cells& core = *s.cells;
  const std::size_t frames = x.size() / channels;
  const std::size_t width = std::min(channels, cells::kInputChannels);
  for (std::size_t c = 0; c < width; ++c) {
    float peak = 0.0f;
    for (std::size_t f = 0; f < frames; ++f) peak = std::max(peak, std::fabs(x[f * channels + c]));
    stats::raise_level(core.input.input_peaks[c], peak);
  }
  // Microseconds to 10 ms slots: 12345678 falls in slot 1234. The whole chunk shares one time, so
  // a slot can change only at its first frame.
  const auto slot = static_cast<std::int64_t>(now / 10000);
  for (std::size_t f = 0; f < frames; ++f) {
    for (std::size_t c = 0; c < width; ++c) {
      const float v = x[f * channels + c];
      LevelAccumulator& a = s.levels[c];
      if (a.slot == slot) {
        a.sum += v * v;
        a.count += 1;
        continue;
      }
      // A slot is published by the first sample of a later one, so the newest history entry lags
      // until more input arrives.
      if (a.slot >= 0 && a.count > 0) {
        cells::InputLevel& h =
            core.input.input_levels[c][static_cast<std::uint64_t>(a.slot) % cells::kHistorySlots];
        h.level.store(std::bit_cast<std::uint32_t>(std::sqrt(a.sum / float(a.count))),
                      std::memory_order_relaxed);
        // The slot number goes last, with release: a reader that acquires the new number also sees
        // the level stored before it.
        h.slot.store(static_cast<std::uint64_t>(a.slot), std::memory_order_release);
      }
      a = {slot, v * v, 1};
    }
  }
}

// The channel mask to capture, or 0 when nothing is to be captured in this chunk.
std::uint64_t capture_mask(InputState& s, std::span<const float> x, std::size_t channels) {
  const cells::Cells& core = *s.cells;
  std::uint64_t mask = core.input.input_mask.load(std::memory_order_acquire);
  if (mask == 0) {
    // Detection runs only while no mask is set; begin comes before every feed and is handed the
    // current restart count.
    detect::begin(s.detector, core.input.detect_restarts.load(std::memory_order_acquire), channels,
                  core.input.loopback_mask.load(std::memory_order_relaxed));
    const std::optional<detect::Decision> decision = detect::feed(s.detector, x, channels);
    if (!decision) return 0;
    // The exchange takes and clears the pause in one step, and the flag is raised only if there
    // was something to clear.
    if (core.input.echo_pause_mask.exchange(0, std::memory_order_acq_rel) != 0)
      core.input.echo_pause_cleared.store(true, std::memory_order_release);
    // Stored before the mask, so a thread that acquires the new mask also sees the matching stereo
    // flag.
    core.input.input_stereo.store(decision->kind == detect::Kind::stereo ? 1 : 0, std::memory_order_release);
    mask = detect::mask_of(*decision);
    core.input.input_mask.store(mask, std::memory_order_release);
  }
  // Capped at 63 because shifting a 64-bit value by 64 is undefined. With 4 channels the limit is
  // 0b1111, and mask bits for channels the device lacks fall away.
  const std::size_t top = std::min<std::size_t>(channels, 63);
  return mask & ((std::uint64_t(1) << top) - 1);
}

// Read once per chunk, so a change of mute, seat or pause takes effect at the next chunk.
bool send_gate(const cells::Cells& core, const room_link::LinkMedia* link) {
  if (!link || !core.mix.room_audio.load(std::memory_order_relaxed)) return false;
  const std::uint8_t seat = link->seat.load(std::memory_order_relaxed);
  return !link->muted.load(std::memory_order_relaxed) && seat != 1 && seat != 2 &&
         link->room_pause.load(std::memory_order_relaxed) == 0;
}

// The test file goes in first so that meters and detection see it too. Metering happens even with
// no mask, and that early return comes before any lock is taken. After that, each ring locked here
// must reach the commit and unlock at the end.
void process_chunk(InputState& s, room_link::LinkMedia* link, std::span<const float> x,
                   std::uint64_t now) {
  const cells::Cells& core = *s.cells;
  const std::size_t channels = std::max<std::size_t>(s.channels, 1);
  if (s.test) x = test_capture(s, x, channels);
  const std::size_t frames = x.size() / channels;
  meters(s, x, channels, now);
  const std::uint64_t mask = capture_mask(s, x, channels);
  if (mask == 0) return;

  InputCall call{.state = s, .link = link, .clock = static_cast<std::uint32_t>(now), .start_us = now};
  // The local handles keep the take and the push state alive to the end of the chunk, since the
  // call holds plain pointers to them.
  const auto rec = core.taps.recording.load();
  if (rec && record_feed::begin_input(*rec)) call.record = rec.get();
  const auto push = core.taps.live_push.load();
  // A try-lock, so the audio thread does not wait; a busy ring misses this chunk and no overflow
  // is counted.
  if (push && push->own.write_lock.try_lock() == own_track::TryLock::Try::taken)
    call.push = &push->own;
  if ((core.taps.ear_live.load(std::memory_order_relaxed) || core.taps.ear_meter.load(std::memory_order_relaxed)) &&
      core.taps.ear.own.write_lock.try_lock() == own_track::TryLock::Try::taken)
    call.ear = &core.taps.ear.own;

  call.sending = send_gate(core, link);
  // A part-filled frame is dropped when the gate closes, so old samples are not joined to new ones
  // when sending resumes.
  if (!call.sending) s.frame_index = 0;

  if (call.sending || call.record || call.push || call.ear) {
    // The channels to combine: the lowest aligned pair for stereo, the others added to it.
    std::array<std::uint8_t, 64> selected;
    std::size_t count = 0;
    // Clearing the lowest set bit each time lists the channels in ascending order: 0b10011 gives
    // 0, 1 and 4.
    for (std::uint64_t m = mask; m; m &= m - 1) selected[count++] = std::uint8_t(std::countr_zero(m));
    std::size_t pair = 64;
    if (core.input.input_stereo.load(std::memory_order_acquire) != 0)
      for (std::size_t k = 0; 2 * k + 1 < 64; ++k)
        if (((mask >> (2 * k)) & 3) == 3) {
          // Only pairs starting at an even channel count. With 0b110 channels 1 and 2 are
          // neighbours but not a pair, so the input is summed to mono.
          pair = 2 * k;
          break;
        }
    const std::uint8_t frame_channels = pair < 64 ? 2 : 1;
    if (frame_channels != s.frame_channels) {
      // Mono and interleaved stereo lay out the frame buffer differently, so a part-filled frame
      // cannot be continued.
      s.frame_index = 0;
      s.frame_channels = frame_channels;
    }
    std::array<float, 8> out_left, out_right;
    for (std::size_t f = 0; f < frames; ++f) {
      const float* frame = x.data() + f * channels;
      float left, right;
      if (pair < 64) {
        float extra = 0.0f;
        for (std::size_t i = 0; i < count; ++i)
          if (selected[i] != pair && selected[i] != pair + 1) extra += frame[selected[i]];
        left = frame[pair] + extra;
        right = frame[pair + 1] + extra;
        // The pair alone passes unclipped; added channels can overshoot. With 0.5 and 0.1 plus
        // 0.7, left is 1.2 and clips to about 0.993, while right stays at 0.8.
        if (count > 2) {
          left = soft_clip(left);
          right = soft_clip(right);
        }
      } else {
        float sum = 0.0f;
        for (std::size_t i = 0; i < count; ++i) sum += frame[selected[i]];
        left = right = count > 1 ? soft_clip(sum) : sum;
      }
      if (s.convert) {
        // One device frame may yield no output or several frames. Both sides are fed even for
        // mono, which keeps the converters in step, so the left count serves for the right.
        const std::size_t made = resample::push(s.from_device_left, left, out_left);
        resample::push(s.from_device_right, right, out_right);
        for (std::size_t j = 0; j < made; ++j) push_own_frame(call, out_left[j], out_right[j]);
      } else {
        push_own_frame(call, left, right);
      }
    }
  }

  if (call.record) record_feed::end_input(*call.record, call.record_pushed, call.record_refused);
  for (auto [track, refused] : {std::pair{call.push, call.push_refused}, std::pair{call.ear, call.ear_refused}}) {
    if (!track) continue;
    // Commit comes before unlock, while this thread still owns the writing side. Refused frames
    // count as one overflow per chunk, however many there were.
    track->ring.commit();
    if (refused) track->overflows.fetch_add(1, std::memory_order_relaxed);
    track->write_lock.unlock();
  }
}

}  // namespace

// The recording gets the real signal whatever the gate says; the push and ear rings get zeros
// while it is closed, so they keep filling at the same pace.
void push_own_frame(InputCall& call, float left, float right) {
  InputState& s = call.state;
  if (call.record) {
    if (call.record->own_ring.stage(left, right)) ++call.record_pushed;
    else call.record_refused = true;
  }
  const float l = call.sending ? left : 0.0f;
  const float r = call.sending ? right : 0.0f;
  if (call.push && !call.push->ring.stage(l, r)) call.push_refused = true;
  if (call.ear && !call.ear->ring.stage(l, r)) call.ear_refused = true;
  if (!call.sending) return;

  if (s.frame_channels == 2) {
    s.frame[2 * s.frame_index] = left;
    s.frame[2 * s.frame_index + 1] = right;
  } else {
    s.frame[s.frame_index] = left;
  }
  if (++s.frame_index < s.frame_size) return;

  // Null when no encoder exists for this channel count; the frame then goes out as 16-bit PCM.
  opus::OpusEncoder* encoder = s.frame_channels == 2 ? (s.stereo ? &*s.stereo : nullptr)
                                                     : (s.mono ? &*s.mono : nullptr);
  const std::size_t length = opus::encode_and_seal(
      encoder, call.link->crypto, s.frame_counter, call.clock,
      std::span<const float>(s.frame.data(), s.frame_size * s.frame_channels), s.frame_channels,
      s.datagram);
  if (length != 0 && call.link->relay &&
      call.link->socket.send_to(std::span<const std::uint8_t>(s.datagram.data(), length), *call.link->relay)) {
    s.stats->sent.fetch_add(1, std::memory_order_relaxed);
    stats::note_own_send(s.stats->own_path, s.frame_counter, call.start_us, s.clock.now_us());
  }
  // The counter moves on whatever happened, so the receiver sees a lost frame as a gap.
  s.frame_counter += 1;
  // Published so that a state built later can carry on the numbering instead of starting over.
  s.cells->input.send_counter.store(s.frame_counter, std::memory_order_relaxed);
  s.frame_index = 0;
}

void on_input(InputState& s, std::span<const float> samples, std::optional<Latency> latency) {
  const cells::Cells& core = *s.cells;
  const std::size_t channels = std::max<std::size_t>(s.channels, 1);
  const std::size_t frames = samples.size() / channels;
  // Less than one whole frame leaves the timing, latency and meters untouched.
  if (frames == 0) return;
  // Held for the whole callback, because the chunks work with a plain pointer to the link.
  const auto link = core.link_cell.load();

  if (latency)
    core.devices.capture_latency_us.store(latency->seconds * 1000000 + latency->nanoseconds / 1000,
                                  std::memory_order_relaxed);
  // One reading serves all chunks, so every packet sent from this callback carries the same clock.
  const std::uint64_t now = s.clock.now_us();
  // The order check keeps the unsigned difference from wrapping if the clock steps back.
  if (s.has_prev && now >= s.prev_us) stats::raise(s.stats->input_gap_max_us, now - s.prev_us);
  s.has_prev = true;
  s.prev_us = now;
  stats::raise(s.stats->input_frames_max, frames);

  for (std::size_t done = 0; done < frames;) {
    const std::size_t chunk = std::min(frames - done, kInputChunkFrames);
    process_chunk(s, link.get(), samples.subspan(done * channels, chunk * channels), now);
    done += chunk;
  }
}

// Takes ownership, so the state is destroyed on return and serves a single callback.
void input_shim(std::unique_ptr<InputState> state, std::span<const float> samples,
                std::optional<Latency> latency) {
  on_input(*state, samples, latency);
}

}  // namespace vt::client
