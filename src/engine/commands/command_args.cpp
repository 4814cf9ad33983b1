/*
 * Turns a command's JSON arguments into typed records, or into a refusal that says what was wrong.
 * read_args normalises the tree, lets the read_value overload for the target's type consume it,
 * then applies the range limits of beyond_kinds. A record's keys and their order come from its
 * VT_RECORD line, an enum's words from its Words specialisation. The first failure writes the
 * Fault and ends the read, so a half-filled record is not handed out. The functions after
 * read_args judge values already read, such as the way to join or an API path, or bring mixer
 * values into their stored range.
 */
#include "engine/commands/command_args.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <span>
#include <tuple>
#include <utility>

#include "platform/unicode.h"
#include "core/mix/level.h"

namespace vt::commands {
namespace {

using events::CommandError;
using json::Kind;
using json::Value;

// The reading error's text; empty while nothing was refused.
using Fault = std::string;

// Returns false so that a reader can refuse and leave in one statement, as in "return fail(...)".
bool fail(Fault& f, std::string text) {
  f = std::move(text);
  return false;
}

// Adds no prefix of its own; refusal() puts the common one in front, while the method check in
// check_api_call sends its message without it.
CommandError bad_command(std::string message) {
  return CommandError{.code = "bad_command", .message = std::move(message)};
}

// ---- the tree as the reader sees it -------------------------------------------------------

// Every object's members in byte order of their keys, a repeated key keeping its last value:
// the order the reader visits them in, and the one-member test of a word relies on it.
void normalise(Value& v) {
  for (Value& item : v.items) normalise(item);
  if (v.kind != Kind::object) return;
  for (json::Member& m : v.members) normalise(m.second);
  // The sort must be stable: equal keys then stay in written order, so the last of a run is the
  // last one written. {"b":1,"a":2,"b":3} becomes a:2, b:3.
  std::stable_sort(v.members.begin(), v.members.end(),
                   [](const json::Member& a, const json::Member& b) { return a.first < b.first; });
  // Of a run of equal keys the last one stays.
  std::vector<json::Member> kept;
  kept.reserve(v.members.size());
  for (std::size_t i = 0; i < v.members.size(); ++i) {
    // Looks ahead rather than back, because members before i may already have been moved into
    // kept.
    if (i + 1 < v.members.size() && v.members[i + 1].first == v.members[i].first) continue;
    kept.push_back(std::move(v.members[i]));
  }
  v.members = std::move(kept);
}

// ---- the texts of a refusal ---------------------------------------------------------------

std::string describe(const Value& v) {
  // Scalars are quoted with their value, while arrays and objects are named by kind only, which
  // keeps a large argument out of the message.
  switch (v.kind) {
    case Kind::null: return "null";
    case Kind::boolean: return v.b ? "boolean `true`" : "boolean `false`";
    case Kind::u64: return "integer `" + std::to_string(v.u) + "`";
    case Kind::i64: return "integer `" + std::to_string(v.i) + "`";
    case Kind::f64: {
      std::string text = "floating point `";
      json::append_f64(text, v.d);
      return text + "`";
    }
    case Kind::text: {
      std::string text = "string ";
      json::append_escaped(text, v.s);
      return text;
    }
    case Kind::array: return "sequence";
    case Kind::object: return "map";
  }
  return "map";
}

// For a value of the wrong kind; invalid_value below is for the right kind outside its range. Read
// as u8, true gives "invalid type: boolean `true`, expected u8" and 300 gives "invalid value:
// integer `300`, expected u8".
bool invalid_type(const Value& v, std::string_view expected, Fault& f) {
  return fail(f, "invalid type: " + describe(v) + ", expected " + std::string(expected));
}

bool invalid_value(const Value& v, std::string_view expected, Fault& f) {
  return fail(f, "invalid value: " + describe(v) + ", expected " + std::string(expected));
}

bool invalid_length(std::size_t n, std::string_view expected, Fault& f) {
  return fail(f, "invalid length " + std::to_string(n) + ", expected " + std::string(expected));
}

// ---- plain values -------------------------------------------------------------------------

bool read_value(Value& v, bool& out, Fault& f) {
  if (v.kind != Kind::boolean) return invalid_type(v, "a boolean", f);
  out = v.b;
  return true;
}

// Moves the text out of the tree, so a value can be read only once. read_args owns its copy of the
// tree, which makes this possible.
bool read_value(Value& v, std::string& out, Fault& f) {
  if (v.kind != Kind::text) return invalid_type(v, "a string", f);
  out = std::move(v.s);
  return true;
}

bool read_value(Value& v, float& out, Fault& f) {
  // Straight from the written number: through a double first could round twice.
  if (!v.is_number()) return invalid_type(v, "f32", f);
  out = json::to_f32(v);
  return true;
}

// Integers are accepted as well and are also taken from d, so the tree has to fill d for each
// number kind.
bool read_value(Value& v, double& out, Fault& f) {
  if (!v.is_number()) return invalid_type(v, "f64", f);
  out = v.d;
  return true;
}

// Refuses anything above max or below zero and writes out only on success. A number with a
// fraction is a different kind, so even 3.0 held as f64 is an invalid type here.
bool read_unsigned(Value& v, std::uint64_t max, std::string_view expected, std::uint64_t& out,
                   Fault& f) {
  switch (v.kind) {
    case Kind::u64:
      if (v.u > max) return invalid_value(v, expected, f);
      out = v.u;
      return true;
    case Kind::i64:
      // "-0" is the integer 0; every other signed integer is below the range.
      if (v.i != 0) return invalid_value(v, expected, f);
      out = 0;
      return true;
    default: return invalid_type(v, expected, f);
  }
}

template <class U>
bool read_unsigned_as(Value& v, std::string_view expected, U& out, Fault& f) {
  // The range is checked at full width before the cast, so narrowing cannot wrap: 70000 read as
  // u16 is refused against 65535 instead of becoming 4464.
  std::uint64_t wide = 0;
  if (!read_unsigned(v, std::numeric_limits<U>::max(), expected, wide, f)) return false;
  out = static_cast<U>(wide);
  return true;
}

bool read_value(Value& v, std::uint8_t& out, Fault& f) { return read_unsigned_as(v, "u8", out, f); }
bool read_value(Value& v, std::uint16_t& out, Fault& f) { return read_unsigned_as(v, "u16", out, f); }
bool read_value(Value& v, std::uint32_t& out, Fault& f) { return read_unsigned_as(v, "u32", out, f); }
bool read_value(Value& v, std::uint64_t& out, Fault& f) { return read_unsigned_as(v, "usize", out, f); }

bool read_value(Value& v, std::int64_t& out, Fault& f) {
  switch (v.kind) {
    case Kind::u64:
      // An unsigned value above 9223372036854775807 has no signed counterpart, so it is refused
      // before the cast.
      if (v.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return invalid_value(v, "i64", f);
      }
      out = static_cast<std::int64_t>(v.u);
      return true;
    case Kind::i64: out = v.i; return true;
    default: return invalid_type(v, "i64", f);
  }
}

// Any value, taken over as it is.
bool read_value(Value& v, Value& out, Fault&) {
  out = std::move(v);
  return true;
}

bool read_value(Value& v, std::map<std::string, Value>& out, Fault& f) {
  if (v.kind != Kind::object) return invalid_type(v, "a map", f);
  out.clear();
  // emplace would keep the first of two equal keys, but normalise has already reduced each key to
  // its last value, so none repeat here.
  for (json::Member& m : v.members) out.emplace(std::move(m.first), std::move(m.second));
  return true;
}

// ---- word lists ---------------------------------------------------------------------------

// The words of E in variant order; `catch_all` is the value every other word reads as, when
// the list has one.
template <class E>
struct Words;

// An index is cast straight to E, so this works only while the enumerators run from 0 without
// gaps; N is how many of them are tried as words.
template <class E, std::size_t N>
struct ControlWords {
  static std::string_view at(std::size_t i) { return control::word(static_cast<E>(i)); }
  static constexpr std::size_t count = N;
};

template <>
struct Words<SeatKind> : ControlWords<SeatKind, 3> {
  static constexpr std::optional<SeatKind> catch_all{};
};
template <>
struct Words<Facing> : ControlWords<Facing, 4> {
  static constexpr std::optional<Facing> catch_all{};
};
template <>
struct Words<PgmSource> : ControlWords<PgmSource, 2> {
  static constexpr std::optional<PgmSource> catch_all{};
};
// An unlisted action still reads successfully, as unknown. check_solo refuses it afterwards with
// its own sentence instead of the list of words; EmoteKind and check_emote work the same way.
template <>
struct Words<SoloAction> : ControlWords<SoloAction, 6> {
  static constexpr std::optional<SoloAction> catch_all = SoloAction::unknown;
};
template <>
struct Words<EmoteKind> : ControlWords<EmoteKind, 3> {
  static constexpr std::optional<EmoteKind> catch_all = EmoteKind::unknown;
};
template <>
struct Words<RoomRegion> {
  static std::string_view at(std::size_t i) { return api_gen::region_word(static_cast<RoomRegion>(i)); }
  static constexpr std::size_t count = 4;
  static constexpr std::optional<RoomRegion> catch_all{};
};
template <>
struct Words<AudioSystem> {
  // The position of each word is its enumerator's value, so swapping the two words here would swap
  // the audio systems.
  static std::string_view at(std::size_t i) { return i == 0 ? "asio" : "wasapi"; }
  static constexpr std::size_t count = 2;
  static constexpr std::optional<AudioSystem> catch_all{};
};
template <>
struct Words<TapTrack> {
  static std::string_view at(std::size_t) { return "metronome"; }
  static constexpr std::size_t count = 1;
  static constexpr std::optional<TapTrack> catch_all{};
};

// True only for an enum with a Words specialisation, since the primary template is declared
// without a body. This keeps the word reader from competing with the overloads for other types.
template <class E>
concept WordList = requires { Words<E>::count; };

// The wording follows the number of words: one stands alone, two are joined by "or", three or more
// follow "one of" with commas. "x" read as an AudioSystem gives "unknown variant `x`, expected
// `asio` or `wasapi`".
template <class E>
bool unknown_variant(std::string_view given, Fault& f) {
  std::string text = "unknown variant `" + std::string(given) + "`, expected ";
  const std::size_t n = Words<E>::count;
  if (n >= 3) text += "one of ";
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) text += n == 2 ? " or " : ", ";
    text += "`" + std::string(Words<E>::at(i)) + "`";
  }
  return fail(f, std::move(text));
}

