#pragma once
// UiState: the one record through which the page sees the engine, with every record nested in
// it. Members stand in the order in which the snapshot text writes them (the value form sorts
// the keys itself). Plain values that own their texts; a record is built by ui::snapshot for
// one caller, who owns it.
//
// Ordinary threads only (the records allocate); never the audio callbacks.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/control/control.h"
#include "core/json/json.h"
#include "engine/util/app.h"
#include "engine/util/room_view.h"

namespace vt::ui {

using control::Facing;
using control::NetKind;
using control::PgmSource;
using control::RefuseReason;
using control::SeatKind;
using Spot = control::Spot;

enum class Mode : std::uint8_t { production, dev_account };
enum class ConnectionState : std::uint8_t { online, offline };
enum class RecordPhase : std::uint8_t { recording, saved, error };

std::string_view word(Mode v);
std::string_view word(ConnectionState v);
std::string_view word(RecordPhase v);

// ---- the room ----------------------------------------------------------------------------

// The room's sources and the room as the session follows it (util/room_view.h).
using room_view::MemberView;
using room_view::RoomView;

// ---- link statistics ---------------------------------------------------------------------

struct QualityFigures {
  std::optional<double> jitter_ms;
  double late_pct = 0;
  double lost_pct = 0;
  bool operator==(const QualityFigures&) const = default;
};

struct LinkQuality {
  std::uint16_t id = 0;
  std::optional<QualityFigures> up;
  std::optional<QualityFigures> down;
  bool operator==(const LinkQuality&) const = default;
};

struct StreamReport {
  std::uint16_t source = 0;
  bool own = false;
  bool paused = false;
  double target_ms = 0;
  std::optional<std::pair<double, double>> queue_ms;
  double codec_ms = 0;
  double rate_pct = 0;
  std::uint64_t underruns = 0;
  std::uint64_t skipped = 0;
  std::uint64_t lost = 0;
  std::uint64_t late = 0;
  bool operator==(const StreamReport&) const = default;
};

struct NetReport {
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  std::uint64_t lost = 0;
  std::uint64_t late = 0;
  std::uint64_t rejected = 0;
  std::uint64_t foreign = 0;           // datagrams from addresses other than the relay's
  std::uint64_t control_overflow = 0;  // control datagrams lost to a full control ring
  std::optional<double> rtt_ms;
  std::vector<StreamReport> streams;
  bool operator==(const NetReport&) const = default;
};

// ---- mixer, looks and chat ---------------------------------------------------------------

struct ChannelSettings {
  float db = 0;
  bool mute = false;
  bool solo = false;
  float pan = 0;
  std::uint8_t hicut = 0;
  bool operator==(const ChannelSettings&) const = default;
};

// The room-space sound, as the settings file keeps it (hear_self in memory only).
using SpaceSettings = app::SpaceSettings;

// One fader of the live broadcast's mix: id, db, pan, mute.
using FaderChange = control::LiveMixFader;

// The live broadcast's mix as the snapshot shows it: every member always present.
struct LiveMixChange {
  float master_db = 0;
  std::vector<FaderChange> faders;
  std::uint8_t reverb = 0;
  bool operator==(const LiveMixChange&) const = default;
};

struct ChatEntry {
  std::uint64_t seq = 0;
  std::uint16_t from = 0;
  std::string name;
  std::string text;
  std::uint32_t nonce = 0;
  std::string account;
  std::string said_at;
  bool mine = false;
  SeatKind seat = SeatKind::player;
  bool operator==(const ChatEntry&) const = default;
};

struct PendingChat {
  std::uint32_t nonce = 0;
  std::string text;
  bool failed = false;
  bool operator==(const PendingChat&) const = default;
};

struct ChatView {
  std::vector<ChatEntry> lines;  // oldest first
  std::vector<PendingChat> pending;
  bool operator==(const ChatView&) const = default;
};

// ---- this machine's own activity ---------------------------------------------------------

struct PendingPgm {
  std::string music;
  PgmSource source = PgmSource::file;
  bool operator==(const PendingPgm&) const = default;
};

struct PgmView {
  std::optional<std::string> music;
  PgmSource source = PgmSource::file;
  std::uint32_t song_id = 0;
  bool playing = false;
  double position_s = 0;
  double length_s = 0;
  std::optional<std::string> loading;
  std::optional<std::string> error;
  std::optional<PendingPgm> pending;
  bool operator==(const PgmView&) const = default;
};

struct RecordingView {
  RecordPhase phase = RecordPhase::recording;
  std::uint64_t seconds = 0;
  std::uint64_t bytes = 0;
  std::string folder;
  std::uint32_t tracks = 0;
  std::uint64_t dropped = 0;
  std::uint64_t own_glitches = 0;
  std::optional<std::string> error;
  bool operator==(const RecordingView&) const = default;
};

struct EntryError {
  std::string code;
  std::string message;
  std::optional<std::uint64_t> retry_after;
  bool operator==(const EntryError&) const = default;
};

struct OpeningState {
  std::string code;
  std::uint64_t seconds = 0;
  bool operator==(const OpeningState&) const = default;
};

// The signed-in account as the page sees it.
struct AccountView {
  std::string account_id;
  std::string display_name;
  std::vector<std::string> skin;
  std::optional<std::string> character;
  bool gm = false;
  bool operator==(const AccountView&) const = default;
};

struct AudioView {
  std::string backend;
  std::string input;
  std::string output;
  std::uint64_t in_channels = 0;
  std::uint64_t out_channels = 0;
  std::optional<std::uint32_t> buffer;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> driver_buffer;
  std::uint32_t in_rate = 0;
  std::uint32_t out_rate = 0;
  bool operator==(const AudioView&) const = default;
};

// ---- the whole state ---------------------------------------------------------------------

inline constexpr std::size_t kUiStateKeys = 73;

struct UiState {
  Mode mode = Mode::production;
  std::string phase = "signed_out";
  std::string room;
  std::string name;
  std::string device;
  std::optional<std::uint64_t> input;  // from 1
  std::vector<std::uint64_t> inputs;   // from 1
  bool stereo = false;
  std::vector<std::uint64_t> outputs;  // from 1
  std::vector<std::optional<float>> input_levels;  // dB; element i for channel i + 1
  std::vector<std::pair<std::uint16_t, std::optional<float>>> stream_levels;
  std::optional<float> monitor_level;
  std::optional<float> live_level;
  std::optional<RoomView> room_state;
  std::vector<LinkQuality> quality;
  NetReport report;
  std::vector<std::pair<std::uint16_t, float>> volumes;
  std::vector<std::pair<std::uint16_t, ChannelSettings>> channels;
  float master_db = 0;
  bool master_mute = false;
  SpaceSettings space;
  std::optional<std::string> look;
  std::optional<std::string> character;
  std::vector<std::pair<std::uint16_t, std::string>> looks;  // in the engine's map order
  ChatView chat;
  std::vector<std::pair<std::string, json::Value>> events;   // in the engine's map order
  PgmView pgm;
  bool kicked = false;
  bool time_up = false;
  bool room_closed = false;
  bool listen_stopped = false;
  bool foh_revoked = false;
  bool replaced = false;
  std::optional<ConnectionState> connection;
  std::optional<std::string> pgm_taken;
  bool in_room = false;
  bool joined = false;
  std::optional<RefuseReason> refused;
  std::optional<bool> host;
  std::optional<std::int64_t> room_id;
  std::optional<EntryError> entry_error;
  std::optional<OpeningState> opening;
  bool signed_in = false;
  bool waiting_storage = false;
  std::optional<AccountView> account;
  std::optional<std::string> login_error;
  bool outdated = false;
  bool banned = false;
  std::optional<std::int64_t> clock_skew_ms;
  bool audio_on = false;
  bool muted = false;
  NetKind net = NetKind::unknown;
  bool echo_paused = false;
  bool interface = false;
  std::optional<std::string> switching;
  bool daw_offer = false;
  std::optional<std::string> audio_error;
  std::optional<AudioView> audio;
  bool no_input = false;
  bool mic_pending = false;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> callback_frames;
  std::optional<std::filesystem::path> log_file;
  std::vector<std::string> blocked;
  std::optional<std::string> account_error;
  std::pair<std::optional<double>, std::optional<double>> device_latency_ms;
  std::optional<double> metronome_beat_one_ago_ms;
  std::vector<std::uint64_t> returns;  // from 1
  std::optional<RecordingView> recording;
  std::optional<LiveMixChange> live_mix;
  bool ear_live = false;
  bool ear_meter = false;
  bool ear_cdn = false;
  bool audience_view = false;
};

}  // namespace vt::ui
