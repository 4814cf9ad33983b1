#pragma once
// The device-less backend: one device, "Null", opened like a device; its stream is a clock
// thread "null-audio" that calls both callbacks at the rate of the buffer size and feeds the
// input a quiet 750 Hz tone. Its state carries fault switches for tests (all off as made by
// make_backend; nothing in the engine turns them on).
//
// Which thread may call what: open, devices, device_names and start on engine threads;
// null_clock_loop is the body of "null-audio" and the only caller of the callbacks; the
// switches and counters are atomics that any thread may read or set.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "engine/audio/audio.h"
#include "core/mix/engine_rate.h"

namespace vt::audio {

// The test tone: 750 Hz is one whole cycle per 64 frames at 48 kHz, so each 10 ms level slot
// (whole device calls of a multiple of 64 frames) holds whole cycles and reads the same level.
// A steady level cannot follow any headphone feed, so the echo check never takes it for one.
inline constexpr double kTestToneHz = 750.0;
inline constexpr double kTestToneLevel = 0.01;

// Writes the test tone's samples `k` .. `k + frames - 1` at `rate` into the first channel of
// `frames` frames of `channels` interleaved channels (the others untouched). The start's phase
// is taken whole from k, so a long run does not drift; the samples after it step by rotation,
// four sines and cosines a call instead of a sine a sample.
void write_test_tone(std::span<float> interleaved, std::uint64_t channels, std::uint64_t k, std::uint64_t frames,
                     std::uint64_t rate);

struct NullDevice {
  std::string name;
  std::uint64_t inputs = 0;
};

// Test hook: the left channel of the latest output buffers of a null device, newest last.
struct OutputTap {
  std::mutex lock;
  std::vector<float> left;
  std::size_t keep = 16384;  // frames kept
  std::uint64_t total = 0;   // frames ever copied in
};
// Null backends made after this call copy their output into `tap` (none: stop).
void tap_null_output_for_testing(std::shared_ptr<OutputTap> tap);
// Test hook: null backends made after this call fail every open while `held` is set (none:
// they never do), as a device not plugged in yet.
void hold_null_opens_for_testing(std::shared_ptr<const std::atomic<bool>> held);

// Test hook: null backends made after this call lose that many cycles a second (0: none).
void lose_null_cycles_for_testing(std::uint32_t per_second);

struct NullState {
  NullState();
  std::shared_ptr<OutputTap> tap;  // set at creation from the test hook
  std::shared_ptr<const std::atomic<bool>> held_opens;  // the same
  std::mutex devices_mu;
  std::vector<NullDevice> devices = {{"Null", 1}};  // under devices_mu
  std::atomic<std::uint64_t> frames_played{0};      // frames handed to the output callback
  std::atomic<std::uint32_t> fail_next_opens{0};    // coming opens that fail
  std::atomic<std::uint32_t> opens{0};              // successful opens
  std::atomic<std::uint32_t> min_buffer_frames{0};  // fewer frames at start arm the stream fault
  std::atomic<std::uint32_t> name_queries{0};       // calls of device_names
  std::atomic<std::uint32_t> rate{engine_rate::kEngineRate};           // rate of the input side
  std::atomic<bool> stream_fault_armed{false};      // the next take_fault returns a fault
  std::atomic<bool> paused{false};                  // the clock keeps time but calls nothing
  // Cycles a second that the clock loses, as a busy machine makes a device lose them: the
  // period passes with no call of either callback and its frames are never made (0: none).
  std::atomic<std::uint32_t> lost_cycles_per_second{0};
  std::atomic<std::uint64_t> cycles_lost{0};        // so far
  std::atomic<bool> fail_all_opens{false};
  std::atomic<bool> fail_input{false};              // an open that would open an input fails
  std::atomic<bool> fail_stream_with_input{false};  // a start with an input arms the fault
  std::atomic<bool> report_wasapi{false};           // copied into OpenedAudio::wasapi
};

class NullBackend final : public AudioBackend {
 public:
  explicit NullBackend(std::shared_ptr<NullState> state = std::make_shared<NullState>(),
                       Log log = stderr_log());
  [[nodiscard]] std::expected<OpenedAudio, AudioError> open(const AudioRequest& request) override;
  [[nodiscard]] std::expected<std::vector<DeviceInfo>, AudioError> devices() override;
  std::vector<DeviceName> device_names(AudioSystem audio_system) override;

  const std::shared_ptr<NullState>& state() const { return state_; }

 private:
  std::shared_ptr<NullState> state_;
  Log log_;
};

// Starts the clock thread for an open of the null device.
[[nodiscard]] std::expected<std::unique_ptr<RunningStream>, AudioError> start_null_clock(
    std::shared_ptr<NullState> state, const OpenedAudio& opened, Callback input, Callback output);

struct NullClock {
  std::shared_ptr<NullState> state;
  Callback input;
  Callback output;
  std::uint32_t frames = 480;
  std::uint32_t input_rate = engine_rate::kEngineRate;
  std::uint64_t input_channels = 0;
  std::atomic<bool> stop{false};
  std::atomic<bool> input_enabled{true};
  // The clock's time and its sleep, set by tests; the steady clock's when empty.
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::steady_clock::time_point)> sleep_until;
};

// How far behind a clock that woke late may be and still make the periods it missed, back to
// back, as a device's buffer holds them for a late callback. Further behind, as after a
// suspended machine, they are lost: counted in cycles_lost, the tone running on past them.
inline constexpr std::chrono::milliseconds kNullCatchUp{100};

// The body of "null-audio": one period of frames / 48000 s per pass until `stop`, keeping
// real time (kNullCatchUp).
void null_clock_loop(NullClock& clock);

}  // namespace vt::audio