// Takes a word either as text, "asio", or as an object with that single key and a null value,
// {"asio":null}. Repeated keys were merged before, so they count as one member.
template <WordList E>
bool read_value(Value& v, E& out, Fault& f) {
  const std::string* given = nullptr;
  const Value* unit = nullptr;
  if (v.kind == Kind::text) {
    given = &v.s;
  } else if (v.kind == Kind::object) {
    if (v.members.size() != 1) return invalid_value(v, "map with a single key", f);
    given = &v.members[0].first;
    unit = &v.members[0].second;
  } else {
    return invalid_type(v, "string or map", f);
  }
  // Starting from the catch-all means that found stays empty only when no word matches and the
  // list has no catch-all.
  std::optional<E> found = Words<E>::catch_all;
  bool matched = false;
  for (std::size_t i = 0; i < Words<E>::count && !matched; ++i) {
    if (Words<E>::at(i) == *given) {
      found = static_cast<E>(i);
      matched = true;
    }
  }
  // The word is known (or caught) before its value is looked at.
  if (!found) return unknown_variant<E>(*given, f);
  // {"asio":5} fails here with "invalid type: integer `5`, expected unit", whereas {"x":5} has
  // already been refused for its word.
  if (unit != nullptr && unit->kind != Kind::null) return invalid_type(*unit, "unit", f);
  out = *found;
  return true;
}

