/*
 * Turns an audio request into a running pair of device streams, and lists the devices that can be
 * picked. An open refreshes the device system, picks a host, an input and a matching output,
 * settles rates, formats and buffer size, and packs the result into a single-use starter without
 * building a stream yet. Starting consumes that plan, builds the streams and ties them to one
 * shared error record, which the running stream hands out as faults. The name listing follows the
 * open's host choice and caches driver rows under a mutex.
 */
#include "engine/audio/audio_devices.h"

#include <algorithm>

#include "engine/audio/audio_choice.h"
#include "core/mix/engine_rate.h"

namespace vt::audio {
namespace {

using audio_device::BufferRange;
using audio_device::Direction;
using audio_device::SampleFormat;

// The library's own text becomes the main message with no details; the two stream build failures
// further down instead put it in the details, behind a message of their own.
AudioError library_error(const audio_device::Error& e) { return AudioError{audio_device::error_text(e), {}}; }

// Used for both directions, whenever pick_rate finds no usable rate.
const char* const kNoRate = "裝置不支援 48 kHz 也不支援 44.1 kHz";

// Duplex counts as output, which lets one driver serve as its own partner in pair_output.
bool output_capable(Direction d) { return d == Direction::Output || d == Direction::Duplex; }

// One decimal is kept so that 44100 reads "44.1" and 48000 reads "48.0".
std::string khz(std::uint32_t rate) { return decimal(rate / 1000.0, 1); }

// A direction that reports no range still gets an entry, so the list may read "[Some((64, 2048)),
// None]".
std::string range_list(const std::vector<std::optional<BufferRange>>& ranges) {
  std::string out = "[";
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (i) out += ", ";
    if (ranges[i]) out += "Some((" + std::to_string(ranges[i]->min) + ", " + std::to_string(ranges[i]->max) + "))";
    else out += "None";
  }
  return out + "]";
}

std::string accepted_list() {
  std::string out = "[";
  for (std::size_t i = 0; i < kAcceptedFormats.size(); ++i) {
    if (i) out += ", ";
    std::string n(audio_device::format_name(kAcceptedFormats[i]));
    // std::toupper is undefined for negative values, hence the unsigned char parameter. The whole
    // list comes out as "[F32, I32, I24, I16]".
    std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    out += n;
  }
  return out + "]";
}

bool accepted(SampleFormat f) {
  return std::find(kAcceptedFormats.begin(), kAcceptedFormats.end(), f) != kAcceptedFormats.end();
}

// Carries the plan from open to start. The plan is moved out by start, so a starter can be used
// once; a second call would hand over a null plan.
class DeviceStarter final : public StreamStarter {
 public:
  explicit DeviceStarter(std::unique_ptr<DeviceStreamPlan> plan) : plan_(std::move(plan)) {}
  std::expected<std::unique_ptr<RunningStream>, AudioError> start(const OpenedAudio& opened, Callback input,
                                                                Callback output) override {
    return start_device_streams(std::move(plan_), opened, std::move(input), std::move(output));
  }

