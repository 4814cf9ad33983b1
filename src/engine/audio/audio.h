#pragma once
// The engine's audio backend interface: what it opens (AudioRequest), what an open yields
// (OpenedAudio with its StreamStarter), the running streams (RunningStream, StreamFault) and
// the two device lists. Three backends implement it: real devices (DeviceBackend,
// audio_devices.h), the DAW plug-in as a device (daw::DawBackend, audio/daw.h) and no device
// at all (NullBackend, audio_null.h).
//
// Which thread may call what: make_backend, open, devices, device_names and StreamStarter's
// start on the calling engine thread ("audio" or "commands"); RunningStream's operations on
// the supervisor's thread (they touch an atomic flag and a locked fault slot only). The two
// Callback objects run on the stream's own threads: the device library's, "daw-audio" or
// "null-audio".
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio/audio_device.h"
#include "core/mix/engine_rate.h"

namespace vt::audio {

// An error of the audio layer: the zh-TW text for the user and what caused it, outermost
// first (library texts stay in their own wording).
struct AudioError {
  std::string text;
  std::vector<std::string> causes;

  // The text followed by each cause after ": ".
  std::string full() const;
};

// Where the audio layer's diagnostic lines go (one line per call, without its line break):
// standard error unless a test captures them.
using Log = std::function<void(std::string_view line)>;
Log stderr_log();

// The audio system setting.
enum class AudioSystem : std::uint8_t { Asio = 0, Wasapi = 1, Automatic = 2 };

enum class BufferChoiceKind : std::uint32_t { UseBuffer = 0, Carried = 1, DeviceDefault = 2 };
struct BufferChoice {
  BufferChoiceKind kind = BufferChoiceKind::UseBuffer;
  std::uint32_t value = 0;  // the frames of Carried
};

// What the caller wants opened.
struct AudioRequest {
  std::optional<std::uint64_t> input;        // 1-based input channel; none: find the instrument
  std::optional<std::string> device;         // input device: a device matches when its name contains it
  std::optional<std::string> output_device;  // matched the same way
  std::optional<std::uint32_t> rate;         // sample rate to ask for first (real devices only)
  BufferChoice buffer_choice;
  std::uint32_t buffer = 64;                 // frames
  bool null_backend = false;
  bool require_named_device = false;         // a named device that is missing fails instead of falling back
  bool mic_never_opened = false;             // open the output only
  AudioSystem audio_system = AudioSystem::Automatic;
};

// The frames a request asks for: `buffer`, the carried value, or none (the device's default).
[[nodiscard]] std::optional<std::uint32_t> requested_frames(const AudioRequest& r);

// The device latency of one buffer, when reported.
using Latency = audio_device::Latency;
// A real-time callback: interleaved samples (frames × channels) and the buffer's latency. An
// output callback writes the buffer; an input callback reads it.
using Callback = audio_device::DataFn;

struct StreamFault {
  enum class Kind : std::uint8_t {
    Stopped,  // stopped from outside (the supervisor reports it as stopped by the system)
    Failed,   // the stream ended and the audio must be reopened
  };
  Kind kind = Kind::Failed;
  std::string text;
  bool operator==(const StreamFault&) const = default;
};

// Started streams. Dropping it stops the stream and joins its thread.
class RunningStream {
 public:
  virtual ~RunningStream() = default;
  // While false the input callback is not called and captured audio is discarded.
  [[nodiscard]] virtual std::expected<void, AudioError> set_input_enabled(bool enabled) = 0;
  // The pending fault, once; a stream keeps only the first fault it raises until taken.
  [[nodiscard]] virtual std::optional<StreamFault> take_fault() = 0;
};

struct OpenedAudio;

// Starts what an open prepared, with the two callbacks (consumed with the starter).
class StreamStarter {
 public:
  virtual ~StreamStarter() = default;
  [[nodiscard]] virtual std::expected<std::unique_ptr<RunningStream>, AudioError> start(const OpenedAudio& opened,
                                                                        Callback input,
                                                                        Callback output) = 0;
};

struct OpenedAudio {
  std::optional<std::uint64_t> input_channel;  // 0-based channel to capture, when fixed
  std::string device;                          // label: input, "input → output", or output
  std::string input_device;                    // empty without input
  std::string host;                            // "ASIO", "WASAPI", "DAW" or "Null"
  std::string output_device;
  std::optional<std::uint32_t> buffer_frames;
  std::unique_ptr<StreamStarter> streams;
  std::uint64_t input_channels = 0;  // 0 = output only
  std::uint64_t output_channels = 0;
  std::shared_ptr<std::atomic<std::uint32_t>> daw_block_frames;  // DAW device only
  std::optional<audio_device::BufferRange> driver_buffer_range;   // ASIO host only
  std::uint32_t buffer = 0;  // the request's buffer, passed through
  std::uint32_t input_rate = engine_rate::kEngineRate;
  std::uint32_t output_rate = engine_rate::kEngineRate;
  bool wasapi = false;
  bool daw = false;
  bool interface = false;  // a recording interface's own device
};

// Hands the starter of `opened` the callbacks (the starter is used up).
[[nodiscard]] std::expected<std::unique_ptr<RunningStream>, AudioError> start(OpenedAudio& opened, Callback input,
                                                                 Callback output);

struct DeviceInfo {
  std::string name;
  std::string host;  // "ASIO", "WASAPI", "DAW" or "Null"
  std::uint16_t inputs = 0;
  std::uint16_t outputs = 0;
  bool operator==(const DeviceInfo&) const = default;
};

struct DeviceName {
  std::string name;
  bool has_input = false;
  bool interface = false;
  bool operator==(const DeviceName&) const = default;
};

class AudioBackend {
 public:
  virtual ~AudioBackend() = default;
  [[nodiscard]] virtual std::expected<OpenedAudio, AudioError> open(const AudioRequest& request) = 0;
  [[nodiscard]] virtual std::expected<std::vector<DeviceInfo>, AudioError> devices() = 0;
  virtual std::vector<DeviceName> device_names(AudioSystem audio_system) = 0;
};

// The backend the engine uses: the null backend when `null` is set (the daw-link file is not
// touched), else the DAW device in front of the real devices, watching the process-wide
// daw-link block.
std::unique_ptr<AudioBackend> make_backend(bool null);

// The open label: the input name when both names are equal, "input → output" when they
// differ, the output name without input.
std::string device_label(std::string_view input, std::string_view output, bool has_input);

// A number with `places` decimals, rounded as printf does ("44.1", "5.33").
std::string decimal(double value, int places);

}  // namespace vt::audio
