#pragma once
// The argument records of the page's commands and their one reader, with the exact texts of
// every refusal; the checks a command makes on a record before it acts; and the limits the
// mixer applies to the levels it stores.
//
// Reading follows one set of rules for every record. The args value is an object keyed by
// field name or an array of the fields in declaration order. An object's members are taken in
// byte order of their keys, a key repeated in the command text holding its last value; keys
// that name no field are skipped unread; the first member refused ends the reading, and only
// then is the first missing required field (in declaration order) reported. An array may stop
// early only before fields marked so; extra elements are refused. The reader checks JSON kinds
// and integer ranges, nothing else, except where a record says so below. Every refusal is
// "bad_command" with "參數不對:" and the reading error's text.
//
// Pure functions on plain values; any ordinary thread.
#include <concepts>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/rest/api_gen.h"
#include "core/control/control.h"
#include "core/json/json.h"
#include "engine/live/live_mix.h"
#include "engine/record/record_plan.h"
#include "engine/util/app.h"
#include "engine/util/cli_args.h"
#include "engine/util/events.h"

namespace vt::commands {

// ---- word lists -----------------------------------------------------------------------
// A word is a JSON string, or an object whose one key is the word and whose value is null.
// SoloAction and EmoteKind read every other word as `unknown`; the others refuse it.

using control::EmoteKind;    // "stick", "clap", "whistle"
using control::Facing;       // "up", "down", "left", "right"
using control::PgmSource;    // "file", "youtube"
using control::SeatKind;     // "player", "audience", "foh"
using control::SoloAction;   // "join", "cancel", "start", "pass", "host_pass", "host_skip"
using api_gen::RoomRegion;   // "taiwan", "hongkong", "tokyo", "osaka"
using cli_args::AudioSystem;      // "asio", "wasapi"
enum class TapTrack : std::uint8_t { metronome };

// ---- the records ------------------------------------------------------------------------
// Fields in declaration order, which is also the array order. "may end" marks the fields the
// array shape may stop before; an absent field keeps the value it is initialised with here.

// "mixer.space"; the array needs all three.
struct SpaceChange {
  std::optional<bool> auto_pan;
  std::optional<double> reverb;
  std::optional<bool> hear_self;
  bool operator==(const SpaceChange&) const = default;
};

// "mixer.master"; the array needs both.
struct Master {
  std::optional<float> db;
  std::optional<bool> mute;
  bool operator==(const Master&) const = default;
};

// "live.mix": the live push checks it (live/live_mix.h).
using live_mix::LiveFaderForm;
using live_mix::LiveMixForm;

// "live.ear"; live required, the array needs all three.
struct EarForm {
  bool live = false;
  std::optional<bool> meter;
  std::optional<bool> cdn;
  bool operator==(const EarForm&) const = default;
};

// "room.view".
struct ViewForm {
  bool audience = false;
  bool operator==(const ViewForm&) const = default;
};

// "look.set".
struct LookChange {
  std::string look;
  bool operator==(const LookChange&) const = default;
};

// "look.instrument".
struct InstrumentChange {
  std::string instrument;
  bool operator==(const InstrumentChange&) const = default;
};

// "character.set".
struct CharacterChange {
  std::string character;
  bool operator==(const CharacterChange&) const = default;
};

// "block.set"; both required.
struct BlockChange {
  std::string account_id;
  bool blocked = false;
  bool operator==(const BlockChange&) const = default;
};

// "input.mute" and "audio.capture".
struct AudioOn {
  bool on = false;
  bool operator==(const AudioOn&) const = default;
};

// "device.set"; input required, output and backend may end.
struct DeviceChoice {
  std::string input;
  std::optional<std::string> output;
  std::optional<AudioSystem> backend;
  bool operator==(const DeviceChoice&) const = default;
};

// "output.set"; channel numbers as given (no bound on their count, repeats kept).
struct OutputArgs {
  std::vector<std::uint64_t> channels;
  bool operator==(const OutputArgs&) const = default;
};

// "pgm.load_file"; source and name may end, so an array needs at least two elements.
struct PgmFile {
  std::optional<PgmSource> source;
  std::string path;
  std::optional<std::string> name;
  bool operator==(const PgmFile&) const = default;
};

// "pgm.control"; the array needs all seven.
struct PgmCommand {
  std::optional<std::uint16_t> owner;
  std::optional<std::uint32_t> song_id;
  std::optional<bool> play;
  std::optional<double> seek;  // seconds
  std::optional<bool> unload;
  std::optional<bool> take;
  std::optional<bool> discard;
  bool operator==(const PgmCommand&) const = default;
};

// "room.join"; every field may end. See join_road() for the fields it needs.
struct JoinForm {
  std::optional<std::string> code;
  std::optional<bool> gm;
  std::optional<std::int64_t> id;
  std::optional<SeatKind> seat;
  std::optional<bool> muted;
  bool operator==(const JoinForm&) const = default;
};

// "room.seat"; code may end.
struct SeatForm {
  SeatKind seat = SeatKind::player;
  std::optional<std::string> code;
  bool operator==(const SeatForm&) const = default;
};

// "room.open"; capacity and minutes required, the rest may end. Their limits are the open
// handler's.
struct OpenForm {
  std::uint8_t capacity = 0;
  std::uint16_t minutes = 0;
  std::optional<bool> public_;  // the key "public"
  std::optional<std::string> name;
  std::optional<std::string> theme_id;
  std::optional<RoomRegion> region;
  bool operator==(const OpenForm&) const = default;
};

// "room.solo"; of may end. See check_solo().
struct SoloForm {
  SoloAction action = SoloAction::join;
  std::optional<std::uint16_t> of;
  bool operator==(const SoloForm&) const = default;
};

// "room.move": x, y and d, all required.
using Spot = control::Spot;

// "room.emote". See check_emote().
struct EmoteForm {
  EmoteKind kind = EmoteKind::stick;
  bool operator==(const EmoteForm&) const = default;
};

// "account.rename"; the empty name is read (refusing it is the command's).
struct RenameArgs {
  std::string name;
  bool operator==(const RenameArgs&) const = default;
};

// The five track flags of a recording, with their values for absent keys: the record the
// settings file keeps.
using RecordTracks = app::RecordTracks;

// Which tracks a recording takes: the recorder's record (record/record_plan.h).
using record_plan::RecordPlan;

// "record.start"; folder required, tracks may end (null is refused).
struct RecordStartArgs {
  std::string folder;
  RecordPlan tracks;
  bool operator==(const RecordStartArgs&) const = default;
};

// "settings.save"; every field may end. record_tracks: an object, or an array of up to five
// flags in field order.
struct SettingsForm {
  std::optional<std::string> look;
  std::optional<std::string> name;
  std::optional<std::string> record_folder;
  std::optional<RecordTracks> record_tracks;
  bool operator==(const SettingsForm&) const = default;
};

// "api.call"; body may end, and null is no body. See check_api_call().
struct ApiCallArgs {
  std::string method;
  std::string path;  // with its query
  std::optional<json::Value> body;
};

// "tap".
struct TapArgs {
  TapTrack track = TapTrack::metronome;
  bool operator==(const TapArgs&) const = default;
};

// "chat.say".
struct Say {
  std::string text;
  bool operator==(const Say&) const = default;
};

// "chat.retry".
struct SayAgain {
  std::uint32_t nonce = 0;
  bool operator==(const SayAgain&) const = default;
};

// "presence.set"; joined may end (null is refused).
struct Presence {
  bool in_room = false;
  bool joined = false;
  bool operator==(const Presence&) const = default;
};

// "page.log".
struct PageLog {
  std::string text;
  bool operator==(const PageLog&) const = default;
};

// "analytics.event"; params may end (null is refused); its values are taken as they come.
struct AnalyticsEvent {
  std::string name;
  std::map<std::string, json::Value> params;  // keys in byte order
};

// "boot.failed"; both required.
struct BootFailed {
  std::string step;
  std::string webkit;
  bool operator==(const BootFailed&) const = default;
};

// "mixer.volume"; both required.
struct Volume {
  std::uint16_t source = 0;
  float db = 0;
  bool operator==(const Volume&) const = default;
};

// "mixer.channel"; source and db required in the array, the rest may end.
struct ChannelChange {
  std::uint16_t source = 0;
  std::optional<float> db;
  std::optional<bool> mute;
  std::optional<bool> solo;
  std::optional<float> pan;
  std::optional<double> hicut;
  bool operator==(const ChannelChange&) const = default;
};

// "metronome.set": on, bpm, subdivision, beats, accents, beat_one_ago_ms (null is none) and
// own (false when absent; null is refused); every field may end. A given tempo outside 30 to
// 300 beats per minute is refused with "參數不對:bpm 要在 30–300 之間", so no tempo of 0 or
// below ever reaches a division.
using MetronomeChange = control::MetronomeChange;

// "state.get"; reader may end. Null args, a command without arguments, read as the empty
// reader.
struct StateArgs {
  std::string reader;
  bool operator==(const StateArgs&) const = default;
};

namespace detail {
template <class R, class... Rs>
concept one_of = (std::same_as<R, Rs> || ...);
}  // namespace detail

template <class R>
concept ArgsRecord =
    detail::one_of<R, SpaceChange, Master, LiveMixForm, EarForm, ViewForm, LookChange, InstrumentChange,
           CharacterChange, BlockChange, AudioOn, DeviceChoice, OutputArgs, PgmFile, PgmCommand,
           JoinForm, SeatForm, OpenForm, SoloForm, Spot, EmoteForm, RenameArgs, RecordStartArgs,
           SettingsForm, ApiCallArgs, TapArgs, Say, SayAgain, Presence, PageLog, AnalyticsEvent,
           BootFailed, Volume, ChannelChange, MetronomeChange, StateArgs>;

// Reads record R from a command's "args" (null when the command has none), taking the value
// over. A refusal is "bad_command", "參數不對:" followed by the reading error, no status.
template <ArgsRecord R>
[[nodiscard]] std::expected<R, events::CommandError> read_args(json::Value args);

// ---- checks a command makes on its record before it acts ---------------------------------

// How "room.join" enters: by id and seat when both are given (unless a code is given too and
// the seat is player), else by code. Neither: "參數不對:要有 code(或 id 與 seat)".
enum class JoinBy : std::uint8_t { code, id_and_seat };
[[nodiscard]] std::expected<JoinBy, events::CommandError> join_road(const JoinForm& form);

// "room.solo" refuses the catch-all action: "參數不對:沒有這個 Solo 棒次操作".
[[nodiscard]] std::expected<void, events::CommandError> check_solo(const SoloForm& form);

// "room.emote" refuses the catch-all kind: "參數不對:沒有這種表情".
[[nodiscard]] std::expected<void, events::CommandError> check_emote(const EmoteForm& form);

// "api.call": reads ApiCallArgs, then refuses a method other than exactly GET, POST, PUT, PATCH
// or DELETE ("bad_command", "method 只能是 GET、POST、PUT、PATCH、DELETE:" and the method) and a
// path that api_path_allowed() refuses ("invalid_path", "只能轉 /v1/ 底下的路徑:" and the
// path). The record comes back unchanged.
[[nodiscard]] std::expected<ApiCallArgs, events::CommandError> check_api_call(json::Value args);

// A path the pass-through may send: at least "/v1/"; before the first "?" only ASCII letters,
// digits and "-._~/", without "..", so no escape (an encoded dot or separator included) and no
// dot segment reaches the server's path; after it, letters and digits of any script, the
// characters "/-_.~=&, !'()*@:;$" and "%" followed by two hexadecimal digits.
bool api_path_allowed(std::string_view path);

// ---- levels as the mixer stores them --------------------------------------------------------
// The records carry numbers as given (a 32-bit level beyond the float range is infinite); the
// mixer commands pass them through these (a source's level through level::clamp_db) before
// storing them.

// A pan position: clamped to -1..+1; not a number gives 0 (centre).
float stored_pan(float pan);

// A high-cut amount: rounded (halves away from zero) and clamped to 0..100; none when not
// finite, which leaves the stored amount as it was.
[[nodiscard]] std::optional<std::uint8_t> stored_hicut(double amount);

// The master level: rounded to whole dB (halves away from zero) and held to the level scale;
// a value that is not finite gives 0 dB.
float stored_master_db(float db);

// A value as a refusal names it: "integer `5`", "floating point `1000.0`", "string \"x\"",
// "sequence", "map", ...
std::string describe_value(const json::Value& v);

}  // namespace vt::commands
