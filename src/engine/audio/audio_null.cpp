/*
 * Stands in for audio hardware with a thread that keeps time. NullBackend::open picks a device
 * from the shared NullState and returns an OpenedAudio holding a NullStarter; starting it goes
 * through start_null_clock, which fills a NullClock and gives it to a NullStream, whose thread
 * runs null_clock_loop until the stream is destroyed. Backend, starter and clock share one
 * NullState, so its atomic switches reach later opens and running streams alike. The process-wide
 * test hooks are copied when a NullState is constructed, so they must be set before that.
 */
#include "engine/audio/audio_null.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <thread>

#include "platform/threads.h"
#include "core/mix/engine_rate.h"

namespace vt::audio {
namespace {

// Holds its own reference to the state, so an OpenedAudio can be started after its backend is
// gone.
class NullStarter final : public StreamStarter {
 public:
  explicit NullStarter(std::shared_ptr<NullState> state) : state_(std::move(state)) {}
  std::expected<std::unique_ptr<RunningStream>, AudioError> start(const OpenedAudio& opened, Callback input,
                                                                Callback output) override {
    return start_null_clock(state_, opened, std::move(input), std::move(output));
  }

 private:
  std::shared_ptr<NullState> state_;
};

// Owns the clock that its thread reads through a raw pointer, so the thread must be joined before
// clock_ is freed.
class NullStream final : public RunningStream {
 public:
  explicit NullStream(std::unique_ptr<NullClock> clock) : clock_(std::move(clock)) {}
  ~NullStream() override {
    // The loop checks stop once a pass, so the join waits for running callbacks and at most one
    // period of sleep. A callback must not destroy its own stream: the thread would join itself.
    clock_->stop.store(true);
    if (thread_.joinable()) thread_.join();
  }
  std::expected<void, AudioError> start_thread() {
    try {
      thread_ = std::thread([c = clock_.get()] {
        threads::set_name("null-audio");
        null_clock_loop(*c);
      });
    } catch (const std::system_error& e) {
      return std::unexpected(AudioError{e.what(), {}});
    }
    return {};
  }
  std::expected<void, AudioError> set_input_enabled(bool enabled) override {
    clock_->input_enabled.store(enabled);
    return {};
  }
  std::optional<StreamFault> take_fault() override {
    // The exchange takes the flag in one step, so one arming yields one fault even if two threads
    // ask. The flag belongs to the shared state, not to this stream.
    if (!clock_->state->stream_fault_armed.exchange(false)) return std::nullopt;
    return StreamFault{StreamFault::Kind::Stopped, "音訊串流被系統停掉了(測試故意的)"};
  }

