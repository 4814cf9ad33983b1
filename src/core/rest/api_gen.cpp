// The reply records are read from the JSON tree of json::parse. Members are walked in the
// order they arrive, so the first wrong type or repeated key is the one reported; missing
// keys are tested afterwards in declaration order.
#include "core/rest/api_gen.h"

#include <array>
#include <limits>

#include "core/json/json.h"

namespace vt::api_gen {
namespace {

using json::Kind;
using json::Value;

// One context serves one decode and is passed by reference through every nested reader. A reader
// that returns false has already called `fail`, so callers just return false in turn and the fault
// set deepest down comes out unchanged. The members are filled by position in `decode` and
// `read_chat_event`, so their order matters.
struct Ctx {
  std::string_view body;
  DecodeError error;
  // Records read from a tree that stands for a JSON map: a repeated key counts with its
  // last value instead of failing.
  bool last_wins = false;
  // When set, a chat line that does not read is left out and its fault kept here.
  std::vector<DecodeError>* skipped_lines = nullptr;

  // The result is false in every case, which lets a reader end with `return c.fail(...)`. The
  // offset counts into `body` and becomes a line and column here, so `body` must be the text the
  // tree was read from.
  bool fail(Fault fault, std::string text, std::size_t offset) {
    const auto [line, column] = json::line_column(body, offset);
    error = DecodeError{fault, std::move(text), line, column};
    return false;
  }
};

// Judges the number as it was written, not its value: `7` counts as an integer, while `7.0` and
// `7e0` do not. It says something only for values that carry `number_text`.
bool integer_text(const Value& v) {
  return v.number_text.find_first_of(".eE") == std::string::npos;
}

// What was found, in the reader's words. Texts are named by their kind alone.
std::string found(const Value& v) {
  switch (v.kind) {
    case Kind::null: return "null";
    case Kind::boolean: return v.b ? "boolean `true`" : "boolean `false`";
    case Kind::u64:
    case Kind::i64: return "integer `" + v.number_text + "`";
    case Kind::f64:
      // A float kind covers two spellings: `1.5` is named a floating point, while an integer with
      // too many digits for 64 bits is still named an integer.
      return (integer_text(v) ? "integer `" : "floating point `") + v.number_text + "`";
    case Kind::text: return "string";
    case Kind::array: return "sequence";
    case Kind::object: return "map";
  }
  return "value";
}

// For a value of the wrong kind. The place reported is where the value ends, not where it starts,
// because `v.end` is the offset used.
bool wrong_type(Ctx& c, const Value& v, std::string_view expected) {
  return c.fail(Fault::invalid_type, "invalid type: " + found(v) + ", expected " + std::string(expected), v.end);
}

// For a value of the right kind that the field cannot hold, such as 0 where a nonzero number is
// wanted. It differs from `wrong_type` in the fault and in the first words of the text.
bool wrong_value(Ctx& c, const Value& v, std::string_view expected) {
  return c.fail(Fault::invalid_value, "invalid value: " + found(v) + ", expected " + std::string(expected), v.end);
}

// ---- values ---------------------------------------------------------------------------

bool read(Ctx& c, const Value& v, std::string& out) {
  // The kind is tested before `out` is written, so a failed read leaves `out` as it was. The
  // number, boolean and time readers keep the same rule.
  if (v.kind != Kind::text) return wrong_type(c, v, "a string");
  out = v.s;
  return true;
}

bool read(Ctx& c, const Value& v, bool& out) {
  if (v.kind != Kind::boolean) return wrong_type(c, v, "a boolean");
  out = v.b;
  return true;
}

bool read(Ctx& c, const Value& v, std::int64_t& out) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (v.kind == Kind::i64) {
    out = v.i;
    return true;
  }
  // The bound has to be tested before the cast: 9223372036854775807 passes, while
  // 9223372036854775808 is still a valid u64 but does not fit and becomes an invalid value below.
  if (v.kind == Kind::u64 && v.u <= kMax) {
    out = static_cast<std::int64_t>(v.u);
    return true;
  }
  // An integer too large for 64 bits arrives as a float without fraction or exponent.
  if (v.kind == Kind::u64 || (v.kind == Kind::f64 && integer_text(v))) return wrong_value(c, v, "i64");
  // Numbers written with a fraction or exponent end here together with texts, lists and the rest,
  // so `1.0` is an invalid type, not an invalid value.
  return wrong_type(c, v, "i64");
}

// Badge numbers: 1 to 4294967295.
bool read_nonzero_u32(Ctx& c, const Value& v, std::uint32_t& out) {
  constexpr std::string_view kWhat = "a nonzero u32";
  if (v.kind == Kind::u64 && v.u >= 1 && v.u <= std::numeric_limits<std::uint32_t>::max()) {
    out = static_cast<std::uint32_t>(v.u);
    return true;
  }
  // Integers outside the range are a fault of value: 0 and 4294967296 arrive as u64, and any i64
  // kind is refused whatever it holds. `1.0` falls through to the type fault.
  if (v.kind == Kind::u64 || v.kind == Kind::i64 || (v.kind == Kind::f64 && integer_text(v))) {
    return wrong_value(c, v, kWhat);
  }
  return wrong_type(c, v, kWhat);
}

bool read(Ctx& c, const Value& v, datetime::Instant& out) {
  if (v.kind != Kind::text) return wrong_type(c, v, "an RFC 3339 formatted date and time string");
  auto at = datetime::parse_rfc3339(v.s);
  // A text that does not parse is an invalid value, and the date parser's own message becomes the
  // error text.
  if (!at) return c.fail(Fault::invalid_value, std::move(at.error()), v.end);
  out = *at;
  return true;
}

// The position of a word is its enumerator's number: `read_word` casts the index to `RoomRegion`
// and `region_word` indexes with the enumerator. A change of order or a new word must be made in
// both places alike.
constexpr std::array<std::string_view, 4> kRegions = {"taiwan", "hongkong", "tokyo", "osaka"};
// Follows the order of `RoomState` for the same reason, as `state_word` reads it in the other
// direction.
constexpr std::array<std::string_view, 4> kStates = {"starting", "open", "failed", "closed"};

// Compares whole words with case, so `tokyo` gives index 2 and thus `RoomRegion::tokyo`, while
// `Tokyo` fails. `words` must be in enumerator order, since the index is cast without further
// checks.
template <class E, std::size_t N>
bool read_word(Ctx& c, const Value& v, const std::array<std::string_view, N>& words, E& out) {
  if (v.kind != Kind::text) return wrong_type(c, v, "variant identifier");
  for (std::size_t i = 0; i < N; ++i) {
    if (v.s == words[i]) {
      out = static_cast<E>(i);
      return true;
    }
  }
  std::string text = "unknown variant, expected one of ";
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) text += ", ";
    text += "`" + std::string(words[i]) + "`";
  }
  // The text lists the accepted words but not the one received, which keeps body texts out of
  // errors.
  return c.fail(Fault::unknown_variant, std::move(text), v.end);
}

