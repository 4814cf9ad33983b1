// Writing of control messages, the small conversions their writers need, and the identifier
// rules. Reading lives in control_read.cpp. Nothing here runs on the audio threads.
#include "core/control/control.h"

#include <sodium.h>

#include <algorithm>
#include <array>

#include "core/json/text.h"

namespace vt::control {
namespace {

using json::Writer;

constexpr std::array<std::string_view, 25> kTags = {
    "ping",     "metronome",    "state",     "roster",         "kicked",       "closed",
    "take_pgm", "pgm_update",   "pgm_sync",  "seek_pgm",       "pgm_taken",    "pong",
    "move",     "moved",        "refused",   "leave",          "reveal",       "audience_spots",
    "segment_done", "set_live_mix", "live_mix", "solo",        "solo_sync",    "emote",
    "emoted"};
static_assert(kTags.size() == std::variant_size_v<decltype(Control::v)>);

template <std::size_t N, class E>
std::string_view pick(const std::array<std::string_view, N>& names, E v) {
  const auto i = static_cast<std::size_t>(v);
  return i < N ? names[i] : std::string_view{};
}

// ---- small value writers -----------------------------------------------------------------

void put_u(Writer& w, std::string_view k, std::uint64_t v) {
  w.key(k);
  w.u64(v);
}
void put_i(Writer& w, std::string_view k, std::int64_t v) {
  w.key(k);
  w.i64(v);
}
void put_f64(Writer& w, std::string_view k, double v) {
  w.key(k);
  w.f64(v);
}
void put_f32(Writer& w, std::string_view k, float v) {
  w.key(k);
  w.f32(v);
}
void put_text(Writer& w, std::string_view k, std::string_view v) {
  w.key(k);
  w.text(v);
}
void put_bool(Writer& w, std::string_view k, bool v) {
  w.key(k);
  w.boolean(v);
}
// Booleans that default to false travel only when true.
void put_flag(Writer& w, std::string_view k, bool v) {
  if (v) put_bool(w, k, true);
}
template <class E>
void put_word(Writer& w, std::string_view k, E v) {
  w.key(k);
  w.text(word(v));
}

// ---- records (the members only; the caller opens and closes the object) ------------------

// Declared first: the templates below call them for nested records.
void fields(Writer& w, const Spot& v);
void fields(Writer& w, const Pgm& v);
void fields(Writer& w, const LinkTotals& v);
void fields(Writer& w, const Wifi& v);
void fields(Writer& w, const Net& v);
void fields(Writer& w, const Geo& v);
void fields(Writer& w, const SharedPgm& v);
void fields(Writer& w, const PgmSeek& v);
void fields(Writer& w, const MetronomeChange& v);
void fields(Writer& w, const MetronomeState& v);
void fields(Writer& w, const SoloState& v);
void fields(Writer& w, const FaderChange& v);
void fields(Writer& w, const LiveMixChange& v);
void fields(Writer& w, const Segment& v);
void fields(Writer& w, const Presence& v);
void fields(Writer& w, const Live& v);
void fields(Writer& w, const RosterMember& v);
void fields(Writer& w, const RoomSnapshot& v);


void fields(Writer& w, const Spot& s) {
  put_u(w, "x", s.x);
  put_u(w, "y", s.y);
  put_word(w, "d", s.d);
}

void fields(Writer& w, const Pgm& p) {
  put_word(w, "track", p.track);
  put_u(w, "of", p.of);
}

void fields(Writer& w, const LinkTotals& t) {
  put_u(w, "pkts", t.pkts);
  put_u(w, "late", t.late);
  put_u(w, "lost", t.lost);
  put_u(w, "jitter_sum_us", t.jitter_sum_us);
  put_u(w, "jitter_count", t.jitter_count);
}

void fields(Writer& w, const Wifi& f) {
  put_i(w, "rssi_dbm", f.rssi_dbm);
  if (f.noise_dbm) put_i(w, "noise_dbm", *f.noise_dbm);
  if (f.band) put_text(w, "band", *f.band);
  if (f.channel) put_u(w, "channel", *f.channel);
  if (f.tx_mbps) put_f32(w, "tx_mbps", *f.tx_mbps);
}

template <class T>
void object(Writer& w, std::string_view k, const T& v) {
  w.key(k);
  w.begin_object();
  fields(w, v);
  w.end_object();
}
// Optional records: left out when absent.
template <class T>
void object(Writer& w, std::string_view k, const std::optional<T>& v) {
  if (v) object(w, k, *v);
}
// Optional records that travel as null when absent.
template <class T>
void object_or_null(Writer& w, std::string_view k, const std::optional<T>& v) {
  if (v) {
    object(w, k, *v);
  } else {
    w.key(k);
    w.null();
  }
}

void fields(Writer& w, const Net& n) {
  put_word(w, "kind", n.kind);
  object(w, "wifi", n.wifi);
}

void fields(Writer& w, const Geo& g) {
  if (g.country) put_text(w, "country", *g.country);
  if (g.region) put_text(w, "region", *g.region);
  if (g.city) put_text(w, "city", *g.city);
  if (g.asn) put_u(w, "asn", *g.asn);
  if (g.isp) put_text(w, "isp", *g.isp);
}

void fields(Writer& w, const SharedPgm& p) {
  put_u(w, "owner", p.owner);
  put_u(w, "song_id", p.song_id);
  put_text(w, "music", p.music);
  put_word(w, "source", p.source);
  put_bool(w, "playing", p.playing);
  put_f64(w, "position_s", p.position_s);
  put_f64(w, "length_s", p.length_s);
}

void fields(Writer& w, const PgmSeek& s) {
  put_u(w, "song_id", s.song_id);
  put_u(w, "request", s.request);
  if (s.seconds) put_f64(w, "seconds", *s.seconds);
  if (s.playing) put_bool(w, "playing", *s.playing);
}

void fields(Writer& w, const MetronomeChange& m) {
  if (m.on) put_bool(w, "on", *m.on);
  if (m.bpm) put_f64(w, "bpm", *m.bpm);
  if (m.subdivision) put_u(w, "subdivision", *m.subdivision);
  if (m.beats) put_u(w, "beats", *m.beats);
  if (m.accents) put_u(w, "accents", *m.accents);
  if (m.beat_one_ago_ms) put_u(w, "beat_one_ago_ms", *m.beat_one_ago_ms);
  put_flag(w, "own", m.own);
}

void fields(Writer& w, const MetronomeState& m) {
  put_bool(w, "on", m.on);
  put_f64(w, "bpm", m.bpm);
  put_u(w, "subdivision", m.subdivision);
  put_u(w, "beats", m.beats);
  put_u(w, "accents", m.accents);
  put_u(w, "restart", m.restart);
  if (m.of) put_u(w, "of", *m.of);
}

void fields(Writer& w, const SoloState& s) {
  put_u(w, "v", s.v);
  if (s.current) put_u(w, "current", *s.current);
  if (!s.queue.empty()) {
    w.key("queue");
    w.begin_array();
    for (std::uint16_t id : s.queue) w.u64(id);
    w.end_array();
  }
}

void fields(Writer& w, const FaderChange& f) {
  put_u(w, "id", f.id);
  if (f.db) put_f32(w, "db", *f.db);
  if (f.pan) put_f32(w, "pan", *f.pan);
  if (f.mute) put_bool(w, "mute", *f.mute);
}

void fields(Writer& w, const LiveMixChange& c) {
  if (c.master_db) put_f32(w, "master_db", *c.master_db);
  if (!c.faders.empty()) {
    w.key("faders");
    w.begin_array();
    for (const FaderChange& f : c.faders) {
      w.begin_object();
      fields(w, f);
      w.end_object();
    }
    w.end_array();
  }
  if (c.reverb) put_u(w, "reverb", *c.reverb);
}

void fields(Writer& w, const Segment& s) {
  put_u(w, "epoch", s.epoch);
  put_u(w, "seq", s.seq);
}

void fields(Writer& w, const Presence& p) {
  put_u(w, "id", p.id);
  object(w, "at", p.at);
  put_flag(w, "lost", p.lost);
}

void fields(Writer& w, const Live& l) {
  put_text(w, "stream", l.stream);
  put_flag(w, "paused", l.paused);
  put_u(w, "audience", l.audience);
}

void fields(Writer& w, const RosterMember& m) {
  put_u(w, "id", m.id);
  put_text(w, "name", m.name);
  if (m.account) put_text(w, "account", *m.account);
  if (m.look) put_text(w, "look", *m.look);
  put_flag(w, "metronome", m.metronome);
  if (m.metronome_of) put_u(w, "metronome_of", *m.metronome_of);
  put_flag(w, "gm", m.gm);
  object(w, "pgm", m.pgm);
  put_flag(w, "muted", m.muted);
  put_flag(w, "echo_paused", m.echo_paused);
  if (m.net) put_word(w, "net", *m.net);
  object(w, "geo", m.geo);
  if (m.seat != SeatKind::player) put_word(w, "seat", m.seat);
}

template <class T>
void list(Writer& w, std::string_view k, const std::vector<T>& items) {
  w.key(k);
  w.begin_array();
  for (const T& item : items) {
    w.begin_object();
    fields(w, item);
    w.end_object();
  }
  w.end_array();
}

void fields(Writer& w, const RoomSnapshot& s) {
  object(w, "pgm", s.pgm);
  object(w, "pgm_seek", s.pgm_seek);
  if (s.pgm_seek_ack) put_u(w, "pgm_seek_ack", *s.pgm_seek_ack);
  put_u(w, "you", s.you);
  if (s.host) put_u(w, "host", *s.host);
  put_u(w, "capacity", s.capacity);
  if (s.remaining_s) put_u(w, "remaining_s", *s.remaining_s);
  object(w, "metronome", s.metronome);
  if (s.beat_one_ago_ms) put_u(w, "beat_one_ago_ms", *s.beat_one_ago_ms);
  put_u(w, "roster", s.roster);
  list(w, "members", s.members);
  put_flag(w, "hidden", s.hidden);
  object(w, "live", s.live);
  if (s.mixer) put_u(w, "mixer", *s.mixer);
  if (s.foh) put_u(w, "foh", *s.foh);
  object(w, "mix", s.mix);
}

void totals_elements(Writer& w, const LinkTotals& t) {
  w.u64(t.pkts);
  w.u64(t.late);
  w.u64(t.lost);
  w.u64(t.jitter_sum_us);
  w.u64(t.jitter_count);
}

// ---- the messages' own fields -------------------------------------------------------------

void fields(Writer& w, const Ping& p) {
  if (p.rtt_ms) put_f64(w, "rtt_ms", *p.rtt_ms);
  if (p.instrument) put_text(w, "instrument", *p.instrument);
  object(w, "pgm", p.pgm);
  put_flag(w, "metronome", p.metronome);
  object(w, "at", p.at);
  put_flag(w, "echo", p.echo);
  object(w, "link", p.link);
  if (p.roster_seen) put_u(w, "roster_seen", *p.roster_seen);
  if (p.t) put_u(w, "t", *p.t);
  put_flag(w, "muted", p.muted);
  put_flag(w, "echo_paused", p.echo_paused);
  object(w, "net", p.net);
  object(w, "geo", p.geo);
  if (p.cb) {
    w.key("cb");
    w.begin_array();
    w.u64(p.cb->input);
    w.u64(p.cb->output);
    w.end_array();
  }
  if (!p.jb.empty()) {
    w.key("jb");
    w.begin_array();
    for (const JbEntry& e : p.jb) {
      w.begin_array();
      w.u64(e.id);
      w.u64(e.wanted);
      w.u64(e.breaks);
      w.u64(e.pauses);
      w.end_array();
    }
    w.end_array();
  }
}

void fields(Writer&, const Kicked&) {}
void fields(Writer&, const TakePgm&) {}
void fields(Writer&, const Leave&) {}
void fields(Writer&, const Reveal&) {}

void fields(Writer& w, const Roster& r) {
  put_u(w, "v", r.v);
  put_u(w, "part", r.part);
  put_u(w, "of", r.of);
  list(w, "members", r.members);
}

void fields(Writer& w, const Closed& c) { put_word(w, "why", c.why); }

void fields(Writer& w, const PgmUpdate& u) {
  object_or_null(w, "pgm", u.pgm);
  put_u(w, "seq", u.seq);
  put_u(w, "seek_ack", u.seek_ack);
}

void fields(Writer& w, const PgmSync& s) {
  put_u(w, "v", s.v);
  object_or_null(w, "pgm", s.pgm);
  object_or_null(w, "seek", s.seek);
  w.key("ack");
  if (s.ack) {
    w.u64(*s.ack);
  } else {
    w.null();
  }
}

void fields(Writer& w, const SeekPgm& s) {
  put_u(w, "owner", s.owner);
  put_u(w, "song_id", s.song_id);
  put_u(w, "request", s.request);
  if (s.seconds) put_f64(w, "seconds", *s.seconds);
  if (s.playing) put_bool(w, "playing", *s.playing);
}

void fields(Writer& w, const PgmTaken& t) { put_u(w, "by", t.by); }

void fields(Writer& w, const Pong& p) {
  put_u(w, "t", p.t);
  put_u(w, "hold_us", p.hold_us);
  w.key("members");
  w.begin_array();
  for (const PongMember& m : p.members) {
    w.begin_array();
    w.u64(m.id);
    if (m.rtt_ms) {
      w.f64(*m.rtt_ms);
    } else {
      w.null();
    }
    totals_elements(w, m.up);
    totals_elements(w, m.down);
    w.end_array();
  }
  w.end_array();
}

void fields(Writer& w, const Move& m) { object(w, "at", m.at); }

void fields(Writer& w, const Moved& m) {
  put_u(w, "id", m.id);
  object(w, "at", m.at);
}

void fields(Writer& w, const Refused& r) { put_word(w, "why", r.why); }

void fields(Writer& w, const AudienceSpots& a) {
  put_u(w, "part", a.part);
  put_u(w, "of", a.of);
  w.key("spots");
  w.begin_array();
  for (const AudienceSpot& s : a.spots) {
    w.begin_array();
    w.u64(s.id);
    w.u64(s.x);
    w.u64(s.y);
    w.text(word(s.d));
    w.end_array();
  }
  w.end_array();
}

void fields(Writer& w, const LiveMix& m) {
  put_u(w, "v", m.v);
  put_f32(w, "master_db", m.master_db);
  w.key("faders");
  w.begin_array();
  for (const LiveMixFader& f : m.faders) {
    w.begin_array();
    w.u64(f.id);
    w.f32(f.db);
    w.f32(f.pan);
    w.boolean(f.mute);
    w.end_array();
  }
  w.end_array();
  if (m.reverb != 0) put_u(w, "reverb", m.reverb);
}

void fields(Writer& w, const Solo& s) {
  put_word(w, "action", s.action);
  put_u(w, "request", s.request);
  if (s.of) put_u(w, "of", *s.of);
}

void fields(Writer& w, const SoloSync& s) {
  object(w, "solo", s.solo);
  if (s.ack) put_u(w, "ack", *s.ack);
}

void fields(Writer& w, const Emote& e) { put_word(w, "kind", e.kind); }

void fields(Writer& w, const Emoted& e) {
  put_u(w, "id", e.id);
  put_word(w, "kind", e.kind);
}

}  // namespace

std::string_view word(Facing v) {
  static constexpr std::array<std::string_view, 4> k{"up", "down", "left", "right"};
  return pick(k, v);
}
std::string_view word(SeatKind v) {
  static constexpr std::array<std::string_view, 3> k{"player", "audience", "foh"};
  return pick(k, v);
}
std::string_view word(SoloAction v) {
  static constexpr std::array<std::string_view, 7> k{"join", "cancel",    "start",  "pass",
                                                     "host_pass", "host_skip", "unknown"};
  return pick(k, v);
}
std::string_view word(CloseReason v) {
  static constexpr std::array<std::string_view, 5> k{"time_up", "host", "listen_stopped",
                                                     "foh_revoked", "replaced"};
  return pick(k, v);
}
std::string_view word(RefuseReason v) {
  static constexpr std::array<std::string_view, 6> k{"no_room",  "full",          "pgm_busy",
                                                     "kicked",   "audience_full", "foh_taken"};
  return pick(k, v);
}
std::string_view word(EmoteKind v) {
  static constexpr std::array<std::string_view, 4> k{"stick", "clap", "whistle", "unknown"};
  return pick(k, v);
}
std::string_view word(NetKind v) {
  static constexpr std::array<std::string_view, 5> k{"wired", "wifi", "hotspot", "mobile",
                                                     "unknown"};
  return pick(k, v);
}
std::string_view word(PgmSource v) {
  static constexpr std::array<std::string_view, 2> k{"file", "youtube"};
  return pick(k, v);
}
std::string_view word(PgmTrack v) {
  static constexpr std::array<std::string_view, 2> k{"music", "click"};
  return pick(k, v);
}

std::string_view tag(std::size_t index) {
  return index < kTags.size() ? kTags[index] : std::string_view{};
}

std::string_view tag(const Control& message) { return tag(message.v.index()); }

void write_json(const Control& message, std::vector<std::uint8_t>& out) {
  Writer w(out);
  w.begin_object();
  put_text(w, "type", tag(message));
  std::visit([&w](const auto& body) { fields(w, body); }, message.v);
  w.end_object();
}

// ---- helpers for writers ------------------------------------------------------------------

std::uint32_t saturate_u32(std::uint64_t v) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, 0xFFFFFFFFu));
}

