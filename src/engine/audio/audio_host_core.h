#pragma once
// The parts of the engine core that the audio supervisor and the host loop share: the opened
// devices' description, the page's device choice, the device texts, the page's flags and the
// ends through which the supervisor reaches the event channel, the session and the analytics
// sender. They live inside the engine core (EngineCore::host); the supervisor holds them
// through a reference that keeps the core alive.
//
// Which thread may call what: each Locked field is taken only for a copy, a take or a store,
// never two at once; the atomics are read and written from any thread. The three ends are set
// before any engine thread starts and called from the thread "audio" only.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/audio/audio.h"
#include "engine/rt/control_ring.h"
#include "core/mix/engine_rate.h"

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
  std::uint32_t input_rate = engine_rate::kEngineRate;
  std::uint32_t output_rate = engine_rate::kEngineRate;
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

}  // namespace vt::audio_host