// The index is cast to `control::SeatKind`, so this order has to follow that enumeration's.
constexpr std::array<std::string_view, 3> kSeats = {"player", "audience", "foh"};

// These overloads let the list, optional and record readers call plain `read` and have the field's
// type choose the word table.
bool read(Ctx& c, const Value& v, RoomRegion& out) { return read_word(c, v, kRegions, out); }
bool read(Ctx& c, const Value& v, control::SeatKind& out) { return read_word(c, v, kSeats, out); }
bool read(Ctx& c, const Value& v, RoomState& out) { return read_word(c, v, kStates, out); }

bool read(Ctx& c, const Value& v, RoomLive& out);
bool read(Ctx& c, const Value& v, SpaceItem& out);
bool read(Ctx& c, const Value& v, RoomScene& out);
bool read(Ctx& c, const Value& v, Badge& out);

// A list: a JSON array; null is no list.
template <class T>
bool read(Ctx& c, const Value& v, std::vector<T>& out) {
  if (v.kind != Kind::array) return wrong_type(c, v, "a sequence");
  out.clear();
  out.reserve(v.items.size());
  for (const Value& item : v.items) {
    // The element is added first and filled in place, so a failure leaves a partly filled list
    // behind; the callers give up the whole record then. Readers defined further down, such as the
    // one for `ChatLine`, are found through argument-dependent lookup on `Ctx`.
    if (!read(c, item, out.emplace_back())) return false;
  }
  return true;
}

