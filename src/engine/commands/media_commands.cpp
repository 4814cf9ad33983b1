/*
 * Carries out page commands for the metronome, the backing track, recording and the live mix.
 * Handlers that take JSON first read it into a typed form and return a reading error before
 * touching state. They then set shared atomics, send the change over the room link, or pass it to
 * a module that may answer with a refusal. In pgm_control the order of steps matters: take and
 * discard end the command early, unload runs next, and seek and play come last.
 */
#include "engine/commands/media_commands.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <system_error>
#include <utility>

#include "core/mix/jitter.h"
#include "engine/api/api_account.h"
#include "engine/commands/command_args.h"
#include "engine/session/engine_core.h"
#include "engine/session/pgm_control.h"
#include "engine/session/pgm_load.h"
#include "engine/live/push.h"
#include "engine/record/record_take.h"
#include "engine/session/session.h"
#include "engine/ui/ui.h"
#include "platform/path_text.h"
#include "core/mix/level.h"

namespace vt::commands {
namespace {

// A writer stuck on a slow disk does not hold up the page's commands longer than this.
constexpr std::chrono::milliseconds kCommandStopBound{5000};

// take and discard come alone: no other field given, the other of the two not true.
bool comes_alone(const PgmCommand& c, bool take) {
  const bool other = take ? c.discard.value_or(false) : c.take.value_or(false);
  // Presence counts here, not value: take with "play":false or "unload":false is refused, while
  // take with "discard":false passes.
  return !other && !c.owner && !c.song_id && !c.play && !c.seek && !c.unload;
}

}  // namespace

// Opens a muted or silenced metronome before raising the tap flag. The channel setting is read,
// changed and written back whole, which keeps its pan.
CommandResult tap(cells::Metronome& metronome, const room_link::LinkCell& link_cell, cells::RoomMix& mix,
                  session::SessionShared& session, json::Value args) {
  auto read = read_args<TapArgs>(std::move(args));
  if (!read) return std::unexpected(std::move(read.error()));
  const std::uint32_t source = metronome.metronome_id.load();
  // An id outside the source range has no channel to open; the tap is still raised.
  if (source < engine_core::kSourceIds) {
    const auto id = static_cast<std::uint16_t>(source);
    session::ChannelSetting setting = session::channel_setting(mix, id);
    if (setting.mute || setting.db <= level::kSilenceDb) {
      // The level is reset just when it is silent: muted at -20 dB comes back at -20, while -70
      // comes back at 0.
      if (setting.db <= level::kSilenceDb) setting.db = 0.0f;
      setting.mute = false;
      session::apply_channel_change(link_cell, mix, session, id, setting);
    }
  }
  metronome.tap.store(1);
  return ok();
}

CommandResult metronome_set(const host_part::HostPart& host_part, const room_link::LinkCell& link_cell,
                            session::SessionShared& session, cells::Metronome& metronome, json::Value args) {
  auto change = read_args<MetronomeChange>(std::move(args));
  if (!change) return std::unexpected(std::move(change.error()));
  const auto account = host_part.api_handle ? api::current_account(*host_part.api_handle) : std::nullopt;
  // Without an account there is nobody to give the metronome to.
  control::MetronomeChange state = account ? session::metronome_own_allowed(*change, account) : *change;
  if (!account) state.own = false;
  const auto link = link_cell.get();
  // own survives only with an account, a link, seat 0 and no audience view. The missing link is
  // tested first because the other two tests dereference it.
  if (!link || link->seat.load() != 0 || link->audience_view.load()) state.own = false;
  session::restart_clicker(host_part.clock, session, metronome, state);
  session::send_on_link(link_cell, control::Control{state});
  return ok();
}

CommandResult pgm_control(const session::StateParts& parts, json::Value args) {
  auto read = read_args<PgmCommand>(std::move(args));
  if (!read) return std::unexpected(std::move(read.error()));
  const PgmCommand& c = *read;
  if (c.take.value_or(false)) {
    if (!comes_alone(c, true)) return error_body("bad_command", "take、discard 要單獨送");
    if (auto taken = pgm_control::take_or_play(parts, true); !taken) return failed(std::move(taken.error()));
    session::announce_state(parts);
    return ok();
  }
  if (c.discard.value_or(false)) {
    if (!comes_alone(c, false)) return error_body("bad_command", "take、discard 要單獨送");
    // Discard is the one successful road that returns without announcing the state.
    pgm_control::discard_pending(parts.pgm);
    return ok();
  }
  // Unload is done before the seek and play checks, and stays done when one of those fails
  // afterwards.
  if (c.unload.value_or(false))
    if (auto unloaded = pgm_control::install_track(parts.pgm, parts.link_cell, std::nullopt); !unloaded)
      return failed(std::move(unloaded.error().error));
  // An infinite or NaN seek is treated as not given, so it does not reach the conversion to
  // frames.
  const std::optional<double> seek = c.seek && std::isfinite(*c.seek) ? c.seek : std::nullopt;
  bool shared = false;
  if (c.owner && c.song_id) {
    if (!seek && !c.play) return failed("要給跳到第幾秒(seek)或播放 / 暫停(play)");
    auto owned = pgm_control::seek_or_play(parts, *c.owner, *c.song_id, seek, c.play);
    if (!owned) return failed(std::move(owned.error()));
    // False ends the command here. True goes on with shared set, which leaves the local position
    // alone while play is still handled below.
    if (!*owned) {
      session::announce_state(parts);
      return ok();
    }
    shared = true;
  }
  // Clamped to the track's end: at 48000 frames a second, 1.5 s in a two-second track gives 72000,
  // and 1e300 gives 96000.
  if (seek && !shared) parts.pgm.position.store(std::min(pgm_control::frames_of(*seek), parts.pgm.length.load()));
  // A missing play equals neither true nor false, so neither branch runs and the playing flag
  // stays as it is.
  if (c.play == true) {
    if (auto played = pgm_control::take_or_play(parts, false); !played) return failed(std::move(played.error()));
  } else if (c.play == false) {
    parts.pgm.playing.store(0);
  }
  session::announce_state(parts);
  return ok();
}

// The path is judged by its status and size, without opening the file. An ok means that the load
// was started, not that the file could be understood; that outcome comes later in the loader's
// record.
CommandResult pgm_load_file(pgm::PgmState& pgm, const session::SessionShared& session, json::Value args) {
  auto file = read_args<PgmFile>(std::move(args));
  if (!file) return std::unexpected(std::move(file.error()));
  std::error_code ec;
  const std::filesystem::path path = path_text::to_path(file->path);
  const auto status = std::filesystem::status(path, ec);
  if (ec) return failed(pgm_load::load_error_text(file->path, ec.message()));
  // A folder, a pipe or a device is there, but is no file to read whole.
  if (std::filesystem::is_directory(status))
    return failed(pgm_load::load_error_text(file->path, std::make_error_code(std::errc::is_a_directory).message()));
  if (!std::filesystem::is_regular_file(status)) return failed(pgm_load::load_error_text(file->path, "不是一般檔案"));
  // Asked after the regular-file test, since file_size has a portable meaning for regular files.
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) return failed(pgm_load::load_error_text(file->path, ec.message()));
  if (size > kMaxPgmFileBytes) return failed(pgm_load::kTooBig);
  // A blank or missing name falls back to the file name in the path; the result is cleaned and cut
  // to 80 characters.
  const std::string name =
      pgm_load::clean_name(pgm_load::non_empty_name(file->name.value_or("")).value_or(pgm_load::file_name_text(file->path)), 80);
  if (auto refused = pgm_load::spawn_load(pgm, session, name, file->source == PgmSource::youtube, file->path))
    return failed(std::move(*refused));
  return ok();
}

