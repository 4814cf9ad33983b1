// The value form of the snapshot and the JSON field writers: objects are nlohmann's sorted
// maps (keys in byte order, a key put again replaces its value), unsigned fields and signed
// ones that are not negative are unsigned integers, single-precision numbers are widened to
// double, and a floating value that is not finite is null.
#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/json.h"
#include "core/json/text.h"
#include "engine/ui/ui.h"
#include "engine/ui/ui_write.h"

namespace vt::ui {
namespace {

using Json = nlohmann::json;

Json number(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

// The positions of the members that stay, in key order: of a key written more than once only
// the last. A binary insertion sort, as objects are small and a sort would take a buffer for each.
template <class M>
void key_order(std::vector<std::size_t>& order, const std::vector<M>& members) {
  order.clear();
  for (std::size_t i = 0; i < members.size(); ++i) {
    const auto at = std::upper_bound(order.begin(), order.end(), i,
                                     [&](std::size_t a, std::size_t b) { return members[a].key < members[b].key; });
    if (at != order.begin() && members[at[-1]].key == members[i].key) {
      at[-1] = i;  // supersedes the earlier value
    } else {
      order.insert(at, i);
    }
  }
}

// Builds one JSON value from the record walk. An object's members are gathered in the order
// written and put into its map only when it closes, sorted, each at the end: no key is
// compared on the way in but by the sort, and a key written twice keeps its last value.
class ValueSink {
 public:
  void begin_object() { open(false); }
  void end_object() { close(); }
  void begin_array() { open(true); }
  void end_array() { close(); }
  void key(std::string_view k) { key_.assign(k); }
  void null() { add(nullptr); }
  void boolean(bool v) { add(v); }
  void u64(std::uint64_t v) { add(v); }
  void i64(std::int64_t v) { add(v < 0 ? Json(v) : Json(static_cast<std::uint64_t>(v))); }
  void f32(float v) { add(number(double(v))); }
  void f64(double v) { add(number(v)); }
  void text(std::string_view v) { add(std::string(v)); }

  Json take() { return std::move(root_); }

 private:
  struct Member {
    std::string key;
    Json value;
  };

  // One open container; frames are kept past their close so that their buffers are reused.
  struct Frame {
    bool array = false;
    std::string key;  // the key it goes under in its parent object
    Json::array_t items;
    std::vector<Member> members;
    std::vector<std::size_t> order;
  };

  void open(bool array) {
    if (depth_ == frames_.size()) frames_.emplace_back();
    Frame& f = frames_[depth_++];
    f.array = array;
    f.key = std::move(key_);
    f.items.clear();
    f.members.clear();
  }

  void close() {
    Frame& f = frames_[--depth_];
    key_ = std::move(f.key);
    if (f.array) {
      Json array = Json::array();
      array.get_ref<Json::array_t&>().swap(f.items);
      add(std::move(array));
      return;
    }
    add(sorted_object(f));
  }

  static Json sorted_object(Frame& f) {
    key_order(f.order, f.members);
    Json object = Json::object();
    auto& map = object.get_ref<Json::object_t&>();
    for (const std::size_t k : f.order) {
      Member& m = f.members[k];
      map.emplace_hint(map.end(), std::move(m.key), std::move(m.value));
    }
    return object;
  }

  void add(Json v) {
    if (depth_ == 0) {
      root_ = std::move(v);
      return;
    }
    Frame& top = frames_[depth_ - 1];
    if (top.array) {
      top.items.push_back(std::move(v));
    } else {
      top.members.push_back({std::move(key_), std::move(v)});
    }
  }

  std::vector<Frame> frames_;
  std::size_t depth_ = 0;
  std::string key_;
  Json root_;
};

// Writes the value form's text straight from the record walk, byte for byte what the dump of
// the value gives (invalid UTF-8 as U+FFFD): each object's member texts are gathered and
// joined in key order when it closes. The top-level members named in `apart` go to an object
// of their own.
class ValueTextSink {
 public:
  explicit ValueTextSink(std::span<const std::string_view> apart) : apart_(apart) {}

  void begin_object() { open(false); }
  void end_object() { close(); }
  void begin_array() { open(true); }
  void end_array() { close(); }
  void key(std::string_view k) { key_.assign(k); }
  void null() { add("null"); }
  void boolean(bool v) { add(v ? "true" : "false"); }
  void u64(std::uint64_t v) { integer(v); }
  void i64(std::int64_t v) { integer(v); }
  void f32(float v) { f64(double(v)); }
  void f64(double v) {
    if (!std::isfinite(v)) return null();
    // The value's own dump, so that every digit is the one the value form writes (its
    // shortest-digits routine is the library's private business). A dump sets up a whole
    // serializer, and a room repeats its figures (levels, round trips), so the texts of the
    // last values seen are kept, by their bits.
    const auto bits = std::bit_cast<std::uint64_t>(v);
    Number& slot = numbers_[((bits ^ (bits >> 29)) * 0x9E3779B97F4A7C15u) >> (64 - kNumberSlotBits)];
    if (!slot.used || slot.bits != bits) slot = {bits, Json(v).dump(), true};
    add(slot.text);
  }
  void text(std::string_view v) {
    put_value([&](std::string& body) { quoted(body, v); });
  }

  std::string rest;   // the top-level object without the members apart
  std::string apart;  // those members, as an object

 private:
  template <class T>
  void integer(T v) {
    char buf[24];
    const char* end = std::to_chars(buf, buf + sizeof buf, v).ptr;
    add(std::string_view(buf, static_cast<std::size_t>(end - buf)));
  }

  struct Member {
    std::string key;
    std::size_t at;  // where its value's text starts in the body
    std::size_t size;
  };
  // An array writes its text straight into the body of the object around it (or of the
  // array's own frame at the top), so that only objects, whose members are reordered, are
  // copied once on their close.
  struct Frame {
    bool array = false;
    bool empty = true;  // an array holds no element yet
    std::string key;    // the key it goes under in its parent object
    std::string body;   // an object's member texts one after another
    std::size_t host = 0;   // an array's: the frame whose body holds its text
    std::size_t start = 0;  // an array's: where its '[' is in that body
    std::vector<Member> members;
    std::vector<std::size_t> order;
  };

  // Printable ASCII without a quote or backslash: written as it stands.
  static bool plain_ascii(std::string_view v) {
    return std::all_of(v.begin(), v.end(), [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; });
  }

  // The string as the dump writes it: `"`, `\`, \b \f \n \r \t and other control characters
  // escaped, the rest as it is, which is json::append_escaped's form. Text that is not valid
  // UTF-8 is left to the dump itself.
  static void quoted(std::string& out, std::string_view v) {
    // Keys and most words are printable ASCII, which is written as it stands: one scan.
    if (plain_ascii(v)) {
      out += '"';
      out += v;
      out += '"';
      return;
    }
    if (!text::valid_utf8(v)) {
      out += Json(std::string(v)).dump(-1, ' ', false, Json::error_handler_t::replace);
      return;
    }
    json::append_escaped(out, v);
  }

  // A key and its colon; a short plain key (nearly all) in one append.
  static void quoted_key(std::string& out, std::string_view k) {
    char buf[32];
    if (k.size() + 3 <= sizeof buf && plain_ascii(k)) {
      buf[0] = '"';
      std::memcpy(buf + 1, k.data(), k.size());
      buf[k.size() + 1] = '"';
      buf[k.size() + 2] = ':';
      out.append(buf, k.size() + 3);
      return;
    }
    quoted(out, k);
    out += ':';
  }

  void open(bool array) {
    if (depth_ == frames_.size()) frames_.emplace_back();
    const std::size_t index = depth_++;
    Frame& f = frames_[index];
    f.array = array;
    f.key = std::move(key_);
    f.members.clear();
    f.empty = true;
    if (!array) {
      f.body.clear();
      return;
    }
    if (index == 0) {
      f.host = index;
      f.body.assign(1, '[');
      f.start = 0;
      return;
    }
    Frame& parent = frames_[index - 1];
    f.host = parent.array ? parent.host : index - 1;
    std::string& body = frames_[f.host].body;
    if (parent.array) {
      if (!parent.empty) body += ',';
      parent.empty = false;
    }
    f.start = body.size();
    body += '[';
  }

  void close() {
    const std::size_t index = --depth_;
    Frame& f = frames_[index];
    if (f.array) {
      std::string& body = frames_[f.host].body;
      body += ']';
      if (index == 0) {
        rest = std::move(body);
      } else if (!frames_[index - 1].array) {
        frames_[index - 1].members.push_back({std::move(f.key), f.start, body.size() - f.start});
      }
      return;
    }
    key_ = std::move(f.key);
    key_order(f.order, f.members);
    if (index > 0) {
      put_value([&](std::string& out) { join(out, f, false); });
      return;
    }
    rest.clear();
    rest.reserve(f.body.size() + 24 * f.members.size());  // the members' texts and their keys
    join(rest, f, false);
    apart.clear();
    join(apart, f, true);
  }

  // An object's text into `out`, its members in key order: at the top only those apart, or
  // only those not apart, as `apart_side` says.
  void join(std::string& out, const Frame& f, bool apart_side) const {
    const bool top = &f == &frames_[0];
    out += '{';
    bool first = true;
    for (const std::size_t k : f.order) {
      const Member& m = f.members[k];
      if (top && (std::find(apart_.begin(), apart_.end(), std::string_view(m.key)) != apart_.end()) != apart_side)
        continue;
      if (!first) out += ',';
      first = false;
      quoted_key(out, m.key);
      out.append(f.body, m.at, m.size);
    }
    out += '}';
  }

  void add(std::string_view t) {
    put_value([&](std::string& body) { body += t; });
  }

  // Writes one value into the open container, after a comma in an array, or as the member
  // under the pending key.
  template <class Write>
  void put_value(Write write) {
    if (depth_ == 0) {
      rest.clear();
      write(rest);
      return;
    }
    Frame& top = frames_[depth_ - 1];
    if (top.array) {
      std::string& body = frames_[top.host].body;
      if (!top.empty) body += ',';
      top.empty = false;
      write(body);
      return;
    }
    const std::size_t at = top.body.size();
    write(top.body);
    top.members.push_back({std::move(key_), at, top.body.size() - at});
  }

  static constexpr int kNumberSlotBits = 5;
  struct Number {
    std::uint64_t bits = 0;
    std::string text;
    bool used = false;
  };

  std::span<const std::string_view> apart_;
  std::array<Number, std::size_t{1} << kNumberSlotBits> numbers_;
  std::vector<Frame> frames_;
  std::size_t depth_ = 0;
  std::string key_;
};

template <class T>
Json value_of(const T& v) {
  ValueSink s;
  fields::put(s, v);
  return s.take();
}

}  // namespace

std::expected<nlohmann::json, std::string> state_to_value(const UiState& state) {
  ValueSink s;
  if (!fields::put_state(s, state)) return std::unexpected(std::string("path contains invalid UTF-8 characters"));
  return s.take();
}

std::expected<ValueText, std::string> state_value_text(const UiState& state, std::span<const std::string_view> apart) {
  ValueTextSink s(apart);
  if (!fields::put_state(s, state)) return std::unexpected(std::string("path contains invalid UTF-8 characters"));
  return ValueText{std::move(s.rest), std::move(s.apart)};
}

void put_str_field(nlohmann::json& object, std::string_view key, std::string_view value) {
  object[std::string(key)] = std::string(value);
}

void put_opt_str_field(nlohmann::json& object, std::string_view key, const std::optional<std::string>& value) {
  object[std::string(key)] = value ? Json(*value) : Json(nullptr);
}

void put_bool_field(nlohmann::json& object, std::string_view key, bool value) { object[std::string(key)] = value; }

void put_u16_field(nlohmann::json& object, std::string_view key, std::uint16_t value) {
  object[std::string(key)] = static_cast<std::uint64_t>(value);
}

void put_u64_field(nlohmann::json& object, std::string_view key, std::uint64_t value) { object[std::string(key)] = value; }

void put_retry_after_field(nlohmann::json& object, std::optional<std::uint64_t> seconds) {
  object["retry_after"] = seconds ? Json(*seconds) : Json(nullptr);
}

void put_seat_field(nlohmann::json& object, SeatKind seat) { object["seat"] = std::string(control::word(seat)); }

nlohmann::json account_to_value(const AccountView& account) { return value_of(account); }

std::expected<nlohmann::json, std::string> moves_to_value(const std::map<std::uint16_t, Spot>& moves) {
  Json v = Json::object();
  for (const auto& [id, spot] : moves) v[std::to_string(id)] = value_of(spot);
  return v;
}

nlohmann::json refused_reason_text(RefuseReason reason) { return std::string(control::word(reason)); }

}  // namespace vt::ui
