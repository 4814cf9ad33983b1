// Reading of control messages: the body becomes a JSON tree (json::parse), then the message
// and every record in it are read from the tree by one set of rules: keys in any order,
// unknown keys skipped, a known key twice fails, required keys tested in declaration order,
// and a JSON array of the fields in order taken wherever a record is expected. In that array
// form, missing trailing fields take their value for absence, or fail when they have none.
// Nothing here runs on the audio threads.
#include <array>
#include <limits>
#include <string>
#include <utility>

#include "core/control/control.h"

namespace vt::control {
namespace {

using json::Kind;
using json::Value;

// The first fault met. Nothing in the system reads it; it helps tests and debugging.
using Fault = std::string;

bool fail(Fault& f, std::string message) {
  f = std::move(message);
  return false;
}

std::string describe(const Value& v) {
  switch (v.kind) {
    case Kind::null: return "invalid type: null";
    case Kind::boolean: return v.b ? "invalid type: boolean `true`" : "invalid type: boolean `false`";
    case Kind::u64:
    case Kind::i64: return "invalid value: integer `" + v.number_text + "`";
    case Kind::f64: return "invalid type: floating point `" + v.number_text + "`";
    case Kind::text: return "invalid type: string \"" + v.s + "\"";
    case Kind::array: return "invalid type: sequence";
    case Kind::object: return "invalid type: map";
  }
  return "invalid type";
}

bool wrong(const Value& v, std::string_view expected, Fault& f) {
  return fail(f, describe(v) + ", expected " + std::string(expected));
}

// ---- fields of a record ---------------------------------------------------------------

struct Field {
  std::string_view name;
  bool required;
};

template <std::size_t N>
using Slots = std::array<const Value*, N>;

// Finds the value of every field of `spec` in `src` (an object, or an array whose elements
// from `skip` on are the fields in order); null for an absent field.
template <std::size_t N>
bool collect(const Value& src, std::size_t skip, const std::array<Field, N>& spec,
             std::string_view what, Slots<N>& out, Fault& f) {
  out.fill(nullptr);
  if (src.kind == Kind::object) {
    for (const auto& [key, value] : src.members) {
      for (std::size_t i = 0; i < N; ++i) {
        if (key != spec[i].name) continue;
        if (out[i] != nullptr) return fail(f, "duplicate field `" + key + "`");
        out[i] = &value;
        break;
      }
    }
  } else if (src.kind == Kind::array) {
    const std::size_t n = src.items.size() - skip;
    if (n > N) {
      return fail(f, "invalid length " + std::to_string(n) + ", expected " + std::string(what) +
                         " with " + std::to_string(N) + " elements");
    }
    for (std::size_t i = 0; i < n; ++i) out[i] = &src.items[skip + i];
  } else {
    return wrong(src, what, f);
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (!spec[i].required || out[i] != nullptr) continue;
    if (src.kind == Kind::array) {
      return fail(f, "invalid length " + std::to_string(src.items.size() - skip) + ", expected " +
                         std::string(what) + " with " + std::to_string(N) + " elements");
    }
    return fail(f, "missing field `" + std::string(spec[i].name) + "`");
  }
  return true;
}

// ---- values ---------------------------------------------------------------------------

bool rd_uint(const Value& v, std::uint64_t max, std::uint64_t& out, std::string_view what,
             Fault& f) {
  // "-0" arrives as a signed integer and is refused with every other signed value.
  if (v.kind != Kind::u64 || v.u > max) return wrong(v, what, f);
  out = v.u;
  return true;
}

template <class U>
bool rd_unsigned(const Value& v, U& out, std::string_view what, Fault& f) {
  std::uint64_t x = 0;
  if (!rd_uint(v, std::numeric_limits<U>::max(), x, what, f)) return false;
  out = static_cast<U>(x);
  return true;
}

bool rd(const Value& v, std::uint8_t& out, Fault& f) { return rd_unsigned(v, out, "u8", f); }
bool rd(const Value& v, std::uint16_t& out, Fault& f) { return rd_unsigned(v, out, "u16", f); }
bool rd(const Value& v, std::uint32_t& out, Fault& f) { return rd_unsigned(v, out, "u32", f); }
bool rd(const Value& v, std::uint64_t& out, Fault& f) { return rd_unsigned(v, out, "u64", f); }

bool rd(const Value& v, std::int16_t& out, Fault& f) {
  if (v.kind == Kind::u64 && v.u <= 32767) {
    out = static_cast<std::int16_t>(v.u);
    return true;
  }
  if (v.kind == Kind::i64 && v.i >= -32768 && v.i <= 0) {
    out = static_cast<std::int16_t>(v.i);
    return true;
  }
  return wrong(v, "i16", f);
}

bool rd(const Value& v, double& out, Fault& f) {
  if (!v.is_number()) return wrong(v, "f64", f);
  out = v.d;
  return true;
}

bool rd(const Value& v, float& out, Fault& f) {
  // Straight from the text to 32 bits: through a double first could round twice.
  if (!v.is_number()) return wrong(v, "f32", f);
  out = json::to_f32(v);
  return true;
}

bool rd(const Value& v, bool& out, Fault& f) {
  if (v.kind != Kind::boolean) return wrong(v, "a boolean", f);
  out = v.b;
  return true;
}

bool rd(const Value& v, std::string& out, Fault& f) {
  if (v.kind != Kind::text) return wrong(v, "a string", f);
  out = v.s;
  return true;
}

// ---- word sets ------------------------------------------------------------------------

template <class E>
std::optional<E> find_word(std::string_view s) {
  for (std::size_t i = 0;; ++i) {
    const std::string_view w = word(static_cast<E>(i));
    if (w.empty()) return std::nullopt;
    if (w == s) return static_cast<E>(i);
  }
}

template <class E>
bool unknown_word(std::string_view s, Fault& f) {
  std::string m = "unknown variant `" + std::string(s) + "`, expected one of ";
  for (std::size_t i = 0;; ++i) {
    const std::string_view w = word(static_cast<E>(i));
    if (w.empty()) break;
    if (i > 0) m += ", ";
    m += "`" + std::string(w) + "`";
  }
  return fail(f, std::move(m));
}

// A word of a set without a catch-all: the text must name a member.
template <class E>
bool rd_strict(const Value& v, E& out, std::string_view what, Fault& f) {
  if (v.kind != Kind::text) return wrong(v, what, f);
  const std::optional<E> e = find_word<E>(v.s);
  if (!e) return unknown_word<E>(v.s, f);
  out = *e;
  return true;
}

// A word of a set with a catch-all: any other text reads as `unknown`.
template <class E>
bool rd_lenient(const Value& v, E& out, std::string_view what, Fault& f) {
  if (v.kind != Kind::text) return wrong(v, what, f);
  out = find_word<E>(v.s).value_or(E::unknown);
  return true;
}

bool rd(const Value& v, Facing& out, Fault& f) {
  // Also {"up": null}, the form a unit variant may take.
  if (v.kind == Kind::object && v.members.size() == 1 &&
      v.members[0].second.kind == Kind::null) {
    const std::optional<Facing> e = find_word<Facing>(v.members[0].first);
    if (!e) return unknown_word<Facing>(v.members[0].first, f);
    out = *e;
    return true;
  }
  return rd_strict(v, out, "enum Facing", f);
}

bool rd(const Value& v, NetKind& out, Fault& f) {
  // Also {"wired": null} and {"wired": {}}.
  if (v.kind == Kind::object && v.members.size() == 1) {
    const Value& inner = v.members[0].second;
    if (inner.kind == Kind::null || (inner.kind == Kind::object && inner.members.empty())) {
      out = find_word<NetKind>(v.members[0].first).value_or(NetKind::unknown);
      return true;
    }
    return wrong(inner, "unit variant", f);
  }
  return rd_lenient(v, out, "enum NetKind", f);
}

bool rd(const Value& v, SeatKind& out, Fault& f) { return rd_strict(v, out, "enum SeatKind", f); }
bool rd(const Value& v, CloseReason& out, Fault& f) {
  return rd_strict(v, out, "enum CloseReason", f);
}
bool rd(const Value& v, RefuseReason& out, Fault& f) {
  return rd_strict(v, out, "enum RefuseReason", f);
}
bool rd(const Value& v, PgmSource& out, Fault& f) {
  return rd_strict(v, out, "enum PgmSource", f);
}
bool rd(const Value& v, PgmTrack& out, Fault& f) { return rd_strict(v, out, "enum PgmTrack", f); }
bool rd(const Value& v, SoloAction& out, Fault& f) {
  return rd_lenient(v, out, "enum SoloAction", f);
}
bool rd(const Value& v, EmoteKind& out, Fault& f) {
  return rd_lenient(v, out, "enum EmoteKind", f);
}

// ---- records (declared first: lists and other records refer to them) -----------------

bool rd(const Value& v, Spot& out, Fault& f, std::size_t skip = 0);
bool rd(const Value& v, Presence& out, Fault& f, std::size_t skip = 0);
bool rd(const Value& v, Live& out, Fault& f, std::size_t skip = 0);
bool rd(const Value& v, RosterMember& out, Fault& f, std::size_t skip = 0);
bool rd(const Value& v, Wifi& out, Fault& f, std::size_t skip = 0);
bool rd(const Value& v, Net& out, Fault& f, std::size_t skip = 0);
bool rd(const Value& v, Geo& out, Fault& f, std::size_t skip = 0);
bool rd(const Value& v, LinkTotals& out, Fault& f, std::size_t skip = 0);
bool rd(const Value& v, SharedPgm& out, Fault& f, std::size_t skip = 0);
bool rd(const Value& v, PgmSeek& out, Fault& f, std::size_t skip = 0);
bool rd(const Value& v, Pgm& out, Fault& f, std::size_t skip = 0);
bool rd(const Value& v, MetronomeChange& out, Fault& f, std::size_t skip = 0);
bool rd(const Value& v, MetronomeState& out, Fault& f, std::size_t skip = 0);
bool rd(const Value& v, SoloState& out, Fault& f, std::size_t skip = 0);
bool rd(const Value& v, FaderChange& out, Fault& f, std::size_t skip = 0);
bool rd(const Value& v, LiveMixChange& out, Fault& f, std::size_t skip = 0);
bool rd(const Value& v, Segment& out, Fault& f, std::size_t skip = 0);
bool rd(const Value& v, RoomSnapshot& out, Fault& f, std::size_t skip = 0);
bool rd(const Value& v, PongMember& out, Fault& f);
bool rd(const Value& v, AudienceSpot& out, Fault& f);
bool rd(const Value& v, LiveMixFader& out, Fault& f);

template <class T>
bool rd(const Value& v, std::vector<T>& out, Fault& f) {
  if (v.kind != Kind::array) return wrong(v, "a sequence", f);
  out.clear();
  out.reserve(v.items.size());
  for (const Value& item : v.items) {
    T t{};
    if (!rd(item, t, f)) return false;
    out.push_back(std::move(t));
  }
  return true;
}

// A field that is required (collect() has made sure it is there) or has a default (left as
// it is when absent; null there fails, as the type refuses it).
template <class T>
bool get(const Value* v, T& out, Fault& f) {
  return v == nullptr || rd(*v, out, f);
}

// An optional field: absent and null both give no value.
template <class T>
bool get(const Value* v, std::optional<T>& out, Fault& f) {
  if (v == nullptr || v->kind == Kind::null) {
    out.reset();
    return true;
  }
  T t{};
  if (!rd(*v, t, f)) return false;
  out = std::move(t);
  return true;
}

constexpr bool REQ = true;
constexpr bool OPT = false;

bool rd(const Value& v, Spot& out, Fault& f, std::size_t skip) {
  static constexpr std::array<Field, 3> k{{{"x", REQ}, {"y", REQ}, {"d", REQ}}};
  Slots<3> a;
  return collect(v, skip, k, "struct Spot", a, f) && get(a[0], out.x, f) &&
         get(a[1], out.y, f) && get(a[2], out.d, f);
}

bool rd(const Value& v, Presence& out, Fault& f, std::size_t skip) {
  static constexpr std::array<Field, 3> k{{{"id", REQ}, {"at", OPT}, {"lost", OPT}}};
  Slots<3> a;
  return collect(v, skip, k, "struct Presence", a, f) && get(a[0], out.id, f) &&
         get(a[1], out.at, f) && get(a[2], out.lost, f);
}

bool rd(const Value& v, Live& out, Fault& f, std::size_t skip) {
  static constexpr std::array<Field, 3> k{{{"stream", REQ}, {"paused", OPT}, {"audience", REQ}}};
  Slots<3> a;
  return collect(v, skip, k, "struct Live", a, f) && get(a[0], out.stream, f) &&
         get(a[1], out.paused, f) && get(a[2], out.audience, f);
}

bool rd(const Value& v, RosterMember& out, Fault& f, std::size_t skip) {
  static constexpr std::array<Field, 13> k{{{"id", REQ},
                                            {"name", REQ},
                                            {"account", OPT},
                                            {"look", OPT},
                                            {"metronome", OPT},
                                            {"metronome_of", OPT},
                                            {"gm", OPT},
                                            {"pgm", OPT},
                                            {"muted", OPT},
                                            {"echo_paused", OPT},
                                            {"net", OPT},
                                            {"geo", OPT},
                                            {"seat", OPT}}};
  Slots<13> a;
  return collect(v, skip, k, "struct RosterMember", a, f) && get(a[0], out.id, f) &&
         get(a[1], out.name, f) && get(a[2], out.account, f) && get(a[3], out.look, f) &&
         get(a[4], out.metronome, f) && get(a[5], out.metronome_of, f) &&
         get(a[6], out.gm, f) && get(a[7], out.pgm, f) && get(a[8], out.muted, f) &&
         get(a[9], out.echo_paused, f) && get(a[10], out.net, f) && get(a[11], out.geo, f) &&
         get(a[12], out.seat, f);
}

bool rd(const Value& v, Wifi& out, Fault& f, std::size_t skip) {
  static constexpr std::array<Field, 5> k{{{"rssi_dbm", REQ},
                                           {"noise_dbm", OPT},
                                           {"band", OPT},
                                           {"channel", OPT},
                                           {"tx_mbps", OPT}}};
  Slots<5> a;
  return collect(v, skip, k, "struct Wifi", a, f) && get(a[0], out.rssi_dbm, f) &&
         get(a[1], out.noise_dbm, f) && get(a[2], out.band, f) && get(a[3], out.channel, f) &&
         get(a[4], out.tx_mbps, f);
}

bool rd(const Value& v, Net& out, Fault& f, std::size_t skip) {
  static constexpr std::array<Field, 2> k{{{"kind", REQ}, {"wifi", OPT}}};
  Slots<2> a;
  return collect(v, skip, k, "struct Net", a, f) && get(a[0], out.kind, f) &&
         get(a[1], out.wifi, f);
}

bool rd(const Value& v, Geo& out, Fault& f, std::size_t skip) {
  static constexpr std::array<Field, 5> k{
      {{"country", OPT}, {"region", OPT}, {"city", OPT}, {"asn", OPT}, {"isp", OPT}}};
  Slots<5> a;
  return collect(v, skip, k, "struct Geo", a, f) && get(a[0], out.country, f) &&
         get(a[1], out.region, f) && get(a[2], out.city, f) && get(a[3], out.asn, f) &&
         get(a[4], out.isp, f);
}

bool rd(const Value& v, LinkTotals& out, Fault& f, std::size_t skip) {
  static constexpr std::array<Field, 5> k{{{"pkts", REQ},
                                           {"late", REQ},
                                           {"lost", REQ},
                                           {"jitter_sum_us", REQ},
                                           {"jitter_count", REQ}}};
  Slots<5> a;
  return collect(v, skip, k, "struct LinkTotals", a, f) && get(a[0], out.pkts, f) &&
         get(a[1], out.late, f) && get(a[2], out.lost, f) && get(a[3], out.jitter_sum_us, f) &&
         get(a[4], out.jitter_count, f);
}

bool rd(const Value& v, SharedPgm& out, Fault& f, std::size_t skip) {
  static constexpr std::array<Field, 7> k{{{"owner", REQ},
                                           {"song_id", REQ},
                                           {"music", REQ},
                                           {"source", REQ},
                                           {"playing", REQ},
                                           {"position_s", REQ},
                                           {"length_s", REQ}}};
  Slots<7> a;
  return collect(v, skip, k, "struct SharedPgm", a, f) && get(a[0], out.owner, f) &&
         get(a[1], out.song_id, f) && get(a[2], out.music, f) && get(a[3], out.source, f) &&
         get(a[4], out.playing, f) && get(a[5], out.position_s, f) &&
         get(a[6], out.length_s, f);
}

bool rd(const Value& v, PgmSeek& out, Fault& f, std::size_t skip) {
  static constexpr std::array<Field, 4> k{
      {{"song_id", REQ}, {"request", REQ}, {"seconds", OPT}, {"playing", OPT}}};
  Slots<4> a;
  return collect(v, skip, k, "struct PgmSeek", a, f) && get(a[0], out.song_id, f) &&
         get(a[1], out.request, f) && get(a[2], out.seconds, f) && get(a[3], out.playing, f);
}

bool rd(const Value& v, Pgm& out, Fault& f, std::size_t skip) {
  static constexpr std::array<Field, 2> k{{{"track", REQ}, {"of", REQ}}};
  Slots<2> a;
  return collect(v, skip, k, "struct Pgm", a, f) && get(a[0], out.track, f) &&
         get(a[1], out.of, f);
}

bool rd(const Value& v, MetronomeChange& out, Fault& f, std::size_t skip) {
  static constexpr std::array<Field, 7> k{{{"on", OPT},
                                           {"bpm", OPT},
                                           {"subdivision", OPT},
                                           {"beats", OPT},
                                           {"accents", OPT},
                                           {"beat_one_ago_ms", OPT},
                                           {"own", OPT}}};
  Slots<7> a;
  return collect(v, skip, k, "struct MetronomeChange", a, f) && get(a[0], out.on, f) &&
         get(a[1], out.bpm, f) && get(a[2], out.subdivision, f) && get(a[3], out.beats, f) &&
         get(a[4], out.accents, f) && get(a[5], out.beat_one_ago_ms, f) &&
         get(a[6], out.own, f);
}

bool rd(const Value& v, MetronomeState& out, Fault& f, std::size_t skip) {
  static constexpr std::array<Field, 7> k{{{"on", REQ},
                                           {"bpm", REQ},
                                           {"subdivision", REQ},
                                           {"beats", REQ},
                                           {"accents", REQ},
                                           {"restart", OPT},
                                           {"of", OPT}}};
  Slots<7> a;
  return collect(v, skip, k, "struct MetronomeState", a, f) && get(a[0], out.on, f) &&
         get(a[1], out.bpm, f) && get(a[2], out.subdivision, f) && get(a[3], out.beats, f) &&
         get(a[4], out.accents, f) && get(a[5], out.restart, f) && get(a[6], out.of, f);
}

bool rd(const Value& v, SoloState& out, Fault& f, std::size_t skip) {
  static constexpr std::array<Field, 3> k{{{"v", REQ}, {"current", OPT}, {"queue", OPT}}};
  Slots<3> a;
  return collect(v, skip, k, "struct SoloState", a, f) && get(a[0], out.v, f) &&
         get(a[1], out.current, f) && get(a[2], out.queue, f);
}

bool rd(const Value& v, FaderChange& out, Fault& f, std::size_t skip) {
  static constexpr std::array<Field, 4> k{{{"id", REQ}, {"db", OPT}, {"pan", OPT}, {"mute", OPT}}};
  Slots<4> a;
  return collect(v, skip, k, "struct FaderChange", a, f) && get(a[0], out.id, f) &&
         get(a[1], out.db, f) && get(a[2], out.pan, f) && get(a[3], out.mute, f);
}

bool rd(const Value& v, LiveMixChange& out, Fault& f, std::size_t skip) {
  static constexpr std::array<Field, 3> k{{{"master_db", OPT}, {"faders", OPT}, {"reverb", OPT}}};
  Slots<3> a;
  return collect(v, skip, k, "struct LiveMixChange", a, f) && get(a[0], out.master_db, f) &&
         get(a[1], out.faders, f) && get(a[2], out.reverb, f);
}

bool rd(const Value& v, Segment& out, Fault& f, std::size_t skip) {
  static constexpr std::array<Field, 2> k{{{"epoch", REQ}, {"seq", REQ}}};
  Slots<2> a;
  return collect(v, skip, k, "struct Segment", a, f) && get(a[0], out.epoch, f) &&
         get(a[1], out.seq, f);
}

bool rd(const Value& v, RoomSnapshot& out, Fault& f, std::size_t skip) {
  static constexpr std::array<Field, 16> k{{{"pgm", OPT},
                                            {"pgm_seek", OPT},
                                            {"pgm_seek_ack", OPT},
                                            {"you", REQ},
                                            {"host", OPT},
                                            {"capacity", REQ},
                                            {"remaining_s", OPT},
                                            {"metronome", REQ},
                                            {"beat_one_ago_ms", OPT},
                                            {"roster", REQ},
                                            {"members", REQ},
                                            {"hidden", OPT},
                                            {"live", OPT},
                                            {"mixer", OPT},
                                            {"foh", OPT},
                                            {"mix", OPT}}};
  Slots<16> a;
  return collect(v, skip, k, "struct RoomSnapshot", a, f) && get(a[0], out.pgm, f) &&
         get(a[1], out.pgm_seek, f) && get(a[2], out.pgm_seek_ack, f) &&
         get(a[3], out.you, f) && get(a[4], out.host, f) && get(a[5], out.capacity, f) &&
         get(a[6], out.remaining_s, f) && get(a[7], out.metronome, f) &&
         get(a[8], out.beat_one_ago_ms, f) && get(a[9], out.roster, f) &&
         get(a[10], out.members, f) && get(a[11], out.hidden, f) && get(a[12], out.live, f) &&
         get(a[13], out.mixer, f) && get(a[14], out.foh, f) && get(a[15], out.mix, f);
}

// ---- tuple records --------------------------------------------------------------------

bool rd_totals(const std::vector<Value>& items, std::size_t at, LinkTotals& out, Fault& f) {
  return rd(items[at], out.pkts, f) && rd(items[at + 1], out.late, f) &&
         rd(items[at + 2], out.lost, f) && rd(items[at + 3], out.jitter_sum_us, f) &&
         rd(items[at + 4], out.jitter_count, f);
}

bool rd(const Value& v, PongMember& out, Fault& f) {
  if (v.kind != Kind::array) return wrong(v, "a tuple of size 12", f);
  if (v.items.size() != 12) {
    return fail(f, "invalid length " + std::to_string(v.items.size()) +
                       ", expected a tuple of size 12");
  }
  return rd(v.items[0], out.id, f) && get(&v.items[1], out.rtt_ms, f) &&
         rd_totals(v.items, 2, out.up, f) && rd_totals(v.items, 7, out.down, f);
}

bool rd(const Value& v, AudienceSpot& out, Fault& f) {
  // Elements after the fourth are not read.
  if (v.kind != Kind::array) return wrong(v, "a tuple of size 4", f);
  if (v.items.size() < 4) {
    return fail(f, "invalid length " + std::to_string(v.items.size()) +
                       ", expected a tuple of size 4");
  }
  return rd(v.items[0], out.id, f) && rd(v.items[1], out.x, f) && rd(v.items[2], out.y, f) &&
         rd(v.items[3], out.d, f);
}

bool rd(const Value& v, LiveMixFader& out, Fault& f) {
  // Elements after the fourth are not read.
  if (v.kind != Kind::array) return wrong(v, "a tuple of size 4", f);
  if (v.items.size() < 4) {
    return fail(f, "invalid length " + std::to_string(v.items.size()) +
                       ", expected a tuple of size 4");
  }
  return rd(v.items[0], out.id, f) && rd(v.items[1], out.db, f) && rd(v.items[2], out.pan, f) &&
         rd(v.items[3], out.mute, f);
}

// ---- the messages' own fields ---------------------------------------------------------

// Unit messages: an object's other keys are ignored; the array form holds the tag alone.
bool rd_unit(const Value& v, Fault& f, std::size_t skip) {
  if (v.kind == Kind::array && v.items.size() > skip) {
    return fail(f, "invalid length " + std::to_string(v.items.size() - skip) +
                       ", expected a unit variant");
  }
  return true;
}
bool rd(const Value& v, Kicked&, Fault& f, std::size_t skip) { return rd_unit(v, f, skip); }
bool rd(const Value& v, TakePgm&, Fault& f, std::size_t skip) { return rd_unit(v, f, skip); }
bool rd(const Value& v, Leave&, Fault& f, std::size_t skip) { return rd_unit(v, f, skip); }
bool rd(const Value& v, Reveal&, Fault& f, std::size_t skip) { return rd_unit(v, f, skip); }

bool rd(const Value& v, Ping& out, Fault& f, std::size_t skip) {
  static constexpr std::array<Field, 15> k{{{"rtt_ms", OPT},
                                            {"instrument", OPT},
                                            {"pgm", OPT},
                                            {"metronome", OPT},
                                            {"at", OPT},
                                            {"echo", OPT},
                                            {"link", OPT},
                                            {"roster_seen", OPT},
                                            {"t", OPT},
                                            {"muted", OPT},
                                            {"echo_paused", OPT},
                                            {"net", OPT},
                                            {"geo", OPT},
                                            {"cb", OPT},
                                            {"jb", OPT}}};
  Slots<15> a;
  if (!(collect(v, skip, k, "struct Ping", a, f) && get(a[0], out.rtt_ms, f) &&
        get(a[1], out.instrument, f) && get(a[2], out.pgm, f) && get(a[3], out.metronome, f) &&
        get(a[4], out.at, f) && get(a[5], out.echo, f) && get(a[6], out.link, f) &&
        get(a[7], out.roster_seen, f) && get(a[8], out.t, f) && get(a[9], out.muted, f) &&
        get(a[10], out.echo_paused, f) && get(a[11], out.net, f) && get(a[12], out.geo, f))) {
    return false;
  }
  // The two figure arrays never fail the message.
  if (a[13] != nullptr) out.cb = read_opt_pair(*a[13]);
  if (a[14] != nullptr) out.jb = read_quad_list(*a[14]);
  return true;
}

bool rd(const Value& v, Roster& out, Fault& f, std::size_t skip) {
  static constexpr std::array<Field, 4> k{
      {{"v", REQ}, {"part", REQ}, {"of", REQ}, {"members", REQ}}};
  Slots<4> a;
  return collect(v, skip, k, "struct Roster", a, f) && get(a[0], out.v, f) &&
         get(a[1], out.part, f) && get(a[2], out.of, f) && get(a[3], out.members, f);
}

bool rd(const Value& v, Closed& out, Fault& f, std::size_t skip) {
  static constexpr std::array<Field, 1> k{{{"why", REQ}}};
  Slots<1> a;
  return collect(v, skip, k, "struct Closed", a, f) && get(a[0], out.why, f);
}

bool rd(const Value& v, PgmUpdate& out, Fault& f, std::size_t skip) {
  static constexpr std::array<Field, 3> k{{{"pgm", OPT}, {"seq", REQ}, {"seek_ack", REQ}}};
  Slots<3> a;
  return collect(v, skip, k, "struct PgmUpdate", a, f) && get(a[0], out.pgm, f) &&
         get(a[1], out.seq, f) && get(a[2], out.seek_ack, f);
}

bool rd(const Value& v, PgmSync& out, Fault& f, std::size_t skip) {
  static constexpr std::array<Field, 4> k{{{"v", REQ}, {"pgm", OPT}, {"seek", OPT}, {"ack", OPT}}};
  Slots<4> a;
  return collect(v, skip, k, "struct PgmSync", a, f) && get(a[0], out.v, f) &&
         get(a[1], out.pgm, f) && get(a[2], out.seek, f) && get(a[3], out.ack, f);
}

bool rd(const Value& v, SeekPgm& out, Fault& f, std::size_t skip) {
  static constexpr std::array<Field, 5> k{{{"owner", REQ},
                                           {"song_id", REQ},
                                           {"request", REQ},
                                           {"seconds", OPT},
                                           {"playing", OPT}}};
  Slots<5> a;
  return collect(v, skip, k, "struct SeekPgm", a, f) && get(a[0], out.owner, f) &&
         get(a[1], out.song_id, f) && get(a[2], out.request, f) && get(a[3], out.seconds, f) &&
         get(a[4], out.playing, f);
}

bool rd(const Value& v, PgmTaken& out, Fault& f, std::size_t skip) {
  static constexpr std::array<Field, 1> k{{{"by", REQ}}};
  Slots<1> a;
  return collect(v, skip, k, "struct PgmTaken", a, f) && get(a[0], out.by, f);
}

bool rd(const Value& v, Pong& out, Fault& f, std::size_t skip) {
  static constexpr std::array<Field, 3> k{{{"t", REQ}, {"hold_us", REQ}, {"members", REQ}}};
  Slots<3> a;
  return collect(v, skip, k, "struct Pong", a, f) && get(a[0], out.t, f) &&
         get(a[1], out.hold_us, f) && get(a[2], out.members, f);
}

bool rd(const Value& v, Move& out, Fault& f, std::size_t skip) {
  static constexpr std::array<Field, 1> k{{{"at", REQ}}};
  Slots<1> a;
  return collect(v, skip, k, "struct Move", a, f) && get(a[0], out.at, f);
}

bool rd(const Value& v, Moved& out, Fault& f, std::size_t skip) {
  static constexpr std::array<Field, 2> k{{{"id", REQ}, {"at", REQ}}};
  Slots<2> a;
  return collect(v, skip, k, "struct Moved", a, f) && get(a[0], out.id, f) &&
         get(a[1], out.at, f);
}

bool rd(const Value& v, Refused& out, Fault& f, std::size_t skip) {
  static constexpr std::array<Field, 1> k{{{"why", REQ}}};
  Slots<1> a;
  return collect(v, skip, k, "struct Refused", a, f) && get(a[0], out.why, f);
}

bool rd(const Value& v, AudienceSpots& out, Fault& f, std::size_t skip) {
  static constexpr std::array<Field, 3> k{{{"part", REQ}, {"of", REQ}, {"spots", REQ}}};
  Slots<3> a;
  return collect(v, skip, k, "struct AudienceSpots", a, f) && get(a[0], out.part, f) &&
         get(a[1], out.of, f) && get(a[2], out.spots, f);
}

bool rd(const Value& v, LiveMix& out, Fault& f, std::size_t skip) {
  static constexpr std::array<Field, 4> k{
      {{"v", REQ}, {"master_db", REQ}, {"faders", REQ}, {"reverb", OPT}}};
  Slots<4> a;
  return collect(v, skip, k, "struct LiveMix", a, f) && get(a[0], out.v, f) &&
         get(a[1], out.master_db, f) && get(a[2], out.faders, f) && get(a[3], out.reverb, f);
}

bool rd(const Value& v, Solo& out, Fault& f, std::size_t skip) {
  static constexpr std::array<Field, 3> k{{{"action", REQ}, {"request", REQ}, {"of", OPT}}};
  Slots<3> a;
  return collect(v, skip, k, "struct Solo", a, f) && get(a[0], out.action, f) &&
         get(a[1], out.request, f) && get(a[2], out.of, f);
}

bool rd(const Value& v, SoloSync& out, Fault& f, std::size_t skip) {
  static constexpr std::array<Field, 2> k{{{"solo", REQ}, {"ack", OPT}}};
  Slots<2> a;
  return collect(v, skip, k, "struct SoloSync", a, f) && get(a[0], out.solo, f) &&
         get(a[1], out.ack, f);
}

bool rd(const Value& v, Emote& out, Fault& f, std::size_t skip) {
  static constexpr std::array<Field, 1> k{{{"kind", REQ}}};
  Slots<1> a;
  return collect(v, skip, k, "struct Emote", a, f) && get(a[0], out.kind, f);
}

bool rd(const Value& v, Emoted& out, Fault& f, std::size_t skip) {
  static constexpr std::array<Field, 2> k{{{"id", REQ}, {"kind", REQ}}};
  Slots<2> a;
  return collect(v, skip, k, "struct Emoted", a, f) && get(a[0], out.id, f) &&
         get(a[1], out.kind, f);
}

// ---- the message ----------------------------------------------------------------------

using Alternatives = decltype(Control::v);
constexpr std::size_t kVariants = std::variant_size_v<Alternatives>;
using BodyReader = bool (*)(const Value&, std::size_t, Control&, Fault&);

template <std::size_t I>
bool read_body(const Value& src, std::size_t skip, Control& out, Fault& f) {
  std::variant_alternative_t<I, Alternatives> body{};
  if (!rd(src, body, f, skip)) return false;
  out.v.template emplace<I>(std::move(body));
  return true;
}

template <std::size_t... I>
constexpr std::array<BodyReader, kVariants> body_readers(std::index_sequence<I...>) {
  return {&read_body<I>...};
}
constexpr auto kBodyReaders = body_readers(std::make_index_sequence<kVariants>{});

bool find_tag(const Value& v, std::size_t& index, Fault& f) {
  if (v.kind != Kind::text) return wrong(v, "a variant tag", f);
  for (std::size_t i = 0; i < kVariants; ++i) {
    if (tag(i) == v.s) {
      index = i;
      return true;
    }
  }
  std::string m = "unknown variant `" + v.s + "`, expected one of ";
  for (std::size_t i = 0; i < kVariants; ++i) {
    if (i > 0) m += ", ";
    m += "`" + std::string(tag(i)) + "`";
  }
  return fail(f, std::move(m));
}

}  // namespace

std::optional<CallbackSizes> read_opt_pair(const json::Value& value) {
  if (value.kind != Kind::array || value.items.size() < 2) return std::nullopt;
  const Value& a = value.items[0];
  const Value& b = value.items[1];
  if (a.kind != Kind::u64 || a.u > 0xFFFFFFFFu || b.kind != Kind::u64 || b.u > 0xFFFFFFFFu) {
    return std::nullopt;
  }
  return CallbackSizes{static_cast<std::uint32_t>(a.u), static_cast<std::uint32_t>(b.u)};
}

std::vector<JbEntry> read_quad_list(const json::Value& value) {
  std::vector<JbEntry> out;
  if (value.kind != Kind::array) return out;
  const auto fits = [](const Value& v, std::uint64_t max) {
    return v.kind == Kind::u64 && v.u <= max;
  };
  for (const Value& e : value.items) {
    if (e.kind != Kind::array || e.items.size() < 4) continue;
    const auto& q = e.items;
    if (!fits(q[0], 0xFFFF) || !fits(q[1], 0xFFFF) || !fits(q[2], 0xFFFFFFFFu) ||
        !fits(q[3], 0xFFFFFFFFu)) {
      continue;
    }
    out.push_back(JbEntry{static_cast<std::uint16_t>(q[0].u), static_cast<std::uint16_t>(q[1].u),
                          static_cast<std::uint32_t>(q[2].u), static_cast<std::uint32_t>(q[3].u)});
  }
  return out;
}

std::expected<std::vector<LiveMixFader>, json::Error> read_fader_states(const json::Value& value) {
  std::vector<LiveMixFader> out;
  Fault f;
  if (!rd(value, out, f)) return std::unexpected(json::Error{std::move(f)});
  return out;
}

std::expected<Control, json::Error> read_json(std::span<const std::uint8_t> body) {
  std::expected<Value, json::Error> tree = json::parse(body);
  if (!tree) return std::unexpected(std::move(tree.error()));
  const Value& root = *tree;

  Fault f;
  std::size_t index = 0;
  std::size_t skip = 0;
  if (root.kind == Kind::object) {
    // "type" may stand anywhere; the parser has already unescaped the keys.
    const Value* type = nullptr;
    for (const auto& [key, value] : root.members) {
      if (key != "type") continue;
      if (type != nullptr) return std::unexpected(json::Error{"duplicate field `type`"});
      type = &value;
    }
    if (type == nullptr) return std::unexpected(json::Error{"missing field `type`"});
    if (!find_tag(*type, index, f)) return std::unexpected(json::Error{std::move(f)});
  } else if (root.kind == Kind::array && !root.items.empty()) {
    // The positional form: the tag, then the fields in declaration order.
    if (!find_tag(root.items[0], index, f)) return std::unexpected(json::Error{std::move(f)});
    skip = 1;
  } else {
    return std::unexpected(json::Error{describe(root) + ", expected a control message"});
  }

  Control out;
  if (!kBodyReaders[index](root, skip, out, f)) return std::unexpected(json::Error{std::move(f)});
  return out;
}

std::expected<Control, json::Error> read_json(std::string_view body) {
  return read_json(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
}

}  // namespace vt::control
