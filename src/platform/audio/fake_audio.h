#pragma once
// A scripted audio device library for tests: device inventories as fixtures (names,
// directions, channel counts, supported rates and buffer ranges, default devices), injected
// faults (unreadable descriptions and configurations, streams that fail to build or start,
// errors and stops while running) and streams driven by the test, by a bounded clock thread
// or with the output fed back into the inputs (an echo).
//
// Which thread may call what: every member may be called from any ordinary thread. The
// streams' data callbacks run on the thread that calls pump() (or on the clock thread
// "fake-audio"), never two at once; error callbacks run on the thread that calls
// fail_streams() or unplug().
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/audio_device.h"

namespace vt::fake_audio {

using audio_device::Config;
using audio_device::Direction;
using audio_device::HostRole;
using audio_device::SampleFormat;
using audio_device::Side;
using audio_device::SupportedConfig;

struct FakeDevice {
  std::string name;
  Direction direction = Direction::Duplex;
  bool describable = true;              // false: describe() fails
  std::optional<Config> input;          // default input configuration; none: reading it fails
  std::optional<Config> output;
  std::vector<SupportedConfig> input_configs;   // empty: the side is not served
  std::vector<SupportedConfig> output_configs;
  bool fail_build_input = false;        // build_stream fails for that side
  bool fail_build_output = false;
  bool fail_start = false;              // start() fails
};

// Shorthands for the usual shapes: each supported rate becomes one configuration with the
// given channels, buffer range and format; the default configuration runs at `default_rate`.
struct Shape {
  std::vector<std::uint32_t> rates = {44100, 48000};
  std::uint32_t default_rate = 48000;
  std::optional<audio_device::BufferRange> buffer;
  SampleFormat format = SampleFormat::F32;
};
FakeDevice duplex(std::string name, std::uint16_t inputs, std::uint16_t outputs, Shape shape = {});
FakeDevice capture(std::string name, std::uint16_t inputs, Shape shape = {});
FakeDevice render(std::string name, std::uint16_t outputs, Shape shape = {});

struct Inventory {
  std::vector<FakeDevice> devices;
  std::optional<std::string> default_input;   // names of devices in `devices`
  std::optional<std::string> default_output;
  bool list_fails = false;                    // devices() fails
};

// Output fed back into the inputs: what the outputs play (the mean of their first two
// channels) reaches channel `input_channel` of every input `delay_frames` later, times `gain`.
struct Echo {
  std::uint32_t delay_frames = 0;
  std::uint16_t input_channel = 0;
  float gain = 1.0f;
};

struct StreamInfo {
  std::string device;
  HostRole host = HostRole::Wasapi;
  Side side = Side::Output;
  audio_device::StreamSpec spec;
  bool started = false;
  bool playing = false;   // started and not paused
  bool stopped = false;   // stopped by an injected fault
};

class FakeSystem final : public audio_device::System {
 public:
  FakeSystem();
  ~FakeSystem() override;

  audio_device::Host& host(HostRole role) override;
  void refresh() override;

  // Replaces a host's inventory (devices plugged in or out). Handles of devices that are
  // gone fail from now on; streams already built run on until a fault is injected.
  void set_inventory(HostRole role, Inventory inventory);
  // Removes the named device and stops its streams with "device not available".
  void unplug(HostRole role, const std::string& name);

  // How often devices() and the configuration reads (default and supported) ran per host.
  int device_list_reads(HostRole role) const;
  int config_reads(HostRole role) const;
  int refreshes() const;

  // The streams that exist (built and not yet dropped), oldest first.
  std::vector<StreamInfo> streams() const;

  // Runs one buffer of `frames` frames through every started, playing, not stopped stream:
  // the outputs first, then the inputs (which hear the echo, if any, and the input signal).
  void pump(std::uint32_t frames);
  // Calls every live stream's error callback with `error`; with `stop` they then deliver no
  // more buffers.
  void fail_streams(const audio_device::Error& error, bool stop = true);
  void set_echo(std::optional<Echo> echo);
  // What inputs capture besides the echo: sample of (frame counted since the first pump,
  // channel). Silence when unset.
  void set_input_signal(std::function<float(std::uint64_t frame, std::uint16_t channel)> signal);

  // A thread "fake-audio" that pumps `frames` every frames / 48000 s until stop_clock() (or
  // destruction).
  void start_clock(std::uint32_t frames);
  void stop_clock();

  struct State;  // shared with the hosts and streams

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<audio_device::Host> asio_;
  std::unique_ptr<audio_device::Host> wasapi_;
  std::thread clock_;
};

}  // namespace vt::fake_audio