CommandResult record_start(const session::SessionShared& session, const room_link::LinkCell& link_cell,
                           const host_part::HostPart& host_part, const cells::Input& input, record::RecordState& record,
                           json::Value args) {
  auto start = read_args<RecordStartArgs>(std::move(args));
  if (!start) return std::unexpected(std::move(start.error()));
  if (!session.in_room.load()) return failed("要在練團室裡才能錄音");
  const auto link = link_cell.get();
  std::optional<session::RoomView> room;
  std::string link_name;
  if (link) {
    // The room view and name are copied in a block that releases view_lock before the recorder
    // starts, so the lock is not held over its disk work.
    std::lock_guard hold(link->view_lock);
    room = link->room_view;
    link_name = link->name;
  }
  const auto account = host_part.api_handle ? api::current_account(*host_part.api_handle) : std::nullopt;
  // The account's display name wins over the name on the link.
  const std::string name = account ? account->display_name : link_name;
  const bool stereo = session::input_is_stereo_pair(input.input_mask.load(), input.input_stereo.load() != 0);
  if (auto refused = record::start(record, start->folder, start->tracks, name, stereo, room))
    return failed(std::move(*refused));
  return ok();
}

CommandResult record_stop(record::RecordState& record) {
  (void)record::stop(record, kCommandStopBound);  // the page reads the summary from the snapshot
  return ok();
}

CommandResult live_mix(const room_link::LinkCell& link_cell, push::PushState& live_push, cells::Taps& taps, ear::EarState& ear,
                       json::Value args) {
  auto form = read_args<LiveMixForm>(std::move(args));
  if (!form) return std::unexpected(std::move(form.error()));
  auto change = push::check_live_mix(*form);
  if (!change) return std::unexpected(std::move(change.error()));
  // What goes out is the checked change, in the pieces split_for_wire makes, while the live push
  // and the ear take it whole. A failed check returns before anything is sent or set.
  for (const auto& piece : push::split_for_wire(*change)) session::send_on_link(link_cell, control::Control{piece});
  push::set_live_mix(live_push, *change);
  ear::set_mix(taps, ear, *change);
  return ok();
}

CommandResult live_ear(cells::Taps& taps, json::Value args) {
  auto form = read_args<EarForm>(std::move(args));
  if (!form) return std::unexpected(std::move(form.error()));
  // A missing meter or cdn is passed on as false rather than left as it was.
  ear::set_switches(taps, form->live, form->meter.value_or(false), form->cdn.value_or(false));
  return ok();
}

}  // namespace vt::commands