 private:
  std::unique_ptr<DeviceStreamPlan> plan_;
};

// The output device that belongs with the chosen input (rules 1 to 5 of the pairing).
std::expected<DeviceId, AudioError> pair_output(const DeviceEnv& env, HostRole role, const AudioRequest& req,
                                                const DeviceId& input) {
  Host& host = env.system->host(role);
  // An ASIO driver is both ends of the stream, so a separately named output is logged and dropped.
  // The input is returned without a check of its output side; open finds out later whether that
  // side has a rate.
  if (role == HostRole::Asio && req.output_device) {
    env.log("ASIO 的輸出只能跟輸入同一個驅動,不用另外選的輸出「" + *req.output_device + "」");
    return input;
  }
  // A named output goes through the same choice as a named input, including the fallback or
  // failure that require_named_device selects.
  if (req.output_device) {
    auto c = choose_device(*env.system, role, req.output_device, Side::Output, req.require_named_device, env.log);
    if (!c) return std::unexpected(c.error());
    if (!c->device) return std::unexpected(AudioError{c->message, {}});
    return *c->device;
  }
  if (auto desc = host.describe(input)) {
    // The input device itself is the first candidate, provided its output side also runs at a
    // usable rate.
    if (output_capable(desc->direction) && pick_rate(host, input, Side::Output, std::nullopt).found) return input;
    const std::string adapter = adapter_name(desc->name);
    // An unchanged name means there is no adapter part to match on. Otherwise "Mic (X)" is paired
    // with "Speakers (X)" ahead of a default output on other hardware. The first match in list
    // order wins.
    if (adapter != desc->name) {
      if (auto usable = usable_devices(host)) {
        for (const auto& d : *usable) {
          auto od = host.describe(d);
          if (od && output_capable(od->direction) && adapter_name(od->name) == adapter &&
              pick_rate(host, d, Side::Output, std::nullopt).found)
            return d;
        }
      }
    }
  }
  // Nothing belongs to the input, so the output is picked automatically. No name is involved,
  // hence false for the requirement.
  auto c = choose_device(*env.system, role, std::nullopt, Side::Output, false, env.log);
  if (!c) return std::unexpected(c.error());
  if (!c->device) return std::unexpected(AudioError{c->message, {}});
  return *c->device;
}

}  // namespace

DeviceBackend::DeviceBackend(DeviceEnv env) : env_(std::move(env)) {}

