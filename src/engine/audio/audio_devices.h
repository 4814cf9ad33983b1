#pragma once
// The backend over real sound devices: opening an input and output pair with the rate,
// channel, format and buffer rules, the two device lists, and the running device streams.
//
// Which thread may call what: open, devices, device_names and start_device_streams on the
// calling engine thread; the streams' data callbacks run on the device library's threads and
// their error callbacks on its reporting thread (audio_errors.h); DeviceRunningStream's
// operations on the supervisor's thread.
#include <memory>
#include <optional>
#include <vector>

#include "engine/audio/audio.h"
#include "engine/audio/audio_errors.h"
#include "engine/audio/audio_drivers.h"
#include "platform/audio/audio_device.h"

namespace vt::audio {

// The accepted sample formats, in the order they are listed.
inline constexpr std::array<audio_device::SampleFormat, 4> kAcceptedFormats = {
    audio_device::SampleFormat::F32, audio_device::SampleFormat::I32, audio_device::SampleFormat::I24,
    audio_device::SampleFormat::I16};

class DeviceBackend final : public AudioBackend {
 public:
  explicit DeviceBackend(DeviceEnv env = process_device_env());
  [[nodiscard]] std::expected<OpenedAudio, AudioError> open(const AudioRequest& request) override;
  [[nodiscard]] std::expected<std::vector<DeviceInfo>, AudioError> devices() override;
  std::vector<DeviceName> device_names(AudioSystem audio_system) override;

  const DeviceEnv& env() const { return env_; }

 private:
  DeviceEnv env_;
};

// What an open prepared for the streams: the chosen devices and their formats.
struct DeviceStreamPlan {
  DeviceEnv env;
  audio_device::HostRole host = audio_device::HostRole::Wasapi;
  audio_device::DeviceId output;
  std::optional<audio_device::DeviceId> input;
  audio_device::SampleFormat input_format = audio_device::SampleFormat::F32;
  audio_device::SampleFormat output_format = audio_device::SampleFormat::F32;
};

// Builds the input stream (when planned), then the output stream, and starts them in that
// order; whatever was built is dropped on failure.
[[nodiscard]] std::expected<std::unique_ptr<RunningStream>, AudioError> start_device_streams(
    std::unique_ptr<DeviceStreamPlan> plan, const OpenedAudio& opened, Callback input, Callback output);

// The rows of the host an open would use: name, input-capable with a 48/44.1 kHz rate,
// recording interface.
[[nodiscard]] std::expected<std::vector<DeviceName>, audio_device::Error> device_name_rows(const DeviceEnv& env,
                                                                              audio_device::HostRole host);

// The device streams behind a RunningStream: the output stream, the optional input stream and
// the shared error record. Dropping it drops the input first, then the output.
class DeviceRunningStream final : public RunningStream {
 public:
  DeviceRunningStream(std::unique_ptr<audio_device::Stream> output, std::unique_ptr<audio_device::Stream> input,
                      std::shared_ptr<DeviceStreamShared> shared);
  ~DeviceRunningStream() override;
  // On a driver's stream a pause only stops the callbacks; on an endpoint's stream the
  // library pauses the stream itself, which may fail.
  [[nodiscard]] std::expected<void, AudioError> set_input_enabled(bool enabled) override;
  [[nodiscard]] std::optional<StreamFault> take_fault() override;

 private:
  std::unique_ptr<audio_device::Stream> output_;
  std::unique_ptr<audio_device::Stream> input_;
  std::shared_ptr<DeviceStreamShared> shared_;
};

}  // namespace vt::audio
