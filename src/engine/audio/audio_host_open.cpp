/*
 * Opens, starts and reopens the audio devices, and keeps the host, the shared cells and the
 * settings in step with what is actually running. start_audio creates the host and its parameters,
 * then hands over to open_audio, which builds the callback states, starts the stream and publishes
 * the result. reopen_audio drops the old stream and goes through open_audio again;
 * reopen_after_failure wraps it with one retry and a return to the previous request. host.request
 * changes only after a successful open, which is what makes that return possible. The two pick
 * functions choose a device name from a list and touch no state.
 */
#include "engine/audio/audio_host_open.h"

#include <thread>

#include "engine/audio/daw.h"
#include "engine/audio/audio_choice.h"
#include "engine/audio/audio_drivers.h"
#include "core/mix/engine_rate.h"

namespace vt::audio_host {

namespace {

std::optional<client::Latency> latency_of(audio::Latency latency) {
  if (!latency) return std::nullopt;
  // A negative latency counts as 0, since the cast to unsigned would turn it into a huge value.
  // The nanoseconds are then split: 1500000000 becomes 1 second and 500000000.
  const auto ns = latency->count() < 0 ? 0 : static_cast<std::uint64_t>(latency->count());
  return client::Latency{ns / 1000000000u, static_cast<std::uint32_t>(ns % 1000000000u)};
}

void wait(AudioHost& host, Duration d) {
  if (d <= Duration::zero()) return;
  // A host may supply its own sleep, which then replaces the real one.
  if (host.sleep)
    host.sleep(d);
  else
    std::this_thread::sleep_for(d);
}

std::string seconds_text(Duration d) {
  const double s = std::chrono::duration<double>(d).count();
  // Whole values print without decimals, so 2 seconds reads "2"; others are asked for with three
  // decimals and lose trailing zeros, so 1.5 reads "1.5".
  if (s == static_cast<double>(static_cast<long long>(s))) return std::to_string(static_cast<long long>(s));
  std::string t = audio::decimal(s, 3);
  while (!t.empty() && t.back() == '0') t.pop_back();
  return t;
}

// The input choice saved in the settings; none outside library mode or without settings.
std::optional<SavedInputChoice> saved_input(bool library_mode) {
  if (!library_mode) return std::nullopt;
  auto settings = app::load_settings();
  if (!settings || !settings->input) return std::nullopt;
  return SavedInputChoice{settings->input->device, settings->input->channels, settings->input->stereo};
}

}  // namespace

// The callback owns its state through the moved pointer, so the state lives as long as the
// stream's callback and is freed with it. The capture makes the lambda move-only.
audio::Callback input_callback(std::unique_ptr<client::InputState> state) {
  return [s = std::move(state)](std::span<float> samples, audio::Latency latency) {
    client::on_input(*s, samples, latency_of(latency));
  };
}

audio::Callback output_callback(std::unique_ptr<client::OutputState> state) {
  return [s = std::move(state)](std::span<float> samples, audio::Latency latency) {
    client::on_output(*s, samples, latency_of(latency));
  };
}

std::expected<void, audio::AudioError> open_audio(AudioHost& host, audio::OpenedAudio opened,
                                                   bool mic_never_opened) {
  const cells::Cells& core = *host.cells;
  HostCore& hc = *host.host_core;

  // Shared state describing what is being opened, before anything can fail.
  const bool mic_pending = opened.input_channels == 0 && mic_never_opened && !host.mic_requested;
  // True only when there is no input because the microphone has never been opened and nobody has
  // asked for it; this also separates "not_yet" from "no_device" in the event below.
  hc.mic_pending.store(mic_pending);
  host.params.jitter.margin = opened.buffer_frames ? *opened.buffer_frames : kDefaultMargin;
  // Cleared so that the previous device's latencies are not shown for the new one while its
  // callbacks have yet to report.
  core.devices.capture_latency_us.store(0);
  core.devices.playback_latency_us.store(0);
  hc.audio_device.set(AudioDeviceInfo{opened.host, opened.input_device, opened.output_device, opened.buffer_frames,
                                      opened.input_channels, opened.output_channels, opened.driver_buffer_range,
                                      opened.input_rate, opened.output_rate});
  hc.daw_block_frames.set(opened.daw_block_frames);

  OpenParams p;
  p.cells = host.cells;
  // The host's statistics object is reused, so its figures continue across reopens.
  p.stats = host.params.stats ? host.params.stats : std::make_shared<stats::EngineStats>();
  p.clock = host.params.clock;
  p.input_channels = opened.input_channels;
  p.output_channels = opened.output_channels;
  p.input_rate = opened.input_rate;
  p.output_rate = opened.output_rate;
  p.buffer_frames = opened.buffer_frames;
  p.opus = host.params.opus;
  p.codec_frame = host.params.codec_frame;
  p.others_db = host.params.others_db;
  p.test_input = host.params.test_input;
  p.jitter = host.params.jitter;
  p.glitch_seconds = host.params.glitch_seconds;
  // Built before the stream starts, so a codec or test-file error returns without a device
  // running. The description stored above stays in place in that case.
  auto states = build_states(p);
  if (!states) return std::unexpected(audio::AudioError{states.error(), {}});

  // Both states move into their callbacks here; afterwards only states->control may still be used.
  auto stream = audio::start(opened, input_callback(std::move(states->input)),
                             output_callback(std::move(states->output)));
  if (!stream) return std::unexpected(stream.error());

  hc.input_is_interface.store(opened.interface);
  hc.control_ring.set(states->control);

  // A different device, or input appearing or vanishing: the channel choice starts over.
  if (opened.device != host.device_label || ((opened.input_channels == 0) != (host.input_channels == 0))) {
    // The test above compares with the previous open, as the host's label and input count are
    // updated further down. On the first open start_audio has already set both to the new device,
    // so this block is skipped and the mask chosen there stands.
    core.input.loopback_mask.store(0);
    hc.loopback_reset.store(true);
    // The exchange clears the mask and reveals whether anything was set, so the state is announced
    // only on a real change.
    if (core.input.echo_pause_mask.exchange(0) != 0 && hc.announce_state) hc.announce_state();
    const InputChoice choice = input_channel_mask(opened, host.save_choices, saved_input(host.save_choices), host.log);
    const std::uint64_t mask = choice.mask & 0xFFFFFFFFull;
    core.input.input_mask.store(mask);
    // A mask of 0 means detection, and raising the counter asks for a fresh run instead of keeping
    // the old device's finding.
    if (mask == 0) core.input.detect_restarts.fetch_add(1);
    core.input.input_stereo.store(choice.stereo ? 1 : 0);
  }

  const std::optional<std::vector<std::uint64_t>> saved =
      host.save_choices ? saved_output_channels(opened.output_device) : std::nullopt;
  // host.saved_output_device must still name the previous open's device here. Updating it first
  // would make every open look like a reopen of the same device, and the saved channels would not
  // be consulted.
  const OutputMapping out = output_choice_at_open(host.saved_output_device, core.devices.output_choice.load(),
                                                  opened.output_device, opened.output_channels, saved, host.log);
  core.devices.output_choice.store(pack_output_choice(out));
  hc.output_channels.store(opened.output_channels);
  // Unpacked copy of the same choice; 16 bits per channel match the halves of the packed word.
  host.saved_output = {static_cast<std::uint16_t>(out.first), out.pair, static_cast<std::uint16_t>(out.second)};
  host.saved_output_device = opened.output_device;
  hc.device_name.set(opened.device);

  host.opened_at = host.now();
  host.bigger_buffer_allowed = opened.wasapi;
  hc.input_channels.store(opened.input_channels);
  hc.device_error.set(std::string());
  // Once the DAW device is itself the input, the offer to use it is withdrawn.
  if (opened.input_device.contains(daw::kDeviceName)) hc.daw_offer.store(false);
  host.input_device = opened.input_device;
  host.device_label = opened.device;
  host.input_channels = opened.input_channels;
  // Read back from the cells, so it is right both when the block above chose a new mask and when
  // the old one was kept.
  host.saved_mask = core.input.input_mask.load();
  host.saved_stereo = core.input.input_stereo.load() != 0;

  // Any stream still held is released before the new one takes its place; after reopen_audio there
  // is none left.
  host.stream.reset();
  host.stream = std::move(*stream);
  if (opened.input_channels > 0) {
    host.lost_input.reset();
    host.capturing = true;
  } else {
    host.capturing = false;
  }
  // Baseline for noticing progress: callbacks are counted from this value and timed from this
  // moment, not from the previous stream's.
  host.seen_callbacks = core.devices.callback_count.load();
  host.progress_at = host.now();

  if (hc.post_event) {
    const char* input = opened.input_channels > 0 ? "on" : mic_pending ? "not_yet" : "no_device";
    hc.post_event("audio_open", {{"backend", opened.host}, {"input", input}});
  }
  // Marked once, so later starts may open the microphone at once.
  if (opened.input_channels > 0 && host.save_choices && !host.mic_opened_saved) {
    // The exchange sets the flag and returns its old value, so the function reports a change only
    // when the flag was not yet set.
    app::change_settings("開過麥克風", [](app::Settings& s) { return !std::exchange(s.mic_opened, true); }, host.log);
    host.mic_opened_saved = true;
  }
  return {};
}

std::expected<std::unique_ptr<AudioHost>, audio::AudioError> start_audio(
    StartArgs args, std::unique_ptr<audio::AudioBackend> backend, audio::AudioRequest request) {
  auto opened = backend->open(request);
  if (!opened) return std::unexpected(opened.error());
  // Refused before any shared state is touched.
  if (opened->buffer > 256) return std::unexpected(audio::AudioError{"buffer 最大 256", {}});

  const cells::Cells& core = *args.cells;
  const InputChoice choice = input_channel_mask(*opened, args.library_mode, saved_input(args.library_mode), args.log);
  const std::uint64_t mask = choice.mask & 0xFFFFFFFFull;
  // The input choice is made here and not left to open_audio, which sees matching labels on a
  // first open and skips its own.
  if (mask == 0) core.input.detect_restarts.fetch_add(1);
  core.input.input_mask.store(mask);
  core.input.input_stereo.store(choice.stereo ? 1 : 0);

  auto host = std::make_unique<AudioHost>();
  if (args.now) host->now = args.now;
  host->log = args.log;
  host->remembered_host = std::move(args.remembered_host);
  // Taken after a supplied clock is installed, so the times below share one time source.
  const Instant now = host->now();

  ClientAudio& p = host->params;
  p = std::move(args.params);
  // The callbacks stamp what they receive on the engine's own clock, which the control thread
  // compares with its pings and metronome anchors (a test's hand clock stays).
  if (!p.clock.manual) p.clock = args.clock;
  // Milliseconds to engine-rate samples; 20 ms gives a fiftieth of the engine rate.
  const auto samples = [](double ms) { return stats::saturate_u64(ms * double(engine_rate::kEngineRate) / 1000.0); };
  // This is the opened device's value; for the peer slots build_states replaces it with the room
  // frame.
  p.jitter.frame_samples = opened->buffer;
  p.jitter.margin = opened->buffer_frames ? *opened->buffer_frames : kDefaultMargin;
  p.jitter.initial = samples(p.jitter_args.initial_ms);
  p.jitter.quantile = p.jitter_args.quantile;
  p.jitter.max = samples(p.jitter_args.max_ms);
  p.jitter.max_rate_dev = 0.0005;
  p.jitter.conceal = p.jitter_args.conceal;
  p.jitter.adaptive = !p.jitter_args.fixed;
  p.stats = args.stats ? args.stats : std::make_shared<stats::EngineStats>();
  p.buffer = opened->buffer;

  if (request.mic_never_opened) args.host_core->capture_wanted.store(false);

  const std::uint32_t word = core.devices.output_choice.load();
  // For a single channel the high half is 0, so the last field wraps to 65535 and has no meaning
  // while pair is false. A successful open_audio overwrites all three.
  host->saved_output = {static_cast<std::uint16_t>(word & 0xFFFF), (word >> 16) != 0,
                        static_cast<std::uint16_t>((word >> 16) - 1)};
  host->input_device = opened->input_device;
  // Label and input count are set to the new device in advance, which tells open_audio that the
  // channel choice is already made.
  host->device_label = opened->device;
  host->input_channels = opened->input_channels;
  host->opened_at = host->progress_at = host->reopened_at = now;
  host->seen_callbacks = core.devices.callback_count.load();
  host->saved_mask = mask;
  host->saved_stereo = choice.stereo;
  host->watch_interfaces = host->save_choices = args.library_mode;
  // Without readable settings there is nothing to mark.
  const std::optional<app::Settings> settings = args.library_mode ? app::load_settings() : std::nullopt;
  // Unreadable settings and a mode without saving count as already marked, so open_audio does not
  // try to write the flag.
  host->mic_opened_saved = !settings || settings->mic_opened;
  host->cells = args.cells;
  host->host_core = args.host_core;
  host->backend = std::move(backend);
  // Copied out before the request is moved into the host, since open_audio needs it afterwards.
  const bool never = request.mic_never_opened;
  host->request = std::move(request);

  auto r = open_audio(*host, std::move(*opened), never);
  if (!r) return std::unexpected(r.error());
  return host;
}

std::expected<void, audio::AudioError> reopen_audio(AudioHost& host, audio::AudioRequest request) {
  // The old stream is released before the device is opened again. A failure below therefore leaves
  // the host without a stream, and the caller has to deal with that.
  host.stream.reset();
  using audio::AudioSystem;
  // The pause applies if ASIO is on either side of the switch or is the remembered host, because
  // the driver may be the one just released or the one about to load.
  const bool asio = host.request.audio_system == AudioSystem::Asio || request.audio_system == AudioSystem::Asio ||
                    (host.remembered_host && host.remembered_host() == audio::HostDecision::Asio);
  if (asio) wait(host, host.reopen_pause);
  auto opened = host.backend->open(request);
  if (!opened) return std::unexpected(opened.error());
  auto r = open_audio(host, std::move(*opened), request.mic_never_opened);
  if (!r) return r;
  // Stored only on success, so after a failure host.request still describes the last open that
  // worked.
  host.request = std::move(request);
  return {};
}

bool reopen_after_failure(AudioHost& host, const audio::AudioRequest& request, std::string_view name) {
  // Copied before any attempt, because a successful reopen overwrites host.request.
  const audio::AudioRequest fallback = host.request;
  const std::string n(name);
  auto first = reopen_audio(host, request);
  if (!first) {
    host.log("換錄音介面「" + n + "」失敗:" + first.error().full() + "," + seconds_text(host.retry_delay) +
             " 秒後再試一次");
    wait(host, host.retry_delay);
    // The wait gives the device time before the second and last attempt; if that fails too, the
    // previous request is opened.
    auto second = reopen_audio(host, request);
    if (!second) {
      host.log("換不了錄音介面「" + n + "」:" + second.error().full());
      std::string message = "開不了「" + n + "」:" + second.error().full();
      auto back = reopen_audio(host, fallback);
      if (!back) {
        host.log("原本的裝置也開不回來:" + back.error().full());
        message += "(原本的裝置也開不回來:" + back.error().full() + ")";
      } else {
        // Read after the fallback opened, so both the backend name and the label describe the
        // device now running.
        const auto info = host.host_core->audio_device.get();
        message += ",已退回 " + (info ? info->host : std::string()) + " · " + host.device_label;
      }
      // Must follow the fallback attempt: a successful open_audio clears device_error and would
      // wipe this message. The result is false even when the fallback runs, as the requested
      // device did not open.
      host.host_core->device_error.set(message);
      return false;
    }
  }
  // The device did open by name once; later reopens of this request no longer insist on it.
  host.request.require_named_device = false;
  if (host.save_choices)
    app::change_settings("錄音介面", [&request](app::Settings& s) {
      s.device = request.device;
      s.output_device = request.output_device;
      using audio::AudioSystem;
      // The automatic choice is stored as no value, which also clears an earlier explicit one.
      s.audio_system = request.audio_system == AudioSystem::Asio     ? std::optional<std::string>("asio")
                       : request.audio_system == AudioSystem::Wasapi ? std::optional<std::string>("wasapi")
                                                                     : std::nullopt;
      return true;
    }, host.log);
  return true;
}

// None means stay with the current device, either because it already suits or because nothing
// better is listed.
std::optional<std::string> pick_interface(const std::optional<std::string>& wanted, std::string_view current,
                                          const std::vector<audio::DeviceName>& rows) {
  if (wanted) {
    // Names match by substring: wanted "Box" is satisfied by the current "Studio Box", so no
    // switch follows.
    if (current.contains(*wanted)) return std::nullopt;
    for (const auto& r : rows)
      if (r.has_input && r.name.contains(*wanted)) return r.name;
    return std::nullopt;
  }
  // A current device that is itself an interface is kept, even if another interface comes earlier
  // in the list.
  for (const auto& r : rows)
    if (r.name == current && r.interface) return std::nullopt;
  for (const auto& r : rows)
    if (r.interface) return r.name == current ? std::nullopt : std::optional<std::string>(r.name);
  return std::nullopt;
}

std::optional<std::string> pick_input_device(const std::optional<std::string>& wanted,
                                             const std::vector<audio::DeviceName>& rows) {
  if (wanted) {
    if (rows.empty()) return std::nullopt;
    // Unlike pick_interface, a wanted name that matches no input falls through to the automatic
    // choice below.
    for (const auto& r : rows)
      if (r.has_input && r.name.contains(*wanted)) return r.name;
  }
  // Virtual devices and the DAW device are left out of the automatic choice; they can be picked
  // only through the wanted name.
  const auto usable = [](const audio::DeviceName& r) {
    return r.has_input && !audio::is_virtual_device(r.name) && !r.name.contains(daw::kDeviceName);
  };
  // Two passes, so an interface late in the list still beats an ordinary input before it; within a
  // pass the list order decides.
  for (const auto& r : rows)
    if (usable(r) && r.interface) return r.name;
  for (const auto& r : rows)
    if (usable(r)) return r.name;
  return std::nullopt;
}

}  // namespace vt::audio_host