// The order of the steps decides which error a caller sees: device choice, default configs, input
// rate, channel number, formats, output rate. Buffer rules come last and adjust the size instead
// of failing.
std::expected<OpenedAudio, AudioError> DeviceBackend::open(const AudioRequest& req) {
  // Must come before the host and device choices, which should see the devices as they are now.
  env_.system->refresh();
  const HostRole role = choose_host(env_, req.audio_system);
  Host& host = env_.system->host(role);
  const Log& log = env_.log;

  std::optional<DeviceId> input;
  std::optional<DeviceId> output;
  if (req.mic_never_opened) {
    log("還沒開過麥克風:只開輸出");
  } else {
    auto c = choose_device(*env_.system, role, req.device, Side::Input, req.require_named_device, log);
    if (!c) return std::unexpected(c.error());
    // A missing input is not an error: the open goes on with the output alone. A failed choice,
    // such as a required device that is absent, has already returned above.
    if (!c->device) log(c->message + ";沒有輸入裝置,只開輸出");
    input = c->device;
  }
  if (input) {
    auto o = pair_output(env_, role, req, *input);
    if (!o) return std::unexpected(o.error());
    output = *o;
  } else {
    // The output-only path looks a named output up even on ASIO, because there is no input driver
    // to tie it to.
    auto c = req.output_device
                 ? choose_device(*env_.system, role, req.output_device, Side::Output, req.require_named_device, log)
                 : choose_device(*env_.system, role, std::nullopt, Side::Output, false, log);
    if (!c) return std::unexpected(c.error());
    if (!c->device) return std::unexpected(AudioError{c->message, {}});
    output = c->device;
  }

  auto out_desc = host.describe(*output);
  if (!out_desc) return std::unexpected(library_error(out_desc.error()));
  auto out_cfg = host.default_config(*output, Side::Output);
  if (!out_cfg) return std::unexpected(library_error(out_cfg.error()));
  std::optional<audio_device::Config> in_cfg;
  if (input) {
    auto c = host.default_config(*input, Side::Input);
    if (!c) return std::unexpected(library_error(c.error()));
    in_cfg = *c;
  }

  std::uint32_t input_rate = 0;
  std::string input_name;
  bool interface = false;
  if (input) {
    const RatePick r = pick_rate(host, *input, Side::Input, req.rate);
    if (!r.found) return std::unexpected(AudioError{kNoRate, {}});
    input_rate = r.rate;
    auto d = host.describe(*input);
    if (!d) return std::unexpected(library_error(d.error()));
    input_name = d->name;
    // For ASIO the driver's name decides: a generic driver wraps other hardware and does not count
    // as a recording interface.
    interface = role == HostRole::Asio ? !is_generic_driver(input_name) : is_interface(host, *input);
  }
  // Needs both descriptions, so the channel and format messages that start with this label come
  // after the output is known.
  const std::string label = device_label(input_name, out_desc->name, input.has_value());

  // The requested channel counts from 1. With 2 channels, 0 and 3 are both refused; without an
  // input the number is ignored.
  if (input && req.input && (*req.input < 1 || *req.input > in_cfg->channels)) {
    const std::string n = std::to_string(in_cfg->channels);
    return std::unexpected(AudioError{label + " 只有 " + n + " 個輸入,--input 要在 1–" + n + " 之間", {}});
  }
  if (input && !accepted(in_cfg->format))
    return std::unexpected(AudioError{label + " 的輸入格式是 " + std::string(audio_device::format_name(in_cfg->format)) +
                                          ",目前支援 " + accepted_list(),
                                      {}});
  if (!accepted(out_cfg->format))
    return std::unexpected(AudioError{label + " 的輸出格式是 " + std::string(audio_device::format_name(out_cfg->format)) +
                                          ",目前支援 " + accepted_list(),
                                      {}});

  // Each direction picks its own rate, so a microphone limited to 44.1 kHz can run beside an
  // output at 48 kHz.
  const RatePick out_rate = pick_rate(host, *output, Side::Output, req.rate);
  if (!out_rate.found) return std::unexpected(AudioError{kNoRate, {}});
  if (input && input_rate != engine_rate::kEngineRate)
    log("輸入裝置用 " + khz(input_rate) + " kHz:App 內部轉成 48 kHz(多約 0.04 ms)");
  if (out_rate.rate != engine_rate::kEngineRate) log("輸出裝置用 " + khz(out_rate.rate) + " kHz:App 內部轉成 48 kHz(多約 0.04 ms)");

  const std::string host_name = role == HostRole::Asio ? "ASIO" : "WASAPI";

  // The buffer ranges of the two directions; the driver takes what both accept.
  std::vector<std::optional<BufferRange>> ranges;
  if (input) ranges.push_back(in_cfg->buffer);
  ranges.push_back(out_cfg->buffer);
  std::optional<BufferRange> driver_range;
  if (role == HostRole::Asio) {
    std::optional<BufferRange> first;
    // Starts as the widest possible range, so the first reported range replaces it whole and each
    // later one can narrow it.
    BufferRange meet{0, UINT32_MAX};
    for (const auto& r : ranges) {
      if (!r) continue;
      if (!first) first = r;
      meet.min = std::max(meet.min, r->min);
      meet.max = std::min(meet.max, r->max);
    }
    // Ranges 64–2048 and 128–1024 meet in 128–1024. Ranges 64–128 and 256–512 give min 256 above
    // max 128, so the first reported one, 64–128, is used. If no direction reports a range,
    // driver_range stays empty and nothing is clamped.
    if (first) driver_range = meet.min > meet.max ? *first : meet;
  }
  std::optional<std::uint32_t> frames = requested_frames(req);
  // A request of 32 against 64–2048 becomes 64, and one of 4096 becomes 2048. An empty frames
  // means the device's default size and is left alone, as is every WASAPI request.
  if (role == HostRole::Asio && frames && driver_range) {
    std::uint32_t got = *frames;
    if (got < driver_range->min) got = driver_range->min;
    else if (got > driver_range->max) got = driver_range->max;
    if (got != *frames)
      log("ASIO 驅動的 buffer 不能用 " + std::to_string(*frames) + "(它接受的範圍是 " + range_list(ranges) + "),改用 " +
          std::to_string(got));
    frames = got;
  }

  const std::string input_part =
      input ? "輸入 " + std::to_string(in_cfg->channels) + " 聲道 " + khz(input_rate) + " kHz" : "沒有輸入";
  // The duration is counted at the engine rate: 64 frames * 1000 / 48000 gives 1.33 ms.
  const std::string buffer_part =
      frames ? std::to_string(*frames) + " frames(" + decimal(*frames * 1000.0 / double(engine_rate::kEngineRate), 2) + " ms)" : "系統預設";
  log("音訊:" + host_name + " · " + label + ";" + input_part + "、輸出 " + std::to_string(out_cfg->channels) + " 聲道 " +
      khz(out_rate.rate) + " kHz;buffer " + buffer_part);

  auto plan = std::make_unique<DeviceStreamPlan>();
  // The plan keeps its own copy of the environment, so the streams can be started after this
  // backend is gone.
  plan->env = env_;
  plan->host = role;
  plan->output = *output;
  plan->input = input;
  // F32 is a filler when there is no input; start_device_streams reads this field only if the plan
  // has an input device.
  plan->input_format = in_cfg ? in_cfg->format : SampleFormat::F32;
  plan->output_format = out_cfg->format;

  OpenedAudio o;
  o.device = label;
  o.input_device = input_name;
  o.host = host_name;
  o.output_device = out_desc->name;
  o.buffer_frames = frames;
  o.streams = std::make_unique<DeviceStarter>(std::move(plan));
  o.input_channels = in_cfg ? in_cfg->channels : 0;
  o.output_channels = out_cfg->channels;
  o.driver_buffer_range = driver_range;
  // The request's own value, unclamped; buffer_frames above holds the size that will be used.
  o.buffer = req.buffer;
  // Without an input the output's rate stands in, so this field is not left at zero.
  o.input_rate = input ? input_rate : out_rate.rate;
  o.output_rate = out_rate.rate;
  o.wasapi = role == HostRole::Wasapi;
  o.interface = interface;
  if (input) {
    // Converts to an index from 0, so input 3 becomes 2; the range check above keeps this from
    // going below zero. With several channels and no request the field stays empty.
    if (req.input) o.input_channel = *req.input - 1;
    else if (in_cfg->channels == 1) o.input_channel = 0;
  }
  return o;
}