// ---- records ------------------------------------------------------------------------------

struct FieldInfo {
  std::string_view key;
  bool required;
  bool may_end;  // the array shape may stop before it
};

// The typeless part sits in a base class so that infos() can copy it out and leave the member
// pointer, whose type differs from field to field, behind.
template <class R, class T>
struct Field : FieldInfo {
  T R::*member;
};

template <class R, class T>
constexpr Field<R, T> required(std::string_view key, T R::*member) {
  return {{key, true, false}, member};
}
// An object may leave it out (it keeps the value the record is initialised with); an array
// must hold it.
template <class R, class T>
constexpr Field<R, T> optional_in_object(std::string_view key, T R::*member) {
  return {{key, false, false}, member};
}
// Both shapes may leave it out.
template <class R, class T>
constexpr Field<R, T> optional(std::string_view key, T R::*member) {
  return {{key, false, true}, member};
}

// A tuple cannot be indexed with a run-time number, so the keys and flags are copied into an array
// that the record reader can loop over.
template <class... F>
constexpr std::array<FieldInfo, sizeof...(F)> infos(const std::tuple<F...>& fields) {
  return std::apply([](const F&... f) { return std::array<FieldInfo, sizeof...(F)>{static_cast<const FieldInfo&>(f)...}; },
                    fields);
}

