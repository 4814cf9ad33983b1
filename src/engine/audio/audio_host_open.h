#pragma once
// Turning an opened device pair into running audio: the first start, every later open, the
// reopen with its fallback, the supervisor's record of the open audio (AudioHost) and the two
// device pickers of the interface watch.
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

#include "engine/util/app.h"
#include "engine/audio/audio.h"
#include "engine/audio/audio_host.h"
#include "engine/audio/audio_host_core.h"
#include "engine/audio/audio_drivers.h"
#include "engine/audio/audio_host_channels.h"
#include "engine/util/cli_args.h"
#include "engine/rt/cells.h"
#include "engine/rt/control_ring.h"
#include "engine/rt/stats.h"

namespace vt::audio_host {

// The client audio parameters of an AudioHost.
struct ClientAudio {
  bool opus = true;
  std::uint64_t codec_frame = 64;
  double others_db = 0;
  std::optional<std::filesystem::path> test_input;
  cli_args::JitterArgs jitter_args;
  cells::Clock clock;  // opening sets the engine clock unless a test gave a hand clock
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
  std::shared_ptr<const cells::Cells> cells;  // the callbacks' cells, keeping their owner alive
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
[[nodiscard]] std::expected<void, audio::AudioError> open_audio(AudioHost& host, audio::OpenedAudio opened,
                                                   bool mic_never_opened);

// The first open after a period without audio. `library_mode` makes the supervisor watch
// interfaces and save choices.
struct StartArgs {
  std::shared_ptr<const cells::Cells> cells;
  cells::Clock clock;  // the engine clock
  std::shared_ptr<HostCore> host_core;
  std::shared_ptr<stats::EngineStats> stats;
  ClientAudio params;  // codec, levels, test input and glitch test; the rest is filled here
  bool library_mode = false;
  audio::Log log = audio::stderr_log();
  std::function<Instant()> now;  // empty: the steady clock
  // The device backend's remembered host decision (audio::remembered_host); empty: none.
  std::function<audio::HostDecision()> remembered_host;
};
[[nodiscard]] std::expected<std::unique_ptr<AudioHost>, audio::AudioError> start_audio(
    StartArgs args, std::unique_ptr<audio::AudioBackend> backend, audio::AudioRequest request);

// Drops the stream, pauses for ASIO, opens `request` and makes it the host's request.
[[nodiscard]] std::expected<void, audio::AudioError> reopen_audio(AudioHost& host, audio::AudioRequest request);

// Tries `request` twice, else returns to what was open; true when `request` is open.
bool reopen_after_failure(AudioHost& host, const audio::AudioRequest& request, std::string_view name);

[[nodiscard]] std::optional<std::string> pick_interface(const std::optional<std::string>& wanted, std::string_view current,
                                          const std::vector<audio::DeviceName>& rows);
[[nodiscard]] std::optional<std::string> pick_input_device(const std::optional<std::string>& wanted,
                                             const std::vector<audio::DeviceName>& rows);

}  // namespace vt::audio_host
