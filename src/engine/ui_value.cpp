// The value form of the snapshot and the JSON field writers: objects are nlohmann's sorted
// maps (keys in byte order, a key put again replaces its value), unsigned fields and signed
// ones that are not negative are unsigned integers, single-precision numbers are widened to
// double, and a floating value that is not finite is null.
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/ui.h"
#include "engine/ui_write.h"

namespace vt::ui {
namespace {

using Json = nlohmann::json;

Json number(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

// Builds one JSON value from the record walk.
class ValueSink {
 public:
  void begin_object() { open(Json::object()); }
  void end_object() { close(); }
  void begin_array() { open(Json::array()); }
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
  struct Frame {
    Json value;
    std::string key;  // the key it goes under in its parent object
  };

  void open(Json container) { stack_.push_back({std::move(container), std::move(key_)}); }
  void close() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    key_ = std::move(f.key);
    add(std::move(f.value));
  }
  void add(Json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return;
    }
    Json& top = stack_.back().value;
    if (top.is_array()) {
      top.push_back(std::move(v));
    } else {
      top[key_] = std::move(v);
    }
  }

  std::vector<Frame> stack_;
  std::string key_;
  Json root_;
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