// An optional field: null gives none.
template <class T>
bool read(Ctx& c, const Value& v, std::optional<T>& out) {
  if (v.kind == Kind::null) {
    out.reset();
    return true;
  }
  // The value is read into a local first, so `out` changes only once the read has succeeded.
  T value{};
  if (!read(c, v, value)) return false;
  out = std::move(value);
  return true;
}

// ---- records --------------------------------------------------------------------------

struct Field {
  std::string_view name;
  bool required;
};

// True when a member after `m` has the key of member `m`.
bool later_member(const Value& src, std::size_t m) {
  // For the members `a`, `b`, `a` this is true at 0 and false at 1 and 2, so skipping the true
  // ones leaves the last of each key.
  for (std::size_t k = m + 1; k < src.members.size(); ++k)
    if (src.members[k].first == src.members[m].first) return true;
  return false;
}

// Walks `src` as the record `what` with the fields `spec`, handing each field's value to
// `read_field(index, value)`; fields not given keep what the record was built with.
template <std::size_t N, class ReadField>
bool record(Ctx& c, const Value& src, const std::array<Field, N>& spec, std::string_view what,
            bool array_form, ReadField&& read_field) {
  // In the array form values are matched by position and `required` is not consulted, so each slot
  // must be filled. A `SeatChanged` without a code is written `[null, "player"]`; `["player"]`
  // fails with an invalid length 1 where 2 elements are expected.
  if (src.kind == Kind::array && array_form) {
    if (src.items.size() != N) {
      return c.fail(Fault::invalid_length,
                    "invalid length " + std::to_string(src.items.size()) + ", expected " + std::string(what) +
                        " with " + std::to_string(N) + " elements",
                    src.end);
    }
    for (std::size_t i = 0; i < N; ++i) {
      if (!read_field(i, src.items[i])) return false;
    }
    return true;
  }
  // An array also ends here when the record does not allow the array form, and is then reported as
  // a wrong type.
  if (src.kind != Kind::object) return wrong_type(c, src, what);
  std::array<bool, N> seen{};
  for (std::size_t m = 0; m < src.members.size(); ++m) {
    const auto& [key, value] = src.members[m];
    // The earlier values are passed over unread, so a wrong type in one of them does no harm.
    // Without this step the second occurrence would reach the `seen` test and fail.
    if (c.last_wins && later_member(src, m)) continue;  // a map keeps only the last
    // A key that matches no field runs through this loop without effect, and its value is never
    // looked at.
    for (std::size_t i = 0; i < N; ++i) {
      if (key != spec[i].name) continue;
      // Tested before the value is read, so a repeated key is reported as such even if its second
      // value also has the wrong type.
      if (seen[i]) {
        return c.fail(Fault::duplicate_field, "duplicate field `" + key + "`", value.end);
      }
      seen[i] = true;
      if (!read_field(i, value)) return false;
      break;
    }
  }
  // Runs only after every given member has read well, so a bad value is reported ahead of a
  // missing key. The place is the end of the whole object, as there is no value to point at.
  for (std::size_t i = 0; i < N; ++i) {
    if (spec[i].required && !seen[i]) {
      return c.fail(Fault::missing_field, "missing field `" + std::string(spec[i].name) + "`", src.end);
    }
  }
  return true;
}

bool read(Ctx& c, const Value& v, Error& out) {
  static constexpr std::array<Field, 5> kSpec = {{
      {"code", false}, {"error", true}, {"message", true}, {"min_version", false}, {"room_id", false},
  }};
  return record(c, v, kSpec, "struct Error", true, [&](std::size_t i, const Value& x) {
    // The case numbers are positions in `kSpec`, so a field added or moved there must be moved
    // here too. The last field takes `default`, which gives every path a return value. The other
    // record readers are built the same way.
    switch (i) {
      case 0: return read(c, x, out.code);
      case 1: return read(c, x, out.error);
      case 2: return read(c, x, out.message);
      case 3: return read(c, x, out.min_version);
      default: return read(c, x, out.room_id);
    }
  });
}

