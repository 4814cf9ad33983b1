/*
 * Turns a UiState into a run of calls on a sink. put_state first converts and checks the log
 * file's path, then opens the object and passes its members on, mostly through field, which writes
 * the key and lets the put overload for the member's type write the value. Containers, records and
 * JSON values call put again for what they hold. No state is kept besides the sink, so the order
 * of statements here is the order in which the sink receives the members. A put has to produce
 * exactly one value, because a key or an array slot is waiting for it.
 */
#pragma once
// One walk over the UiState records for both of its written forms. Each record lists its
// members here once, in table order, with the rules for null and left-out members; the room
// link's records walk their own field lists (control.h), as the link's writer does. A sink
// decides what writing a member means (JSON text in this order, or a key-sorted JSON value).
// Only ui_text.cpp and ui_value.cpp include this.
//
// A sink offers begin_object, end_object, begin_array, end_array, key, null, boolean, u64,
// i64, f32, f64 and text, with the meanings of json::Writer.
//
// Ordinary threads only; never the audio callbacks.
#include <algorithm>
#include <cstdint>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/json/text.h"
#include "engine/ui/ui_state.h"
#include "platform/path_text.h"

namespace vt::ui::fields {

// A facing outside the four words reads as "up", the map's default.
inline std::string_view facing_word(Facing f) {
  // An empty word is how an unlisted facing shows itself here; the test turns it into "up", so no
  // empty text reaches the sink.
  const std::string_view w = control::word(f);
  return w.empty() ? std::string_view("up") : w;
}

// ---- declarations, so that the templates below see every overload ------------------------

template <class S> void put(S& s, bool v);
// Integers other than bool match this overload exactly. Without it a std::uint16_t would convert
// equally well to bool, float or double, and the call would be ambiguous.
template <class S, class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
void put(S& s, T v);
template <class S> void put(S& s, float v);
template <class S> void put(S& s, double v);
// Text has to arrive as a std::string. A string literal would pick the bool overload, since
// pointer to bool is a standard conversion and beats the constructor call, and would be written as
// true.
template <class S> void put(S& s, const std::string& v);
template <class S> void put(S& s, const json::Value& v);
template <class S> void put(S& s, Mode v);
template <class S> void put(S& s, ConnectionState v);
template <class S> void put(S& s, RecordPhase v);
template <class S> void put(S& s, SeatKind v);
template <class S> void put(S& s, Facing v);
template <class S> void put(S& s, NetKind v);
template <class S> void put(S& s, PgmSource v);
template <class S> void put(S& s, RefuseReason v);
template <class S> void put(S& s, control::PgmTrack v);
template <class S, class T> void put(S& s, const std::optional<T>& v);
template <class S, class T> void put(S& s, const std::vector<T>& v);
template <class S, class A, class B> void put(S& s, const std::pair<A, B>& v);
// Any type that satisfies control::Record is written by this one overload from its own field list,
// so it needs no hand-written member list here.
template <class S, control::Record R> void put(S& s, const R& v);
// A new record type needs a declaration in this block as well as its definition below. field and
// the container templates look up put where they are defined, and argument-dependent lookup does
// not search this namespace for types declared elsewhere.
template <class S> void put(S& s, const MemberView& v);
template <class S> void put(S& s, const RoomView& v);
template <class S> void put(S& s, const QualityFigures& v);
template <class S> void put(S& s, const LinkQuality& v);
template <class S> void put(S& s, const StreamReport& v);
template <class S> void put(S& s, const NetReport& v);
template <class S> void put(S& s, const ChannelSettings& v);
template <class S> void put(S& s, const SpaceSettings& v);
template <class S> void put(S& s, const LiveMixChange& v);
template <class S> void put(S& s, const ChatEntry& v);
template <class S> void put(S& s, const PendingChat& v);
template <class S> void put(S& s, const ChatView& v);
template <class S> void put(S& s, const PendingPgm& v);
template <class S> void put(S& s, const PgmView& v);
template <class S> void put(S& s, const RecordingView& v);
template <class S> void put(S& s, const EntryError& v);
template <class S> void put(S& s, const OpeningState& v);
template <class S> void put(S& s, const AccountView& v);
template <class S> void put(S& s, const AudioView& v);

// A member that is always written (null when an optional is absent).
template <class S, class T>
void field(S& s, std::string_view key, const T& v) {
  // The key goes out before the value's type is considered, so an absent optional still keeps its
  // key and gets null from the optional overload.
  s.key(key);
  put(s, v);
}
// A member left out when absent.
template <class S, class T>
void left_out(S& s, std::string_view key, const std::optional<T>& v) {
  // Passing *v picks the overload of the inner type, and the key is not written at all when v is
  // empty, so a reader has to test for the key and not for null.
  if (v) field(s, key, *v);
}
// A true flag, left out when false.
template <class S>
void flag(S& s, std::string_view key, bool v) {
  // A reader takes a missing key as false; the value false is never written through this function.
  if (v) field(s, key, true);
}
// The seat member, left out for a player.
template <class S>
void seat(S& s, SeatKind v) {
  // A missing "seat" therefore means player, and a reader has to supply that default itself.
  if (v != SeatKind::player) field(s, "seat", v);
}

// ---- scalars, words and containers -------------------------------------------------------

template <class S> void put(S& s, bool v) { s.boolean(v); }
template <class S, class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
void put(S& s, T v) {
  // Signedness picks the sink call, so widening to 64 bits changes no value: an int of -3 arrives
  // as i64(-3), and a std::uint64_t above the signed range still fits u64.
  if constexpr (std::is_signed_v<T>) {
    s.i64(static_cast<std::int64_t>(v));
  } else {
    s.u64(static_cast<std::uint64_t>(v));
  }
}
// Kept apart from double because widening shows: 0.1f as a double is 0.10000000149011612, and a
// sink given only f64 could not tell that the value began as a float.
template <class S> void put(S& s, float v) { s.f32(v); }
template <class S> void put(S& s, double v) { s.f64(v); }
template <class S> void put(S& s, const std::string& v) { s.text(v); }
template <class S> void put(S& s, Mode v) { s.text(word(v)); }
template <class S> void put(S& s, ConnectionState v) { s.text(word(v)); }
template <class S> void put(S& s, RecordPhase v) { s.text(word(v)); }
template <class S> void put(S& s, SeatKind v) { s.text(control::word(v)); }
template <class S> void put(S& s, Facing v) { s.text(facing_word(v)); }
template <class S> void put(S& s, NetKind v) { s.text(control::word(v)); }
template <class S> void put(S& s, PgmSource v) { s.text(control::word(v)); }
template <class S> void put(S& s, RefuseReason v) { s.text(control::word(v)); }
template <class S> void put(S& s, control::PgmTrack v) { s.text(control::word(v)); }

// null also holds the place of an absent element inside a container: a pair of 3 and an empty
// optional comes out as [3,null], so positions do not shift.
template <class S, class T>
void put(S& s, const std::optional<T>& v) {
  if (v) {
    put(s, *v);
  } else {
    s.null();
  }
}
// An empty vector gives [] and not null, so an optional vector can tell "nothing known" (null)
// from "known to be empty" ([]).
template <class S, class T>
void put(S& s, const std::vector<T>& v) {
  s.begin_array();
  for (const T& e : v) put(s, e);
  s.end_array();
}
// Position stands in for names here, so a vector of pairs becomes an array of two-element arrays.
// Where an object is wanted, put_id_map or put_name_map has to be called instead.
template <class S, class A, class B>
void put(S& s, const std::pair<A, B>& v) {
  s.begin_array();
  put(s, v.first);
  put(s, v.second);
  s.end_array();
}

// A JSON value as it is, objects with their keys in byte order (a repeated key: the last).
template <class S>
void put(S& s, const json::Value& v) {
  // Numbers keep the kind they were stored with. Sending a u64 through f64 would lose digits above
  // 2^53: 9007199254740993 would become 9007199254740992.
  switch (v.kind) {
    case json::Kind::null: s.null(); return;
    case json::Kind::boolean: s.boolean(v.b); return;
    case json::Kind::u64: s.u64(v.u); return;
    case json::Kind::i64: s.i64(v.i); return;
    case json::Kind::f64: s.f64(v.d); return;
    case json::Kind::text: s.text(v.s); return;
    case json::Kind::array:
      // Elements keep their order, and only objects are sorted. The recursion goes as deep as the
      // value is nested.
      s.begin_array();
      for (const json::Value& e : v.items) put(s, e);
      s.end_array();
      return;
    case json::Kind::object: {
      // Sorting indices leaves the const value untouched and avoids copying members, which may
      // hold whole subtrees.
      std::vector<std::size_t> order(v.members.size());
      std::iota(order.begin(), order.end(), std::size_t{0});
      // The sort has to be stable: members with equal keys then stay in their original order,
      // which is what makes the last one of a run the latest in the source.
      std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return v.members[a].first < v.members[b].first;
      });
      s.begin_object();
      for (std::size_t k = 0; k < order.size(); ++k) {
        // Equal keys are neighbours after the sort, so looking one ahead is enough. For b:1, a:2,
        // b:3 the order is 1, 0, 2: a:2 is written, b:1 is skipped because the next key is also b,
        // and b:3 is written. The k + 1 test keeps the last entry from reading past the end.
        const bool superseded = k + 1 < order.size() && v.members[order[k + 1]].first == v.members[order[k]].first;
        if (superseded) continue;
        field(s, v.members[order[k]].first, v.members[order[k]].second);
      }
      s.end_object();
      return;
    }
  }
  // Reached only when kind holds none of the listed values; null still supplies the one value that
  // the caller's key or array slot needs.
  s.null();
}

