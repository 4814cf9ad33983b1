// The interface-driver role over a JACK server: the server is one duplex "driver" whose
// channels are its physical ports, running at the server's rate and period only. libjack
// is loaded at run time, so a system without JACK simply has no drivers, and a server that
// stops and starts again is found again at the next refresh.
#include <dlfcn.h>
#include <jack/jack.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "platform/audio/audio_device_hosts.h"

namespace vt::audio_device {
namespace {

// Frames handed to a callback in one piece; longer server periods arrive in pieces.
constexpr std::size_t kChunkFrames = 4096;

// The libjack functions this host uses, resolved once.
struct JackApi {
  bool ok = false;
  decltype(&::jack_client_open) client_open = nullptr;
  decltype(&::jack_client_close) client_close = nullptr;
  decltype(&::jack_activate) activate = nullptr;
  decltype(&::jack_deactivate) deactivate = nullptr;
  decltype(&::jack_port_register) port_register = nullptr;
  decltype(&::jack_port_unregister) port_unregister = nullptr;
  decltype(&::jack_port_get_buffer) port_get_buffer = nullptr;
  decltype(&::jack_port_name) port_name = nullptr;
  decltype(&::jack_port_get_latency_range) port_get_latency_range = nullptr;
  decltype(&::jack_get_ports) get_ports = nullptr;
  decltype(&::jack_free) free = nullptr;
  decltype(&::jack_connect) connect = nullptr;
  decltype(&::jack_get_sample_rate) get_sample_rate = nullptr;
  decltype(&::jack_get_buffer_size) get_buffer_size = nullptr;
  decltype(&::jack_set_process_callback) set_process_callback = nullptr;
  decltype(&::jack_set_xrun_callback) set_xrun_callback = nullptr;
  decltype(&::jack_on_info_shutdown) on_info_shutdown = nullptr;
  decltype(&::jack_set_error_function) set_error_function = nullptr;
  decltype(&::jack_set_info_function) set_info_function = nullptr;
};

void quiet(const char*) {}

template <typename F>
bool resolve(void* lib, const char* name, F& out) {
  out = reinterpret_cast<F>(::dlsym(lib, name));
  return out != nullptr;
}

const JackApi& jack() {
  static const JackApi api = [] {
    JackApi a;
    void* lib = ::dlopen("libjack.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return a;
    a.ok = resolve(lib, "jack_client_open", a.client_open) &&
           resolve(lib, "jack_client_close", a.client_close) &&
           resolve(lib, "jack_activate", a.activate) && resolve(lib, "jack_deactivate", a.deactivate) &&
           resolve(lib, "jack_port_register", a.port_register) &&
           resolve(lib, "jack_port_unregister", a.port_unregister) &&
           resolve(lib, "jack_port_get_buffer", a.port_get_buffer) &&
           resolve(lib, "jack_port_name", a.port_name) &&
           resolve(lib, "jack_port_get_latency_range", a.port_get_latency_range) &&
           resolve(lib, "jack_get_ports", a.get_ports) && resolve(lib, "jack_free", a.free) &&
           resolve(lib, "jack_connect", a.connect) &&
           resolve(lib, "jack_get_sample_rate", a.get_sample_rate) &&
           resolve(lib, "jack_get_buffer_size", a.get_buffer_size) &&
           resolve(lib, "jack_set_process_callback", a.set_process_callback) &&
           resolve(lib, "jack_set_xrun_callback", a.set_xrun_callback) &&
           resolve(lib, "jack_on_info_shutdown", a.on_info_shutdown) &&
           resolve(lib, "jack_set_error_function", a.set_error_function) &&
           resolve(lib, "jack_set_info_function", a.set_info_function);
    if (a.ok) {
      // A missing server is an ordinary answer here, not something to print.
      a.set_error_function(quiet);
      a.set_info_function(quiet);
    }
    return a;
  }();
  return api;
}

std::vector<std::string> port_list(jack_client_t* c, unsigned long flags) {
  std::vector<std::string> out;
  const char** ports = jack().get_ports(c, nullptr, JACK_DEFAULT_AUDIO_TYPE, flags);
  if (!ports) return out;
  for (const char** p = ports; *p; ++p) out.emplace_back(*p);
  jack().free(ports);
  return out;
}

// What the last look at the server found.
struct ServerView {
  bool up = false;
  std::string name;  // the client part of the physical ports ("system")
  std::uint32_t rate = 0;
  std::uint32_t period = 0;
  std::vector<std::string> captures;   // physical capture ports, in order
  std::vector<std::string> playbacks;  // physical playback ports, in order

  std::uint16_t inputs() const { return static_cast<std::uint16_t>(std::min<std::size_t>(captures.size(), 65535)); }
  std::uint16_t outputs() const { return static_cast<std::uint16_t>(std::min<std::size_t>(playbacks.size(), 65535)); }
  Direction direction() const {
    return inputs() && outputs() ? Direction::Duplex : inputs() ? Direction::Input
           : outputs() ? Direction::Output : Direction::Neither;
  }
};

ServerView look_at_server() {
  ServerView v;
  if (!jack().ok) return v;
  jack_status_t status{};
  jack_client_t* c = jack().client_open("vantrelo-probe", JackNoStartServer, &status);
  if (!c) return v;
  v.up = true;
  v.rate = jack().get_sample_rate(c);
  v.period = jack().get_buffer_size(c);
  v.captures = port_list(c, JackPortIsPhysical | JackPortIsOutput);
  v.playbacks = port_list(c, JackPortIsPhysical | JackPortIsInput);
  const std::string& first = !v.captures.empty() ? v.captures.front()
                             : !v.playbacks.empty() ? v.playbacks.front() : std::string("system:");
  v.name = first.substr(0, first.find(':'));
  jack().client_close(c);
  return v;
}

// What the process callback reads of one stream; owned by the stream at a fixed address.
struct JackStreamState {
  DataFn data;
  bool input = false;
  std::vector<jack_port_t*> ports;
  std::vector<float*> port_buffers;  // one per port, filled at each period
  std::vector<float> scratch;        // interleaved frames
  std::atomic<bool> suspended{false};
  std::atomic<std::int64_t> latency_ns{-1};
};

// Streams one client can carry at once (the engine uses one per direction).
constexpr std::size_t kSlots = 8;

// Our one client in the graph, shared by every stream of the host: JACK's usual form is one
// client with the ports of both directions, so that the server schedules us once a period
// and the capture reaches the engine before the same period's playback is asked for.
struct JackClient {
  jack_client_t* client = nullptr;
  std::uint32_t rate = 0;
  std::array<std::atomic<JackStreamState*>, kSlots> slots{};  // published by start()
  std::atomic<bool> in_process{false};  // the process callback is running
  std::atomic<bool> server_gone{false};
  std::atomic<std::uint64_t> xruns{0};
  std::mutex mu;  // guards the three fields below
  std::array<bool, kSlots> taken{};
  bool active = false;
  // States of streams dropped while a stalled period still held them: that period runs on
  // into them, so they are freed only once the client is closed and no period can run.
  std::vector<std::unique_ptr<JackStreamState>> retired;

  JackClient() = default;
  JackClient(const JackClient&) = delete;
  JackClient& operator=(const JackClient&) = delete;
  ~JackClient() {
    if (!client) return;
    if (active) jack().deactivate(client);
    jack().client_close(client);
  }  // `retired` goes after the client
};

void run_stream(JackStreamState& st, jack_nframes_t frames) {
  const std::size_t ch = st.ports.size();
  for (std::size_t i = 0; i < ch; ++i)
    st.port_buffers[i] = static_cast<float*>(jack().port_get_buffer(st.ports[i], frames));
  const bool suspended = st.suspended.load(std::memory_order_relaxed);
  if (!st.input && suspended) {
    for (std::size_t i = 0; i < ch; ++i) std::fill(st.port_buffers[i], st.port_buffers[i] + frames, 0.0f);
    return;
  }
  if (suspended) return;
  const std::int64_t ns = st.latency_ns.load(std::memory_order_relaxed);
  const Latency lat = ns >= 0 ? Latency(std::chrono::nanoseconds(ns)) : std::nullopt;
  for (std::size_t done = 0; done < frames;) {
    const std::size_t n = std::min<std::size_t>(frames - done, kChunkFrames);
    const std::span<float> buf(st.scratch.data(), n * ch);
    if (st.input) {
      for (std::size_t f = 0; f < n; ++f)
        for (std::size_t c = 0; c < ch; ++c) buf[f * ch + c] = st.port_buffers[c][done + f];
      st.data(buf, lat);
    } else {
      std::fill(buf.begin(), buf.end(), 0.0f);
      st.data(buf, lat);
      for (std::size_t f = 0; f < n; ++f)
        for (std::size_t c = 0; c < ch; ++c) st.port_buffers[c][done + f] = buf[f * ch + c];
    }
    done += n;
  }
}

// Inputs first, then outputs, within the one period.
int process(jack_nframes_t frames, void* arg) {
  auto* cl = static_cast<JackClient*>(arg);
  cl->in_process.store(true);
  for (const bool inputs : {true, false})
    for (auto& slot : cl->slots)
      if (JackStreamState* st = slot.load(); st && st->input == inputs) run_stream(*st, frames);
  cl->in_process.store(false);
  return 0;
}

int on_xrun(void* arg) {
  static_cast<JackClient*>(arg)->xruns.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

void on_shutdown(jack_status_t, const char*, void* arg) {
  static_cast<JackClient*>(arg)->server_gone.store(true);
}

std::expected<std::shared_ptr<JackClient>, Error> open_client() {
  auto cl = std::make_shared<JackClient>();
  jack_status_t status{};
  cl->client = jack().client_open("vantrelo", JackNoStartServer, &status);
  if (!cl->client)
    return std::unexpected(Error{ErrorKind::DeviceNotAvailable, "Cannot connect to the JACK server (OS Error " +
                                                                    std::to_string(static_cast<int>(status)) + ")"});
  cl->rate = jack().get_sample_rate(cl->client);
  jack().set_process_callback(cl->client, process, cl.get());
  jack().set_xrun_callback(cl->client, on_xrun, cl.get());
  jack().on_info_shutdown(cl->client, on_shutdown, cl.get());
  return cl;
}

class JackStream final : public Stream {
 public:
  JackStream(std::shared_ptr<JackClient> client, ErrorFn error, std::vector<std::string> targets)
      : client_(std::move(client)), error_(std::move(error)), targets_(std::move(targets)) {}

  std::expected<void, Error> open(Side side, const StreamSpec& spec, DataFn data) {
    if (client_->rate != spec.rate) return std::unexpected(Error{ErrorKind::Other, kUnsupportedConfig});
    {
      std::lock_guard lock(client_->mu);
      for (std::size_t i = 0; i < kSlots && !slot_; ++i)
        if (!client_->taken[i]) {
          client_->taken[i] = true;
          slot_ = i;
        }
    }
    if (!slot_) return std::unexpected(Error{ErrorKind::Other, "Too many JACK streams open"});
    state_->data = std::move(data);
    state_->input = side == Side::Input;
    for (std::uint16_t i = 0; i < spec.channels; ++i) {
      // A second stream of one direction gets its own names beside the first's.
      const std::string base = (state_->input ? "in_" : "out_") + std::to_string(i + 1);
      jack_port_t* p = register_port(base);
      if (!p) p = register_port(base + "_" + std::to_string(*slot_ + 1));
      if (!p) return std::unexpected(Error{ErrorKind::Other, "Cannot register JACK port " + base});
      state_->ports.push_back(p);
    }
    state_->port_buffers.assign(state_->ports.size(), nullptr);
    state_->scratch.assign(kChunkFrames * state_->ports.size(), 0.0f);
    return {};
  }

  ~JackStream() override {
    watch_.stop();
    if (slot_) {
      const bool out_of_periods = withdraw();
      // The port buffers live in the server's memory: a stalled period may still write into
      // them after the ports are gone, but never into freed memory of ours.
      for (jack_port_t* p : state_->ports) (void)jack().port_unregister(client_->client, p);  // the client may be gone
      std::lock_guard lock(client_->mu);
      if (!out_of_periods) client_->retired.push_back(std::move(state_));
      client_->taken[*slot_] = false;
    }
  }

  std::expected<void, Error> start() override {
    if (started_) return {};
    {
      std::lock_guard lock(client_->mu);
      if (!client_->active) {
        if (jack().activate(client_->client) != 0)
          return std::unexpected(Error{ErrorKind::DeviceNotAvailable, "Cannot activate the JACK client"});
        client_->active = true;
      }
    }
    started_ = true;
    jack_latency_range_t worst{0, 0};
    for (std::size_t i = 0; i < state_->ports.size() && i < targets_.size(); ++i) {
      const char* ours = jack().port_name(state_->ports[i]);
      if (state_->input) jack().connect(client_->client, targets_[i].c_str(), ours);
      else jack().connect(client_->client, ours, targets_[i].c_str());
      jack_latency_range_t r{0, 0};
      jack().port_get_latency_range(state_->ports[i], state_->input ? JackCaptureLatency : JackPlaybackLatency, &r);
      worst.max = std::max(worst.max, r.max);
    }
    if (client_->rate > 0)
      state_->latency_ns.store(static_cast<std::int64_t>(worst.max) * 1000000000 / client_->rate);
    client_->slots[*slot_].store(state_.get());
    JackClient* cl = client_.get();
    watch_.start(&error_, [cl] { return cl->server_gone.load(); }, &cl->xruns);
    return {};
  }

  // A driver's stream keeps running; the callback skips the periods while paused.
  std::expected<void, Error> play() override {
    state_->suspended.store(false);
    return {};
  }
  std::expected<void, Error> pause() override {
    state_->suspended.store(true);
    return {};
  }

 private:
  jack_port_t* register_port(const std::string& name) {
    return jack().port_register(client_->client, name.c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                state_->input ? JackPortIsInput : JackPortIsOutput, 0);
  }

  // Takes the stream out of the process callback and waits until a period that may still
  // hold it has ended: once the callback is seen outside a period after the slot was
  // cleared, no later period can reach the state. Bounded by a period that stalls (a server
  // that stopped scheduling us mid-period, a callback that does not come back): false then,
  // and that period may still be using the state.
  bool withdraw() {
    client_->slots[*slot_].store(nullptr);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (client_->in_process.load()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
  }

  std::shared_ptr<JackClient> client_;
  ErrorFn error_;
  std::vector<std::string> targets_;
  std::optional<std::size_t> slot_;
  bool started_ = false;
  std::unique_ptr<JackStreamState> state_ = std::make_unique<JackStreamState>();
  StreamWatch watch_;
};

class JackHost final : public LibraryHost {
 public:
  HostRole role() const override { return HostRole::Asio; }

  void refresh() override {
    ServerView v = look_at_server();
    std::lock_guard lock(mu_);
    view_ = std::move(v);
    looked_ = true;
    ++generation_;
  }

  std::expected<std::vector<DeviceId>, Error> devices() override {
    std::lock_guard lock(mu_);
    ensure_looked();
    if (!view_.up) return std::vector<DeviceId>{};
    return std::vector<DeviceId>{id()};
  }

  std::expected<Description, Error> describe(DeviceId d) override {
    std::lock_guard lock(mu_);
    if (!matches(d)) return std::unexpected(Error{ErrorKind::DeviceNotAvailable, ""});
    return Description{view_.name, view_.direction()};
  }

  std::expected<Config, Error> default_config(DeviceId d, Side side) override {
    std::lock_guard lock(mu_);
    if (!matches(d)) return std::unexpected(Error{ErrorKind::DeviceNotAvailable, ""});
    const std::uint16_t ch = side == Side::Input ? view_.inputs() : view_.outputs();
    if (ch == 0) return std::unexpected(Error{ErrorKind::Other, kUnsupportedConfig});
    return Config{ch, view_.rate, SampleFormat::F32, BufferRange{view_.period, view_.period}};
  }

  std::expected<std::vector<SupportedConfig>, Error> supported_configs(DeviceId d, Side side) override {
    std::lock_guard lock(mu_);
    if (!matches(d)) return std::unexpected(Error{ErrorKind::DeviceNotAvailable, ""});
    const std::uint16_t ch = side == Side::Input ? view_.inputs() : view_.outputs();
    if (ch == 0) return std::vector<SupportedConfig>{};
    return std::vector<SupportedConfig>{
        {ch, view_.rate, view_.rate, BufferRange{view_.period, view_.period}, SampleFormat::F32}};
  }

  std::optional<DeviceId> default_input() override {
    std::lock_guard lock(mu_);
    ensure_looked();
    if (!view_.up || view_.inputs() == 0) return std::nullopt;
    return id();
  }

  std::optional<DeviceId> default_output() override {
    std::lock_guard lock(mu_);
    ensure_looked();
    if (!view_.up || view_.outputs() == 0) return std::nullopt;
    return id();
  }

  std::expected<std::unique_ptr<Stream>, Error> build_stream(DeviceId d, Side side, const StreamSpec& spec,
                                                             DataFn data, ErrorFn error) override {
    std::vector<std::string> targets;
    {
      std::lock_guard lock(mu_);
      if (!matches(d)) return std::unexpected(Error{ErrorKind::DeviceNotAvailable, ""});
      targets = side == Side::Input ? view_.captures : view_.playbacks;
    }
    if (spec.channels == 0 || spec.channels > targets.size())
      return std::unexpected(Error{ErrorKind::Other, kUnsupportedConfig});
    auto client = shared_client();
    if (!client) return std::unexpected(client.error());
    auto s = std::make_unique<JackStream>(std::move(*client), std::move(error), std::move(targets));
    if (auto r = s->open(side, spec, std::move(data)); !r) return std::unexpected(r.error());
    return std::unique_ptr<Stream>(std::move(s));
  }

 private:
  // The client the open streams share, or a new one when none is open or its server went.
  std::expected<std::shared_ptr<JackClient>, Error> shared_client() {
    std::lock_guard lock(mu_);
    if (auto c = client_.lock(); c && !c->server_gone.load()) return c;
    auto c = open_client();
    if (c) client_ = *c;
    return c;
  }

  // Called with mu_ held.
  void ensure_looked() {
    if (looked_) return;
    view_ = look_at_server();
    looked_ = true;
    ++generation_;
  }
  DeviceId id() const { return DeviceId{HostRole::Asio, generation_, 0, view_.name, view_.direction()}; }
  bool matches(const DeviceId& d) {
    ensure_looked();
    return view_.up && d.host == HostRole::Asio && d.name == view_.name;
  }

  std::mutex mu_;
  bool looked_ = false;
  std::uint64_t generation_ = 0;
  ServerView view_;
  std::weak_ptr<JackClient> client_;
};

}  // namespace

std::unique_ptr<LibraryHost> make_driver_host() { return std::make_unique<JackHost>(); }

}  // namespace vt::audio_device