 private:
  std::unique_ptr<NullClock> clock_;
  std::thread thread_;
};

}  // namespace

NullBackend::NullBackend(std::shared_ptr<NullState> state, Log log)
    : state_(std::move(state)), log_(std::move(log)) {}

std::expected<OpenedAudio, AudioError> NullBackend::open(const AudioRequest& request) {
  NullState& st = *state_;
  if (st.fail_all_opens.load() || (st.held_opens && st.held_opens->load()))
    return std::unexpected(AudioError{"開不了裝置(測試故意的)", {}});
  // Each failing open takes one from the counter. A failed exchange reloads n, and the n > 0 test
  // keeps concurrent opens from wrapping it below zero.
  for (std::uint32_t n = st.fail_next_opens.load(); n > 0;) {
    if (st.fail_next_opens.compare_exchange_weak(n, n - 1))
      return std::unexpected(AudioError{"開不了裝置(測試故意的,這次之後會好)", {}});
  }
  NullDevice dev;
  bool with_input = false;
  {
    // chosen points into the vector, so it is valid only under this lock; the copy in dev serves
    // the rest of the open.
    std::lock_guard lock(st.devices_mu);
    const NullDevice* chosen = nullptr;
    if (request.device) {
      for (const auto& d : st.devices)
        if (d.inputs > 0 && d.name.find(*request.device) != std::string::npos) {
          chosen = &d;
          break;
        }
      if (!chosen && request.require_named_device)
        return std::unexpected(AudioError{"ASIO 驅動「" + *request.device +
                                              "」載入不了,可能被別的程式(BOSS Tone Studio、DAW、Windows 預設輸出)佔用,關掉後再試",
                                          {}});
    }
    if (!chosen)
      for (const auto& d : st.devices)
        if (d.inputs > 0) {
          chosen = &d;
          break;
        }
    // A device without inputs is the last resort, opened for output only.
    if (!chosen && !st.devices.empty()) chosen = &st.devices.front();
    if (!chosen)
      return std::unexpected(
          AudioError{"找不到可用的輸出裝置(要支援 48 或 44.1 kHz;藍牙耳機常常不行,請接耳機或喇叭)", {}});
    dev = *chosen;
    with_input = dev.inputs > 0 && !request.mic_never_opened;
  }
  if (with_input) {
    if (st.fail_input.load()) return std::unexpected(AudioError{"開不了輸入(測試故意的)", {}});
    // Requests count inputs from 1, while input_channel counts from 0. With several inputs and
    // none requested, input_channel is left unset here.
    if (request.input && (*request.input == 0 || *request.input > dev.inputs)) {
      const std::string n = std::to_string(dev.inputs);
      return std::unexpected(AudioError{dev.name + " 只有 " + n + " 個輸入,--input 要在 1–" + n + " 之間", {}});
    }
  } else {
    log_(std::string(request.mic_never_opened ? "還沒開過麥克風" : "沒有輸入裝置") + ",只開輸出「" +
         dev.name + "」");
  }
  st.opens.fetch_add(1);
  OpenedAudio o;
  if (with_input) {
    if (request.input) o.input_channel = *request.input - 1;
    else if (dev.inputs == 1) o.input_channel = 0;
  }
  o.device = dev.name;
  o.output_device = dev.name;
  o.input_device = with_input ? dev.name : std::string();
  o.host = "Null";
  o.buffer_frames = requested_frames(request);
  o.streams = std::make_unique<NullStarter>(state_);
  o.input_channels = with_input ? dev.inputs : 0;
  o.output_channels = 2;
  o.buffer = request.buffer;
  o.input_rate = with_input ? st.rate.load() : engine_rate::kEngineRate;
  o.output_rate = engine_rate::kEngineRate;
  o.wasapi = st.report_wasapi.load();
  return o;
}

std::expected<std::vector<DeviceInfo>, AudioError> NullBackend::devices() {
  std::lock_guard lock(state_->devices_mu);
  std::vector<DeviceInfo> out;
  // Clamped before the cast, which would otherwise turn 65536 inputs into 0.
  for (const auto& d : state_->devices)
    out.push_back({d.name, "Null", static_cast<std::uint16_t>(std::min<std::uint64_t>(d.inputs, 65535)), 2});
  return out;
}

std::vector<DeviceName> NullBackend::device_names(AudioSystem) {
  state_->name_queries.fetch_add(1);
  std::lock_guard lock(state_->devices_mu);
  std::vector<DeviceName> out;
  for (const auto& d : state_->devices) out.push_back({d.name, d.inputs > 0, d.inputs > 0});
  return out;
}

std::expected<std::unique_ptr<RunningStream>, AudioError> start_null_clock(
    std::shared_ptr<NullState> state, const OpenedAudio& opened, Callback input, Callback output) {
  auto clock = std::make_unique<NullClock>();
  // At least one frame, because a zero period would make the loop divide by zero when it counts
  // missed periods.
  clock->frames = opened.buffer_frames ? std::max<std::uint32_t>(*opened.buffer_frames, 1) : 480;
  // Reads the state before it is moved into the clock. An armed fault does not prevent the start;
  // the stream runs and take_fault reports it.
  if (clock->frames < state->min_buffer_frames.load() ||
      (opened.input_channels > 0 && state->fail_stream_with_input.load()))
    state->stream_fault_armed.store(true);
  clock->state = std::move(state);
  clock->input = std::move(input);
  clock->output = std::move(output);
  clock->input_rate = opened.input_rate;
  clock->input_channels = opened.input_channels;
  auto stream = std::make_unique<NullStream>(std::move(clock));
  if (auto r = stream->start_thread(); !r) return std::unexpected(r.error());
  return std::unique_ptr<RunningStream>(std::move(stream));
}

namespace {
std::mutex tap_lock;
std::shared_ptr<OutputTap>& process_tap() {
  // Never deleted, so it stays usable during static destruction. Use the returned reference only
  // under tap_lock.
  static auto* tap = new std::shared_ptr<OutputTap>;
  return *tap;
}
std::shared_ptr<const std::atomic<bool>>& process_hold() {
  static auto* held = new std::shared_ptr<const std::atomic<bool>>;
  return *held;
}
std::uint32_t process_lost_cycles = 0;  // under tap_lock
}  // namespace

void lose_null_cycles_for_testing(std::uint32_t per_second) {
  std::lock_guard hold(tap_lock);
  process_lost_cycles = per_second;
}

void tap_null_output_for_testing(std::shared_ptr<OutputTap> tap) {
  std::lock_guard hold(tap_lock);
  process_tap() = std::move(tap);
}

void hold_null_opens_for_testing(std::shared_ptr<const std::atomic<bool>> held) {
  std::lock_guard hold(tap_lock);
  process_hold() = std::move(held);
}

// Takes all three hooks under one lock. The loop later reads the tap pointer without a lock, so it
// must not be replaced while a stream runs.
NullState::NullState() {
  std::lock_guard hold(tap_lock);
  tap = process_tap();
  held_opens = process_hold();
  lost_cycles_per_second.store(process_lost_cycles);
}

// Reducing k modulo rate before multiplying keeps the product small and the phase exact: at 48000,
// k = 100 gives 75000 % 48000 = 27000, or 0.5625 of a cycle.
void write_test_tone(std::span<float> interleaved, std::uint64_t channels, std::uint64_t k, std::uint64_t frames,
                     std::uint64_t rate) {
  constexpr auto hz = static_cast<std::uint64_t>(kTestToneHz);
  static_assert(static_cast<double>(hz) == kTestToneHz, "the tone's phase is counted in whole cycles a second");
  if (frames == 0 || channels == 0 || rate == 0) return;
  const double step = 2.0 * std::numbers::pi * static_cast<double>(hz) / static_cast<double>(rate);
  // hz * k cycles over `rate`: the whole cycles drop out in integers
  const double start = 2.0 * std::numbers::pi * static_cast<double>((hz * (k % rate)) % rate) / static_cast<double>(rate);
  const double cos_step = std::cos(step);
  const double sin_step = std::sin(step);
  double s = std::sin(start);
  double co = std::cos(start);
  for (std::uint64_t f = 0; f < frames && f * channels < interleaved.size(); ++f) {
    interleaved[f * channels] = static_cast<float>(s * kTestToneLevel);
    // Angle addition moves the sine and cosine on by one step. next is held back because the
    // cosine's update still needs the old sine.
    const double next = s * cos_step + co * sin_step;
    co = co * cos_step - s * sin_step;
    s = next;
  }
}

void null_clock_loop(NullClock& c) {
  using Clock = std::chrono::steady_clock;
  const std::uint64_t rate = std::max<std::uint32_t>(c.input_rate, 1);
  // Rounded up to the most frames one call can need, since carry stays below kEngineRate. 64
  // frames at 44100 need up to 59; the buffer gets 64.
  const std::uint64_t in_frames =
      std::max<std::uint64_t>((std::uint64_t{c.frames} * rate + engine_rate::kEngineRate - 1) / engine_rate::kEngineRate, c.frames);
  // Only the first channel is rewritten per call; the others start at zero and keep what the input
  // callback leaves there.
  std::vector<float> in(in_frames * c.input_channels, 0.0f);
  std::vector<float> out(std::size_t{c.frames} * 2, 0.0f);
  std::uint64_t k = 0;
  std::uint64_t carry = 0;
  const auto period = std::chrono::nanoseconds(std::int64_t{c.frames} * 1000000000 / engine_rate::kEngineRate);
  const auto now = [&c] { return c.now ? c.now() : Clock::now(); };
  const auto sleep_until = [&c](Clock::time_point t) {
    if (c.sleep_until) c.sleep_until(t); else std::this_thread::sleep_until(t);
  };
  auto base = now();
  std::uint64_t lose_credit = 0;  // frames × lost cycles a second, one cycle per second of frames
  while (!c.stop.load()) {
    // With 48 frames and 250 lost cycles a second, each pass adds 12000, so every fourth reaches
    // 48000 and is lost. The remainder carries over.
    lose_credit += std::uint64_t{c.frames} * c.state->lost_cycles_per_second.load();
    const bool lost = lose_credit >= engine_rate::kEngineRate;
    if (lost) {
      lose_credit -= engine_rate::kEngineRate;
      // The device's samples of this period are gone: the tone runs on past them.
      k += std::uint64_t{c.frames} * rate / engine_rate::kEngineRate;
      c.state->cycles_lost.fetch_add(1);
    }
    if (!lost && !c.state->paused.load()) {
      // While input is disabled or the clock paused, these steps leave k and carry alone, so the
      // tone resumes from there.
      if (c.input_channels > 0 && c.input_enabled.load()) {
        // carry keeps the fraction of an input frame: 64 frames at 44100 give 58 with 38400 left,
        // then 59 with 28800 left.
        const std::uint64_t total = std::uint64_t{c.frames} * rate + carry;
        const std::uint64_t m = total / engine_rate::kEngineRate;
        carry = total % engine_rate::kEngineRate;
        write_test_tone(in, c.input_channels, k, m, rate);
        k += m;
        c.input(std::span<float>(in.data(), m * c.input_channels), std::nullopt);
      }
      // Cleared each time, so a callback that writes nothing plays silence instead of the previous
      // period.
      std::fill(out.begin(), out.end(), 0.0f);
      c.output(std::span<float>(out), std::nullopt);
      c.state->frames_played.fetch_add(c.frames);
      if (const auto& tap = c.state->tap) {
        std::lock_guard hold(tap->lock);
        for (std::size_t i = 0; i < c.frames; ++i) tap->left.push_back(out[2 * i]);
        tap->total += c.frames;
        // Drops the oldest samples: at 16800 with keep 16384, the first 416 go. The size test
        // keeps the iterator from falling before begin.
        if (tap->left.size() > tap->keep) tap->left.erase(tap->left.begin(), tap->left.end() - std::ptrdiff_t(tap->keep));
      }
    }
    // A late wake-up makes the periods it missed at once, so that the frames made keep pace
    // with real time: a slower stream would put what its callbacks play, the clicks of a
    // metronome for one, later and later.
    const auto next = base + period;
    // next counts from the planned base, not the wake-up time, so small delays do not add up.
    const auto t = now();
    if (t < next) {
      sleep_until(next);  // at most one period
      base = next;
    } else if (t - next < kNullCatchUp) {
      // Without a sleep, the next pass follows at once: 35 ms late with 10 ms periods gives three
      // extra passes before the next sleep.
      base = next;
    } else {
      // Skips whole periods only, keeping base on the period grid. A wake-up 250 ms late with 10
      // ms periods is 240 ms past next after its own pass, so 24 are lost.
      const auto missed = static_cast<std::uint64_t>((t - next) / period);
      k += missed * std::uint64_t{c.frames} * rate / engine_rate::kEngineRate;
      c.state->cycles_lost.fetch_add(missed);
      base = next + missed * period;
    }
  }
}

}  // namespace vt::audio