// The array form is switched off here. An absent `message` keeps the empty string, but a null one
// fails, because the field is a plain string and not an optional.
bool read(Ctx& c, const Value& v, ErrorBody& out) {
  static constexpr std::array<Field, 3> kSpec = {{{"error", true}, {"message", false}, {"room_id", false}}};
  return record(c, v, kSpec, "struct ErrorBody", false, [&](std::size_t i, const Value& x) {
    switch (i) {
      case 0: return read(c, x, out.error);
      case 1: return read(c, x, out.message);
      default: return read(c, x, out.room_id);
    }
  });
}

bool read(Ctx& c, const Value& v, RoomLive& out) {
  static constexpr std::array<Field, 2> kSpec = {{{"started_at", true}, {"stream_id", true}}};
  // With two fields, index 0 is the first and anything else the second, so a third field would
  // need a `switch`.
  return record(c, v, kSpec, "struct RoomLive", true, [&](std::size_t i, const Value& x) {
    return i == 0 ? read(c, x, out.started_at) : read(c, x, out.stream_id);
  });
}

bool read(Ctx& c, const Value& v, SpaceItem& out) {
  static constexpr std::array<Field, 3> kSpec = {{{"item_id", true}, {"x", true}, {"y", true}}};
  return record(c, v, kSpec, "struct SpaceItem", true, [&](std::size_t i, const Value& x) {
    switch (i) {
      case 0: return read(c, x, out.item_id);
      case 1: return read(c, x, out.x);
      default: return read(c, x, out.y);
    }
  });
}

// Without `layout` or `lit_items` the lists stay empty as built. When the key is there, its value
// must be an array.
bool read(Ctx& c, const Value& v, RoomScene& out) {
  static constexpr std::array<Field, 4> kSpec = {{
      {"effect_id", false}, {"layout", false}, {"lit_items", false}, {"theme_id", true},
  }};
  return record(c, v, kSpec, "struct RoomScene", true, [&](std::size_t i, const Value& x) {
    switch (i) {
      case 0: return read(c, x, out.effect_id);
      case 1: return read(c, x, out.layout);
      case 2: return read(c, x, out.lit_items);
      default: return read(c, x, out.theme_id);
    }
  });
}

// A room is read whole or not at all: a fault inside `live` or `scene`, or an unknown `region` or
// `state` word, fails the entire room. `capacity`, `minutes` and `id` take any i64; no narrower
// range is applied here.
bool read(Ctx& c, const Value& v, Room& out) {
  static constexpr std::array<Field, 14> kSpec = {{
      {"capacity", true}, {"closes_at", false}, {"code", true},    {"foh_account_id", false},
      {"id", true},       {"live", false},      {"minutes", true}, {"name", false},
      {"open", true},     {"public", true},     {"region", true},  {"relay", false},
      {"scene", false},   {"state", true},
  }};
  return record(c, v, kSpec, "struct Room", true, [&](std::size_t i, const Value& x) {
    switch (i) {
      case 0: return read(c, x, out.capacity);
      case 1: return read(c, x, out.closes_at);
      case 2: return read(c, x, out.code);
      case 3: return read(c, x, out.foh_account_id);
      case 4: return read(c, x, out.id);
      case 5: return read(c, x, out.live);
      case 6: return read(c, x, out.minutes);
      case 7: return read(c, x, out.name);
      case 8: return read(c, x, out.open);
      case 9: return read(c, x, out.public_);
      case 10: return read(c, x, out.region);
      case 11: return read(c, x, out.relay);
      case 12: return read(c, x, out.scene);
      default: return read(c, x, out.state);
    }
  });
}

