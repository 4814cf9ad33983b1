/*
 * Plays the part of an audio library in memory: hosts answer device and configuration queries from
 * inventories the test supplies, and built streams run when pump is called, by the test or by the
 * clock thread. System, hosts and streams share one State; each stream also has a StreamCore,
 * which pump, unplug and fail_streams reach through State's list. State's mu is released before a
 * stream's run_mu is taken, so callbacks run without mu and may query the hosts. A stream delivers
 * buffers from start until it is paused, stopped by a fault or dropped.
 */
#include "platform/audio/fake_audio.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>

#include "platform/threads.h"

namespace vt::fake_audio {

using audio_device::DeviceId;
using audio_device::Error;
using audio_device::ErrorKind;
using audio_device::StreamSpec;

namespace {

// Each rate becomes a range with equal ends, so the default Shape gives 44100 to 44100 and 48000
// to 48000, and a rate in between such as 46000 fits neither.
std::vector<SupportedConfig> configs_for(std::uint16_t channels, const Shape& s) {
  std::vector<SupportedConfig> out;
  for (auto r : s.rates) out.push_back({channels, r, r, s.buffer, s.format});
  return out;
}

// The default rate is not checked against the shape's rates: a Shape that only sets its rates to
// 96000 still defaults to 48000. Format comes before buffer here, the reverse of SupportedConfig.
Config default_for(std::uint16_t channels, const Shape& s) {
  return Config{channels, s.default_rate, s.format, s.buffer};
}

const char* const kUnsupported = "The requested stream configuration is not supported by the device.";

// A stream's part that the system's pump reaches; kept alive by both.
struct StreamCore {
  std::mutex run_mu;  // held while a callback runs, so dropping waits for it
  bool alive = true;
  // Device, host, side and spec are filled in before the core joins State's list and not changed
  // after, so unplug can match on them without run_mu.
  std::string device;
  HostRole host = HostRole::Wasapi;
  Side side = Side::Output;
  StreamSpec spec;
  bool started = false;
  bool paused = false;
  // Nothing clears this once a fault has set it: start and play do not bring the stream back.
  bool stopped = false;
  audio_device::DataFn data;
  audio_device::ErrorFn error;
  std::vector<float> buffer;
};

}  // namespace

// Held by shared pointer, so a stream that outlives the FakeSystem can still lock mu and take
// itself off the list.
struct FakeSystem::State {
  mutable std::mutex mu;
  std::condition_variable clock_cv;
  bool clock_stop = false;
  Inventory inv[2];
  // One counter serves both hosts: changing either inventory puts the handles of both out of date,
  // and those are then looked up by name.
  std::uint64_t generation = 1;
  int list_reads[2] = {0, 0};
  int config_reads[2] = {0, 0};
  int refreshes = 0;
  std::vector<std::shared_ptr<StreamCore>> streams;
  std::optional<Echo> echo;
  std::function<float(std::uint64_t, std::uint16_t)> signal;
  std::vector<float> echo_line = std::vector<float>(1 << 16, 0.0f);  // mono history of the outputs
  std::uint64_t frame = 0;                                            // frames pumped so far
  std::mutex pump_mu;  // one pump at a time

  static int idx(HostRole r) { return r == HostRole::Asio ? 0 : 1; }

  // The device a handle refers to; the caller holds mu.
  const FakeDevice* resolve(const DeviceId& id) const {
    const auto& devs = inv[idx(id.host)].devices;
    // A current handle goes straight to its slot, which tells devices of the same name apart. An
    // older one finds the first device with its name and direction, so a handle made for slot 1
    // still works after its device has moved to slot 0.
    if (id.generation == generation && id.slot < devs.size()) return &devs[id.slot];
    for (const auto& d : devs)
      if (d.name == id.name && d.direction == id.direction) return &d;
    return nullptr;
  }
  DeviceId id_of(HostRole r, std::uint32_t slot) const {
    const auto& d = inv[idx(r)].devices[slot];
    return DeviceId{r, generation, slot, d.name, d.direction};
  }
  // The caller holds mu. Direction is not compared, so the first device with the name wins; a name
  // that is no longer in the list, as after unplug, gives no default.
  std::optional<DeviceId> named(HostRole r, const std::optional<std::string>& name) const {
    if (!name) return std::nullopt;
    const auto& devs = inv[idx(r)].devices;
    for (std::uint32_t i = 0; i < devs.size(); ++i)
      if (devs[i].name == *name) return id_of(r, i);
    return std::nullopt;
  }
};

namespace {

Error gone() { return Error{ErrorKind::DeviceNotAvailable, ""}; }

class FakeStream final : public audio_device::Stream {
 public:
  FakeStream(std::shared_ptr<FakeSystem::State> state, std::shared_ptr<StreamCore> core, bool fail_start)
      : state_(std::move(state)), core_(std::move(core)), fail_start_(fail_start) {}
  // Taking run_mu waits for a callback in progress, and clearing alive makes a pump that has
  // already copied the list skip this stream, so no callback runs once the destructor returns. A
  // callback must not drop its own stream, because its thread already holds run_mu.
  ~FakeStream() override {
    {
      std::lock_guard run(core_->run_mu);
      core_->alive = false;
    }
    std::lock_guard lock(state_->mu);
    std::erase(state_->streams, core_);
  }
  std::expected<void, Error> start() override {
    // Fails before started is set, so the stream stays listed but pump passes over it, and a retry
    // fails the same way.
    if (fail_start_) return std::unexpected(Error{ErrorKind::Other, "fake: the stream did not start"});
    std::lock_guard run(core_->run_mu);
    core_->started = true;
    return {};
  }
  std::expected<void, Error> play() override {
    std::lock_guard run(core_->run_mu);
    core_->paused = false;
    return {};
  }
  std::expected<void, Error> pause() override {
    std::lock_guard run(core_->run_mu);
    // Independent of started: a stream paused before start stays quiet after it until play.
    core_->paused = true;
    return {};
  }