// The name and fields of each record read by the generic rules.
template <class R>
struct Record;

// The order of the fields is the order of the array shape, so inserting or moving one changes what
// each array position means. The record's own name appears in refusals through #R.
#define VT_RECORD(R, ...)                                       \
  template <>                                                   \
  struct Record<R> {                                            \
    static constexpr std::string_view name = #R;                \
    static constexpr auto fields = std::make_tuple(__VA_ARGS__); \
  }

VT_RECORD(SpaceChange, optional_in_object("auto_pan", &SpaceChange::auto_pan), optional_in_object("reverb", &SpaceChange::reverb),
          optional_in_object("hear_self", &SpaceChange::hear_self));
VT_RECORD(Master, optional_in_object("db", &Master::db), optional_in_object("mute", &Master::mute));
VT_RECORD(LiveFaderForm, required("id", &LiveFaderForm::id), optional("db", &LiveFaderForm::db),
          optional("pan", &LiveFaderForm::pan), optional("mute", &LiveFaderForm::mute));
VT_RECORD(LiveMixForm, optional("master_db", &LiveMixForm::master_db),
          optional("faders", &LiveMixForm::faders), optional("reverb", &LiveMixForm::reverb));
VT_RECORD(EarForm, required("live", &EarForm::live), optional_in_object("meter", &EarForm::meter),
          optional_in_object("cdn", &EarForm::cdn));
VT_RECORD(ViewForm, required("audience", &ViewForm::audience));
VT_RECORD(LookChange, required("look", &LookChange::look));
VT_RECORD(InstrumentChange, required("instrument", &InstrumentChange::instrument));
VT_RECORD(CharacterChange, required("character", &CharacterChange::character));
VT_RECORD(BlockChange, required("account_id", &BlockChange::account_id),
          required("blocked", &BlockChange::blocked));
VT_RECORD(AudioOn, required("on", &AudioOn::on));
VT_RECORD(DeviceChoice, required("input", &DeviceChoice::input), optional("output", &DeviceChoice::output),
          optional("backend", &DeviceChoice::backend));
VT_RECORD(OutputArgs, required("channels", &OutputArgs::channels));
// Because source comes first, a one-element array is read as the source and then refused for
// lacking the path, even though source itself is optional.
VT_RECORD(PgmFile, optional("source", &PgmFile::source), required("path", &PgmFile::path),
          optional("name", &PgmFile::name));
VT_RECORD(PgmCommand, optional_in_object("owner", &PgmCommand::owner), optional_in_object("song_id", &PgmCommand::song_id),
          optional_in_object("play", &PgmCommand::play), optional_in_object("seek", &PgmCommand::seek),
          optional_in_object("unload", &PgmCommand::unload), optional_in_object("take", &PgmCommand::take),
          optional_in_object("discard", &PgmCommand::discard));
VT_RECORD(JoinForm, optional("code", &JoinForm::code), optional("gm", &JoinForm::gm),
          optional("id", &JoinForm::id), optional("seat", &JoinForm::seat),
          optional("muted", &JoinForm::muted));
VT_RECORD(SeatForm, required("seat", &SeatForm::seat), optional("code", &SeatForm::code));
// The key is "public"; the member carries an underscore because public is a C++ keyword.
VT_RECORD(OpenForm, required("capacity", &OpenForm::capacity), required("minutes", &OpenForm::minutes),
          optional("public", &OpenForm::public_), optional("name", &OpenForm::name),
          optional("theme_id", &OpenForm::theme_id), optional("region", &OpenForm::region));
