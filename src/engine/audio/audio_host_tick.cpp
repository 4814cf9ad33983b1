/*
 * Supervises the open audio in small steps. Each tick applies a pending device choice, or turns a
 * fault or a stalled callback count into a reopen, or, when neither happened, looks for an input
 * worth switching to. Failures climb a ladder whose state sits in the host: a bigger buffer, three
 * counted reopens, output only, then one fatal message and given_up. Whichever branch ran, the
 * same tail follows: announcements, the loopback check, latency lines, saving choices and the
 * capture switch.
 */
#include "engine/audio/audio_host_tick.h"

#include <chrono>

#include "engine/audio/daw.h"
#include "engine/audio/loopback.h"

namespace vt::audio_host {

namespace {

using std::chrono::duration;
using std::chrono::seconds;

double ms_since(Instant from, Instant to) { return duration<double, std::milli>(to - from).count(); }

void report_reopen_failure(AudioHost& host, const audio::AudioError& e) {
  host.log("重開音訊失敗:" + e.full());
  host.host_core->device_error.set("音訊開不起來:" + e.full());
}

// Gives one name when no input is open or input and output are the same device, as in "ASIO ·
// Studio Box", otherwise "host · input → output".
std::string tried_devices(const HostCore& hc) {
  const auto info = hc.audio_device.get();
  if (!info || info->host.empty()) return {};
  const std::string inner = info->input_device.empty() || info->input_device == info->output_device
                                ? info->host + " · " + info->output_device
                                : info->host + " · " + info->input_device + " → " + info->output_device;
  return "(試的是 " + inner + ")";
}

void handle_failure(AudioHost& host, const std::string& reason) {
  using audio::BufferChoiceKind;
  const Instant now = host.now();
  const auto kind = host.request.buffer_choice.kind;
  // An early stop is first answered with a bigger buffer, and these reopens are not counted. A
  // size below 256 goes to Carried 256, an early stop on that goes to DeviceDefault, and
  // DeviceDefault no longer meets this condition, so the next stop falls through to the counted
  // reopens.
  if (host.failed_early && host.bigger_buffer_allowed &&
      (kind == BufferChoiceKind::UseBuffer || kind == BufferChoiceKind::Carried)) {
    const std::uint32_t size = kind == BufferChoiceKind::UseBuffer ? host.request.buffer : host.request.buffer_choice.value;
    audio::AudioRequest r = host.request;
    std::string label;
    if (size >= 256) {
      r.buffer_choice = {BufferChoiceKind::DeviceDefault, 0};
      label = "系統預設";
    } else {
      r.buffer_choice = {BufferChoiceKind::Carried, 256};
      label = "256 frames," + audio::decimal(256.0 / 48.0, 1) + " ms";
    }
    host.log(reason + ";一開就失效,改用較大的 buffer 重開(" + label + ")");
    if (auto e = reopen_audio(host, std::move(r)); !e) report_reopen_failure(host, e.error());
    return;
  }
  // The two minutes run from the latest counted reopen, not from the first, so stops that follow
  // each other faster do not clear the count here.
  if (now - host.reopened_at > seconds(120)) host.reopens = 0;
  // Tested before the increment: counts 0, 1 and 2 pass, and the attempts are logged as 1, 2 and
  // 3.
  if (host.reopens <= 2) {
    host.reopens += 1;
    host.reopened_at = now;
    host.log(reason + ",重開音訊(第 " + std::to_string(host.reopens) + " 次)");
    // Read before the reopen, which changes it. An input that was there and is gone afterwards
    // means a working output-only stream, and the count then starts over.
    const std::uint64_t before = host.input_channels;
    if (auto e = reopen_audio(host, host.request); !e) {
      report_reopen_failure(host, e.error());
    } else if (before > 0 && host.input_channels == 0) {
      host.log("輸入裝置不見了:只開輸出,接上能收音的裝置再補上輸入");
      host.reopens = 0;
    }
    return;
  }
  // Reached with the count used up. A successful output-only open leaves no input channels, so the
  // next failure skips this block and gives up.
  if (!host.request.mic_never_opened && host.input_channels > 0) {
    host.log(reason + ";輸入一直失效,改只開輸出");
    // Without this mark watch_interfaces would return early for an output-only request, and a
    // newly plugged device would not bring the input back.
    host.mic_requested = true;
    // Copied before the reopen changes host.input_device, and kept as lost_input only if the
    // output-only open works.
    const std::string lost = host.input_device;
    audio::AudioRequest r = host.request;
    r.input.reset();
    r.mic_never_opened = true;
    auto e = reopen_audio(host, std::move(r));
    if (e) {
      host.lost_input = lost;
      host.log("只開輸出:接上能收音的裝置再補上輸入");
      return;
    }
    host.log("只開輸出也開不起來:" + e.error().full());
  }
  // From here on tick leaves the stream alone. A device choice or a successful switch in
  // watch_interfaces clears the flag.
  host.given_up = true;
  const std::string message =
      reason + tried_devices(*host.host_core) + ",重開 3 次都沒好。請到錄音介面設定換裝置,或重開 Vantrelo";
  host.log(message);
  host.host_core->device_error.set(message);
  if (host.host_core->emit_fatal) host.host_core->emit_fatal(message);
}

void capture_and_microphone(AudioHost& host) {
  if (!host.stream) return;
  HostCore& hc = *host.host_core;
  if (host.input_channels > 0) {
    const bool want = hc.capture_wanted.load();
    if (want == host.capturing) return;
    // host.capturing changes only after the switch worked, so a failed one is tried again at the
    // next step.
    if (auto e = host.stream->set_input_enabled(want); !e) {
      host.log(std::string("錄音介面") + (want ? "打開" : "關") + "不了:" + e.error().full());
      return;
    }
    host.capturing = want;
    host.log(want ? "錄音介面:開始收音" : "錄音介面:停止收音(不在練團室、沒在設定)");
    return;
  }
  if (!(hc.mic_pending.load() && hc.capture_wanted.load())) return;
  host.log("頁面要收音:打開麥克風");
  // Set before the reopen: while it stays set, the store at the end gives false even when the open
  // failed, so the next step does not try again.
  host.mic_requested = true;
  audio::AudioRequest r = host.request;
  r.input.reset();
  r.buffer_choice = {};
  r.mic_never_opened = false;
  const std::string name = host.request.device ? *host.request.device : std::string("麥克風");
  reopen_after_failure(host, r, name);
  hc.mic_pending.store(host.input_channels == 0 && host.request.mic_never_opened && !host.mic_requested);
}

void save_input_choice(AudioHost& host) {
  const cells::Cells& core = *host.cells;
  const std::uint64_t mask = core.input.input_mask.load();
  const bool stereo = core.input.input_stereo.load() != 0;
  if (mask == host.saved_mask && stereo == host.saved_stereo) return;
  std::vector<std::uint64_t> channels;
  // Bit c stands for channel c + 1, so mask 0b101 is stored as channels 1 and 3.
  for (std::uint64_t c = 0; c < 32; ++c)
    if (mask >> c & 1) channels.push_back(c + 1);
  const app::SavedInput wanted{host.device_label, std::move(channels), stereo};
  app::change_settings("輸入軌", [&wanted](app::Settings& s) {
    if (s.input == wanted) return false;
    s.input = wanted;
    return true;
  }, host.log);
  // Noted whatever change_settings did, so one change leads to one attempt and not to one at every
  // step.
  host.saved_mask = mask;
  host.saved_stereo = stereo;
}

void save_output_choice(AudioHost& host) {
  const OutputMapping out = unpack_output_choice(host.cells->devices.output_choice.load());
  const SavedOutput& was = host.saved_output;
  // The second channel is compared only for a pair; in a single output its value means nothing and
  // must not look like a change.
  if (out.first == was.first && (out.pair ? was.pair && out.second == was.second : !was.pair)) return;
  if (host.saved_output_device) {
    std::vector<std::uint64_t> channels{std::uint64_t(out.first) + 1};
    if (out.pair) channels.push_back(std::uint64_t(out.second) + 1);
    const app::SavedOutput wanted{*host.saved_output_device, std::move(channels)};
    app::change_settings("輸出聲道", [&wanted](app::Settings& s) {
      if (s.output == wanted) return false;
      s.output = wanted;
      return true;
    }, host.log);
  }
  host.saved_output = {static_cast<std::uint16_t>(out.first), out.pair, static_cast<std::uint16_t>(out.second)};
}

}  // namespace

void watch_interfaces(AudioHost& host) {
  if (!host.watch_interfaces) return;
  HostCore& hc = *host.host_core;
  const Instant now = host.now();
  if (host.last_check && now - *host.last_check < host.check_period) return;
  const bool first = !host.last_check;
  host.last_check = now;
  if (host.input_device.contains(daw::kDeviceName)) {
    hc.daw_offer.store(false);
    return;
  }
  const Instant t0 = host.now();
  const std::vector<audio::DeviceName> rows = host.backend->device_names(host.request.audio_system);
  if (host.request.device && host.request.device->contains(daw::kDeviceName)) {
    hc.daw_offer.store(false);
  } else {
    bool listed = false;
    for (const auto& r : rows) listed = listed || r.name.contains(daw::kDeviceName);
    hc.daw_offer.store(listed);
  }
  if (first)
    host.log("檢查錄音介面:" + std::to_string(rows.size()) + " 台裝置,花 " + audio::decimal(ms_since(t0, host.now()), 1) +
             " ms");
  // The offer above is kept current even in this case; only switching waits until the microphone
  // has been asked for.
  if (host.input_channels == 0 && host.request.mic_never_opened && !host.mic_requested) return;
  // A lost input can be picked again only after one list without it. Otherwise the device that has
  // just failed would be chosen straight back.
  if (host.lost_input) {
    bool listed = false;
    for (const auto& r : rows) listed = listed || r.name == *host.lost_input;
    if (!listed) host.lost_input.reset();
  }
  std::optional<std::string> candidate;
  if (host.input_channels > 0) {
    candidate = pick_interface(host.request.device, host.input_device, rows);
  } else {
    std::vector<audio::DeviceName> kept;
    for (const auto& r : rows)
      if (!host.lost_input || r.name != *host.lost_input) kept.push_back(r);
    candidate = pick_input_device(host.request.device, kept);
  }
  if (!candidate) return;
  const Instant at = host.now();
  // Two tries for one name within 120 seconds, counted from the first. Tries at 0 s and 1 s bring
  // the count to 2, a check at 2 s returns, and one at 120 s starts a new window. Another name
  // starts its own window at once.
  if (!host.last_switch || host.last_switch->name != *candidate || at - host.last_switch->at >= seconds(120)) {
    host.last_switch = LastSwitch{*candidate, at, 0};
  } else if (host.last_switch->count >= 2) {
    return;
  }
  host.last_switch = LastSwitch{*candidate, host.last_switch->at, host.last_switch->count + 1};
  host.log("錄音介面插上了,切到「" + *candidate + "」(檢查花 " + audio::decimal(ms_since(t0, host.now()), 1) + " ms)");
  hc.switching.set(*candidate);
  audio::AudioRequest r = host.request;
  r.input.reset();
  r.device = *candidate;
  r.buffer_choice = {};
  r.mic_never_opened = false;
  if (reopen_after_failure(host, r, *candidate)) {
    host.reopens = 0;
    host.given_up = false;
  }
  hc.switching.set(std::nullopt);
}

void tick(AudioHost& host) {
  HostCore& hc = *host.host_core;
  const cells::Cells& core = *host.cells;
  host.ticks += 1;
  const std::optional<DeviceChoice> choice = hc.device_choice.take();
  bool quiet = false;  // no choice, no fault, no stall
  if (choice) {
    host.log("換錄音介面:" + choice->input + (choice->output ? " → " + *choice->output : std::string()));
    host.reopens = 0;
    host.given_up = false;
    host.lost_input.reset();
    // Only rate, buffer and null_backend carry over. The rest starts from defaults, so a buffer
    // choice or output-only mark left by earlier failures does not follow to the new device.
    audio::AudioRequest r;
    r.device = choice->input;
    r.output_device = choice->output;
    r.rate = host.request.rate;
    r.buffer = host.request.buffer;
    r.null_backend = host.request.null_backend;
    r.require_named_device = true;
    r.audio_system = choice->backend;
    reopen_after_failure(host, r, choice->input);
    hc.switching.set(std::nullopt);
  } else if (!host.given_up) {
    std::optional<std::string> reason;
    bool handled = false;
    if (host.stream) {
      if (auto fault = host.stream->take_fault()) {
        // Stopped goes to the counted ladder. Other kinds are reopened right here without
        // counting, and handled then keeps the stall check and the interface watch out of this
        // step.
        if (fault->kind == audio::StreamFault::Kind::Stopped) {
          host.failed_early = host.now() - host.opened_at < seconds(5);
          reason = "音訊串流被系統停掉了:" + fault->text;
        } else {
          host.log(fault->text + ",重開音訊");
          if (auto e = reopen_audio(host, host.request); !e) report_reopen_failure(host, e.error());
          handled = true;
        }
      }
    }
    if (!reason && !handled) {
      // A stall is not an early stop, so a flag left by an earlier fault must not send it into the
      // bigger-buffer branch.
      host.failed_early = false;
      const std::uint64_t count = core.devices.callback_count.load();
      const Instant now = host.now();
      // This also drives recovery after a failed reopen: with no stream the count stands still,
      // and each time stall_timeout has passed another reason is raised. Moving progress_at makes
      // the next one wait a full timeout.
      if (count == host.seen_callbacks) {
        if (now - host.progress_at > host.stall_timeout) {
          host.progress_at = now;
          reason = "音訊停了(裝置拔掉或卡住?)";
        }
      } else {
        host.seen_callbacks = count;
        host.progress_at = now;
      }
    }
    if (reason)
      handle_failure(host, *reason);
    else if (!handled)
      quiet = true;
  } else {
    quiet = true;
  }
  if (quiet) watch_interfaces(host);

  // The exchange takes the flag, so one clearing is announced once.
  if (core.input.echo_pause_cleared.exchange(false) && hc.announce_state) hc.announce_state();
  if (host.ticks % 10 == 0) loopback::check(host, loopback::current_slot(host));
  if (host.ticks % 100 == 0)
    host.log("裝置延遲(作業系統回報,含驅動):收音 " + audio::decimal(double(core.devices.capture_latency_us.load()) / 1000.0, 1) +
             " ms、播放 " + audio::decimal(double(core.devices.playback_latency_us.load()) / 1000.0, 1) + " ms");
  if (host.save_choices) {
    save_input_choice(host);
    save_output_choice(host);
  }
  capture_and_microphone(host);
}

}  // namespace vt::audio_host
