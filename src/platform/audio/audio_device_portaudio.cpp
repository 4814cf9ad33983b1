// The system-endpoint role over one PortAudio host API (ALSA on Linux, WASAPI on Windows).
// Each device is offered as a capture endpoint and a render endpoint of the same name, as the
// system's endpoints serve one direction each.
#include "platform/audio/audio_device_portaudio.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <string>

namespace vt::audio_device {
namespace {

// Rates probed for the supported configurations: PortAudio answers yes or no per rate.
constexpr std::array<std::uint32_t, 11> kProbeRates = {8000,  11025, 16000, 22050, 32000, 44100,
                                                       48000, 88200, 96000, 176400, 192000};
// Input buffers larger than this reach the callback in pieces of this size.
constexpr std::size_t kScratchFrames = 8192;

// Turns a PortAudio code into the layer's error; only paDeviceUnavailable becomes
// DeviceNotAvailable. The callers hold the host's lock, because the last host error is one record
// for the whole library and another thread's call could replace it before it is read here.
Error pa_error(PaError code) {
  Error e;
  e.kind = code == paDeviceUnavailable ? ErrorKind::DeviceNotAvailable : ErrorKind::Other;
  e.message = Pa_GetErrorText(code);
  // The host error record belongs to this code alone; for other codes it could be left over from
  // an earlier failure. With text "busy" and code -16 the message ends in ": busy (OS Error -16)".
  if (code == paUnanticipatedHostError) {
    if (const PaHostErrorInfo* info = Pa_GetLastHostErrorInfo()) {
      if (info->errorText && info->errorText[0]) {
        e.message += ": ";
        e.message += info->errorText;
      }
      e.message += " (OS Error " + std::to_string(info->errorCode) + ")";
    }
  }
  return e;
}

// One endpoint, serving a single direction. A device with both directions gives two entries that
// share index and name, so a lookup by name must compare the direction too. The position in
// entries_ is the slot carried by a DeviceId.
struct Entry {
  PaDeviceIndex index = paNoDevice;
  std::string name;
  Direction direction = Direction::Neither;
  std::uint16_t channels = 0;
  double default_rate = 0;
  PaTime latency = 0;
  std::optional<std::vector<SupportedConfig>> configs;  // probed on first request
};

// What the PortAudio callback works on. The stream owns it on the heap, so the address given to
// Pa_OpenStream stays good until the stream is closed. All but xruns is set before opening and
// then left to the callback; xruns is atomic because the watch thread reads it meanwhile.
struct CallbackState {
  DataFn data;
  bool input = false;
  std::uint16_t channels = 0;
  std::atomic<std::uint64_t> xruns{0};
  std::vector<float> scratch;  // input copies (the callback's buffer is PortAudio's, read-only)
};

int pa_callback(const void* in, void* out, unsigned long frames, const PaStreamCallbackTimeInfo* time,
                PaStreamCallbackFlags flags, void* user) {
  auto* st = static_cast<CallbackState*>(user);
  // Counts one xrun per callback, however many of the flags are set. Reporting is left to the
  // watch thread, so the audio thread does no more than an atomic add.
  if (flags & (paInputUnderflow | paInputOverflow | paOutputUnderflow | paOutputOverflow))
    st->xruns.fetch_add(1, std::memory_order_relaxed);
  const std::size_t ch = st->channels;
  if (st->input) {
    if (in == nullptr) return paContinue;
    Latency lat;
    // Capture latency is the age of the buffer's first sample: converted at 10.000 s and delivered
    // at 10.012 s gives about 12 ms. A missing, zero or out-of-order time leaves lat empty instead
    // of giving a false or negative figure.
    if (time && time->inputBufferAdcTime > 0 && time->currentTime > time->inputBufferAdcTime)
      lat = std::chrono::nanoseconds(static_cast<std::int64_t>((time->currentTime - time->inputBufferAdcTime) * 1e9));
    const auto* src = static_cast<const float*>(in);
    // scratch holds kScratchFrames frames, so a longer buffer goes out in pieces: 20000 frames
    // arrive as 8192, 8192 and 3616. Each piece carries the latency of the whole buffer.
    for (std::size_t left = frames; left > 0;) {
      const std::size_t n = std::min(left, kScratchFrames);
      std::copy(src, src + n * ch, st->scratch.data());
      st->data(std::span<float>(st->scratch.data(), n * ch), lat);
      src += n * ch;
      left -= n;
    }
    return paContinue;
  }
  Latency lat;
  if (time && time->currentTime > 0 && time->outputBufferDacTime > time->currentTime)
    lat = std::chrono::nanoseconds(static_cast<std::int64_t>((time->outputBufferDacTime - time->currentTime) * 1e9));
  // Playback needs no copy and no splitting: the data function writes straight into PortAudio's
  // buffer, whatever its length.
  st->data(std::span<float>(static_cast<float*>(out), frames * ch), lat);
  return paContinue;
}

class EndpointHost;

// A stream of one direction on the host's PortAudio instance. It keeps a reference to the host and
// takes the host's lock even in its destructor, so the host must outlive it.
class EndpointStream final : public Stream {
 public:
  EndpointStream(EndpointHost& host, std::unique_ptr<CallbackState> state, ErrorFn error)
      : host_(host), state_(std::move(state)), error_(std::move(error)) {}
  ~EndpointStream() override;
  std::expected<void, Error> open(const Entry& e, const StreamSpec& spec);
  std::expected<void, Error> start() override;
  std::expected<void, Error> play() override { return set_playing(true); }
  std::expected<void, Error> pause() override { return set_playing(false); }