// All six keys are required and none of the members is an optional, so null fails for each of
// them. The texts are copied as they stand, with no base64 decoding.
bool read(Ctx& c, const Value& v, Ticket& out) {
  static constexpr std::array<Field, 6> kSpec = {{
      {"connection_key", true}, {"expires_at", true}, {"host", true},
      {"relay", true},          {"room_id", true},    {"ticket", true},
  }};
  return record(c, v, kSpec, "struct Ticket", true, [&](std::size_t i, const Value& x) {
    switch (i) {
      case 0: return read(c, x, out.connection_key);
      case 1: return read(c, x, out.expires_at);
      case 2: return read(c, x, out.host);
      case 3: return read(c, x, out.relay);
      case 4: return read(c, x, out.room_id);
      default: return read(c, x, out.ticket);
    }
  });
}

bool read(Ctx& c, const Value& v, Badge& out) {
  static constexpr std::array<Field, 3> kSpec = {{{"item", true}, {"lit", true}, {"number", true}}};
  return record(c, v, kSpec, "struct Badge", true, [&](std::size_t i, const Value& x) {
    switch (i) {
      case 0: return read(c, x, out.item);
      case 1: return read(c, x, out.lit);
      // Called by its own name, because the rule that 0 is refused cannot be told from the type of
      // `number`.
      default: return read_nonzero_u32(c, x, out.number);
    }
  });
}

// A null `badge` gives none, but a badge with a fault in it fails the whole account. `flags` may
// be absent, while `skin` must be given, if only as an empty array.
bool read(Ctx& c, const Value& v, Me& out) {
  static constexpr std::array<Field, 7> kSpec = {{
      {"account_id", true}, {"badge", false}, {"character", false}, {"display_name", true},
      {"flags", false},     {"gm", false},    {"skin", true},
  }};
  return record(c, v, kSpec, "struct Me", true, [&](std::size_t i, const Value& x) {
    switch (i) {
      case 0: return read(c, x, out.account_id);
      case 1: return read(c, x, out.badge);
      case 2: return read(c, x, out.character);
      case 3: return read(c, x, out.display_name);
      case 4: return read(c, x, out.flags);
      case 5: return read(c, x, out.gm);
      default: return read(c, x, out.skin);
    }
  });
}

// The form fields of an upload: an object of texts; a name given twice is refused like a
// repeated key.
bool read(Ctx& c, const Value& v, std::map<std::string, std::string>& out) {
  if (v.kind != Kind::object) return wrong_type(c, v, "a map");
  out.clear();
  for (const auto& [key, value] : v.members) {
    std::string text;
    if (!read(c, value, text)) return false;
    // `emplace` does not overwrite, so its false result marks the repeated name. Unlike in
    // `record`, the value has been read by then, so a repeat that is not a text is reported as a
    // wrong type. `last_wins` has no part in this.
    if (!out.emplace(key, std::move(text)).second) {
      return c.fail(Fault::duplicate_field, "duplicate field `" + key + "`", value.end);
    }
  }
  return true;
}

bool read(Ctx& c, const Value& v, LiveUpload& out) {
  static constexpr std::array<Field, 4> kSpec = {{
      {"expires_at", true}, {"fields", true}, {"key_prefix", true}, {"url", true},
  }};
  return record(c, v, kSpec, "struct LiveUpload", true, [&](std::size_t i, const Value& x) {
    switch (i) {
      case 0: return read(c, x, out.expires_at);
      case 1: return read(c, x, out.fields);
      case 2: return read(c, x, out.key_prefix);
      default: return read(c, x, out.url);
    }
  });
}

bool read(Ctx& c, const Value& v, SeatChanged& out) {
  static constexpr std::array<Field, 2> kSpec = {{{"code", false}, {"seat", true}}};
  return record(c, v, kSpec, "struct SeatChanged", true, [&](std::size_t i, const Value& x) {
    return i == 0 ? read(c, x, out.code) : read(c, x, out.seat);
  });
}

// `seat` may be absent or null, but an unknown seat word fails the line. `nonce` and `seq` are
// read as i64.
bool read(Ctx& c, const Value& v, ChatLine& out) {
  static constexpr std::array<Field, 7> kSpec = {{
      {"account_id", true}, {"name", true}, {"nonce", true}, {"said_at", true},
      {"seat", false},      {"seq", true},  {"text", true},
  }};
  return record(c, v, kSpec, "struct ChatLine", true, [&](std::size_t i, const Value& x) {
    switch (i) {
      case 0: return read(c, x, out.account_id);
      case 1: return read(c, x, out.name);
      case 2: return read(c, x, out.nonce);
      case 3: return read(c, x, out.said_at);
      case 4: return read(c, x, out.seat);
      case 5: return read(c, x, out.seq);
      default: return read(c, x, out.text);
    }
  });
}

