/*
 * Carries out the page's device, input and mixer commands by turning their arguments into values
 * in the engine core's shared cells. Arguments are read and checked first, and a refusal returns
 * before anything is stored, so a bad command leaves the earlier settings in force. Commands that
 * change part of a setting load the current value, replace the given fields and store the whole
 * again, which relies on commands running one after another. Mixer changes then go through the
 * session functions that apply them, and the state is announced only where a value that matters to
 * others has really changed.
 */
#include "engine/util/app.h"
#include "engine/commands/device_commands.h"

#include <cmath>
#include <utility>
#include <vector>

#include "core/json/text.h"
#include "engine/audio/audio.h"
#include "engine/audio/audio_host.h"
#include "engine/commands/command_dispatch.h"
#include "engine/session/engine_core.h"
#include "engine/commands/input_choice.h"
#include "engine/util/events.h"
#include "engine/session/session.h"
#include "core/mix/level.h"

namespace vt::commands {
namespace {

// No choice leaves the system to be picked automatically; a choice other than asio means WASAPI.
audio::AudioSystem audio_system_of(std::optional<AudioSystem> chosen) {
  if (!chosen) return audio::AudioSystem::Automatic;
  return *chosen == AudioSystem::asio ? audio::AudioSystem::Asio : audio::AudioSystem::Wasapi;
}

}  // namespace

app::SpaceSettings merge_space(app::SpaceSettings current, const SpaceChange& change) {
  if (change.auto_pan) current.auto_pan = *change.auto_pan;
  if (change.hear_self) current.hear_self = *change.hear_self;
  // NaN must be kept out because std::clamp lets it through, and converting it to an integer is
  // undefined. Rounding comes before clamping: 42.5 becomes 43, and 250 becomes 100.
  if (change.reverb && !std::isnan(*change.reverb))
    current.reverb = static_cast<std::uint8_t>(std::clamp(std::round(*change.reverb), 0.0, 100.0));
  return current;
}

CommandResult devices_list(const host_part::HostPart& host_part) {
  // A backend of its own: the open devices stay as they are.
  auto backend = audio::make_backend(host_part.null_audio.get());
  auto devices = backend->devices();
  if (!devices) return failed(devices.error().text);
  nlohmann::json list = nlohmann::json::array();
  for (const audio::DeviceInfo& d : *devices)
    list.push_back({{"name", d.name}, {"inputs", d.inputs}, {"outputs", d.outputs}, {"backend", d.host}});
  return list;
}

// The input name is trimmed before the test for emptiness, so one made of spaces is refused too.
// The same trimmed text goes into both cells, while the output is passed on as given.
CommandResult device_set(audio_host::HostCore& host, json::Value args) {
  auto choice = read_args<DeviceChoice>(std::move(args));
  if (!choice) return std::unexpected(std::move(choice.error()));
  const std::string input(text::trim(choice->input));
  if (input.empty()) return error_body("bad_command", "要選一台輸入裝置");
  host.device_name.set(input);
  host.device_choice.set(audio_host::DeviceChoice{input, choice->output, audio_system_of(choice->backend)});
  return ok();
}

// The channels are checked against the output count of the moment and packed into one word, so a
// reader of output_choice cannot see half of a new choice. With four outputs, [3,4] is stored as 2
// | (4 << 16).
CommandResult output_set(const audio_host::HostCore& host, cells::Devices& devices, json::Value args) {
  auto out = read_args<OutputArgs>(std::move(args));
  if (!out) return std::unexpected(std::move(out.error()));
  auto mapping = audio_host::check_output_channels(out->channels, host.output_channels.load());
  if (!mapping) return failed(std::move(mapping.error()));
  devices.output_choice.store(audio_host::pack_output_choice(*mapping));
  return ok();
}

CommandResult input_set(const audio_host::HostCore& host, const session::StateParts& parts, json::Value args) {
  auto input = input_choice::parse_input_value(args);
  if (!input) return std::unexpected(std::move(input.error()));
  // A refusal leaves echo_pause_mask alone, so input_restore can still bring back what was set
  // aside.
  if (auto refused = input_choice::input_warnings(parts.input, host.input_channels.load(), *input)) return failed(*refused);
  // A choice of the player's own replaces what the detection set aside.
  if (parts.input.echo_pause_mask.exchange(0) != 0) session::announce_state(parts);
  return ok();
}

CommandResult input_restore(audio_host::HostCore& host, const session::StateParts& parts) {
  // The detection starts afresh, forgetting the channels it found echoing.
  parts.input.loopback_mask.store(0);
  host.loopback_reset.store(true);
  parts.input.detect_restarts.fetch_add(1);
  // Taking the mask and clearing it are one step, so the same channels cannot be restored twice.
  // With nothing set aside, the detection is still restarted, but the input choice stays and no
  // state is announced.
  const std::uint64_t kept = parts.input.echo_pause_mask.exchange(0);
  if (kept != 0) {
    // The low 32 bits are the channel mask: a kept 0b1100 makes input_mask 0b1100 again, and the
    // stereo setting comes back from its own flag.
    parts.input.input_mask.store(kept & 0xFFFFFFFFull);
    parts.input.input_stereo.store(host.echo_pause_stereo.load() ? 1 : 0);
    session::announce_state(parts);
  }
  return ok();
}

CommandResult input_mute(const session::StateParts& parts, json::Value args) {
  auto on = read_args<AudioOn>(std::move(args));
  if (!on) return std::unexpected(std::move(on.error()));
  const auto link = parts.link_cell.get();
  // exchange returns the old value, so repeating the same setting announces nothing. Without a
  // link there is no flag to set, and the command still succeeds.
  if (link && link->muted.exchange(on->on) != on->on) session::announce_state(parts);
  return ok();
}

CommandResult audio_capture(audio_host::HostCore& host, json::Value args) {
  auto on = read_args<AudioOn>(std::move(args));
  if (!on) return std::unexpected(std::move(on.error()));
  host.capture_wanted.store(on->on);
  return ok();
}

CommandResult audio_test_tone(const audio_host::HostCore& host, cells::RoomMix& mix) {
  if (!host.audio_device.get()) return error_body("no_audio", "錄音介面還沒打開,放不了測試音");
  // A plain store, so the test tone replaces a chime that is still waiting.
  mix.chime_request.store(4);
  return ok();
}

CommandResult audio_time_warning(const audio_host::HostCore& host, cells::RoomMix& mix) {
  if (!host.audio_device.get()) return error_body("no_audio", "錄音介面還沒打開,放不了提示音");
  // Has a cell of its own and so neither replaces a waiting chime or test tone nor is held back by
  // one.
  mix.time_warning.store(1);
  return ok();
}

CommandResult chime(cells::RoomMix& mix) {
  // A sound already waiting stays.
  std::uint8_t none = 0;
  // Writes 1 only if the cell holds 0, so a waiting test tone (4) is kept. The result is ignored
  // because a sound is pending either way.
  mix.chime_request.compare_exchange_strong(none, 1);
  return ok();
}

CommandResult mixer_volume(const room_link::LinkCell& link_cell, cells::RoomMix& mix, session::SessionShared& session,
                           json::Value args) {
  auto volume = read_args<Volume>(std::move(args));
  if (!volume) return std::unexpected(std::move(volume.error()));
  session::ChannelSetting setting = session::channel_setting(mix, volume->source);
  setting.db = level::clamp_db(volume->db);
  // The level alone decides the mute here: -60 mutes the channel and -59 unmutes it, whatever the
  // mute was before. Pan, solo and hicut keep their values.
  setting.mute = setting.db <= level::kSilenceDb;
  session::apply_channel_change(link_cell, mix, session, volume->source, setting);
  return ok();
}

// Unlike mixer_volume, a new level leaves the mute as it is; only a given mute changes it. The
// given fields are gathered into one setting and applied with a single call.
CommandResult mixer_channel(const room_link::LinkCell& link_cell, cells::RoomMix& mix, session::SessionShared& session,
                            json::Value args) {
  auto change = read_args<ChannelChange>(std::move(args));
  if (!change) return std::unexpected(std::move(change.error()));
  session::ChannelSetting setting = session::channel_setting(mix, change->source);
  if (change->db) setting.db = level::clamp_db(*change->db);
  if (change->pan) setting.pan = stored_pan(*change->pan);
  if (change->mute) setting.mute = *change->mute;
  if (change->solo) setting.solo = *change->solo;
  // stored_hicut may give no value, in which case the channel keeps its present one.
  if (change->hicut)
    if (auto hicut = stored_hicut(*change->hicut)) setting.hicut = *hicut;
  session::apply_channel_change(link_cell, mix, session, change->source, setting);
  return ok();
}

CommandResult mixer_master(cells::RoomMix& mix, const room_link::LinkCell& link_cell, json::Value args) {
  auto master = read_args<Master>(std::move(args));
  if (!master) return std::unexpected(std::move(master.error()));
  // The two halves live in different places: the level in the mix, the mute on the link. Without a
  // link the mute is dropped, while a level in the same command is still stored.
  if (master->db) mix.master_db.store(stored_master_db(*master->db));
  if (master->mute)
    if (const auto link = link_cell.get()) link->master_mute.store(*master->mute);
  return ok();
}

CommandResult mixer_space(const session::StateParts& parts, json::Value args) {
  auto change = read_args<SpaceChange>(std::move(args));
  if (!change) return std::unexpected(std::move(change.error()));
  const app::SpaceSettings before = engine_core::space_of(parts.mix.space.load());
  const app::SpaceSettings after = merge_space(before, *change);
  // The new word must be stored before the calls below, since they are handed the cells and not
  // the merged value.
  parts.mix.space.store(engine_core::space_word(after));
  if (after.hear_self != before.hear_self) session::announce_state(parts);
  session::recompute_mix(parts.link_cell, parts.mix, parts.session);
  // Only library mode saves the settings; otherwise they last no longer than the mix cells.
  if (app::library_mode()) session::save_space(parts.session, after.auto_pan, after.hear_self, after.reverb);
  return ok();
}

}  // namespace vt::commands
