// Writing of control messages, the small conversions their writers need, and the identifier
// rules. Reading lives in control_read.cpp. Nothing here runs on the audio threads.
#include "core/control/control.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <type_traits>

#include "core/json/text.h"

namespace vt::control {
namespace {

using json::Writer;

// Indexed by the position of the alternative in Control::v, so both lists must keep the same
// order. Type names do not always reveal a slip: index 2, "state", is RoomSnapshot, and index 18,
// "segment_done", is Segment.
constexpr std::array<std::string_view, 25> kTags = {
    "ping",     "metronome",    "state",     "roster",         "kicked",       "closed",
    "take_pgm", "pgm_update",   "pgm_sync",  "seek_pgm",       "pgm_taken",    "pong",
    "move",     "moved",        "refused",   "leave",          "reveal",       "audience_spots",
    "segment_done", "set_live_mix", "live_mix", "solo",        "solo_sync",    "emote",
    "emoted"};
// Compares counts only, not order. A new alternative stops the build here until the 25 is raised;
// its word must then go in at the same position, because a forgotten one would leave an empty view
// at the end.
static_assert(kTags.size() == std::variant_size_v<decltype(Control::v)>);

// Relies on the enum counting up from 0 in the order of `names`. A value past the end gives an
// empty text instead of a read outside the array.
template <std::size_t N, class E>
std::string_view pick(const std::array<std::string_view, N>& names, E v) {
  const auto i = static_cast<std::size_t>(v);
  return i < N ? names[i] : std::string_view{};
}

// ---- values --------------------------------------------------------------------------------

// Declared first: records and containers call them for their parts.
template <Record R>
void put(Writer& w, const R& v);
template <class T>
void put(Writer& w, const std::optional<T>& v);
template <class T>
void put(Writer& w, const std::vector<T>& v);

void put(Writer& w, bool v) { w.boolean(v); }
// bool counts as integral too; keeping it out leaves flags to the overload above, which writes
// true or false.
template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
void put(Writer& w, T v) {
  // A negative number must take the signed path: -60 turned into 64 unsigned bits would be written
  // as 18446744073709551556.
  if constexpr (std::is_signed_v<T>) {
    w.i64(v);
  } else {
    w.u64(v);
  }
}
void put(Writer& w, float v) { w.f32(v); }
void put(Writer& w, double v) { w.f64(v); }
void put(Writer& w, const std::string& v) { w.text(v); }
template <class E>
  requires std::is_enum_v<E>
void put(Writer& w, E v) {
  // A value outside its set would go out as an empty string, hence write_json's demand for
  // declared values.
  w.text(word(v));
}

template <class T>
void put(Writer& w, const std::optional<T>& v) {
  // In an object, an absent `lean` field is dropped before this point, so null appears for `opt`
  // fields and within tuples.
  if (v) {
    put(w, *v);
  } else {
    w.null();
  }
}

template <class T>
void put(Writer& w, const std::vector<T>& v) {
  w.begin_array();
  for (const T& e : v) put(w, e);
  w.end_array();
}

// ---- records: their lists walked --------------------------------------------------------------

template <Record R>
void members(Writer& w, const R& r) {
  // Writes the pairs without the braces, so that write_json can put "type" into the same object.
  // The test for leaving out comes before the key, as a key without a value would break the JSON.
  // A default Ping leaves out all its fields.
  R::fields([&](std::string_view key, auto member, auto rule) {
    static_assert(decltype(rule)::rule != Rule::spread, "only a tuple spreads a record");
    if (left_out(rule, r.*member)) return;
    w.key(key);
    put(w, r.*member);
  });
}

// A tuple's values, a spread record's among them.
template <Record R>
void elements(Writer& w, const R& r) {
  // Nothing is left out here, because in an array the position tells the field: dropping an absent
  // rtt_ms would shift all the totals after it. A PongMember writes id, rtt_ms and twice five
  // totals, 12 values.
  R::fields([&](std::string_view, auto member, auto rule) {
    if constexpr (decltype(rule)::rule == Rule::spread) {
      // Recurses without brackets of its own, so the inner values stand in line with the outer
      // ones.
      elements(w, r.*member);
    } else {
      put(w, r.*member);
    }
  });
}

template <Record R>
void put(Writer& w, const R& v) {
  // Chosen at compile time. Both tuple forms are written alike; they differ only in how reading
  // treats extra elements.
  if constexpr (form_of<R>() == Form::object) {
    w.begin_object();
    members(w, v);
    w.end_object();
  } else {
    w.begin_array();
    elements(w, v);
    w.end_array();
  }
}

}  // namespace

// In this and the following sets the words stand in the order of the enum's values. Reordering one
// side alone would compile and send wrong words.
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

// The bound also covers std::variant_npos, the index of a variant without a value.
std::string_view tag(std::size_t index) {
  return index < kTags.size() ? kTags[index] : std::string_view{};
}

std::string_view tag(const Control& message) { return tag(message.v.index()); }

// The body goes through members() and not put(), which would open a second object. A Move to 3, 4
// facing left becomes {"type":"move","at":{"x":3,"y":4,"d":"left"}}. A message record must
// therefore have no field keyed "type".
void write_json(const Control& message, std::vector<std::uint8_t>& out) {
  Writer w(out);
  w.begin_object();
  w.key("type");
  w.text(tag(message));
  std::visit([&w](const auto& body) { members(w, body); }, message.v);
  w.end_object();
}

// ---- helpers for writers ------------------------------------------------------------------

std::uint32_t saturate_u32(std::uint64_t v) {
  // Clamped before narrowing: a bare cast would turn 4294967296 into 0, and a running total would
  // seem to start over.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, 0xFFFFFFFFu));
}

LinkTotals link_totals(std::uint64_t pkts, std::uint64_t late, std::uint64_t lost,
                       std::uint64_t jitter_sum_us, std::uint64_t jitter_count) {
  // Filled by position, so the order must follow LinkTotals' members; the compiler would accept
  // two exchanged counts.
  return LinkTotals{saturate_u32(pkts), saturate_u32(late), saturate_u32(lost), jitter_sum_us,
                    saturate_u32(jitter_count)};
}

std::uint16_t wanted_delay_tenths(std::int64_t samples) {
  // samples * 10000 / 48000 = samples * 5 / 24; rounding half up is half away from zero here
  // because negatives clamp to 0 anyway. Anything past 65535 tenths clamps before it can
  // overflow the multiplication.
  if (samples <= 0) return 0;
  // The first count that would round to 65536: (3145680 + 24) / 10 + 1 = 314571, while 314570
  // still gives 65535.
  constexpr std::int64_t kTopSamples = (65535 * 48 + 24) / 10 + 1;
  if (samples >= kTopSamples) return 65535;
  // Adding 24, half the divisor, rounds to nearest: 12 samples are 2.5 tenths and give 144 / 48 =
  // 3; 64 samples give 664 / 48 = 13.
  const std::int64_t tenths = (samples * 10 + 24) / 48;
  return static_cast<std::uint16_t>(std::min<std::int64_t>(tenths, 65535));
}

std::string music_label(std::string_view name) {
  // Counts scalar values, not bytes, so the result can take up to 320 bytes of UTF-8.
  return std::string(text::first_scalars(name, 80));
}

// ---- identifier rules ---------------------------------------------------------------------

std::optional<std::string> valid_name(std::string_view text) {
  // Length and characters are judged after trimming, and the trimmed text is what comes back.
  const std::string_view t = text::trim(text);
  if (t.empty() || t.size() > 120) return std::nullopt;
  for (char c : t) {
    // Explicit ranges do not depend on the locale, and they refuse the bytes of non-ASCII
    // characters.
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '=' || c == ',' || c == '.' || c == '_' || c == '-';
    if (!ok) return std::nullopt;
  }
  return std::string(t);
}

bool valid_slug(std::string_view text) {
  // The empty test has to precede front() and back(), which are undefined on an empty view.
  if (text.empty() || text.size() > 32) return false;
  if (text.front() == '-' || text.back() == '-') return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

std::string id_to_hex(std::string_view text) {
  // 16 bytes are 128 bits, which need 22 characters of 6 bits, with 4 bits to spare. Text of
  // another length, such as a finished 36-character UUID, passes through.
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
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits: 32 digits and 4
    // hyphens fill the 36 reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bin[i] >> 4]);
    out.push_back(kHex[bin[i] & 0xF]);
  }
  return out;
}

}  // namespace vt::control