// ---- the room ----------------------------------------------------------------------------

// A room-link record: an object of the fields of its list, which says what is left out (a
// record that travels as a tuple on the link is an object here too).
template <class S, control::Record R>
void put(S& s, const R& v) {
  s.begin_object();
  // The record calls this lambda with a key, a pointer to member and a rule object; the rule's
  // type carries the rule, so it can be checked at compile time.
  R::fields([&](std::string_view key, auto member, auto rule) {
    // A field marked spread stops the build here, because the line below could only nest it under
    // its key and not merge its members into this object.
    static_assert(decltype(rule)::rule != control::Rule::spread, "the snapshot spreads no record");
    // The qualified name matters: control::left_out answers whether the rule drops this value,
    // while the left_out in this namespace writes to a sink. A member that is absent but not
    // dropped by its rule comes out as null.
    if (!control::left_out(rule, v.*member)) field(s, key, v.*member);
  });
  s.end_object();
}

// Only id and name are certain to be present. A member with every flag false, every optional empty
// and the player seat is written as just those two.
template <class S>
void put(S& s, const MemberView& v) {
  s.begin_object();
  field(s, "id", v.id);
  field(s, "name", v.name);
  flag(s, "metronome", v.metronome);
  left_out(s, "metronome_of", v.metronome_of);
  left_out(s, "rtt_ms", v.rtt_ms);
  left_out(s, "pgm", v.pgm);
  left_out(s, "at", v.at);
  flag(s, "lost", v.lost);
  flag(s, "muted", v.muted);
  flag(s, "echo_paused", v.echo_paused);
  left_out(s, "account", v.account);
  flag(s, "gm", v.gm);
  left_out(s, "net", v.net);
  left_out(s, "geo", v.geo);
  seat(s, v.seat);
  s.end_object();
}