 private:
  std::expected<void, Error> set_playing(bool playing);
  bool ended();

  EndpointHost& host_;
  std::unique_ptr<CallbackState> state_;
  ErrorFn error_;
  PaStream* stream_ = nullptr;
  // Whether the stream is meant to be running. It lets ended() tell a pause from a stream that
  // stopped by itself.
  std::atomic<bool> running_wanted_{false};
  StreamWatch watch_;
};

class EndpointHost final : public LibraryHost {
 public:
  explicit EndpointHost(const PortAudioSetup& setup) : setup_(setup) {}
  // The role stands for system endpoints in general; the ALSA host on Linux gives the same answer.
  HostRole role() const override { return HostRole::Wasapi; }

  void refresh() override {
    auto lock = pa_lock();
    // The first initialisation reads the inventory itself, so starting over straight after it
    // would gain nothing.
    if (!initialized_) {
      initialize();
      return;
    }
    // PortAudio can only re-read its devices by starting over, which is unsafe while a
    // stream is open. Then the inventory stays as read.
    if (open_streams_ > 0) return;
    Pa_Terminate();
    initialized_ = false;
    initialize();
  }

  std::expected<std::vector<DeviceId>, Error> devices() override {
    auto lock = pa_lock();
    ensure();
    if (init_error_) return std::unexpected(*init_error_);
    std::vector<DeviceId> out;
    for (std::uint32_t i = 0; i < entries_.size(); ++i) out.push_back(id_of(i));
    return out;
  }

  std::expected<Description, Error> describe(DeviceId id) override {
    auto lock = pa_lock();
    const Entry* e = resolve(id);
    if (!e) return std::unexpected(Error{ErrorKind::DeviceNotAvailable, ""});
    return Description{e->name, e->direction};
  }

  std::expected<Config, Error> default_config(DeviceId id, Side side) override {
    auto lock = pa_lock();
    const Entry* e = resolve(id);
    if (!e) return std::unexpected(Error{ErrorKind::DeviceNotAvailable, ""});
    // A known device asked for the wrong side is a configuration error here, while
    // supported_configs() answers the same question with an empty list.
    if (!serves(*e, side)) return std::unexpected(Error{ErrorKind::Other, kUnsupportedConfig});
    return Config{e->channels, static_cast<std::uint32_t>(e->default_rate), SampleFormat::F32, std::nullopt};
  }

  std::expected<std::vector<SupportedConfig>, Error> supported_configs(DeviceId id, Side side) override {
    auto lock = pa_lock();
    Entry* e = resolve(id);
    if (!e) return std::unexpected(Error{ErrorKind::DeviceNotAvailable, ""});
    if (!serves(*e, side)) return std::vector<SupportedConfig>{};
    // Probing asks the driver once per rate, so the result is kept in the entry until initialize()
    // clears the list. Each accepted rate becomes a range of its own: a device taking 44100 and
    // 48000 yields two configurations, both with the endpoint's full channel count.
    if (!e->configs) {
      std::vector<SupportedConfig> found;
      PaStreamParameters p{};
      p.device = e->index;
      p.channelCount = e->channels;
      p.sampleFormat = paFloat32;
      p.suggestedLatency = e->latency;
      const bool in = e->direction == Direction::Input;
      for (const std::uint32_t rate : kProbeRates)
        if (Pa_IsFormatSupported(in ? &p : nullptr, in ? nullptr : &p, rate) == paFormatIsSupported)
          found.push_back({e->channels, rate, rate, std::nullopt, SampleFormat::F32});
      e->configs = std::move(found);
    }
    return *e->configs;
  }

  std::optional<DeviceId> default_input() override {
    auto lock = pa_lock();
    ensure();
    if (!default_input_) return std::nullopt;
    return id_of(*default_input_);
  }