// The lines of a chat part, leaving out those that do not read when the context keeps them.
bool read_lines(Ctx& c, const Value& v, std::vector<ChatLine>& out) {
  // With nowhere to keep faults, the general list reader is used and the first bad line fails the
  // whole part.
  if (!c.skipped_lines) return read(c, v, out);
  // Only faults within single lines are skipped; a value that is not an array still fails the
  // part.
  if (v.kind != Kind::array) return wrong_type(c, v, "a sequence");
  out.clear();
  for (const Value& item : v.items) {
    // A fresh line for each item keeps the fields of a half-read line from showing up in the next
    // one.
    ChatLine line{};
    if (read(c, item, line)) {
      out.push_back(std::move(line));
    } else {
      // The fault is moved to the caller's list and the context's error is reset, so a skipped
      // line leaves no error behind in a read that goes on. Lines keep their order.
      c.skipped_lines->push_back(std::move(c.error));
      c.error = {};
    }
  }
  return true;
}

// `lines` is required even when `denied` is set, and neither is checked against the other.
bool read(Ctx& c, const Value& v, ChatEvent& out) {
  static constexpr std::array<Field, 3> kSpec = {{{"denied", false}, {"lines", true}, {"room_id", true}}};
  return record(c, v, kSpec, "struct ChatEvent", true, [&](std::size_t i, const Value& x) {
    switch (i) {
      case 0: return read(c, x, out.denied);
      case 1: return read_lines(c, x, out.lines);
      default: return read(c, x, out.room_id);
    }
  });
}

// The body is parsed to the end before any field is read, so a syntax fault anywhere takes
// precedence over a wrong or missing field. A record that fails is dropped; the caller gets either
// a complete record or the error.
template <class T>
std::expected<T, DecodeError> decode(std::string_view body) {
  auto tree = json::parse(body);
  if (!tree) {
    return std::unexpected(DecodeError{Fault::syntax, std::move(tree.error().message), tree.error().line,
                                       tree.error().column});
  }
  // The remaining members keep their defaults, so repeated keys fail and no chat line is skipped.
  Ctx c{body, {}};
  T out{};
  if (!read(c, *tree, out)) return std::unexpected(std::move(c.error));
  return out;
}

}  // namespace

// The view returned points into `headers` and is valid only as long as that string lives
// unchanged. A header present with an empty value gives an empty view, not `nullopt`.
std::optional<std::string_view> first_header(const Headers& headers, std::string_view name) {
  // Only the letters A to Z are shifted, by 32, so the result does not depend on the locale and
  // other bytes must match exactly.
  const auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch + 32) : ch; };
  for (const auto& [key, value] : headers) {
    if (key.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < key.size() && same; ++i) same = lower(key[i]) == lower(name[i]);
    if (same) return std::string_view(value);
  }
  return std::nullopt;
}

std::string describe(const DecodeError& error) {
  return error.text + " at line " + std::to_string(error.line) + " column " + std::to_string(error.column);
}

// The enumerator is used as an index with no bounds check, so it must be one of the declared
// values.
std::string_view region_word(RoomRegion region) { return kRegions[static_cast<std::size_t>(region)]; }
std::string_view state_word(RoomState state) { return kStates[static_cast<std::size_t>(state)]; }