// you, members, metronome and capacity are in every room object. For the other keys absence
// carries meaning: hidden missing is false, and the rest missing means there is no value.
template <class S>
void put(S& s, const RoomView& v) {
  s.begin_object();
  left_out(s, "pgm", v.pgm);
  field(s, "you", v.you);
  field(s, "members", v.members);
  field(s, "metronome", v.metronome);
  left_out(s, "host", v.host);
  field(s, "capacity", v.capacity);
  left_out(s, "remaining_s", v.remaining_s);
  flag(s, "hidden", v.hidden);
  left_out(s, "live", v.live);
  left_out(s, "mixer", v.mixer);
  left_out(s, "foh", v.foh);
  left_out(s, "solo", v.solo);
  s.end_object();
}

// ---- link statistics ---------------------------------------------------------------------

template <class S>
void put(S& s, const QualityFigures& v) {
  s.begin_object();
  field(s, "jitter_ms", v.jitter_ms);
  field(s, "late_pct", v.late_pct);
  field(s, "lost_pct", v.lost_pct);
  s.end_object();
}

template <class S>
void put(S& s, const LinkQuality& v) {
  s.begin_object();
  field(s, "id", v.id);
  field(s, "up", v.up);
  field(s, "down", v.down);
  s.end_object();
}

// Unlike in MemberView, own and paused go through field, so false is written out and the object
// has the same keys for every stream.
template <class S>
void put(S& s, const StreamReport& v) {
  s.begin_object();
  field(s, "source", v.source);
  field(s, "own", v.own);
  field(s, "paused", v.paused);
  field(s, "target_ms", v.target_ms);
  field(s, "queue_ms", v.queue_ms);
  field(s, "codec_ms", v.codec_ms);
  field(s, "rate_pct", v.rate_pct);
  field(s, "underruns", v.underruns);
  field(s, "skipped", v.skipped);
  field(s, "lost", v.lost);
  field(s, "late", v.late);
  s.end_object();
}