VT_RECORD(SoloForm, required("action", &SoloForm::action), optional("of", &SoloForm::of));
VT_RECORD(Spot, required("x", &Spot::x), required("y", &Spot::y), required("d", &Spot::d));
VT_RECORD(EmoteForm, required("kind", &EmoteForm::kind));
VT_RECORD(RenameArgs, required("name", &RenameArgs::name));
VT_RECORD(RecordTracks, optional("me", &RecordTracks::me), optional("members", &RecordTracks::members),
          optional("pgm", &RecordTracks::pgm), optional("metronome", &RecordTracks::metronome),
          optional("mix", &RecordTracks::mix));
VT_RECORD(RecordStartArgs, required("folder", &RecordStartArgs::folder),
          optional("tracks", &RecordStartArgs::tracks));
VT_RECORD(SettingsForm, optional("look", &SettingsForm::look), optional("name", &SettingsForm::name),
          optional("record_folder", &SettingsForm::record_folder),
          optional("record_tracks", &SettingsForm::record_tracks));
VT_RECORD(ApiCallArgs, required("method", &ApiCallArgs::method), required("path", &ApiCallArgs::path),
          optional("body", &ApiCallArgs::body));
VT_RECORD(TapArgs, required("track", &TapArgs::track));
VT_RECORD(Say, required("text", &Say::text));
VT_RECORD(SayAgain, required("nonce", &SayAgain::nonce));
VT_RECORD(Presence, required("in_room", &Presence::in_room), optional("joined", &Presence::joined));
VT_RECORD(PageLog, required("text", &PageLog::text));
VT_RECORD(AnalyticsEvent, required("name", &AnalyticsEvent::name),
          optional("params", &AnalyticsEvent::params));
VT_RECORD(BootFailed, required("step", &BootFailed::step), required("webkit", &BootFailed::webkit));
VT_RECORD(Volume, required("source", &Volume::source), required("db", &Volume::db));
// An object needs only "source", but an array must reach "db" as well before it may stop.
VT_RECORD(ChannelChange, required("source", &ChannelChange::source), optional_in_object("db", &ChannelChange::db),
          optional("mute", &ChannelChange::mute), optional("solo", &ChannelChange::solo),
          optional("pan", &ChannelChange::pan), optional("hicut", &ChannelChange::hicut));
VT_RECORD(MetronomeChange, optional("on", &MetronomeChange::on), optional("bpm", &MetronomeChange::bpm),
          optional("subdivision", &MetronomeChange::subdivision), optional("beats", &MetronomeChange::beats),
          optional("accents", &MetronomeChange::accents),
          optional("beat_one_ago_ms", &MetronomeChange::beat_one_ago_ms),
          optional("own", &MetronomeChange::own));
VT_RECORD(StateArgs, optional("reader", &StateArgs::reader));

#undef VT_RECORD

// Like WordList, this selects the generic reader only for types that have a Record specialisation.
template <class R>
concept Described = requires { Record<R>::fields; };

// Declared ahead so that the optional and vector readers below can take a record as their inner
// type.
template <Described R>
bool read_value(Value& v, R& out, Fault& f);
bool read_value(Value& v, RecordPlan& out, Fault& f);

// An optional field: null is none, anything else is read as T.
template <class T>
bool read_value(Value& v, std::optional<T>& out, Fault& f) {
  // null clears a default the record was initialised with. A required field of optional type must
  // therefore be present but may be null.
  if (v.kind == Kind::null) {
    out.reset();
    return true;
  }
  T value{};
  if (!read_value(v, value, f)) return false;
  out = std::move(value);
  return true;
}

template <class T>
bool read_value(Value& v, std::vector<T>& out, Fault& f) {
  if (v.kind != Kind::array) return invalid_type(v, "a sequence", f);
  out.clear();
  out.reserve(v.items.size());
  for (Value& item : v.items) {
    // Each element is read into a local first, which also works for vector<bool>, whose elements
    // cannot be bound to a bool&. One bad element refuses the whole list.
    T value{};
    if (!read_value(item, value, f)) return false;
    out.push_back(std::move(value));
  }
  return true;
}

