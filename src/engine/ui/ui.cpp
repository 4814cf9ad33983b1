// The snapshot builder. It reads each source in the order of the header's lock list, copies it
// under that source's own lock and lets the lock go before the next (only the link's roster
// and audience-spots locks are held together); everything unlocked is one atomic load, and the peaks
// are taken by exchange. Writing the record out happens later, on the caller's side, with no
// engine lock held.
#include "engine/ui/ui.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <variant>

#include "core/wire/link.h"
#include "engine/api/api.h"
#include "engine/api/api_thread.h"
#include "engine/util/app.h"
#include "engine/session/engine_core.h"
#include "engine/rt/stats.h"
#include "engine/ui/ui_figures.h"
#include "engine/util/meters.h"
#include "engine/ui/ui_sources.h"
#include "core/mix/engine_rate.h"

namespace vt::ui {

std::string_view word(Mode v) { return v == Mode::dev_account ? "dev_account" : "production"; }
std::string_view word(ConnectionState v) { return v == ConnectionState::offline ? "offline" : "online"; }
std::string_view word(RecordPhase v) {
  switch (v) {
    case RecordPhase::saved: return "saved";
    case RecordPhase::error: return "error";
    default: return "recording";
  }
}

namespace {

using meters::Instant;
using meters::kMaxInputMeters;
using meters::Levels;
using meters::levels_of;
using meters::PeakSet;
using meters::reader_step;
using meters::take_peak;
using meters::take_stream_peaks;

constexpr auto kRelaxed = std::memory_order_relaxed;

std::optional<double> latency_ms(std::uint64_t us) {
  if (us == 0) return std::nullopt;
  return static_cast<double>(us) / 1000.0;
}

std::optional<std::string> unless_empty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

AudioView audio_view(const audio_host::AudioDeviceInfo& info) {
  AudioView v{.backend = info.host,
              .input = info.input_device,
              .output = info.output_device,
              .in_channels = info.input_channels,
              .out_channels = info.output_channels,
              .buffer = info.buffer_frames,
              .driver_buffer = std::nullopt,
              .in_rate = info.input_rate,
              .out_rate = info.output_rate};
  if (info.driver_buffer_range) v.driver_buffer = std::pair(info.driver_buffer_range->min, info.driver_buffer_range->max);
  return v;
}

std::string phase_of(const AccountStatus& account) {
  if (account.waiting_storage) return "waiting_storage";
  return account.signed_in ? "running" : "signed_out";
}

bool banned(const api_thread::ApiHandle* api) {
  if (!api || !api->shared || !api->sign_in) return false;
  return api->shared->banned_generation.load() == api->sign_in->generation.load();
}

// The monotonic instant of the engine clock, so that a test's clock drives the readers too.
Instant engine_instant(const engine_core::EngineCore& core) {
  return core.host_part.clock.origin + std::chrono::microseconds(core.host_part.clock.now_us());
}

// The fresh peaks of this read: the first `inputs` input channels, the stream table of the
// path this player hears (the listener's when seated in or viewing as the audience), then the
// monitor and the live mix.
PeakSet take_fresh_peaks(engine_core::EngineCore& core, std::size_t inputs, bool audience_path) {
  PeakSet fresh;
  fresh.inputs.reserve(inputs);
  for (std::size_t i = 0; i < inputs; ++i) fresh.inputs.push_back(take_peak(core.input.input_peaks[i]));
  if (audience_path) {
    if (const auto listen = core.taps.listen.load()) fresh.streams = take_stream_peaks(listen->slots, &live_feed::MeterSlot::level);
  } else {
    fresh.streams = take_stream_peaks(core.mix.member_meters, &engine_core::MemberMeter::peak);
  }
  fresh.monitor = take_peak(core.mix.room_meter);
  fresh.live = take_peak(core.taps.ear_level);
  return fresh;
}

}  // namespace

UiState snapshot(engine_core::EngineCore& core, std::string_view reader_name) {
  UiState u;
  const api_thread::ApiHandle* api = core.host_part.api_handle.get();

  // 1. The link, loaded once for the whole call.
  const std::shared_ptr<session::RelayLink> link_ref = core.link_cell.get();
  session::RelayLink* current = link_ref.get();

  // 2-4. The room view, the audience members it lacks, the pong history.
  std::optional<RoomView> room = current ? sources::room_view(*current) : std::nullopt;
  const std::optional<Spot> own_spot = sources::own_spot(core);
  if (room) {
    const sources::MemberList list = sources::member_list(*current);
    for (MemberView& m : member_views(*room, list.members, list.moves, own_spot)) room->members.push_back(std::move(m));
  }
  const sources::History history = current ? sources::history(*current) : sources::History{};

  // 5-6. Blocked accounts and this player's account id, taken while the members still carry
  // the relay's ids (the link figures rewrite them).
  std::vector<std::string> blocked = sources::blocked_accounts(core);
  const std::optional<AccountView> account = api ? sources::current_account(*api) : std::nullopt;
  const std::optional<std::string> own_account = own_account_id(account, room ? &*room : nullptr);

  // 7-8. The link figures, the chat and the headphone mix.
  if (room) attach_link_figures(*room, history.newest ? &*history.newest : nullptr);
  if (history.newest) u.quality = link_quality(*history.newest, history.oldest ? &*history.oldest : nullptr);
  if (current) u.chat = sources::chat(*current, blocked, room ? &*room : nullptr, own_account);
  if (room) {
    Mixer mix = mixer_of(core, *room);
    u.channels = std::move(mix.channels);
    u.volumes = std::move(mix.volumes);
  }

  // 9. The peaks, shared out by the reader table.
  const std::size_t inputs = std::min<std::uint64_t>(core.host.input_channels.load(kRelaxed), kMaxInputMeters);
  const bool audience_path =
      (current && current->seat.load(kRelaxed) == static_cast<std::uint8_t>(SeatKind::audience)) ||
      (current && sources::audience_view(*current));
  const PeakSet fresh = take_fresh_peaks(core, inputs, audience_path);
  const PeakSet shown = reader_step(core.snapshot_readers, reader_name, engine_instant(core), fresh);

  // 10-12. The account, the opened devices, the room code and the name.
  const AccountStatus status = api ? account_state(*api) : AccountStatus{};
  std::optional<audio_host::AudioDeviceInfo> info = core.host.audio_device.get();
  u.mic_pending = core.host.mic_pending.load(kRelaxed);
  u.room = room_code_text(current, current ? sources::seat_claim_for(core, current->code) : std::nullopt);
  u.phase = phase_of(status);
  u.name = display_name(status.account, current ? std::string_view(current->name) : std::string_view());

  // 13. The device and the input and output channels; the level keys.
  u.device = core.host.device_name.get();
  const std::uint64_t input_mask = core.input.input_mask.load(kRelaxed);
  u.inputs = channels_from_one(input_mask);
  if (!u.inputs.empty()) u.input = u.inputs.front();
  u.stereo = stereo_pair(core.input.input_stereo.load(kRelaxed) != 0, input_mask);
  u.outputs = outputs_of(core.devices.output_choice.load(kRelaxed));
  const sources::Presence presence = sources::presence(core);
  u.ear_live = core.taps.ear_live.load(kRelaxed);
  u.ear_meter = core.taps.ear_meter.load(kRelaxed);
  Levels levels = levels_of(shown, inputs, fresh.streams, (u.ear_live || u.ear_meter) && presence.in_room);
  u.input_levels = std::move(levels.input_levels);
  u.stream_levels = std::move(levels.stream_levels);
  u.monitor_level = levels.monitor_level;
  u.live_level = levels.live_level;

  // 14. The link report, the master level and the space.
  if (core.host_part.engine_stats) u.report = net_report(stats::published_copy(*core.host_part.engine_stats));
  u.master_db = core.mix.master_db.load(kRelaxed);
  u.master_mute = current && current->master_mute.load(kRelaxed);
  u.space = engine_core::space_of(core.mix.space.load(kRelaxed));

  // 15-17. Looks, events, the backing track.
  u.look = core.host_part.account_look.get();
  u.character = core.host_part.account_character.get();
  if (current) u.looks = sources::looks(*current);
  u.events = sources::events(core);
  if (const std::optional<sources::TrackSlot> track = sources::track(core.pgm)) {
    u.pgm.music = track->music;
    u.pgm.source = track->source;
  }
  sources::PgmRecord record = sources::pgm_record(core);
  u.pgm.loading = std::move(record.loading);
  u.pgm.error = std::move(record.error);
  u.pgm.pending = std::move(record.pending);
  u.pgm.position_s = double(core.pgm.position.load(kRelaxed)) / double(engine_rate::kEngineRate);
  u.pgm.length_s = double(core.pgm.length.load(kRelaxed)) / double(engine_rate::kEngineRate);
  u.pgm.song_id = sources::song_id(core.pgm);
  u.pgm.playing = core.pgm.playing.load(kRelaxed) != 0;

  // 18. How the stay ended, and the connection.
  if (current) sources::end_flags(*current, u);
  const bool ended = u.kicked || u.time_up || u.room_closed || u.listen_stopped || u.foh_revoked || u.replaced;
  if (current) {
    u.connection = connection_of(presence.joined, ended, link::send_key_id(current->crypto).has_value(),
                                 link::last_receive_instant(current->crypto), std::chrono::steady_clock::now());
  }

  // 19-20. The link's slots, presence, entry and opening, the API context's flags.
  if (current) {
    u.pgm_taken = sources::pgm_taken(*current);
    u.refused = sources::refused(*current);
    u.host = sources::host(*current);
    u.room_id = sources::room_id(*current);
  }
  u.in_room = presence.in_room;
  u.joined = presence.joined;
  u.entry_error = sources::entry_error(core);
  u.opening = sources::opening(core);
  u.outdated = sources::engine_outdated(core) || (api && api->shared && api->shared->outdated.load());
  u.banned = banned(api);
  u.clock_skew_ms = noticeable_skew(sources::clock_skew_ms(core));

  // 21-24. Audio flags and slots, the log file, the account worker.
  u.audio_on = core.mix.room_audio.load(kRelaxed);
  u.muted = current && current->muted.load(kRelaxed);
  u.net = sources::net_kind(core, presence.joined).value_or(NetKind::unknown);
  u.echo_paused = core.input.echo_pause_mask.load(kRelaxed) != 0;
  u.interface = core.host.input_is_interface.load(kRelaxed);
  u.switching = core.host.switching.get();
  u.daw_offer = core.host.daw_offer.load(kRelaxed);
  u.audio_error = unless_empty(core.host.device_error.get());
  const auto block = core.host.daw_block_frames.get();
  const std::optional<std::uint32_t> shared_block = block ? std::optional(block->load(kRelaxed)) : std::nullopt;
  u.callback_frames =
      callback_frames(shared_block, core.host_part.engine_stats ? core.host_part.engine_stats->last_input_frames_max.load(kRelaxed) : 0,
                      core.host_part.engine_stats ? core.host_part.engine_stats->last_device_frames_max.load(kRelaxed) : 0);
  u.log_file = app::log_file_path();
  u.blocked = std::move(blocked);  // the set the chat was filtered by
  u.account_error = sources::account_error(core);
  u.returns = channels_from_one(core.input.loopback_mask.load(kRelaxed));

  // 25-27. Recording, the live mix, the ear, latencies, the metronome.
  u.recording = sources::recording(core);
  u.live_mix = sources::live_mix(core);
  u.ear_cdn = u.ear_live && sources::ear_cdn(core);
  u.audience_view = current && sources::audience_view(*current);
  u.device_latency_ms = {latency_ms(core.devices.capture_latency_us.load(kRelaxed)),
                         latency_ms(core.devices.playback_latency_us.load(kRelaxed))};
  u.metronome_beat_one_ago_ms = beat_one_ago_ms(core.metronome.metronome_word.load(std::memory_order_acquire),
                                                core.metronome.metronome_stamp.load(std::memory_order_acquire),
                                                core.metronome.metronome_published, core.host_part.clock.now_us());
  if (info) u.audio = audio_view(*info);
  u.no_input = u.audio && u.audio->in_channels == 0 && !u.mic_pending;

  // Values that came from the account view.
  u.mode = status.production ? Mode::production : Mode::dev_account;
  u.signed_in = status.signed_in;
  u.waiting_storage = status.waiting_storage;
  u.account = status.account;
  u.login_error = status.login_error;
  u.room_state = std::move(room);
  return u;
}

}  // namespace vt::ui