template <class S>
void put(S& s, const NetReport& v) {
  s.begin_object();
  field(s, "sent", v.sent);
  field(s, "received", v.received);
  field(s, "lost", v.lost);
  field(s, "late", v.late);
  field(s, "rejected", v.rejected);
  field(s, "foreign", v.foreign);
  field(s, "control_overflow", v.control_overflow);
  field(s, "rtt_ms", v.rtt_ms);
  field(s, "streams", v.streams);
  s.end_object();
}

// ---- mixer, looks and chat ---------------------------------------------------------------

template <class S>
void put(S& s, const ChannelSettings& v) {
  // mute and solo are written even when false, so a reader gets the complete settings of a channel
  // and needs no defaults.
  s.begin_object();
  field(s, "db", v.db);
  field(s, "mute", v.mute);
  field(s, "solo", v.solo);
  field(s, "pan", v.pan);
  field(s, "hicut", v.hicut);
  s.end_object();
}

template <class S>
void put(S& s, const SpaceSettings& v) {
  s.begin_object();
  field(s, "auto_pan", v.auto_pan);
  field(s, "reverb", v.reverb);
  s.end_object();
}

template <class S>
void put(S& s, const LiveMixChange& v) {
  s.begin_object();
  field(s, "master_db", v.master_db);
  field(s, "faders", v.faders);
  field(s, "reverb", v.reverb);
  s.end_object();
}

// Apart from seat, the keys do not vary: mine appears as false, and an absent optional appears as
// null. Only the player seat is left out, by the same rule as in MemberView.
template <class S>
void put(S& s, const ChatEntry& v) {
  s.begin_object();
  field(s, "seq", v.seq);
  field(s, "from", v.from);
  field(s, "name", v.name);
  field(s, "text", v.text);
  field(s, "nonce", v.nonce);
  field(s, "account", v.account);
  field(s, "said_at", v.said_at);
  field(s, "mine", v.mine);
  seat(s, v.seat);
  s.end_object();
}

template <class S>
void put(S& s, const PendingChat& v) {
  s.begin_object();
  field(s, "nonce", v.nonce);
  field(s, "text", v.text);
  field(s, "failed", v.failed);
  s.end_object();
}

template <class S>
void put(S& s, const ChatView& v) {
  s.begin_object();
  field(s, "lines", v.lines);
  field(s, "pending", v.pending);
  s.end_object();
}

