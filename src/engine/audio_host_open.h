#pragma once
// Turning an opened device pair into running audio: the first start, every later open, the
// reopen with its fallback, the supervisor's record of the open audio (AudioHost) and the two
// device pickers of the interface watch.
// Stand-in: HostCore holds the engine host's parts of the core that the supervisor uses (its
// locked device fields, the page's flags, the event channel, the session's announce and the
// analytics sender); it is later work's, to be merged into the engine core.
//
// Which thread may call what: everything here runs on the thread "audio" (it allocates, logs,
// waits and takes locks). The callbacks it makes run on the stream's threads.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/app.h"
#include "engine/audio.h"
#include "engine/audio_host.h"
#include "engine/audio_drivers.h"
#include "engine/audio_host_channels.h"
#include "engine/control_ring.h"
#include "engine/engine_core.h"
#include "engine/stats.h"

namespace vt::audio_host {

// A value under its own lock.
template <class T>
class Locked {
 public:
  T get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void set(T v) {
    std::lock_guard lock(mu_);
    value_ = std::move(v);
  }
  T take() {
    std::lock_guard lock(mu_);
    return std::exchange(value_, T{});
  }

 private:
  mutable std::mutex mu_;
  T value_{};
};

// The opened devices' description shown by the page.
struct AudioDeviceInfo {
  std::string host;
  std::string input_device;
  std::string output_device;
  std::optional<std::uint32_t> buffer_frames;
  std::uint64_t input_channels = 0;
  std::uint64_t output_channels = 0;
  std::optional<audio_device::BufferRange> driver_buffer_range;
  std::uint32_t input_rate = 48000;
  std::uint32_t output_rate = 48000;
  bool operator==(const AudioDeviceInfo&) const = default;
};

// A device choice made on the page.
struct DeviceChoice {
  std::string input;
  std::optional<std::string> output;
  audio::AudioSystem backend = audio::AudioSystem::Automatic;
};

// Analytics properties in order.
using Properties = std::vector<std::pair<std::string, std::string>>;

struct HostCore {
  Locked<std::string> device_error;
  Locked<std::optional<AudioDeviceInfo>> audio_device;
  Locked<std::optional<DeviceChoice>> device_choice;
  Locked<std::optional<std::string>> switching;
  Locked<std::string> device_name;
  Locked<std::shared_ptr<std::atomic<std::uint32_t>>> daw_block_frames;
  Locked<std::shared_ptr<control_ring::Ring>> control_ring;

  std::atomic<bool> mic_pending{false};
  std::atomic<bool> capture_wanted{false};
  std::atomic<bool> daw_offer{false};
  std::atomic<bool> loopback_reset{false};
  std::atomic<bool> echo_pause_stereo{false};
  std::atomic<bool> input_is_interface{false};
  std::atomic<std::uint64_t> loopback_since{0};
  std::atomic<std::uint64_t> input_channels{0};
  std::atomic<std::uint64_t> output_channels{0};