 private:
  std::shared_ptr<FakeSystem::State> state_;
  std::shared_ptr<StreamCore> core_;
  bool fail_start_;
};

class FakeHost final : public audio_device::Host {
 public:
  FakeHost(std::shared_ptr<FakeSystem::State> state, HostRole role) : state_(std::move(state)), role_(role) {}
  HostRole role() const override { return role_; }

  std::expected<std::vector<DeviceId>, Error> devices() override {
    std::lock_guard lock(state_->mu);
    auto& inv = state_->inv[FakeSystem::State::idx(role_)];
    // Counted before the fault check, so failed reads count too.
    ++state_->list_reads[FakeSystem::State::idx(role_)];
    if (inv.list_fails) return std::unexpected(Error{ErrorKind::Other, "fake: the device list cannot be read"});
    std::vector<DeviceId> out;
    for (std::uint32_t i = 0; i < inv.devices.size(); ++i) out.push_back(state_->id_of(role_, i));
    return out;
  }

  std::expected<audio_device::Description, Error> describe(DeviceId id) override {
    std::lock_guard lock(state_->mu);
    const FakeDevice* d = state_->resolve(id);
    if (!d) return std::unexpected(gone());
    if (!d->describable) return std::unexpected(Error{ErrorKind::Other, "fake: the description cannot be read"});
    return audio_device::Description{d->name, d->direction};
  }

  std::expected<Config, Error> default_config(DeviceId id, Side side) override {
    std::lock_guard lock(state_->mu);
    ++state_->config_reads[FakeSystem::State::idx(role_)];
    const FakeDevice* d = state_->resolve(id);
    if (!d) return std::unexpected(gone());
    const auto& c = side == Side::Input ? d->input : d->output;
    if (!c) return std::unexpected(Error{ErrorKind::Other, kUnsupported});
    return *c;
  }

  std::expected<std::vector<SupportedConfig>, Error> supported_configs(DeviceId id, Side side) override {
    std::lock_guard lock(state_->mu);
    ++state_->config_reads[FakeSystem::State::idx(role_)];
    const FakeDevice* d = state_->resolve(id);
    if (!d) return std::unexpected(gone());
    return side == Side::Input ? d->input_configs : d->output_configs;
  }

  std::optional<DeviceId> default_input() override {
    std::lock_guard lock(state_->mu);
    return state_->named(role_, state_->inv[FakeSystem::State::idx(role_)].default_input);
  }
  std::optional<DeviceId> default_output() override {
    std::lock_guard lock(state_->mu);
    return state_->named(role_, state_->inv[FakeSystem::State::idx(role_)].default_output);
  }

  std::expected<std::unique_ptr<audio_device::Stream>, Error> build_stream(
      DeviceId id, Side side, const StreamSpec& spec, audio_device::DataFn data,
      audio_device::ErrorFn error) override {
    std::lock_guard lock(state_->mu);
    // Points into the inventory's vector and is valid only while mu is held, so the stream gets
    // copies of the name and of fail_start.
    const FakeDevice* d = state_->resolve(id);
    if (!d) return std::unexpected(gone());
    if (side == Side::Input ? d->fail_build_input : d->fail_build_output)
      return std::unexpected(Error{ErrorKind::Other, "fake: the stream cannot be built"});
    const auto& configs = side == Side::Input ? d->input_configs : d->output_configs;
    // Fewer channels than the device has are accepted: with 2 channels at 48000, a request for 1
    // fits and one for 3 does not. The buffer size is not compared.
    const bool fits = std::any_of(configs.begin(), configs.end(), [&](const SupportedConfig& c) {
      return c.channels >= spec.channels && c.min_rate <= spec.rate && spec.rate <= c.max_rate;
    });
    // Zero channels would pass the comparison above, so they are refused here.
    if (!fits || spec.channels == 0) return std::unexpected(Error{ErrorKind::Other, kUnsupported});
    auto core = std::make_shared<StreamCore>();
    core->device = d->name;
    core->host = role_;
    core->side = side;
    core->spec = spec;
    core->data = std::move(data);
    core->error = std::move(error);
    // Listed from the build on, not from start, so faults also reach streams that never ran.
    state_->streams.push_back(core);
    return std::unique_ptr<audio_device::Stream>(std::make_unique<FakeStream>(state_, core, d->fail_start));
  }

