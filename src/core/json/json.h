#pragma once
// JSON as the room protocol writes and reads it.
//
// Writing: compact (no whitespace), keys in the order the caller gives, texts escaped as
// the protocol fixes (only '"', '\\' and characters below U+0020; \b \t \n \f \r short
// forms, other controls as \u00xx lower-case), integers in plain decimal, floats in their
// shortest round-trip form with the protocol's fixed/exponent layout, non-finite floats as
// null.
//
// Reading: strict RFC 8259 into an owned tree. Exactly one value, only space, tab, LF and CR
// around it, strings in valid UTF-8 with standard escapes (a lone surrogate escape fails),
// no raw controls inside strings, no leading zeros, numbers overflowing a double fail (one
// too small for a double reads as zero of its sign),
// nesting at most kMaxDepth arrays/objects deep (the outer value counting as the first).
// Object members keep their order and their duplicates: record readers decide about those.
//
// Nothing here runs on the audio threads.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vt::json {

inline constexpr int kMaxDepth = 127;

// ---- writing -------------------------------------------------------------------------

// Appends compact JSON to a byte buffer; inserts the commas itself. The caller pairs every
// begin with its end and gives a key before each value inside an object.
class Writer {
 public:
  explicit Writer(std::vector<std::uint8_t>& out) : out_(out) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view name);  // name is written escaped like any text

  void null();
  void boolean(bool v);
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  void f64(double v);  // shortest round-trip as a double; null when not finite
  void f32(float v);   // shortest round-trip as a float; null when not finite
  void text(std::string_view utf8);

 private:
  void before_value();
  std::vector<std::uint8_t>& out_;
  // One entry per open container: true once it holds a member, so the next needs a comma.
  std::vector<bool> has_member_;
  bool after_key_ = false;
};

// The number layouts on their own, for tests and for other writers.
void append_f64(std::string& out, double v);
void append_f32(std::string& out, float v);
void append_escaped(std::string& out, std::string_view utf8);  // with the quotes

// ---- reading -------------------------------------------------------------------------

enum class Kind : std::uint8_t {
  null,
  boolean,
  u64,     // an integer without sign, fraction or exponent that fits 64 bits
  i64,     // an integer with a minus sign (also "-0"), without fraction or exponent, that fits
  f64,     // a number with a fraction or exponent, or an integer too large for 64 bits
  text,
  array,
  object,
};

struct Value;
// An object member; a struct of its own (not std::pair) so it can name Value while Value is
// still incomplete.
struct Member;

struct Value {
  Kind kind = Kind::null;
  bool b = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0;              // set for every number kind (integers converted)
  std::string number_text;   // a number exactly as written, so a float field can convert it
                             // straight to 32 bits without double rounding
  std::string s;             // text, escapes decoded
  std::vector<Value> items;  // array elements
  std::vector<Member> members;  // object members in arrival order, duplicates kept
  std::size_t end = 0;          // byte offset just past the value in the text it was read from

  bool is_number() const { return kind == Kind::u64 || kind == Kind::i64 || kind == Kind::f64; }
};

struct Member {
  std::string first;  // the key, escapes decoded
  Value second;
};

struct Error {
  std::string message;
  std::size_t line = 0;    // 1-based; 0 when not about a position in the text
  std::size_t column = 0;  // 1-based
};

// The 1-based line and column of byte `offset` of `text`, as Error gives them.
std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t offset);

// Reads exactly one JSON text.
[[nodiscard]] std::expected<Value, Error> parse(std::span<const std::uint8_t> text);
[[nodiscard]] std::expected<Value, Error> parse(std::string_view text);

// Converts a number as written to the nearest 32-bit float (beyond the range: infinity of
// its sign; below it: zero of its sign). Only for values whose kind is a number; a tree built
// by hand without number_text converts from u, i or d.
float to_f32(const Value& number);

}  // namespace vt::json