  // The engine host's and the session's ends; each may be empty.
  std::function<void()> announce_state;
  std::function<void(const std::string& text)> emit_fatal;
  std::function<void(const std::string& event, const Properties& properties)> post_event;
};

// The jitter options of the client arguments.
struct JitterArgs {
  double initial_ms = 10;
  double quantile = 0.999;
  double max_ms = 25;
  conceal::ConcealMode conceal = conceal::ConcealMode::decay;
  bool fixed = false;
};

// The client audio parameters of an AudioHost.
struct ClientAudio {
  bool opus = true;
  std::uint64_t codec_frame = 64;
  double others_db = 0;
  std::optional<std::filesystem::path> test_input;
  JitterArgs jitter_args;
  engine_core::Clock clock;  // its origin is the instant audio was started
  jitter::JitterParams jitter;
  std::optional<double> glitch_seconds;
  std::shared_ptr<stats::EngineStats> stats;
  std::uint32_t buffer = 64;
};

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

struct SavedOutput {
  std::uint16_t first = 0;
  bool pair = true;
  std::uint16_t second = 1;
};

struct LastSwitch {
  std::string name;
  Instant at;
  std::uint32_t count = 0;
};

// The supervisor's record of the open audio.
struct AudioHost {
  audio::AudioRequest request;
  ClientAudio params;
  SavedOutput saved_output;
  std::string input_device;
  std::string device_label;
  std::optional<std::string> saved_output_device;
  std::optional<LastSwitch> last_switch;
  std::optional<std::string> lost_input;
  Instant opened_at{};
  Duration reopen_pause = std::chrono::milliseconds(500);
  Duration retry_delay = std::chrono::seconds(1);
  Duration stall_timeout = std::chrono::seconds(8);
  Duration check_period = std::chrono::seconds(1);
  std::uint64_t seen_callbacks = 0;
  Instant progress_at{};
  std::uint32_t reopens = 0;
  Instant reopened_at{};
  std::optional<Instant> last_check;
  std::uint64_t saved_mask = 0;
  bool saved_stereo = false;
  std::shared_ptr<engine_core::EngineCore> core;
  std::shared_ptr<HostCore> host_core;
  std::unique_ptr<audio::AudioBackend> backend;
  std::unique_ptr<audio::RunningStream> stream;
  std::uint64_t input_channels = 0;
  std::uint32_t ticks = 0;
  bool capturing = true;
  bool given_up = false;
  bool bigger_buffer_allowed = false;
  bool failed_early = false;
  bool watch_interfaces = false;
  bool save_choices = false;
  bool mic_opened_saved = true;
  bool mic_requested = false;

  // Time, waits and log lines; tests replace them.
  std::function<Instant()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<void(Duration)> sleep;  // empty: the thread sleeps
  audio::Log log = audio::stderr_log();
  // The remembered host decision, for the ASIO pause; empty: none remembered.
  std::function<audio::HostDecision()> remembered_host;
};

// The two callbacks over freshly built states.
audio::Callback input_callback(std::unique_ptr<client::InputState> state);
audio::Callback output_callback(std::unique_ptr<client::OutputState> state);

// Publishes what was opened, builds the callbacks, starts them and installs the stream.
std::expected<void, audio::AudioError> open_audio(AudioHost& host, audio::OpenedAudio opened,
                                                   bool mic_never_opened);

// The first open after a period without audio. `library_mode` makes the supervisor watch
// interfaces and save choices.
struct StartArgs {
  std::shared_ptr<engine_core::EngineCore> core;
  std::shared_ptr<HostCore> host_core;
  std::shared_ptr<stats::EngineStats> stats;
  ClientAudio params;  // codec, levels, test input and glitch test; the rest is filled here
  bool library_mode = false;
  audio::Log log = audio::stderr_log();
  std::function<Instant()> now;  // empty: the steady clock
  // The device backend's remembered host decision (audio::remembered_host); empty: none.
  std::function<audio::HostDecision()> remembered_host;
};
std::expected<std::unique_ptr<AudioHost>, audio::AudioError> start_audio(
    StartArgs args, std::unique_ptr<audio::AudioBackend> backend, audio::AudioRequest request);

// Drops the stream, pauses for ASIO, opens `request` and makes it the host's request.
std::expected<void, audio::AudioError> reopen_audio(AudioHost& host, audio::AudioRequest request);

// Tries `request` twice, else returns to what was open; true when `request` is open.
bool reopen_after_failure(AudioHost& host, const audio::AudioRequest& request, std::string_view name);

// Loads the settings, lets `change` edit them and saves when it returns true. No data folder
// or an unreadable file writes nothing, silently; a failed write logs "{what}存不了:{error}".
void update_settings(const audio::Log& log, std::string_view what,
                     const std::function<bool(app::Settings&)>& change);

std::optional<std::string> pick_interface(const std::optional<std::string>& wanted, std::string_view current,
                                          const std::vector<audio::DeviceName>& rows);
std::optional<std::string> pick_input_device(const std::optional<std::string>& wanted,
                                             const std::vector<audio::DeviceName>& rows);

}  // namespace vt::audio_host
