#pragma once
// Inside the audio device layer: the two hosts behind library_system(). Not for other code.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/audio/audio_device.h"

namespace vt::audio_device {

class LibraryHost : public Host {
 public:
  // Re-reads the inventory (see System::refresh).
  virtual void refresh() = 0;
};

// The interface-driver role: on Linux the JACK server, reached through libjack loaded at run
// time (no JACK installed means no drivers); on Windows not available (kAsioNotAvailable).
std::unique_ptr<LibraryHost> make_driver_host();
// The system-endpoint role through PortAudio: ALSA on Linux, WASAPI on Windows.
std::unique_ptr<LibraryHost> make_endpoint_host();

// What every call of the interface-driver role answers on Windows.
inline constexpr const char* kAsioNotAvailable =
    "ASIO drivers are not available in this build: it is made without the ASIO SDK.";

// What the layer's own ordinary threads report when a running stream ends by itself.
inline constexpr const char* kServerStopped =
    "The requested device is no longer available: the audio server stopped the stream.";
inline constexpr const char* kUnsupportedConfig =
    "The requested stream configuration is not supported by the device.";

// Turns what a stream's callbacks can only flag (xruns counted, the stream ended by itself)
// into error reports on its own thread "audio-watch", polling every 50 ms. Stopped and
// joined by stop() or the destructor, before the stream's parts go.
class StreamWatch {
 public:
  StreamWatch() = default;
  StreamWatch(const StreamWatch&) = delete;
  StreamWatch& operator=(const StreamWatch&) = delete;
  ~StreamWatch() { stop(); }

  // `ended` is polled off the audio thread; the stop is reported once.
  void start(ErrorFn* error, std::function<bool()> ended, const std::atomic<std::uint64_t>* xruns);
  void stop();

 private:
  void run();

  ErrorFn* error_ = nullptr;
  std::function<bool()> ended_;
  const std::atomic<std::uint64_t>* xruns_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace vt::audio_device