std::expected<std::vector<DeviceInfo>, AudioError> DeviceBackend::devices() {
  env_.system->refresh();
  std::vector<DeviceInfo> out;
  for (const auto& d : asio_drivers(env_))
    if (!is_generic_driver(d.name) || d.name.find("ASIO4ALL") != std::string::npos)
      out.push_back({d.name, "ASIO", d.inputs, d.outputs});
  Host& h = env_.system->host(HostRole::Wasapi);
  auto usable = usable_devices(h);
  if (!usable) return std::unexpected(library_error(usable.error()));
  for (const auto& d : *usable) {
    auto desc = h.describe(d);
    if (!desc) return std::unexpected(library_error(desc.error()));
    DeviceInfo row{desc->name, "WASAPI", 0, 0};
    // A config that cannot be read leaves the count at 0 and keeps the row, whereas a failed
    // description ends the whole listing.
    if (desc->direction == Direction::Input)
      if (auto c = h.default_config(d, Side::Input)) row.inputs = c->channels;
    if (desc->direction == Direction::Output)
      if (auto c = h.default_config(d, Side::Output)) row.outputs = c->channels;
    out.push_back(std::move(row));
  }
  return out;
}

std::expected<std::vector<DeviceName>, audio_device::Error> device_name_rows(const DeviceEnv& env, HostRole role) {
  Host& h = env.system->host(role);
  auto usable = usable_devices(h);
  if (!usable) return std::unexpected(usable.error());
  std::vector<DeviceName> rows;
  for (const auto& d : *usable) {
    auto desc = h.describe(d);
    // One device that cannot be described is skipped here, so the others still get listed.
    if (!desc) continue;
    const bool input_capable = desc->direction == Direction::Input || desc->direction == Direction::Duplex;
    rows.push_back({desc->name, input_capable && pick_rate(h, d, Side::Input, std::nullopt).found, is_interface(h, d)});
  }
  return rows;
}

// Errors are not reported to the caller: a failed listing returns an empty vector.
std::vector<DeviceName> DeviceBackend::device_names(AudioSystem audio_system) {
  env_.system->refresh();
  const HostRole role = choose_host(env_, audio_system);
  DeviceRecords& rec = *env_.records;
  if (role == HostRole::Wasapi) {
    {
      // Listing the endpoints throws the cached driver rows away, so the next ASIO listing probes
      // the drivers again.
      std::lock_guard lock(rec.name_cache_mu);
      rec.name_cache.reset();
    }
    auto rows = device_name_rows(env_, HostRole::Wasapi);
    return rows ? *rows : std::vector<DeviceName>{};
  }
  std::vector<std::string> endpoints = endpoint_names(env_);
  std::lock_guard lock(rec.name_cache_mu);
  // The endpoint names act as a fingerprint of the connected hardware. They are compared as a set,
  // so a new order alone does not cause a probe.
  if (rec.name_cache && same_name_set(rec.name_cache->first, endpoints)) return rec.name_cache->second;
  // The lock stays held during the probe, so a concurrent listing waits and then finds the fresh
  // rows.
  auto rows = device_name_rows(env_, HostRole::Asio);
  if (!rows) {
    rec.name_cache.reset();
    return {};
  }
  rec.name_cache.emplace(std::move(endpoints), *rows);
  return *rows;
}