template <Described R>
bool read_value(Value& v, R& out, Fault& f) {
  static constexpr auto& fields = Record<R>::fields;
  static constexpr auto info = infos(fields);
  constexpr std::size_t n = info.size();
  const auto read_field = [&](std::size_t i, Value& item) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      bool ok = true;
      (void)((I == i && (ok = read_value(item, out.*(std::get<I>(fields).member), f), true)) || ...);
      return ok;
    }(std::make_index_sequence<n>{});
  };
  const std::string expected = "struct " + std::string(Record<R>::name);

  if (v.kind == Kind::object) {
    std::array<bool, n> seen{};
    // Keys arrive in byte order, so of several bad values the one with the lowest key is reported,
    // however the page ordered them. Keys the record does not know are skipped without an error.
    for (json::Member& m : v.members) {
      for (std::size_t i = 0; i < n; ++i) {
        if (info[i].key != m.first) continue;
        seen[i] = true;
        if (!read_field(i, m.second)) return false;
        break;
      }
    }
    // Runs after the values were read, so a bad value is reported before a missing field.
    // {"step":"load"} read as BootFailed ends here with "missing field `webkit`".
    for (std::size_t i = 0; i < n; ++i) {
      if (info[i].required && !seen[i]) return fail(f, "missing field `" + std::string(info[i].key) + "`");
    }
    return true;
  }
  if (v.kind == Kind::array) {
    // Position i stands for field i. An array that stops early is refused at the first absent
    // field that may not be left off: [] read as SeatForm gives "invalid length 0, expected struct
    // SeatForm with 2 elements".
    for (std::size_t i = 0; i < n; ++i) {
      if (i < v.items.size()) {
        if (!read_field(i, v.items[i])) return false;
      } else if (!info[i].may_end) {
        return invalid_length(i, expected + " with " + std::to_string(n) + (n == 1 ? " element" : " elements"), f);
      }
    }
    // Surplus elements are refused, unlike surplus keys of an object. [true,1] read as AudioOn
    // gives "invalid length 2, expected fewer elements in array".
    if (v.items.size() > n) return invalid_length(v.items.size(), "fewer elements in array", f);
    return true;
  }
  return invalid_type(v, expected, f);
}

// "skip" first, whatever the keys' order, then the five flags in key order; the other keys are
// never looked at.
bool read_value(Value& v, RecordPlan& out, Fault& f) {
  // This record has no array shape. Flags that are absent keep the value the plan was initialised
  // with.
  if (v.kind != Kind::object) return invalid_type(v, "struct RecordPlan", f);
  for (json::Member& m : v.members) {
    if (m.first == "skip" && !read_value(m.second, out.skip, f)) return false;
  }
  RecordTracks& t = out.tracks;
  // The pointers lead into out.tracks, so a flag that reads well is stored at once; a later
  // failure leaves the earlier flags changed.
  const std::array<std::pair<std::string_view, bool*>, 5> flags{
      {{"me", &t.me}, {"members", &t.members}, {"pgm", &t.pgm}, {"metronome", &t.metronome}, {"mix", &t.mix}}};
  for (json::Member& m : v.members) {
    for (const auto& [key, flag] : flags) {
      if (key == m.first && !read_value(m.second, *flag, f)) return false;
    }
  }
  return true;
}

// The limit a record puts on its values beyond their JSON kinds; empty when they pass.
template <class R>
Fault beyond_kinds(const R&) {
  return {};
}

// An absent tempo passes, as do 30 and 300 themselves; 29 and 301 are refused. Negating the
// accepted range, rather than testing for values outside it, means that a NaN would be refused as
// well.
Fault beyond_kinds(const MetronomeChange& change) {
  // The click's beat length is a division by the tempo.
  if (change.bpm && !(*change.bpm >= 30 && *change.bpm <= 300)) return "bpm 要在 30–300 之間";
  return {};
}

constexpr std::string_view kPrefix = "參數不對:";

CommandError refusal(std::string_view text) { return bad_command(std::string(kPrefix) + std::string(text)); }