// A map keyed by member id: an object with the ids in decimal, in the given order.
template <class S, class T>
void put_id_map(S& s, const std::vector<std::pair<std::uint16_t, T>>& entries) {
  s.begin_object();
  // The ids are neither sorted nor merged here, so the list has to hold each id once. As text,
  // "10" sorts before "2", so a key-sorting sink may order them differently from the list. The
  // temporary string lives only until field returns, so a sink that needs the key longer has to
  // copy it.
  for (const auto& [id, value] : entries) field(s, std::to_string(id), value);
  s.end_object();
}

// A map keyed by name, in the given order.
template <class S>
void put_name_map(S& s, const std::vector<std::pair<std::string, json::Value>>& entries) {
  s.begin_object();
  // The names keep the list's order, but objects inside each value pass through the json::Value
  // overload and so have their keys sorted.
  for (const auto& [name, value] : entries) field(s, name, value);
  s.end_object();
}

// ---- this machine's own activity ---------------------------------------------------------

template <class S>
void put(S& s, const PendingPgm& v) {
  // From this record down to AudioView members are written with field alone, so each object has a
  // fixed set of keys: false is written, and an absent optional is null and not missing.
  s.begin_object();
  field(s, "music", v.music);
  field(s, "source", v.source);
  s.end_object();
}

template <class S>
void put(S& s, const PgmView& v) {
  s.begin_object();
  field(s, "music", v.music);
  field(s, "source", v.source);
  field(s, "song_id", v.song_id);
  field(s, "playing", v.playing);
  field(s, "position_s", v.position_s);
  field(s, "length_s", v.length_s);
  field(s, "loading", v.loading);
  field(s, "error", v.error);
  field(s, "pending", v.pending);
  s.end_object();
}

template <class S>
void put(S& s, const RecordingView& v) {
  s.begin_object();
  field(s, "phase", v.phase);
  field(s, "seconds", v.seconds);
  field(s, "bytes", v.bytes);
  field(s, "folder", v.folder);
  field(s, "tracks", v.tracks);
  field(s, "dropped", v.dropped);
  field(s, "own_glitches", v.own_glitches);
  field(s, "error", v.error);
  s.end_object();
}

template <class S>
void put(S& s, const EntryError& v) {
  s.begin_object();
  field(s, "code", v.code);
  field(s, "message", v.message);
  field(s, "retry_after", v.retry_after);
  s.end_object();
}

template <class S>
void put(S& s, const OpeningState& v) {
  s.begin_object();
  field(s, "code", v.code);
  field(s, "seconds", v.seconds);
  s.end_object();
}

template <class S>
void put(S& s, const AccountView& v) {
  s.begin_object();
  field(s, "account_id", v.account_id);
  field(s, "display_name", v.display_name);
  field(s, "skin", v.skin);
  field(s, "character", v.character);
  field(s, "gm", v.gm);
  s.end_object();
}

template <class S>
void put(S& s, const AudioView& v) {
  s.begin_object();
  field(s, "backend", v.backend);
  field(s, "input", v.input);
  field(s, "output", v.output);
  field(s, "in_channels", v.in_channels);
  field(s, "out_channels", v.out_channels);
  field(s, "buffer", v.buffer);
  field(s, "driver_buffer", v.driver_buffer);
  field(s, "in_rate", v.in_rate);
  field(s, "out_rate", v.out_rate);
  s.end_object();
}

// ---- the whole state ---------------------------------------------------------------------

// The log file's path as text; none when it is not valid UTF-8 (the one member that can fail).
[[nodiscard]] inline std::optional<std::string> log_file_text(const std::filesystem::path& p) {
  std::string text = path_text::to_text(p);
  // The local variable text does not hide the namespace here, because a name before :: is looked
  // up only among namespaces and types.
  if (!text::valid_utf8(text)) return std::nullopt;
  return text;
}