 private:
  std::shared_ptr<FakeSystem::State> state_;
  HostRole role_;
};

}  // namespace

FakeDevice duplex(std::string name, std::uint16_t inputs, std::uint16_t outputs, Shape shape) {
  FakeDevice d;
  d.name = std::move(name);
  // The channel counts decide the direction: 2 and 0 give Input. A zero count leaves that side
  // without configurations, which makes default_config and build_stream fail for it.
  d.direction = inputs && outputs ? Direction::Duplex : inputs ? Direction::Input
                : outputs ? Direction::Output : Direction::Neither;
  if (inputs) {
    d.input = default_for(inputs, shape);
    d.input_configs = configs_for(inputs, shape);
  }
  if (outputs) {
    d.output = default_for(outputs, shape);
    d.output_configs = configs_for(outputs, shape);
  }
  return d;
}

FakeDevice capture(std::string name, std::uint16_t inputs, Shape shape) {
  return duplex(std::move(name), inputs, 0, std::move(shape));
}

FakeDevice render(std::string name, std::uint16_t outputs, Shape shape) {
  return duplex(std::move(name), 0, outputs, std::move(shape));
}

FakeSystem::FakeSystem()
    : state_(std::make_shared<State>()),
      asio_(std::make_unique<FakeHost>(state_, HostRole::Asio)),
      wasapi_(std::make_unique<FakeHost>(state_, HostRole::Wasapi)) {}

// The clock thread uses this object, so it has to be joined before the members go.
FakeSystem::~FakeSystem() { stop_clock(); }

audio_device::Host& FakeSystem::host(HostRole role) {
  return role == HostRole::Asio ? *asio_ : *wasapi_;
}

// Only counts the call; devices change through set_inventory and unplug.
void FakeSystem::refresh() {
  std::lock_guard lock(state_->mu);
  ++state_->refreshes;
}

void FakeSystem::set_inventory(HostRole role, Inventory inventory) {
  std::lock_guard lock(state_->mu);
  state_->inv[State::idx(role)] = std::move(inventory);
  ++state_->generation;
}

void FakeSystem::unplug(HostRole role, const std::string& name) {
  std::vector<std::shared_ptr<StreamCore>> hit;
  {
    std::lock_guard lock(state_->mu);
    std::erase_if(state_->inv[State::idx(role)].devices, [&](const FakeDevice& d) { return d.name == name; });
    ++state_->generation;
    for (auto& s : state_->streams)
      if (s->host == role && s->device == name) hit.push_back(s);
  }
  // Runs after mu is released, so an error callback can list the devices and finds the named one
  // already gone.
  for (auto& s : hit) {
    std::lock_guard run(s->run_mu);
    if (!s->alive) continue;
    s->stopped = true;
    if (s->error) s->error(Error{ErrorKind::DeviceNotAvailable, ""});
  }
}

int FakeSystem::device_list_reads(HostRole role) const {
  std::lock_guard lock(state_->mu);
  return state_->list_reads[State::idx(role)];
}

int FakeSystem::config_reads(HostRole role) const {
  std::lock_guard lock(state_->mu);
  return state_->config_reads[State::idx(role)];
}

int FakeSystem::refreshes() const {
  std::lock_guard lock(state_->mu);
  return state_->refreshes;
}

std::vector<StreamInfo> FakeSystem::streams() const {
  std::vector<std::shared_ptr<StreamCore>> all;
  {
    std::lock_guard lock(state_->mu);
    all = state_->streams;
  }
  std::vector<StreamInfo> out;
  for (auto& s : all) {
    // Waits for a running callback, so streams() cannot be called from inside one.
    std::lock_guard run(s->run_mu);
    out.push_back({s->device, s->host, s->side, s->spec, s->started, s->started && !s->paused, s->stopped});
  }
  return out;
}

void FakeSystem::pump(std::uint32_t frames) {
  std::lock_guard one(state_->pump_mu);
  std::vector<std::shared_ptr<StreamCore>> all;
  std::optional<Echo> echo;
  std::function<float(std::uint64_t, std::uint16_t)> signal;
  std::uint64_t base = 0;
  {
    std::lock_guard lock(state_->mu);
    all = state_->streams;
    echo = state_->echo;
    signal = state_->signal;
    base = state_->frame;
    // Advances even when no stream runs, so the input signal and the echo see one continuous frame
    // count.
    state_->frame += frames;
  }
  auto& line = state_->echo_line;  // only touched under pump_mu
  // The size is a power of two, so the mask acts as a modulo: frame 65537 lands at index 1. The
  // line keeps the last 65536 frames, so an echo's delay plus the frames of one pump must not
  // exceed that.
  const std::size_t mask = line.size() - 1;
  // Outputs add to the line, so what is left from 65536 frames ago has to be cleared first.
  for (std::uint32_t i = 0; i < frames; ++i) line[(base + i) & mask] = 0.0f;
  // Outputs run first whatever the build order, so an echo delay shorter than the buffer, even 0,
  // is heard within the same pump.
  for (int pass = 0; pass < 2; ++pass) {
    const Side want = pass == 0 ? Side::Output : Side::Input;
    for (auto& s : all) {
      std::lock_guard run(s->run_mu);
      if (!s->alive || s->side != want || !s->started || s->paused || s->stopped || !s->data) continue;
      const std::size_t ch = s->spec.channels;
      s->buffer.assign(frames * ch, 0.0f);
      if (want == Side::Output) {
        s->data(std::span<float>(s->buffer), std::nullopt);
        for (std::uint32_t f = 0; f < frames; ++f) {
          // A left sample of 1.0 and a right one of 0.5 add 0.75; a mono output counts as both
          // channels, and several outputs sum.
          const float l = s->buffer[f * ch];
          const float r = ch > 1 ? s->buffer[f * ch + 1] : l;
          line[(base + f) & mask] += 0.5f * (l + r);
        }
      } else {
        for (std::uint32_t f = 0; f < frames; ++f) {
          for (std::size_t c = 0; c < ch; ++c) {
            float v = signal ? signal(base + f, static_cast<std::uint16_t>(c)) : 0.0f;
            // The subtraction is unsigned, so frames before the delay are left out: with a delay
            // of 6, frame 5 gets no echo and frame 6 hears frame 0.
            if (echo && c == echo->input_channel && base + f >= echo->delay_frames)
              v += echo->gain * line[(base + f - echo->delay_frames) & mask];
            s->buffer[f * ch + c] = v;
          }
        }
        s->data(std::span<float>(s->buffer), std::nullopt);
      }
    }
  }
}

void FakeSystem::fail_streams(const audio_device::Error& error, bool stop) {
  std::vector<std::shared_ptr<StreamCore>> all;
  {
    std::lock_guard lock(state_->mu);
    all = state_->streams;
  }
  for (auto& s : all) {
    std::lock_guard run(s->run_mu);
    if (!s->alive) continue;
    if (stop) s->stopped = true;
    if (s->error) s->error(error);
  }
}

void FakeSystem::set_echo(std::optional<Echo> echo) {
  std::lock_guard lock(state_->mu);
  state_->echo = echo;
}

void FakeSystem::set_input_signal(std::function<float(std::uint64_t, std::uint16_t)> signal) {
  std::lock_guard lock(state_->mu);
  state_->signal = std::move(signal);
}

void FakeSystem::start_clock(std::uint32_t frames) {
  // Assigning to a std::thread that is still joinable would terminate the process, so a running
  // clock is joined first.
  stop_clock();
  {
    std::lock_guard lock(state_->mu);
    state_->clock_stop = false;
  }
  clock_ = std::thread([this, frames] {
    threads::set_name("fake-audio");
    // 480 frames give 10,000,000 ns, or 10 ms, whatever rate the streams were built with.
    const auto period = std::chrono::nanoseconds(std::int64_t{frames} * 1000000000 / 48000);
    auto next = std::chrono::steady_clock::now();
    for (;;) {
      {
        std::unique_lock lock(state_->mu);
        // Each deadline follows from the last one rather than from the present time, so a late
        // pump is caught up and the clock does not drift.
        next += period;
        if (state_->clock_cv.wait_until(lock, next, [this] { return state_->clock_stop; })) return;
      }
      pump(frames);
    }
  });
}

void FakeSystem::stop_clock() {
  {
    // Setting the flag under mu keeps the clock thread from missing the wake-up between its check
    // and its wait. A callback on that thread must not call this, as it would join itself.
    std::lock_guard lock(state_->mu);
    state_->clock_stop = true;
  }
  state_->clock_cv.notify_all();
  if (clock_.joinable()) clock_.join();
}

}  // namespace vt::fake_audio