// Spelled out instead of using std::isalnum, which depends on the locale and is undefined for
// negative char values such as the bytes of UTF-8 text.
bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The query's characters outside its escapes.
bool query_text_allowed(std::string_view text) {
  static constexpr std::string_view kMarks = "/-_.~=&, !'()*@:;$";
  // next_scalar moves pos past the character it returns, which is why the loop has no step of its
  // own. ASCII must be a letter, a digit or a listed mark; beyond ASCII only letters and digits
  // pass, so "字" is accepted while "#" and "+" are not.
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = unicode::next_scalar(text, pos);
    if (c < 0x80 ? !(ascii_alnum(static_cast<char>(c)) || kMarks.find(static_cast<char>(c)) != std::string_view::npos)
                 : !unicode::is_alphanumeric(c)) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string describe_value(const json::Value& v) { return describe(v); }

// Takes the tree by value because normalising reorders it and the readers move texts out of it.
template <ArgsRecord R>
std::expected<R, CommandError> read_args(json::Value args) {
  R out{};
  // Only StateArgs may be called with null, which yields its defaults. For other records null goes
  // on to the reader and is refused as an invalid type.
  if constexpr (std::same_as<R, StateArgs>) {
    if (args.kind == Kind::null) return out;
  }
  // Has to come before reading: the single-key test for words, the map reader and the order of
  // refusals depend on sorted, unique keys.
  normalise(args);
  Fault f;
  if (!read_value(args, out, f)) return std::unexpected(refusal(f));
  if (Fault limit = beyond_kinds(out); !limit.empty()) return std::unexpected(refusal(limit));
  return out;
}

// The template's body is in this source file, so other sources can link only against the types
// instantiated here. A new argument record needs a line in this list besides its VT_RECORD.
template std::expected<SpaceChange, CommandError> read_args<SpaceChange>(json::Value);
template std::expected<Master, CommandError> read_args<Master>(json::Value);
template std::expected<LiveMixForm, CommandError> read_args<LiveMixForm>(json::Value);
template std::expected<EarForm, CommandError> read_args<EarForm>(json::Value);
template std::expected<ViewForm, CommandError> read_args<ViewForm>(json::Value);
template std::expected<LookChange, CommandError> read_args<LookChange>(json::Value);
template std::expected<InstrumentChange, CommandError> read_args<InstrumentChange>(json::Value);
template std::expected<CharacterChange, CommandError> read_args<CharacterChange>(json::Value);
template std::expected<BlockChange, CommandError> read_args<BlockChange>(json::Value);
template std::expected<AudioOn, CommandError> read_args<AudioOn>(json::Value);
template std::expected<DeviceChoice, CommandError> read_args<DeviceChoice>(json::Value);
template std::expected<OutputArgs, CommandError> read_args<OutputArgs>(json::Value);
template std::expected<PgmFile, CommandError> read_args<PgmFile>(json::Value);
template std::expected<PgmCommand, CommandError> read_args<PgmCommand>(json::Value);
template std::expected<JoinForm, CommandError> read_args<JoinForm>(json::Value);
template std::expected<SeatForm, CommandError> read_args<SeatForm>(json::Value);
template std::expected<OpenForm, CommandError> read_args<OpenForm>(json::Value);
template std::expected<SoloForm, CommandError> read_args<SoloForm>(json::Value);
template std::expected<Spot, CommandError> read_args<Spot>(json::Value);
template std::expected<EmoteForm, CommandError> read_args<EmoteForm>(json::Value);
template std::expected<RenameArgs, CommandError> read_args<RenameArgs>(json::Value);
template std::expected<RecordStartArgs, CommandError> read_args<RecordStartArgs>(json::Value);
template std::expected<SettingsForm, CommandError> read_args<SettingsForm>(json::Value);
template std::expected<ApiCallArgs, CommandError> read_args<ApiCallArgs>(json::Value);
template std::expected<TapArgs, CommandError> read_args<TapArgs>(json::Value);
template std::expected<Say, CommandError> read_args<Say>(json::Value);
template std::expected<SayAgain, CommandError> read_args<SayAgain>(json::Value);
template std::expected<Presence, CommandError> read_args<Presence>(json::Value);
template std::expected<PageLog, CommandError> read_args<PageLog>(json::Value);
template std::expected<AnalyticsEvent, CommandError> read_args<AnalyticsEvent>(json::Value);
template std::expected<BootFailed, CommandError> read_args<BootFailed>(json::Value);
template std::expected<Volume, CommandError> read_args<Volume>(json::Value);
template std::expected<ChannelChange, CommandError> read_args<ChannelChange>(json::Value);
template std::expected<MetronomeChange, CommandError> read_args<MetronomeChange>(json::Value);
template std::expected<StateArgs, CommandError> read_args<StateArgs>(json::Value);

// An id with a seat wins, except that a code together with a player seat goes by the code. Code,
// id and a non-player seat thus give id_and_seat, code alone gives code, and an id without a seat
// or code is refused.
std::expected<JoinBy, CommandError> join_road(const JoinForm& form) {
  if (form.id && form.seat && !(form.code && *form.seat == SeatKind::player)) return JoinBy::id_and_seat;
  if (form.code) return JoinBy::code;
  return std::unexpected(refusal("要有 code(或 id 與 seat)"));
}

std::expected<void, CommandError> check_solo(const SoloForm& form) {
  if (form.action == SoloAction::unknown) return std::unexpected(refusal("沒有這個 Solo 棒次操作"));
  return {};
}

std::expected<void, CommandError> check_emote(const EmoteForm& form) {
  if (form.kind == EmoteKind::unknown) return std::unexpected(refusal("沒有這種表情"));
  return {};
}

// Accepts "/v1/me" and "/v1/me?q=a%20b". Before the "?" only ASCII letters, digits and "-._~/" may
// appear, so escapes are possible only in the query. Two dots in a row are refused anywhere in the
// path, even inside a name such as "a..b".
bool api_path_allowed(std::string_view path) {
  if (!path.starts_with("/v1/")) return false;
  const std::size_t mark = path.find('?');
  const std::string_view proper = path.substr(0, mark);
  for (const char c : proper) {
    if (!ascii_alnum(c) && std::string_view("-._~/").find(c) == std::string_view::npos) return false;
  }
  if (proper.find("..") != std::string_view::npos) return false;
  if (mark == std::string_view::npos) return true;
  std::string_view query = path.substr(mark + 1);
  // Cut at every "%": each later piece starts with the escape's two hexadecimal digits.
  std::size_t cut = query.find('%');
  // With no "%" cut is npos, and substr then takes the whole query, so the loop below does not
  // run.
  if (!query_text_allowed(query.substr(0, cut))) return false;
  // For "q=a%20b%2" the first round drops "%20" and accepts "b"; the second finds only "2" left,
  // shorter than an escape, and refuses. The length is tested first so that the two digits exist
  // when they are looked at.
  while (cut != std::string_view::npos) {
    query.remove_prefix(cut + 1);
    if (query.size() < 2 || !hex_digit(query[0]) || !hex_digit(query[1])) return false;
    query.remove_prefix(2);
    cut = query.find('%');
    if (!query_text_allowed(query.substr(0, cut))) return false;
  }
  return true;
}

// Checks shape, then method, then path, and the first failure decides the answer. Methods are
// compared exactly, so "get" is refused. A bad path has its own code, "invalid_path", where the
// other failures answer "bad_command".
std::expected<ApiCallArgs, CommandError> check_api_call(json::Value args) {
  auto call = read_args<ApiCallArgs>(std::move(args));
  if (!call) return call;
  static constexpr std::array<std::string_view, 5> kMethods{"GET", "POST", "PUT", "PATCH", "DELETE"};
  if (std::find(kMethods.begin(), kMethods.end(), call->method) == kMethods.end()) {
    return std::unexpected(bad_command("method 只能是 GET、POST、PUT、PATCH、DELETE:" + call->method));
  }
  if (!api_path_allowed(call->path)) {
    return std::unexpected(CommandError{.code = "invalid_path", .message = "只能轉 /v1/ 底下的路徑:" + call->path});
  }
  return call;
}

// NaN needs its own test because std::clamp's comparisons are false for it and would let it
// through. Infinities do clamp, to -1 or 1.
float stored_pan(float pan) {
  if (std::isnan(pan)) return 0.0f;
  return std::clamp(pan, -1.0f, 1.0f);
}

// Rounds to a whole number from 0 to 100: 42.5 becomes 43, -3 becomes 0 and 250 becomes 100.
// Clamping has to precede the cast, since converting a double outside the range of uint8_t is
// undefined. NaN and infinities give no value at all.
std::optional<std::uint8_t> stored_hicut(double amount) {
  if (!std::isfinite(amount)) return std::nullopt;
  return static_cast<std::uint8_t>(std::clamp(std::round(amount), 0.0, 100.0));
}

// Infinities become 0 here instead of clamping to an end as in stored_pan. Rounding comes before
// the clamp, so the result cannot be rounded past either limit.
float stored_master_db(float db) {
  if (!std::isfinite(db)) return 0.0f;
  return std::clamp(std::round(db), level::kSilenceDb, level::kMaxDb);
}

}  // namespace vt::commands