LinkTotals link_totals(std::uint64_t pkts, std::uint64_t late, std::uint64_t lost,
                       std::uint64_t jitter_sum_us, std::uint64_t jitter_count) {
  return LinkTotals{saturate_u32(pkts), saturate_u32(late), saturate_u32(lost), jitter_sum_us,
                    saturate_u32(jitter_count)};
}

std::uint16_t wanted_delay_tenths(std::int64_t samples) {
  // samples * 10000 / 48000 = samples * 5 / 24; rounding half up is half away from zero here
  // because negatives clamp to 0 anyway. Anything past 65535 tenths clamps before it can
  // overflow the multiplication.
  if (samples <= 0) return 0;
  constexpr std::int64_t kTopSamples = (65535 * 48 + 24) / 10 + 1;
  if (samples >= kTopSamples) return 65535;
  const std::int64_t tenths = (samples * 10 + 24) / 48;
  return static_cast<std::uint16_t>(std::min<std::int64_t>(tenths, 65535));
}

std::string music_label(std::string_view name) {
  return std::string(text::first_scalars(name, 80));
}

// ---- identifier rules ---------------------------------------------------------------------

std::optional<std::string> valid_name(std::string_view text) {
  const std::string_view t = text::trim(text);
  if (t.empty() || t.size() > 120) return std::nullopt;
  for (char c : t) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '=' || c == ',' || c == '.' || c == '_' || c == '-';
    if (!ok) return std::nullopt;
  }
  return std::string(t);
}

bool valid_slug(std::string_view text) {
  if (text.empty() || text.size() > 32) return false;
  if (text.front() == '-' || text.back() == '-') return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

std::string id_to_hex(std::string_view text) {
  if (text.size() != 22) return std::string(text);
  // The URL-safe variant without padding refuses '=', '+', '/' and non-zero spare bits; a
  // null end pointer makes it refuse a text it cannot consume whole.
  std::array<unsigned char, 17> bin{};
  std::size_t len = 0;
  if (sodium_base642bin(bin.data(), bin.size(), text.data(), text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
      len != 16) {
    return std::string(text);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bin[i] >> 4]);
    out.push_back(kHex[bin[i] & 0xF]);
  }
  return out;
}

}  // namespace vt::control
