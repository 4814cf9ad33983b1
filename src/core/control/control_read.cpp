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
// from `skip` on are the fields in order); null for an absent field. `record` names the
// record in a fault.
template <std::size_t N>
bool collect(const Value& src, std::size_t skip, const std::array<Field, N>& spec,
             std::string_view record, Slots<N>& out, Fault& f) {
  const auto what = [record] { return "struct " + std::string(record); };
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
      return fail(f, "invalid length " + std::to_string(n) + ", expected " + what() +
                         " with " + std::to_string(N) + " elements");
    }
    for (std::size_t i = 0; i < n; ++i) out[i] = &src.items[skip + i];
  } else {
    return wrong(src, what(), f);
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (!spec[i].required || out[i] != nullptr) continue;
    if (src.kind == Kind::array) {
      return fail(f, "invalid length " + std::to_string(src.items.size() - skip) + ", expected " +
                         what() + " with " + std::to_string(N) + " elements");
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

// ---- records: their lists walked ------------------------------------------------------

// Declared first: the templates below call them for nested records and lists.
template <Record R>
bool rd(const Value& v, R& out, Fault& f, std::size_t skip = 0);
template <class T>
bool rd(const Value& v, std::vector<T>& out, Fault& f);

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

// A lenient field: a value that does not fit gives none, list elements that do not fit are
// dropped; absent, it is left as it is.
template <class T>
void get_lenient(const Value* v, std::optional<T>& out) {
  if (v == nullptr) return;
  out.reset();
  T t{};
  Fault ignored;
  if (rd(*v, t, ignored)) out = std::move(t);
}
template <class T>
void get_lenient(const Value* v, std::vector<T>& out) {
  if (v == nullptr) return;
  out.clear();
  if (v->kind != Kind::array) return;
  for (const Value& item : v->items) {
    T t{};
    Fault ignored;
    if (rd(item, t, ignored)) out.push_back(std::move(t));
  }
}

template <class M>
struct member_of;
template <class C, class T>
struct member_of<T C::*> {
  using type = T;
};

template <Record R>
constexpr std::size_t field_count() {
  std::size_t n = 0;
  R::fields([&](auto&&...) { ++n; });
  return n;
}

// The keys collect() looks for, in list order.
template <Record R>
constexpr std::array<Field, field_count<R>()> field_spec() {
  std::array<Field, field_count<R>()> out{};
  std::size_t i = 0;
  R::fields([&](std::string_view name, auto, auto rule) {
    out[i++] = Field{name, decltype(rule)::rule == Rule::req};
  });
  return out;
}

// How many elements a tuple record takes, its spread records' counted in.
template <Record R>
constexpr std::size_t arity() {
  std::size_t n = 0;
  R::fields([&](std::string_view, auto member, auto rule) {
    if constexpr (decltype(rule)::rule == Rule::spread) {
      n += arity<typename member_of<decltype(member)>::type>();
    } else {
      ++n;
    }
  });
  return n;
}

// Unit messages: an object's other keys are ignored; the array form holds the tag alone.
bool rd_unit(const Value& v, Fault& f, std::size_t skip) {
  if (v.kind == Kind::array && v.items.size() > skip) {
    return fail(f, "invalid length " + std::to_string(v.items.size() - skip) +
                       ", expected a unit variant");
  }
  return true;
}

template <Record R>
bool rd_object(const Value& v, R& out, Fault& f, std::size_t skip) {
  static constexpr auto spec = field_spec<R>();
  if constexpr (spec.empty()) {
    return rd_unit(v, f, skip);
  } else {
    Slots<spec.size()> a;
    if (!collect(v, skip, spec, R::kName, a, f)) return false;
    bool ok = true;
    std::size_t i = 0;
    R::fields([&](std::string_view, auto member, auto rule) {
      static_assert(decltype(rule)::rule != Rule::spread, "only a tuple spreads a record");
      const Value* slot = a[i++];
      if (!ok) return;
      if constexpr (decltype(rule)::rule == Rule::lenient) {
        get_lenient(slot, out.*member);
      } else {
        ok = get(slot, out.*member, f);
      }
    });
    return ok;
  }
}

// A tuple's values from `at` on, a spread record's among them; the caller has counted them.
template <Record R>
bool rd_elements(const std::vector<Value>& items, std::size_t& at, R& out, Fault& f) {
  bool ok = true;
  R::fields([&](std::string_view, auto member, auto rule) {
    if (!ok) return;
    if constexpr (decltype(rule)::rule == Rule::spread) {
      ok = rd_elements(items, at, out.*member, f);
    } else {
      ok = get(&items[at++], out.*member, f);
    }
  });
  return ok;
}

template <Record R>
bool rd_tuple(const Value& v, R& out, Fault& f) {
  constexpr std::size_t n = arity<R>();
  const auto what = [] { return "a tuple of size " + std::to_string(n); };
  if (v.kind != Kind::array) return wrong(v, what(), f);
  const bool fits = form_of<R>() == Form::exact_tuple ? v.items.size() == n : v.items.size() >= n;
  if (!fits) return fail(f, "invalid length " + std::to_string(v.items.size()) + ", expected " + what());
  std::size_t at = 0;
  return rd_elements(v.items, at, out, f);
}

template <Record R>
bool rd(const Value& v, R& out, Fault& f, std::size_t skip) {
  if constexpr (form_of<R>() == Form::object) {
    return rd_object(v, out, f, skip);
  } else {
    return rd_tuple(v, out, f);
  }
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
  std::optional<CallbackSizes> out;
  get_lenient(&value, out);
  return out;
}

std::vector<JbEntry> read_quad_list(const json::Value& value) {
  std::vector<JbEntry> out;
  get_lenient(&value, out);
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