  std::optional<DeviceId> default_output() override {
    auto lock = pa_lock();
    ensure();
    if (!default_output_) return std::nullopt;
    return id_of(*default_output_);
  }

  std::expected<std::unique_ptr<Stream>, Error> build_stream(DeviceId id, Side side, const StreamSpec& spec,
                                                             DataFn data, ErrorFn error) override {
    auto state = std::make_unique<CallbackState>();
    state->data = std::move(data);
    state->input = side == Side::Input;
    state->channels = spec.channels;
    // Only capture copies through scratch. It is sized here so that the callback never has to
    // allocate.
    if (state->input) state->scratch.assign(kScratchFrames * spec.channels, 0.0f);
    auto stream = std::make_unique<EndpointStream>(*this, std::move(state), std::move(error));
    auto lock = pa_lock();
    const Entry* e = resolve(id);
    if (!e) return std::unexpected(Error{ErrorKind::DeviceNotAvailable, ""});
    if (!serves(*e, side) || spec.channels == 0 || spec.channels > e->channels)
      return std::unexpected(Error{ErrorKind::Other, kUnsupportedConfig});
    // Copied because a refresh may clear entries_ once the lock is released, which would leave e
    // dangling. The lock has to go first: open() takes it again, and the mutex is not recursive.
    const Entry entry = *e;
    lock.unlock();
    if (auto r = stream->open(entry, spec); !r) return std::unexpected(r.error());
    return std::unique_ptr<Stream>(std::move(stream));
  }

  // The host's lock, taken for every PortAudio call except the stream callbacks, after the
  // calling thread is made ready for them.
  std::unique_lock<std::mutex> pa_lock() {
    if (setup_.enter_thread) setup_.enter_thread();
    return std::unique_lock(mu_);
  }
  // Both counters are called with the lock from pa_lock() held, since open_streams_ is a plain int
  // that refresh() reads under it.
  void stream_opened() { ++open_streams_; }
  void stream_closed() { --open_streams_; }

 private:
  static bool serves(const Entry& e, Side side) {
    return side == Side::Input ? e.direction == Direction::Input : e.direction == Direction::Output;
  }

  // Everything below runs with mu_ held.
  void ensure() {
    if (!initialized_) initialize();
  }

  DeviceId id_of(std::uint32_t slot) const {
    return DeviceId{HostRole::Wasapi, generation_, slot, entries_[slot].name, entries_[slot].direction};
  }

  // An id of the current generation is found by its slot. An older one, say generation 3 after a
  // refresh made it 4, is looked up by name and direction, because slots may have shifted; of
  // equal names the first wins. The pointer holds only while the lock is held and until the next
  // initialize().
  Entry* resolve(const DeviceId& id) {
    ensure();
    if (id.generation == generation_ && id.slot < entries_.size()) return &entries_[id.slot];
    for (auto& e : entries_)
      if (e.name == id.name && e.direction == id.direction) return &e;
    return nullptr;
  }

  void initialize() {
    if (setup_.before_initialize) setup_.before_initialize();
    // Raised even when initialisation then fails, so ids given out earlier no longer match by slot
    // against the new list.
    ++generation_;
    entries_.clear();
    default_input_.reset();
    default_output_.reset();
    init_error_.reset();
    // One endpoint the system cannot activate at that moment (another program opening it, a
    // driver still starting) fails the whole initialisation with an internal error; it is tried
    // again at once a few times before the list reports it.
    PaError rc = Pa_Initialize();
    for (int retry = 0; rc == paInternalError && retry < 2; ++retry) rc = Pa_Initialize();
    if (rc != paNoError) {
      init_error_ = pa_error(rc);
      return;  // stays uninitialised; the next use tries again
    }
    initialized_ = true;
    const PaHostApiIndex api_index = Pa_HostApiTypeIdToHostApiIndex(setup_.api);
    // PortAudio runs but lacks this API: the host counts as initialised with no endpoints, and
    // devices() returns an empty list, not an error.
    if (api_index < 0) return;
    const PaHostApiInfo* api = Pa_GetHostApiInfo(api_index);
    const PaDeviceIndex count = Pa_GetDeviceCount();
    for (PaDeviceIndex i = 0; i < count; ++i) {
      const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
      if (info == nullptr || info->hostApi != api_index) continue;
      // One endpoint per direction the device has; `is_default` says whether it is the API's.
      const auto add = [&](Direction direction, int channels, PaTime latency, bool is_default,
                           std::optional<std::uint32_t>& default_slot) {
        if (channels <= 0) return;
        // The size before the push is the slot the new entry will get. If the first device has
        // both directions, it takes slots 0 and 1, and the next device starts at 2.
        if (is_default) default_slot = static_cast<std::uint32_t>(entries_.size());
        entries_.push_back(Entry{.index = i,
                                 .name = info->name ? info->name : "",
                                 .direction = direction,
                                 .channels = static_cast<std::uint16_t>(std::min(channels, 65535)),
                                 .default_rate = info->defaultSampleRate,
                                 .latency = latency,
                                 .configs = std::nullopt});
      };
      add(Direction::Input, info->maxInputChannels, info->defaultLowInputLatency,
          api && api->defaultInputDevice == i, default_input_);
      add(Direction::Output, info->maxOutputChannels, info->defaultLowOutputLatency,
          api && api->defaultOutputDevice == i, default_output_);
    }
  }

