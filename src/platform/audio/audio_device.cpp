// The audio device layer's shared names and the process-wide system: the interface-driver
// role and the system-endpoint role (audio_device_hosts.h says which host plays each).
#include "platform/audio/audio_device.h"

#include "platform/audio/audio_device_hosts.h"

#include <chrono>

#include "platform/threads.h"

namespace vt::audio_device {

std::string_view format_name(SampleFormat f) {
  switch (f) {
    case SampleFormat::I8: return "i8";
    case SampleFormat::I16: return "i16";
    case SampleFormat::I24: return "i24";
    case SampleFormat::I32: return "i32";
    case SampleFormat::I64: return "i64";
    case SampleFormat::U8: return "u8";
    case SampleFormat::U16: return "u16";
    case SampleFormat::U32: return "u32";
    case SampleFormat::U64: return "u64";
    case SampleFormat::F32: return "f32";
    case SampleFormat::F64: return "f64";
    case SampleFormat::Dsd: return "dsd";
  }
  // Reached only by a value that is none of the enumerators, such as a cast integer.
  return "?";
}

std::string_view kind_description(ErrorKind k) {
  switch (k) {
    case ErrorKind::DeviceNotAvailable:
      return "The requested device is no longer available. For example, it has been unplugged.";
    case ErrorKind::StreamInvalidated:
      return "The stream configuration is no longer valid and must be rebuilt.";
    case ErrorKind::BufferXrun:
      return "A buffer underrun or overrun occurred.";
    case ErrorKind::Other:
      break;
  }
  return "An unknown error occurred in the audio library.";
}

std::string error_text(const Error& e) {
  return e.message.empty() ? std::string(kind_description(e.kind)) : e.message;
}

// Keeps `error` and `xruns` as plain pointers, so both must stay alive until stop() has returned.
// `xruns` may be null and `ended` empty, which turns that check off.
void StreamWatch::start(ErrorFn* error, std::function<bool()> ended,
                        const std::atomic<std::uint64_t>* xruns) {
  // A second start while the thread is unjoined changes nothing: the first callbacks stay in use.
  if (thread_.joinable()) return;
  error_ = error;
  ended_ = std::move(ended);
  xruns_ = xruns;
  stop_ = false;
  thread_ = std::thread([this] { run(); });
}

void StreamWatch::stop() {
  {
    // Setting the flag under the lock keeps the wakeup from falling between run()'s test of
    // `stop_` and its wait.
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  // Waits for an error callback in progress, so stop() must not be called from that callback.
  if (thread_.joinable()) thread_.join();
}

void StreamWatch::run() {
  threads::set_name("audio-watch");
  // Xruns counted before the watch began are not reported.
  std::uint64_t seen_xruns = xruns_ ? xruns_->load() : 0;
  bool reported_end = false;
  std::unique_lock lock(mu_);
  while (!stop_) {
    cv_.wait_for(lock, std::chrono::milliseconds(50), [this] { return stop_; });
    if (stop_) break;
    // The callbacks run unlocked, so they never hold up a stop() that wants to set the flag.
    lock.unlock();
    if (xruns_) {
      const std::uint64_t x = xruns_->load(std::memory_order_relaxed);
      // One report covers a whole interval: a count going from 3 to 7 between two looks gives one
      // error.
      if (x != seen_xruns) {
        seen_xruns = x;
        (*error_)(Error{ErrorKind::BufferXrun, ""});
      }
    }
    // The end is reported once, while xruns are still watched until stop().
    if (!reported_end && ended_ && ended_()) {
      reported_end = true;
      (*error_)(Error{ErrorKind::DeviceNotAvailable, kServerStopped});
    }
    lock.lock();
  }
}

namespace {

class LibrarySystem final : public System {
 public:
  LibrarySystem() : jack_(make_driver_host()), alsa_(make_endpoint_host()) {}
  Host& host(HostRole role) override { return role == HostRole::Asio ? *jack_ : *alsa_; }
  void refresh() override {
    jack_->refresh();
    alsa_->refresh();
  }

 private:
  std::unique_ptr<LibraryHost> jack_;
  std::unique_ptr<LibraryHost> alsa_;
};

}  // namespace

std::shared_ptr<System> library_system() {
  // Both hosts are made during the first call; initialization of a local static is thread-safe.
  static const std::shared_ptr<System> system = std::make_shared<LibrarySystem>();
  return system;
}

}  // namespace vt::audio_device