// Writes all 73 members in table order; false, with the sink's contents to be dropped, when
// the log file's path is not valid UTF-8.
template <class S>
bool put_state(S& s, const UiState& u) {
  // Tells three cases apart: no path stays empty and is written as null, a path with valid text is
  // written as that text, and a path with invalid text ends the walk.
  std::optional<std::string> log_file;
  if (u.log_file) {
    log_file = log_file_text(*u.log_file);
    // Returning before begin_object means a failed call has sent nothing to the sink, not even an
    // opened object.
    if (!log_file) return false;
  }
  s.begin_object();
  field(s, "mode", u.mode);
  field(s, "phase", u.phase);
  field(s, "room", u.room);
  field(s, "name", u.name);
  field(s, "device", u.device);
  field(s, "input", u.input);
  field(s, "inputs", u.inputs);
  field(s, "stereo", u.stereo);
  field(s, "outputs", u.outputs);
  field(s, "input_levels", u.input_levels);
  field(s, "stream_levels", u.stream_levels);
  field(s, "monitor_level", u.monitor_level);
  field(s, "live_level", u.live_level);
  field(s, "room_state", u.room_state);
  field(s, "quality", u.quality);
  field(s, "report", u.report);
  field(s, "volumes", u.volumes);
  field(s, "channels", u.channels);
  field(s, "master_db", u.master_db);
  field(s, "master_mute", u.master_mute);
  field(s, "space", u.space);
  field(s, "look", u.look);
  field(s, "character", u.character);
  // The key is written by hand because field would choose the vector and pair overloads and give
  // [[1,"x"]], where put_id_map gives {"1":"x"}.
  s.key("looks");
  put_id_map(s, u.looks);
  field(s, "chat", u.chat);
  // As with looks, field would turn this list into an array of [name, value] pairs and not an
  // object keyed by name.
  s.key("events");
  put_name_map(s, u.events);
  field(s, "pgm", u.pgm);
  field(s, "kicked", u.kicked);
  field(s, "time_up", u.time_up);
  field(s, "room_closed", u.room_closed);
  field(s, "listen_stopped", u.listen_stopped);
  field(s, "foh_revoked", u.foh_revoked);
  field(s, "replaced", u.replaced);
  field(s, "connection", u.connection);
  field(s, "pgm_taken", u.pgm_taken);
  field(s, "in_room", u.in_room);
  field(s, "joined", u.joined);
  field(s, "refused", u.refused);
  field(s, "host", u.host);
  field(s, "room_id", u.room_id);
  field(s, "entry_error", u.entry_error);
  field(s, "opening", u.opening);
  field(s, "signed_in", u.signed_in);
  field(s, "waiting_storage", u.waiting_storage);
  field(s, "account", u.account);
  field(s, "login_error", u.login_error);
  field(s, "outdated", u.outdated);
  field(s, "banned", u.banned);
  field(s, "clock_skew_ms", u.clock_skew_ms);
  field(s, "audio_on", u.audio_on);
  field(s, "muted", u.muted);
  field(s, "net", u.net);
  field(s, "echo_paused", u.echo_paused);
  field(s, "interface", u.interface);
  field(s, "switching", u.switching);
  field(s, "daw_offer", u.daw_offer);
  field(s, "audio_error", u.audio_error);
  field(s, "audio", u.audio);
  field(s, "no_input", u.no_input);
  field(s, "mic_pending", u.mic_pending);
  field(s, "callback_frames", u.callback_frames);
  // Uses the local text and not u.log_file, so what is written is the very string that passed the
  // UTF-8 check above.
  field(s, "log_file", log_file);
  field(s, "blocked", u.blocked);
  field(s, "account_error", u.account_error);
  field(s, "device_latency_ms", u.device_latency_ms);
  field(s, "metronome_beat_one_ago_ms", u.metronome_beat_one_ago_ms);
  field(s, "returns", u.returns);
  field(s, "recording", u.recording);
  field(s, "live_mix", u.live_mix);
  field(s, "ear_live", u.ear_live);
  field(s, "ear_meter", u.ear_meter);
  field(s, "ear_cdn", u.ear_cdn);
  field(s, "audience_view", u.audience_view);
  s.end_object();
  return true;
}

}  // namespace vt::ui::fields
