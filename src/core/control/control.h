#pragma once
// The room link's message set: every message between a client and the relay is one
// `Control`, a JSON object tagged by "type". The records here are plain values that own all
// their texts, so a decoded message never points into the buffer it came from.
//
// Writing is exact (keys in a fixed order, absent values left out, no whitespace); reading
// is strict about types and ranges but takes keys in any order, skips unknown keys and also
// takes a JSON array of the fields in order wherever a record or a whole message is expected.
// Each record's fields are listed once, beside it (see "field lists"): the writer, the reader
// and the page's snapshot all walk that list, so their orders and rules cannot part.
//
// Nothing here runs on the audio threads: the room session's thread `control` reads and
// writes these messages, and allocates freely while it does.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/json/json.h"

namespace vt::control {

// ---- field lists -----------------------------------------------------------------------
// A record's static `fields(visit)` calls visit(key, &Record::member, rule) for each field in
// wire order; `kName` names the record in reading faults, and `kForm`, where present, says it
// travels as a JSON array of its values (in list order) instead of an object. The walkers
// instantiate these only in the writer, the reader and the snapshot writer.

// What a field does when its value is its type's default (absent, false, zero, empty, the
// first word of its set).
enum class Rule : std::uint8_t {
  req,      // always written; reading fails without it
  opt,      // always written (an absent optional as null); may be missing, reading as default
  lean,     // written only when not at its default; may be missing
  lenient,  // as lean; on reading, a value that does not fit is absent and list elements that
            // do not fit are dropped, so the field never fails the message
  spread,   // in a tuple: a record whose values stand in line among the tuple's own
};
template <Rule R>
struct RuleTag {
  static constexpr Rule rule = R;
};
namespace rule {
inline constexpr RuleTag<Rule::req> req{};
inline constexpr RuleTag<Rule::opt> opt{};
inline constexpr RuleTag<Rule::lean> lean{};
inline constexpr RuleTag<Rule::lenient> lenient{};
inline constexpr RuleTag<Rule::spread> spread{};
}  // namespace rule

// tuple: at least its values, later elements ignored; exact_tuple: exactly its values.
enum class Form : std::uint8_t { object, tuple, exact_tuple };

template <class T>
concept Record = requires { T::kName; };

template <Record R>
constexpr Form form_of() {
  if constexpr (requires { R::kForm; }) {
    return R::kForm;
  } else {
    return Form::object;
  }
}

// Whether `v` is its type's default, without building one (cheaper, and no false alarms
// about a temporary optional text).
template <class T>
constexpr bool at_default(const T& v) {
  return v == T{};
}
template <class T>
constexpr bool at_default(const std::optional<T>& v) {
  return !v.has_value();
}
template <class T>
constexpr bool at_default(const std::vector<T>& v) {
  return v.empty();
}
inline bool at_default(const std::string& v) { return v.empty(); }

// Whether a writer leaves out a field holding `v` under the rule `Tag`.
template <class Tag, class T>
constexpr bool left_out(Tag, const T& v) {
  if constexpr (Tag::rule == Rule::lean || Tag::rule == Rule::lenient) {
    return at_default(v);
  } else {
    return false;
  }
}

// ---- word sets -------------------------------------------------------------------------
// Written as their lower-case names. Reading an unknown word fails the message, except for
// the sets with an `unknown` member, which every other word reads as.

enum class Facing : std::uint8_t { up, down, left, right };
enum class SeatKind : std::uint8_t { player, audience, foh };
enum class SoloAction : std::uint8_t { join, cancel, start, pass, host_pass, host_skip, unknown };
enum class CloseReason : std::uint8_t { time_up, host, listen_stopped, foh_revoked, replaced };
enum class RefuseReason : std::uint8_t { no_room, full, pgm_busy, kicked, audience_full, foh_taken };
enum class EmoteKind : std::uint8_t { stick, clap, whistle, unknown };
enum class NetKind : std::uint8_t { wired, wifi, hotspot, mobile, unknown };
enum class PgmSource : std::uint8_t { file, youtube };
enum class PgmTrack : std::uint8_t { music, click };

// The written word of each value; empty for a value outside its set.
std::string_view word(Facing v);
std::string_view word(SeatKind v);
std::string_view word(SoloAction v);
std::string_view word(CloseReason v);
std::string_view word(RefuseReason v);
std::string_view word(EmoteKind v);
std::string_view word(NetKind v);
std::string_view word(PgmSource v);
std::string_view word(PgmTrack v);

// ---- link status records ---------------------------------------------------------------

struct Wifi {
  std::int16_t rssi_dbm = 0;
  std::optional<std::int16_t> noise_dbm;
  std::optional<std::string> band;  // "2.4" or "5" from this client; any text on reading
  std::optional<std::uint16_t> channel;
  std::optional<float> tx_mbps;  // written null when not finite, which reads back as absent
  static constexpr std::string_view kName = "Wifi";
  template <class V>
  static constexpr void fields(V&& visit) {
    visit("rssi_dbm", &Wifi::rssi_dbm, rule::req);
    visit("noise_dbm", &Wifi::noise_dbm, rule::lean);
    visit("band", &Wifi::band, rule::lean);
    visit("channel", &Wifi::channel, rule::lean);
    visit("tx_mbps", &Wifi::tx_mbps, rule::lean);
  }
  bool operator==(const Wifi&) const = default;
};

struct Net {
  NetKind kind = NetKind::unknown;
  std::optional<Wifi> wifi;
  static constexpr std::string_view kName = "Net";
  template <class V>
  static constexpr void fields(V&& visit) {
    visit("kind", &Net::kind, rule::req);
    visit("wifi", &Net::wifi, rule::lean);
  }
  bool operator==(const Net&) const = default;
};

struct Geo {
  std::optional<std::string> country;
  std::optional<std::string> region;
  std::optional<std::string> city;
  std::optional<std::uint32_t> asn;
  std::optional<std::string> isp;
  static constexpr std::string_view kName = "Geo";
  template <class V>
  static constexpr void fields(V&& visit) {
    visit("country", &Geo::country, rule::lean);
    visit("region", &Geo::region, rule::lean);
    visit("city", &Geo::city, rule::lean);
    visit("asn", &Geo::asn, rule::lean);
    visit("isp", &Geo::isp, rule::lean);
  }
  bool operator==(const Geo&) const = default;
};

// Running totals of what a link received; see link_totals() for the saturated form.
struct LinkTotals {
  std::uint32_t pkts = 0;
  std::uint32_t late = 0;
  std::uint32_t lost = 0;
  std::uint64_t jitter_sum_us = 0;
  std::uint32_t jitter_count = 0;
  static constexpr std::string_view kName = "LinkTotals";
  template <class V>
  static constexpr void fields(V&& visit) {
    visit("pkts", &LinkTotals::pkts, rule::req);
    visit("late", &LinkTotals::late, rule::req);
    visit("lost", &LinkTotals::lost, rule::req);
    visit("jitter_sum_us", &LinkTotals::jitter_sum_us, rule::req);
    visit("jitter_count", &LinkTotals::jitter_count, rule::req);
  }
  bool operator==(const LinkTotals&) const = default;
};

// The ping's "cb": the largest input and output callback sizes of the last period, in frames.
struct CallbackSizes {
  std::uint32_t input = 0;
  std::uint32_t output = 0;
  static constexpr std::string_view kName = "CallbackSizes";
  static constexpr Form kForm = Form::tuple;
  template <class V>
  static constexpr void fields(V&& visit) {
    visit("input", &CallbackSizes::input, rule::req);
    visit("output", &CallbackSizes::output, rule::req);
  }
  bool operator==(const CallbackSizes&) const = default;
};

// One element of the ping's "jb": playout of one member stream.
struct JbEntry {
  std::uint16_t id = 0;
  std::uint16_t wanted = 0;  // wanted delay in tenths of a millisecond
  std::uint32_t breaks = 0;
  std::uint32_t pauses = 0;
  static constexpr std::string_view kName = "JbEntry";
  static constexpr Form kForm = Form::tuple;
  template <class V>
  static constexpr void fields(V&& visit) {
    visit("id", &JbEntry::id, rule::req);
    visit("wanted", &JbEntry::wanted, rule::req);
    visit("breaks", &JbEntry::breaks, rule::req);
    visit("pauses", &JbEntry::pauses, rule::req);
  }
  bool operator==(const JbEntry&) const = default;
};

// ---- backing-track records -------------------------------------------------------------

struct SharedPgm {
  std::uint16_t owner = 0;
  std::uint32_t song_id = 0;
  std::string music;  // the owner sends at most 80 scalar values, see music_label()
  PgmSource source = PgmSource::file;
  bool playing = false;
  double position_s = 0;
  double length_s = 0;
  static constexpr std::string_view kName = "SharedPgm";
  template <class V>
  static constexpr void fields(V&& visit) {
    visit("owner", &SharedPgm::owner, rule::req);
    visit("song_id", &SharedPgm::song_id, rule::req);
    visit("music", &SharedPgm::music, rule::req);
    visit("source", &SharedPgm::source, rule::req);
    visit("playing", &SharedPgm::playing, rule::req);
    visit("position_s", &SharedPgm::position_s, rule::req);
    visit("length_s", &SharedPgm::length_s, rule::req);
  }
  bool operator==(const SharedPgm&) const = default;
};

struct PgmSeek {
  std::uint32_t song_id = 0;
  std::uint32_t request = 0;
  std::optional<double> seconds;
  std::optional<bool> playing;
  static constexpr std::string_view kName = "PgmSeek";
  template <class V>
  static constexpr void fields(V&& visit) {
    visit("song_id", &PgmSeek::song_id, rule::req);
    visit("request", &PgmSeek::request, rule::req);
    visit("seconds", &PgmSeek::seconds, rule::lean);
    visit("playing", &PgmSeek::playing, rule::lean);
  }
  bool operator==(const PgmSeek&) const = default;
};

struct Pgm {
  PgmTrack track = PgmTrack::music;
  std::uint16_t of = 0;
  static constexpr std::string_view kName = "Pgm";
  template <class V>
  static constexpr void fields(V&& visit) {
    visit("track", &Pgm::track, rule::req);
    visit("of", &Pgm::of, rule::req);
  }
  bool operator==(const Pgm&) const = default;
};

// ---- metronome and solo records --------------------------------------------------------

// A partial change: an absent value leaves that setting alone.
struct MetronomeChange {
  std::optional<bool> on;
  std::optional<double> bpm;
  std::optional<std::uint8_t> subdivision;
  std::optional<std::uint8_t> beats;
  std::optional<std::uint16_t> accents;
  std::optional<std::uint32_t> beat_one_ago_ms;
  bool own = false;
  static constexpr std::string_view kName = "MetronomeChange";
  template <class V>
  static constexpr void fields(V&& visit) {
    visit("on", &MetronomeChange::on, rule::lean);
    visit("bpm", &MetronomeChange::bpm, rule::lean);
    visit("subdivision", &MetronomeChange::subdivision, rule::lean);
    visit("beats", &MetronomeChange::beats, rule::lean);
    visit("accents", &MetronomeChange::accents, rule::lean);
    visit("beat_one_ago_ms", &MetronomeChange::beat_one_ago_ms, rule::lean);
    visit("own", &MetronomeChange::own, rule::lean);
  }
  bool operator==(const MetronomeChange&) const = default;
};

struct MetronomeState {
  bool on = false;
  double bpm = 0;  // not finite: written null, which does not read back
  std::uint8_t subdivision = 0;
  std::uint8_t beats = 0;
  std::uint16_t accents = 0;
  std::uint8_t restart = 0;
  std::optional<std::uint16_t> of;
  static constexpr std::string_view kName = "MetronomeState";
  template <class V>
  static constexpr void fields(V&& visit) {
    visit("on", &MetronomeState::on, rule::req);
    visit("bpm", &MetronomeState::bpm, rule::req);
    visit("subdivision", &MetronomeState::subdivision, rule::req);
    visit("beats", &MetronomeState::beats, rule::req);
    visit("accents", &MetronomeState::accents, rule::req);
    visit("restart", &MetronomeState::restart, rule::opt);
    visit("of", &MetronomeState::of, rule::lean);
  }
  bool operator==(const MetronomeState&) const = default;
};

struct SoloState {
  std::uint32_t v = 0;
  std::optional<std::uint16_t> current;
  std::vector<std::uint16_t> queue;
  static constexpr std::string_view kName = "SoloState";
  template <class V>
  static constexpr void fields(V&& visit) {
    visit("v", &SoloState::v, rule::req);
    visit("current", &SoloState::current, rule::lean);
    visit("queue", &SoloState::queue, rule::lean);
  }
  bool operator==(const SoloState&) const = default;
};

// ---- live-mix records ------------------------------------------------------------------

struct FaderChange {
  std::uint16_t id = 0;
  std::optional<float> db;
  std::optional<float> pan;
  std::optional<bool> mute;
  static constexpr std::string_view kName = "FaderChange";
  template <class V>
  static constexpr void fields(V&& visit) {
    visit("id", &FaderChange::id, rule::req);
    visit("db", &FaderChange::db, rule::lean);
    visit("pan", &FaderChange::pan, rule::lean);
    visit("mute", &FaderChange::mute, rule::lean);
  }
  bool operator==(const FaderChange&) const = default;
};

struct LiveMixChange {
  std::optional<float> master_db;
  std::vector<FaderChange> faders;
  std::optional<std::uint8_t> reverb;
  static constexpr std::string_view kName = "LiveMixChange";
  template <class V>
  static constexpr void fields(V&& visit) {
    visit("master_db", &LiveMixChange::master_db, rule::lean);
    visit("faders", &LiveMixChange::faders, rule::lean);
    visit("reverb", &LiveMixChange::reverb, rule::lean);
  }
  bool operator==(const LiveMixChange&) const = default;
};

// Travels as the array [id, db, pan, mute].
struct LiveMixFader {
  std::uint16_t id = 0;
  float db = 0;
  float pan = 0;
  bool mute = false;
  static constexpr std::string_view kName = "LiveMixFader";
  static constexpr Form kForm = Form::tuple;
  template <class V>
  static constexpr void fields(V&& visit) {
    visit("id", &LiveMixFader::id, rule::req);
    visit("db", &LiveMixFader::db, rule::req);
    visit("pan", &LiveMixFader::pan, rule::req);
    visit("mute", &LiveMixFader::mute, rule::req);
  }
  bool operator==(const LiveMixFader&) const = default;
};

struct Segment {
  std::uint32_t epoch = 0;
  std::uint32_t seq = 0;
  static constexpr std::string_view kName = "Segment";
  template <class V>
  static constexpr void fields(V&& visit) {
    visit("epoch", &Segment::epoch, rule::req);
    visit("seq", &Segment::seq, rule::req);
  }
  bool operator==(const Segment&) const = default;
};

// ---- room state and roster records -----------------------------------------------------

struct Spot {
  std::uint8_t x = 0;
  std::uint8_t y = 0;
  Facing d = Facing::up;
  static constexpr std::string_view kName = "Spot";
  template <class V>
  static constexpr void fields(V&& visit) {
    visit("x", &Spot::x, rule::req);
    visit("y", &Spot::y, rule::req);
    visit("d", &Spot::d, rule::req);
  }
  bool operator==(const Spot&) const = default;
};

struct Presence {
  std::uint16_t id = 0;
  std::optional<Spot> at;
  bool lost = false;
  static constexpr std::string_view kName = "Presence";
  template <class V>
  static constexpr void fields(V&& visit) {
    visit("id", &Presence::id, rule::req);
    visit("at", &Presence::at, rule::lean);
    visit("lost", &Presence::lost, rule::lean);
  }
  bool operator==(const Presence&) const = default;
};

struct Live {
  std::string stream;
  bool paused = false;
  std::uint16_t audience = 0;
  static constexpr std::string_view kName = "Live";
  template <class V>
  static constexpr void fields(V&& visit) {
    visit("stream", &Live::stream, rule::req);
    visit("paused", &Live::paused, rule::lean);
    visit("audience", &Live::audience, rule::req);
  }
  bool operator==(const Live&) const = default;
};

struct RosterMember {
  std::uint16_t id = 0;
  std::string name;
  std::optional<std::string> account;  // pass through id_to_hex() before use
  std::optional<std::string> look;     // check with valid_name() before use
  bool metronome = false;
  std::optional<std::uint16_t> metronome_of;
  bool gm = false;
  std::optional<Pgm> pgm;
  bool muted = false;
  bool echo_paused = false;
  std::optional<NetKind> net;
  std::optional<Geo> geo;
  SeatKind seat = SeatKind::player;
  static constexpr std::string_view kName = "RosterMember";
  template <class V>
  static constexpr void fields(V&& visit) {
    visit("id", &RosterMember::id, rule::req);
    visit("name", &RosterMember::name, rule::req);
    visit("account", &RosterMember::account, rule::lean);
    visit("look", &RosterMember::look, rule::lean);
    visit("metronome", &RosterMember::metronome, rule::lean);
    visit("metronome_of", &RosterMember::metronome_of, rule::lean);
    visit("gm", &RosterMember::gm, rule::lean);
    visit("pgm", &RosterMember::pgm, rule::lean);
    visit("muted", &RosterMember::muted, rule::lean);
    visit("echo_paused", &RosterMember::echo_paused, rule::lean);
    visit("net", &RosterMember::net, rule::lean);
    visit("geo", &RosterMember::geo, rule::lean);
    visit("seat", &RosterMember::seat, rule::lean);
  }
  bool operator==(const RosterMember&) const = default;
};

struct RoomSnapshot {
  std::optional<SharedPgm> pgm;
  std::optional<PgmSeek> pgm_seek;
  std::optional<std::uint32_t> pgm_seek_ack;
  std::uint16_t you = 0;
  std::optional<std::uint16_t> host;
  std::uint8_t capacity = 0;
  std::optional<std::uint32_t> remaining_s;
  MetronomeState metronome;
  std::optional<std::uint32_t> beat_one_ago_ms;
  std::uint32_t roster = 0;
  std::vector<Presence> members;
  bool hidden = false;
  std::optional<Live> live;
  std::optional<std::uint16_t> mixer;
  std::optional<std::uint16_t> foh;
  std::optional<Segment> mix;
  static constexpr std::string_view kName = "RoomSnapshot";
  template <class V>
  static constexpr void fields(V&& visit) {
    visit("pgm", &RoomSnapshot::pgm, rule::lean);
    visit("pgm_seek", &RoomSnapshot::pgm_seek, rule::lean);
    visit("pgm_seek_ack", &RoomSnapshot::pgm_seek_ack, rule::lean);
    visit("you", &RoomSnapshot::you, rule::req);
    visit("host", &RoomSnapshot::host, rule::lean);
    visit("capacity", &RoomSnapshot::capacity, rule::req);
    visit("remaining_s", &RoomSnapshot::remaining_s, rule::lean);
    visit("metronome", &RoomSnapshot::metronome, rule::req);
    visit("beat_one_ago_ms", &RoomSnapshot::beat_one_ago_ms, rule::lean);
    visit("roster", &RoomSnapshot::roster, rule::req);
    visit("members", &RoomSnapshot::members, rule::req);
    visit("hidden", &RoomSnapshot::hidden, rule::lean);
    visit("live", &RoomSnapshot::live, rule::lean);
    visit("mixer", &RoomSnapshot::mixer, rule::lean);
    visit("foh", &RoomSnapshot::foh, rule::lean);
    visit("mix", &RoomSnapshot::mix, rule::lean);
  }
  bool operator==(const RoomSnapshot&) const = default;
};

// ---- tuple records ---------------------------------------------------------------------

// Travels as a 12-element array: id, rtt, the five upload totals, the five download totals.
struct PongMember {
  std::uint16_t id = 0;
  std::optional<double> rtt_ms;
  LinkTotals up;    // what the relay received from the member
  LinkTotals down;  // what the member received from the relay
  static constexpr std::string_view kName = "PongMember";
  static constexpr Form kForm = Form::exact_tuple;
  template <class V>
  static constexpr void fields(V&& visit) {
    visit("id", &PongMember::id, rule::req);
    visit("rtt_ms", &PongMember::rtt_ms, rule::opt);
    visit("up", &PongMember::up, rule::spread);
    visit("down", &PongMember::down, rule::spread);
  }
  bool operator==(const PongMember&) const = default;
};

// Travels as the array [id, x, y, facing].
struct AudienceSpot {
  std::uint16_t id = 0;
  std::uint8_t x = 0;
  std::uint8_t y = 0;
  Facing d = Facing::up;
  static constexpr std::string_view kName = "AudienceSpot";
  static constexpr Form kForm = Form::tuple;
  template <class V>
  static constexpr void fields(V&& visit) {
    visit("id", &AudienceSpot::id, rule::req);
    visit("x", &AudienceSpot::x, rule::req);
    visit("y", &AudienceSpot::y, rule::req);
    visit("d", &AudienceSpot::d, rule::req);
  }
  bool operator==(const AudienceSpot&) const = default;
};

// ---- the messages ----------------------------------------------------------------------

struct Ping {
  std::optional<double> rtt_ms;  // not finite: written null, which reads back as absent
  std::optional<std::string> instrument;
  std::optional<Pgm> pgm;
  bool metronome = false;
  std::optional<Spot> at;
  bool echo = false;
  std::optional<LinkTotals> link;
  std::optional<std::uint32_t> roster_seen;
  std::optional<std::uint32_t> t;
  bool muted = false;
  bool echo_paused = false;
  std::optional<Net> net;
  std::optional<Geo> geo;
  std::optional<CallbackSizes> cb;
  std::vector<JbEntry> jb;  // written only when not empty
  static constexpr std::string_view kName = "Ping";
  template <class V>
  static constexpr void fields(V&& visit) {
    visit("rtt_ms", &Ping::rtt_ms, rule::lean);
    visit("instrument", &Ping::instrument, rule::lean);
    visit("pgm", &Ping::pgm, rule::lean);
    visit("metronome", &Ping::metronome, rule::lean);
    visit("at", &Ping::at, rule::lean);
    visit("echo", &Ping::echo, rule::lean);
    visit("link", &Ping::link, rule::lean);
    visit("roster_seen", &Ping::roster_seen, rule::lean);
    visit("t", &Ping::t, rule::lean);
    visit("muted", &Ping::muted, rule::lean);
    visit("echo_paused", &Ping::echo_paused, rule::lean);
    visit("net", &Ping::net, rule::lean);
    visit("geo", &Ping::geo, rule::lean);
    visit("cb", &Ping::cb, rule::lenient);
    visit("jb", &Ping::jb, rule::lenient);
  }
  bool operator==(const Ping&) const = default;
};

struct Roster {
  std::uint32_t v = 0;
  std::uint8_t part = 0;
  std::uint8_t of = 0;
  std::vector<RosterMember> members;
  static constexpr std::string_view kName = "Roster";
  template <class V>
  static constexpr void fields(V&& visit) {
    visit("v", &Roster::v, rule::req);
    visit("part", &Roster::part, rule::req);
    visit("of", &Roster::of, rule::req);
    visit("members", &Roster::members, rule::req);
  }
  bool operator==(const Roster&) const = default;
};

struct Kicked {
  static constexpr std::string_view kName = "Kicked";
  template <class V>
  static constexpr void fields(V&&) {}
  bool operator==(const Kicked&) const = default;
};

struct Closed {
  CloseReason why = CloseReason::time_up;
  static constexpr std::string_view kName = "Closed";
  template <class V>
  static constexpr void fields(V&& visit) {
    visit("why", &Closed::why, rule::req);
  }
  bool operator==(const Closed&) const = default;
};

struct TakePgm {
  static constexpr std::string_view kName = "TakePgm";
  template <class V>
  static constexpr void fields(V&&) {}
  bool operator==(const TakePgm&) const = default;
};

struct PgmUpdate {
  std::optional<SharedPgm> pgm;  // written null when absent
  std::uint32_t seq = 0;
  std::uint32_t seek_ack = 0;
  static constexpr std::string_view kName = "PgmUpdate";
  template <class V>
  static constexpr void fields(V&& visit) {
    visit("pgm", &PgmUpdate::pgm, rule::opt);
    visit("seq", &PgmUpdate::seq, rule::req);
    visit("seek_ack", &PgmUpdate::seek_ack, rule::req);
  }
  bool operator==(const PgmUpdate&) const = default;
};

struct PgmSync {
  std::uint32_t v = 0;
  std::optional<SharedPgm> pgm;       // written null when absent
  std::optional<PgmSeek> seek;        // written null when absent
  std::optional<std::uint32_t> ack;   // written null when absent
  static constexpr std::string_view kName = "PgmSync";
  template <class V>
  static constexpr void fields(V&& visit) {
    visit("v", &PgmSync::v, rule::req);
    visit("pgm", &PgmSync::pgm, rule::opt);
    visit("seek", &PgmSync::seek, rule::opt);
    visit("ack", &PgmSync::ack, rule::opt);
  }
  bool operator==(const PgmSync&) const = default;
};

struct SeekPgm {
  std::uint16_t owner = 0;
  std::uint32_t song_id = 0;
  std::uint32_t request = 0;
  std::optional<double> seconds;
  std::optional<bool> playing;
  static constexpr std::string_view kName = "SeekPgm";
  template <class V>
  static constexpr void fields(V&& visit) {
    visit("owner", &SeekPgm::owner, rule::req);
    visit("song_id", &SeekPgm::song_id, rule::req);
    visit("request", &SeekPgm::request, rule::req);
    visit("seconds", &SeekPgm::seconds, rule::lean);
    visit("playing", &SeekPgm::playing, rule::lean);
  }
  bool operator==(const SeekPgm&) const = default;
};

struct PgmTaken {
  std::uint16_t by = 0;
  static constexpr std::string_view kName = "PgmTaken";
  template <class V>
  static constexpr void fields(V&& visit) {
    visit("by", &PgmTaken::by, rule::req);
  }
  bool operator==(const PgmTaken&) const = default;
};

struct Pong {
  std::uint32_t t = 0;
  std::uint32_t hold_us = 0;
  std::vector<PongMember> members;
  static constexpr std::string_view kName = "Pong";
  template <class V>
  static constexpr void fields(V&& visit) {
    visit("t", &Pong::t, rule::req);
    visit("hold_us", &Pong::hold_us, rule::req);
    visit("members", &Pong::members, rule::req);
  }
  bool operator==(const Pong&) const = default;
};

struct Move {
  Spot at;
  static constexpr std::string_view kName = "Move";
  template <class V>
  static constexpr void fields(V&& visit) {
    visit("at", &Move::at, rule::req);
  }
  bool operator==(const Move&) const = default;
};

struct Moved {
  std::uint16_t id = 0;
  Spot at;
  static constexpr std::string_view kName = "Moved";
  template <class V>
  static constexpr void fields(V&& visit) {
    visit("id", &Moved::id, rule::req);
    visit("at", &Moved::at, rule::req);
  }
  bool operator==(const Moved&) const = default;
};

struct Refused {
  RefuseReason why = RefuseReason::no_room;
  static constexpr std::string_view kName = "Refused";
  template <class V>
  static constexpr void fields(V&& visit) {
    visit("why", &Refused::why, rule::req);
  }
  bool operator==(const Refused&) const = default;
};

struct Leave {
  static constexpr std::string_view kName = "Leave";
  template <class V>
  static constexpr void fields(V&&) {}
  bool operator==(const Leave&) const = default;
};

struct Reveal {
  static constexpr std::string_view kName = "Reveal";
  template <class V>
  static constexpr void fields(V&&) {}
  bool operator==(const Reveal&) const = default;
};

struct AudienceSpots {
  std::uint8_t part = 0;
  std::uint8_t of = 0;
  std::vector<AudienceSpot> spots;
  static constexpr std::string_view kName = "AudienceSpots";
  template <class V>
  static constexpr void fields(V&& visit) {
    visit("part", &AudienceSpots::part, rule::req);
    visit("of", &AudienceSpots::of, rule::req);
    visit("spots", &AudienceSpots::spots, rule::req);
  }
  bool operator==(const AudienceSpots&) const = default;
};

struct LiveMix {
  std::uint32_t v = 0;
  float master_db = 0;  // not finite: written null, which does not read back
  std::vector<LiveMixFader> faders;
  std::uint8_t reverb = 0;  // written only when not 0
  static constexpr std::string_view kName = "LiveMix";
  template <class V>
  static constexpr void fields(V&& visit) {
    visit("v", &LiveMix::v, rule::req);
    visit("master_db", &LiveMix::master_db, rule::req);
    visit("faders", &LiveMix::faders, rule::req);
    visit("reverb", &LiveMix::reverb, rule::lean);
  }
  bool operator==(const LiveMix&) const = default;
};

struct Solo {
  SoloAction action = SoloAction::join;
  std::uint32_t request = 0;
  std::optional<std::uint16_t> of;
  static constexpr std::string_view kName = "Solo";
  template <class V>
  static constexpr void fields(V&& visit) {
    visit("action", &Solo::action, rule::req);
    visit("request", &Solo::request, rule::req);
    visit("of", &Solo::of, rule::lean);
  }
  bool operator==(const Solo&) const = default;
};

struct SoloSync {
  SoloState solo;
  std::optional<std::uint32_t> ack;
  static constexpr std::string_view kName = "SoloSync";
  template <class V>
  static constexpr void fields(V&& visit) {
    visit("solo", &SoloSync::solo, rule::req);
    visit("ack", &SoloSync::ack, rule::lean);
  }
  bool operator==(const SoloSync&) const = default;
};

struct Emote {
  EmoteKind kind = EmoteKind::stick;
  static constexpr std::string_view kName = "Emote";
  template <class V>
  static constexpr void fields(V&& visit) {
    visit("kind", &Emote::kind, rule::req);
  }
  bool operator==(const Emote&) const = default;
};

struct Emoted {
  std::uint16_t id = 0;
  EmoteKind kind = EmoteKind::stick;
  static constexpr std::string_view kName = "Emoted";
  template <class V>
  static constexpr void fields(V&& visit) {
    visit("id", &Emoted::id, rule::req);
    visit("kind", &Emoted::kind, rule::req);
  }
  bool operator==(const Emoted&) const = default;
};

// One message. The alternatives stand in the order of the tag list (ping, metronome, state,
// roster, kicked, closed, take_pgm, pgm_update, pgm_sync, seek_pgm, pgm_taken, pong, move,
// moved, refused, leave, reveal, audience_spots, segment_done, set_live_mix, live_mix, solo,
// solo_sync, emote, emoted); no number travels on the wire.
struct Control {
  std::variant<Ping, MetronomeChange, RoomSnapshot, Roster, Kicked, Closed, TakePgm, PgmUpdate,
               PgmSync, SeekPgm, PgmTaken, Pong, Move, Moved, Refused, Leave, Reveal,
               AudienceSpots, Segment, LiveMixChange, LiveMix, Solo, SoloSync, Emote, Emoted>
      v;
  bool operator==(const Control&) const = default;
};

// ---- writing and reading ---------------------------------------------------------------

// Appends the message's JSON text to `out`, after what it already holds. Cannot fail.
// Word-set values must be among the declared ones.
void write_json(const Control& message, std::vector<std::uint8_t>& out);

// The message's "type" text; and that of the alternative at `index` of `Control::v`
// (empty past the last).
std::string_view tag(const Control& message);
std::string_view tag(std::size_t index);

// Reads one message from one JSON text; any fault fails the whole message.
[[nodiscard]] std::expected<Control, json::Error> read_json(std::span<const std::uint8_t> body);
[[nodiscard]] std::expected<Control, json::Error> read_json(std::string_view body);

// The ping's lenient fields: a value that does not fit gives no pair, and list elements that
// do not fit are skipped. Neither ever fails a message.
[[nodiscard]] std::optional<CallbackSizes> read_opt_pair(const json::Value& value);
std::vector<JbEntry> read_quad_list(const json::Value& value);

// The "faders" of "live_mix": an array of [id, db, pan, mute] arrays (later entries of an
// element ignored); anything else fails.
[[nodiscard]] std::expected<std::vector<LiveMixFader>, json::Error> read_fader_states(const json::Value& value);

// ---- helpers for the writers of these records ------------------------------------------

// `v` saturated at 4294967295.
std::uint32_t saturate_u32(std::uint64_t v);

// 64-bit running totals as the ping sends them: the four counts saturated, the jitter sum whole.
LinkTotals link_totals(std::uint64_t pkts, std::uint64_t late, std::uint64_t lost,
                       std::uint64_t jitter_sum_us, std::uint64_t jitter_count);

// A wanted playout delay of `samples` at 48 kHz in tenths of a millisecond: rounded half away
// from zero, clamped to 0..65535.
std::uint16_t wanted_delay_tenths(std::int64_t samples);

// The part of a track name that a shared track carries: its first 80 scalar values.
std::string music_label(std::string_view name);

// ---- identifier rules ------------------------------------------------------------------

// A look code: the text trimmed of white space, 1 to 120 characters of A-Z a-z 0-9 "=,._-";
// otherwise none.
[[nodiscard]] std::optional<std::string> valid_name(std::string_view text);

// A character id: 1 to 32 bytes of a-z 0-9 "-", not starting or ending with "-". Not trimmed.
bool valid_slug(std::string_view text);

// A 22-character URL-safe base64 account id as the 36-character lower-case UUID text;
// any text that is not such an id comes back unchanged.
std::string id_to_hex(std::string_view text);

}  // namespace vt::control