std::expected<std::unique_ptr<RunningStream>, AudioError> start_device_streams(
    std::unique_ptr<DeviceStreamPlan> plan, const OpenedAudio& opened, Callback input, Callback output) {
  // Owned jointly by the error callback and the running stream, so a late error still has a record
  // to write to.
  auto shared = std::make_shared<DeviceStreamShared>();
  Host& host = plan->env.system->host(plan->host);
  // Copied because the callback outlives the plan, which is destroyed when this function returns.
  const Log log = plan->env.log;
  auto on_error = [shared, log](const audio_device::Error& e) { describe_error(*shared, e, log); };
  std::unique_ptr<audio_device::Stream> in_stream;
  if (plan->input) {
    const audio_device::StreamSpec spec{static_cast<std::uint16_t>(opened.input_channels), opened.input_rate,
                                        opened.buffer_frames, plan->input_format};
    auto s = host.build_stream(*plan->input, Side::Input, spec, std::move(input), on_error);
    if (!s) return std::unexpected(AudioError{"開不了輸入(buffer 太小或取樣率不支援?)", {audio_device::error_text(s.error())}});
    in_stream = std::move(*s);
  }
  const audio_device::StreamSpec spec{static_cast<std::uint16_t>(opened.output_channels), opened.output_rate,
                                      opened.buffer_frames, plan->output_format};
  auto out_stream = host.build_stream(plan->output, Side::Output, spec, std::move(output), on_error);
  if (!out_stream)
    return std::unexpected(AudioError{"開不了輸出「" + opened.device +
                                          "」(不支援 48 / 44.1 kHz?藍牙耳機常見,請改用錄音介面或有線耳機)",
                                      {audio_device::error_text(out_stream.error())}});
  // An early return from here on destroys the local stream pointers, so a failed start leaves
  // neither stream behind.
  if (in_stream)
    if (auto r = in_stream->start(); !r) return std::unexpected(library_error(r.error()));
  if (auto r = (*out_stream)->start(); !r) return std::unexpected(library_error(r.error()));
  return std::unique_ptr<RunningStream>(
      std::make_unique<DeviceRunningStream>(std::move(*out_stream), std::move(in_stream), std::move(shared)));
}

DeviceRunningStream::DeviceRunningStream(std::unique_ptr<audio_device::Stream> output,
                                         std::unique_ptr<audio_device::Stream> input,
                                         std::shared_ptr<DeviceStreamShared> shared)
    : output_(std::move(output)), input_(std::move(input)), shared_(std::move(shared)) {}

// Default member destruction would release shared_ before the streams; the explicit order keeps
// the record until both are gone.
DeviceRunningStream::~DeviceRunningStream() {
  input_.reset();
  output_.reset();
  shared_.reset();
}

std::expected<void, AudioError> DeviceRunningStream::set_input_enabled(bool enabled) {
  // With no input there is nothing to switch, and that counts as success.
  if (!input_) return {};
  auto r = enabled ? input_->play() : input_->pause();
  if (!r) return std::unexpected(library_error(r.error()));
  return {};
}

std::optional<StreamFault> DeviceRunningStream::take_fault() {
  // Error callbacks come from another thread, so the pending text is read and cleared under the
  // mutex. Clearing it means one fault is handed out once.
  std::lock_guard lock(shared_->mu);
  if (!shared_->pending) return std::nullopt;
  StreamFault f{StreamFault::Kind::Stopped, std::move(*shared_->pending)};
  shared_->pending.reset();
  return f;
}

}  // namespace vt::audio