  const PortAudioSetup setup_;
  std::mutex mu_;  // every PortAudio call except the stream callbacks
  bool initialized_ = false;
  std::uint64_t generation_ = 0;
  int open_streams_ = 0;
  std::optional<Error> init_error_;
  std::vector<Entry> entries_;
  std::optional<std::uint32_t> default_input_;
  std::optional<std::uint32_t> default_output_;
};

std::expected<void, Error> EndpointStream::open(const Entry& e, const StreamSpec& spec) {
  PaStreamParameters p{};
  p.device = e.index;
  p.channelCount = spec.channels;
  p.sampleFormat = paFloat32;
  p.suggestedLatency = e.latency;
  const bool in = e.direction == Direction::Input;
  // With no size requested, PortAudio chooses, and the frame count may differ from one callback to
  // the next.
  const unsigned long frames = spec.buffer_frames ? *spec.buffer_frames : paFramesPerBufferUnspecified;
  auto lock = host_.pa_lock();
  const PaError rc = Pa_OpenStream(&stream_, in ? &p : nullptr, in ? nullptr : &p, spec.rate, frames,
                                   paClipOff | paDitherOff, pa_callback, state_.get());
  if (rc != paNoError) {
    // The destructor judges by stream_ whether there is a stream to close and uncount, so a failed
    // open must leave it null.
    stream_ = nullptr;
    return std::unexpected(pa_error(rc));
  }
  host_.stream_opened();
  return {};
}

EndpointStream::~EndpointStream() {
  // The watch goes first and before the lock is taken: its thread calls ended(), which wants the
  // same lock, so joining it with the lock held could deadlock. It also reads stream_ and the xrun
  // counter, which must still exist.
  watch_.stop();
  if (stream_) {
    auto lock = host_.pa_lock();
    // Abort drops what is still queued instead of playing it out. After the close no callback can
    // run, so state_ may then be freed with the members.
    Pa_AbortStream(stream_);
    Pa_CloseStream(stream_);
    host_.stream_closed();
  }
}

std::expected<void, Error> EndpointStream::start() {
  {
    auto lock = host_.pa_lock();
    const PaError rc = Pa_StartStream(stream_);
    if (rc != paNoError) return std::unexpected(pa_error(rc));
  }
  // Set only after a successful start and before the watch begins, so its first poll already sees
  // a stream that should be running.
  running_wanted_.store(true);
  watch_.start(&error_, [this] { return ended(); }, &state_->xruns);
  return {};
}

bool EndpointStream::ended() {
  if (!running_wanted_.load()) return false;
  auto lock = host_.pa_lock();
  // Asked again under the lock, because a pause may have come in between the first test and the
  // lock. Anything but 1 counts as ended, including a negative error code.
  return running_wanted_.load() && Pa_IsStreamActive(stream_) != 1;
}

// An endpoint's stream is really stopped and started again.
std::expected<void, Error> EndpointStream::set_playing(bool playing) {
  auto lock = host_.pa_lock();
  const bool active = Pa_IsStreamActive(stream_) == 1;
  // Makes a repeated play() or pause() a success; PortAudio answers an error when asked to start a
  // running stream or stop a stopped one.
  if (playing == active) return {};
  // The flag and the stream change under one hold of the lock, so ended() never sees a requested
  // stop as a stream that ended by itself. If the call fails, the flag returns to the state found
  // before it.
  running_wanted_.store(playing);
  const PaError rc = playing ? Pa_StartStream(stream_) : Pa_StopStream(stream_);
  if (rc != paNoError) {
    running_wanted_.store(active);
    return std::unexpected(pa_error(rc));
  }
  return {};
}

}  // namespace

// Only stores the setup; PortAudio is first initialised by the first call that needs the
// inventory.
std::unique_ptr<LibraryHost> make_portaudio_host(const PortAudioSetup& setup) {
  return std::make_unique<EndpointHost>(setup);
}

}  // namespace vt::audio_device