// The template and the readers are local to the unnamed namespace; these functions give each
// whole-reply record an entry that can be called from outside.
std::expected<Error, DecodeError> decode_error(std::string_view body) { return decode<Error>(body); }
std::expected<ErrorBody, DecodeError> decode_error_body(std::string_view body) { return decode<ErrorBody>(body); }
std::expected<Room, DecodeError> decode_room(std::string_view body) { return decode<Room>(body); }
std::expected<Ticket, DecodeError> decode_ticket(std::string_view body) { return decode<Ticket>(body); }
std::expected<Me, DecodeError> decode_me(std::string_view body) { return decode<Me>(body); }
std::expected<LiveUpload, DecodeError> decode_live_upload(std::string_view body) { return decode<LiveUpload>(body); }
std::expected<SeatChanged, DecodeError> decode_seat_changed(std::string_view body) {
  return decode<SeatChanged>(body);
}
std::expected<ChatLine, DecodeError> decode_chat_line(std::string_view body) { return decode<ChatLine>(body); }

std::expected<ChatEvent, DecodeError> read_chat_event(const json::Value& value, std::string_view body,
                                                      std::vector<DecodeError>* skipped_lines) {
  // `last_wins` is set on the shared context, so it holds for the nested lines too. If the part
  // fails after some lines were skipped, for example on a missing `room_id`, their faults are
  // already in the caller's list.
  Ctx c{body, {}, true, skipped_lines};
  ChatEvent out{};
  if (!read(c, value, out)) return std::unexpected(std::move(c.error));
  return out;
}


namespace {
// Copies the bytes one for one into a string; nothing is shortened. The writer fills a byte vector
// while the callers want text.
std::string compact(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }
}  // namespace

std::string write_body(const SeatTicketRequest& body) {
  std::vector<std::uint8_t> out;
  json::Writer w(out);
  w.begin_object();
  // Tests whether a seat is set, not which one, so every seat is written out. `out` is turned into
  // the result only after `end_object` has closed the object.
  if (body.seat) {
    w.key("seat");
    w.text(control::word(*body.seat));
  }
  w.end_object();
  return compact(out);
}

std::string write_body(const LiveUploadRequest& body) {
  std::vector<std::uint8_t> out;
  json::Writer w(out);
  w.begin_object();
  // Presence decides, not the value: `init` set to false is written as `"init":false`. The two
  // fields are independent, and both are written if both are set.
  if (body.init) {
    w.key("init");
    w.boolean(*body.init);
  }
  if (body.seq) {
    w.key("seq");
    w.i64(*body.seq);
  }
  w.end_object();
  return compact(out);
}

std::string write_body(const OpenRoomRequest& body) {
  std::vector<std::uint8_t> out;
  json::Writer w(out);
  w.begin_object();
  w.key("capacity");
  w.i64(body.capacity);
  w.key("minutes");
  w.i64(body.minutes);
  if (body.name) {
    w.key("name");
    w.text(*body.name);
  }
  w.key("public");
  w.boolean(body.public_);
  if (body.region) {
    w.key("region");
    // Uses the same word table as the reply reader, so a region sent here reads back as the same
    // enumerator.
    w.text(region_word(*body.region));
  }
  if (body.theme_id) {
    w.key("theme_id");
    w.text(*body.theme_id);
  }
  w.end_object();
  return compact(out);
}

std::string write_body(const SeatChangeRequest& body) {
  std::vector<std::uint8_t> out;
  json::Writer w(out);
  w.begin_object();
  // A code that is set but empty is still written; only an unset one leaves the key out.
  if (body.code) {
    w.key("code");
    w.text(*body.code);
  }
  w.key("seat");
  // The word comes from `control::word`, whereas replies are read with `kSeats`, so the two must
  // agree for a seat to be read back as sent.
  w.text(control::word(body.seat));
  w.end_object();
  return compact(out);
}

std::string write_body(const AccountUpdateRequest& body) {
  std::vector<std::uint8_t> out;
  json::Writer w(out);
  w.begin_object();
  w.key("display_name");
  // The name is handed to the writer as it is, with no trimming or length check here.
  w.text(body.display_name);
  w.end_object();
  return compact(out);
}

std::string write_body(const ChatLineRequest& body) {
  std::vector<std::uint8_t> out;
  json::Writer w(out);
  w.begin_object();
  w.key("nonce");
  // The 32-bit number is widened without loss, and even 4294967295 fits the i64 that `ChatLine`
  // reads it back into.
  w.u64(body.nonce);
  w.key("text");
  w.text(body.text);
  w.end_object();
  return compact(out);
}

}  // namespace vt::api_gen
