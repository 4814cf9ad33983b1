// JSON writer and strict reader of the room protocol. Nothing here runs on the audio threads.
#include "core/json/json.h"

#include "core/json/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

namespace vt::json {
namespace {

// ---- writing -------------------------------------------------------------------------

// Enough for the longest layout: sign, 17 digits, point, up to 15 zeros or an exponent.
constexpr std::size_t kFloatMax = 48;

// Lays `v` out in its shortest round-trip digits: fixed notation when the exponent of the
// first digit lies in [lo, hi], exponent notation otherwise. Returns the length written.
template <class F>
std::size_t layout_float(char* out, F v, int lo, int hi) {
  // JSON has no spelling for infinity or NaN. They must leave here, as the scan below runs until
  // it meets an 'e', which "inf" and "nan" lack.
  if (!std::isfinite(v)) {
    std::memcpy(out, "null", 4);
    return 4;
  }
  // Shortest scientific is "[-]d[.ddd]e(+|-)dd"; only its digits and exponent are kept.
  char sci[kFloatMax];
  // Without a precision, to_chars gives the fewest digits that read back as the same F. A float
  // must therefore not be widened to double first: 0.1f would then print many more digits.
  const char* end = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
  const char* q = sci;
  char* o = out;
  if (*q == '-') {
    *o++ = '-';
    ++q;
  }
  // Takes the text apart: "1.25e-03" leaves the digits 125, n = 3 and e = -3.
  char digits[24];
  int n = 0;
  digits[n++] = *q++;
  if (*q == '.') {
    ++q;
    while (*q != 'e') digits[n++] = *q++;
  }
  ++q;  // 'e'
  const bool neg_exp = *q == '-';
  ++q;
  int e = 0;
  while (q < end) e = e * 10 + (*q++ - '0');
  if (neg_exp) e = -e;

  if (e >= lo && e <= hi) {
    if (e >= 0) {
      // The integer part has e + 1 digits, padded with zeros: 1500 has the digits 15 and e = 3,
      // and comes out as "1500.0". The ".0" makes Parser::number read it back as f64 and not as
      // u64.
      const int int_len = e + 1;
      for (int k = 0; k < int_len; ++k) *o++ = k < n ? digits[k] : '0';
      *o++ = '.';
      if (n > int_len) {
        for (int k = int_len; k < n; ++k) *o++ = digits[k];
      } else {
        *o++ = '0';
      }
    } else {
      *o++ = '0';
      *o++ = '.';
      // 0.00125 has e = -3, so two zeros follow the point and then 125.
      for (int k = 0; k < -e - 1; ++k) *o++ = '0';
      for (int k = 0; k < n; ++k) *o++ = digits[k];
    }
  } else {
    *o++ = digits[0];
    // A single digit gets no point: "1e20", but "1.5e20".
    if (n > 1) {
      *o++ = '.';
      for (int k = 1; k < n; ++k) *o++ = digits[k];
    }
    *o++ = 'e';
    o = std::to_chars(o, out + kFloatMax, e).ptr;
  }
  return static_cast<std::size_t>(o - out);
}

// The bounds are exponents of the first digit: as a double, 1e15 is still written out with all its
// zeros and ".0", while 1e16 stays "1e16".
std::size_t layout_f64(char* out, double v) { return layout_float(out, v, -5, 15); }
std::size_t layout_f32(char* out, float v) { return layout_float(out, v, -6, 12); }

// As the output's own bytes, so that the insert is one block copy and not a loop converting
// each char.
template <class Out>
void append_chars(Out& out, const char* p, std::size_t n) {
  // Valid only for a one-byte value_type, since `n` counts elements of `out` as well as chars.
  const auto* bytes = reinterpret_cast<const typename Out::value_type*>(p);
  out.insert(out.end(), bytes, bytes + n);
}

// True when one of the eight bytes of `w` is written escaped: below 0x20, '"' or '\\'. Each
// test is exact: a byte borrows from the next only when it matched itself.
bool any_escaped(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101u;
  constexpr std::uint64_t kHigh = 0x8080808080808080u;
  // Subtracting 1 turns a zero byte into 0xFF and so sets its high bit; `~v` drops bytes that had
  // that bit already.
  const auto zero_byte = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  // XOR with a repeated character makes the bytes equal to it zero. Bytes from 0x80 up count as
  // plain, so UTF-8 passes. The answer holds for the word as a whole: a borrow can also mark the
  // neighbour of a match, so escape_into still has to find the byte itself.
  return (((w - kOnes * 0x20) & ~w & kHigh) | zero_byte(w ^ (kOnes * '"')) | zero_byte(w ^ (kOnes * '\\'))) != 0;
}

// Copies plain stretches as blocks: `run` marks where the pending stretch starts, and it is
// flushed before each escape and once at the end. For a"b that writes a, then the escaped quote,
// then b. UTF-8 is not checked here; bytes from 0x80 up go out unchanged.
template <class Out>
void escape_into(Out& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t k = 0; k < s.size(); ++k) {
    // Skips eight plain bytes at a time; most text has nothing to escape.
    for (std::uint64_t w = 0; k + 8 <= s.size(); k += 8) {
      // memcpy reads from any alignment. Byte order does not matter, because each byte gets the
      // same tests.
      std::memcpy(&w, s.data() + k, 8);
      if (any_escaped(w)) break;
    }
    // Reached when the text ends exactly on a block of eight; s[k] below would be past the end.
    if (k >= s.size()) break;
    if (s.size() - k < 8) {
      // The last few bytes (all of most keys) in one test too, padded with plain ones.
      std::uint64_t w = 0x6161616161616161u;  // "aaaaaaaa"
      std::memcpy(&w, s.data() + k, s.size() - k);
      // Leaves the tail to the flush after the loop.
      if (!any_escaped(w)) break;
    }
    const auto c = static_cast<unsigned char>(s[k]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    append_chars(out, s.data() + run, k - run);
    // The pending stretch restarts behind the escaped byte, which must not be copied as well.
    run = k + 1;
    char esc[6] = {'\\', 0, 0, 0, 0, 0};
    std::size_t len = 2;
    switch (c) {
      case '"': esc[1] = '"'; break;
      case '\\': esc[1] = '\\'; break;
      case 0x08: esc[1] = 'b'; break;
      case 0x09: esc[1] = 't'; break;
      case 0x0A: esc[1] = 'n'; break;
      case 0x0C: esc[1] = 'f'; break;
      case 0x0D: esc[1] = 'r'; break;
      default:
        esc[1] = 'u';
        esc[2] = '0';
        esc[3] = '0';
        esc[4] = kHex[c >> 4];
        esc[5] = kHex[c & 0xF];
        len = 6;
    }
    append_chars(out, esc, len);
  }
  append_chars(out, s.data() + run, s.size() - run);
  out.push_back('"');
}

// ---- reading -------------------------------------------------------------------------

// Exponent of the first significant digit of a valid JSON number that from_chars found out
// of range: positive means too large, otherwise too small. Saturates on absurd exponents.
long long decimal_exponent(std::string_view t) {
  std::size_t k = 0;
  if (t[k] == '-') ++k;
  long long first = 0;  // exponent of the first non-zero digit, before the written exponent
  bool found = false;
  long long int_digits = 0;
  for (; k < t.size() && t[k] >= '0' && t[k] <= '9'; ++k) {
    if (!found && t[k] != '0') {
      found = true;
      first = int_digits;  // index from the left; fixed up below
    }
    ++int_digits;
  }
  // Turns the index from the left into a power of ten: in "250" the 2 has index 0 of three digits,
  // giving 3 - 1 - 0 = 2.
  if (found) first = int_digits - 1 - first;
  if (k < t.size() && t[k] == '.') {
    ++k;
    long long pos = 0;
    for (; k < t.size() && t[k] >= '0' && t[k] <= '9'; ++k) {
      ++pos;
      if (!found && t[k] != '0') {
        found = true;
        // The first place after the point is 10^-1, so the 5 in "0.005" gives -3.
        first = -pos;
      }
    }
  }
  long long exp = 0;
  if (k < t.size() && (t[k] == 'e' || t[k] == 'E')) {
    ++k;
    bool neg = false;
    if (t[k] == '+' || t[k] == '-') neg = t[k++] == '-';
    for (; k < t.size(); ++k) {
      // Further digits are passed over once the value is this large, so an exponent of any length
      // cannot overflow; convert() needs only the sign of the result.
      if (exp < 1'000'000'000) exp = exp * 10 + (t[k] - '0');
    }
    if (neg) exp = -exp;
  }
  return first + exp;
}

// Converts a valid JSON number text; a value too small for the type becomes zero of its
// sign. Returns false when the value is too large.
template <class F>
bool convert(std::string_view t, F& out) {
  // from_chars reports too large and too small with the same error code, so the decimal exponent
  // has to tell them apart: 1e400 gives 400 and fails, -1e-400 gives -400 and becomes -0.0.
  const auto r = std::from_chars(t.data(), t.data() + t.size(), out);
  if (r.ec == std::errc::result_out_of_range) {
    if (decimal_exponent(t) > 0) return false;
    out = t[0] == '-' ? -F(0) : F(0);
  }
  return true;
}

bool is_ws(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(std::uint8_t c) { return c >= '0' && c <= '9'; }

int hex_value(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Recursive descent over the bytes; the first fault stops it and is kept with its offset.
class Parser {
 public:
  Parser(const std::uint8_t* p, std::size_t n) : begin_(p), p_(p), end_(p + n) {}

  std::expected<Value, Error> run() {
    Value root;
    skip_ws();
    if (p_ == end_) return std::unexpected(error_at(p_, "no value in the text"));
    // value() returns false only after fail() has set `err_pos_` and `err_`.
    if (!value(root, 1)) return std::unexpected(error_at(err_pos_, err_));
    skip_ws();
    if (p_ != end_) return std::unexpected(error_at(p_, "unexpected byte after the value"));
    return root;
  }

 private:
  // Returns false so that callers can fail in one statement. `why` is kept as a bare pointer, so
  // it has to outlive the parse; the callers pass literals.
  bool fail(const std::uint8_t* at, const char* why) {
    err_pos_ = at;
    err_ = why;
    return false;
  }

  Error error_at(const std::uint8_t* at, const char* why) const {
    const auto offset = static_cast<std::size_t>(at - begin_);
    // Lines are counted only once a fault is reported, which spares the scan from tracking them.
    const auto [line, column] =
        line_column(std::string_view(reinterpret_cast<const char*>(begin_), offset), offset);
    return Error{why, line, column};
  }

  void skip_ws() {
    while (p_ != end_ && is_ws(*p_)) ++p_;
  }

  bool value(Value& out, int depth) {
    if (!bare_value(out, depth)) return false;
    // Offset just past the value, before any white space that follows it.
    out.end = static_cast<std::size_t>(p_ - begin_);
    return true;
  }

  bool bare_value(Value& out, int depth) {
    if (p_ == end_) return fail(p_, "value expected");
    switch (*p_) {
      case '{': return object(out, depth);
      case '[': return array(out, depth);
      case '"':
        out.kind = Kind::text;
        return string(out.s);
      case 't': return literal(out, "true", Kind::boolean, true);
      case 'f': return literal(out, "false", Kind::boolean, false);
      case 'n': return literal(out, "null", Kind::null, false);
      default:
        if (*p_ == '-' || is_digit(*p_)) return number(out);
        return fail(p_, "value expected");
    }
  }

  bool literal(Value& out, std::string_view word, Kind kind, bool b) {
    // The length test must come first, or memcmp could read past the end. Only the word itself is
    // compared: "truex" passes here, and the caller then refuses the x.
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0) {
      return fail(p_, "value expected");
    }
    p_ += word.size();
    out.kind = kind;
    out.b = b;
    return true;
  }

  bool object(Value& out, int depth) {
    // Bounds the recursion, as only objects and arrays go a level deeper. The root counts as level
    // 1.
    if (depth > kMaxDepth) return fail(p_, "nested too deep");
    out.kind = Kind::object;
    ++p_;
    skip_ws();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    // Room for a typical record up front: growing one node at a time costs more than the
    // whole scan.
    out.members.reserve(8);
    for (;;) {
      if (p_ == end_ || *p_ != '"') return fail(p_, "member name expected");
      // `m` stays valid during the nested value() call, which grows only the lists inside this
      // member. Names are not compared, so a repeated one becomes a further entry.
      Member& m = out.members.emplace_back();
      if (!string(m.first)) return false;
      skip_ws();
      if (p_ == end_ || *p_ != ':') return fail(p_, "':' expected");
      ++p_;
      skip_ws();
      if (!value(m.second, depth + 1)) return false;
      skip_ws();
      if (p_ == end_) return fail(p_, "',' or '}' expected");
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return fail(p_, "',' or '}' expected");
      ++p_;
      // The loop now insists on a name, which is why {"a":1,} is refused at its closing brace.
      skip_ws();
    }
  }

  bool array(Value& out, int depth) {
    if (depth > kMaxDepth) return fail(p_, "nested too deep");
    out.kind = Kind::array;
    ++p_;
    skip_ws();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    out.items.reserve(4);
    for (;;) {
      // The element is built in place. After a comma a value has to follow, so "[1,]" fails here
      // with "value expected".
      if (!value(out.items.emplace_back(), depth + 1)) return false;
      skip_ws();
      if (p_ == end_) return fail(p_, "',' or ']' expected");
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return fail(p_, "',' or ']' expected");
      ++p_;
      skip_ws();
    }
  }

  // Checks the JSON grammar by hand before converting, since from_chars would also take forms such
  // as "01" or "1.". Syntax faults point at the offending byte, a number too large at its start.
  bool number(Value& out) {
    const std::uint8_t* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || !is_digit(*p_)) return fail(p_, "digit expected");
    if (*p_ == '0') {
      ++p_;
      if (p_ != end_ && is_digit(*p_)) return fail(p_, "leading zero");
    } else {
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    bool integer = true;
    if (p_ != end_ && *p_ == '.') {
      integer = false;
      ++p_;
      if (p_ == end_ || !is_digit(*p_)) return fail(p_, "digit expected after '.'");
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      integer = false;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !is_digit(*p_)) return fail(p_, "digit expected in the exponent");
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    const auto* first = reinterpret_cast<const char*>(start);
    const auto* last = reinterpret_cast<const char*>(p_);
    // Keeps the number as written, so that to_f32 can convert from the text instead of from `d`.
    out.number_text.assign(first, last);
    // Integers fill `d` as well as their exact field. One that fits neither integer type, such as
    // 18446744073709551616, falls through and is kept as f64.
    if (integer) {
      if (negative) {
        if (std::from_chars(first, last, out.i).ec == std::errc{}) {
          out.kind = Kind::i64;
          out.d = static_cast<double>(out.i);
          return true;
        }
      } else if (std::from_chars(first, last, out.u).ec == std::errc{}) {
        out.kind = Kind::u64;
        out.d = static_cast<double>(out.u);
        return true;
      }
    }
    out.kind = Kind::f64;
    if (!convert(std::string_view(first, last), out.d)) return fail(start, "number too large");
    return true;
  }

  // Reads a string from its opening quote, decoding escapes and checking the UTF-8.
  bool string(std::string& out) {
    ++p_;
    for (;;) {
      // Plain ASCII is copied as one stretch; the tests below sort out what ended it.
      const std::uint8_t* run = p_;
      while (p_ != end_ && *p_ >= 0x20 && *p_ < 0x80 && *p_ != '"' && *p_ != '\\') ++p_;
      out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p_ - run));
      if (p_ == end_) return fail(p_, "unterminated text");
      const std::uint8_t c = *p_;
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        if (!escape(out)) return false;
      } else if (c < 0x20) {
        return fail(p_, "control character in text");
      } else if (!utf8_sequence(out)) {
        return false;
      }
    }
  }

  bool escape(std::string& out) {
    // Stays on the backslash, so that most faults in the escape are reported at its start.
    const std::uint8_t* at = p_;
    ++p_;
    if (p_ == end_) return fail(at, "unterminated text");
    const std::uint8_t c = *p_++;
    switch (c) {
      case '"': out.push_back('"'); return true;
      case '\\': out.push_back('\\'); return true;
      case '/': out.push_back('/'); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': break;
      default: return fail(at, "unknown escape");
    }
    std::uint32_t cp = 0;
    if (!hex4(cp)) return fail(at, "bad \\u escape");
    // A low surrogate is valid only as the second half of a pair, which the branch below consumes.
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(at, "lone surrogate escape");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      std::uint32_t low = 0;
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return fail(at, "lone surrogate escape");
      p_ += 2;
      // hex4 does not move on failure, so this points at the backslash of the second escape.
      if (!hex4(low)) return fail(p_ - 2, "bad \\u escape");
      if (low < 0xDC00 || low > 0xDFFF) return fail(at, "lone surrogate escape");
      // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    text::append_utf8(out, cp);
    return true;
  }

  // Shifts the digits into `cp`, so callers must pass it in as 0. `p_` moves only when all four
  // are hex digits.
  bool hex4(std::uint32_t& cp) {
    if (end_ - p_ < 4) return false;
    for (int k = 0; k < 4; ++k) {
      const int h = hex_value(p_[k]);
      if (h < 0) return false;
      cp = cp << 4 | static_cast<std::uint32_t>(h);
    }
    p_ += 4;
    return true;
  }

  // One multi-byte UTF-8 sequence; refuses overlongs, encoded surrogates and > U+10FFFF.
  bool utf8_sequence(std::string& out) {
    const std::string_view rest(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(end_ - p_));
    const std::size_t n = text::utf8_sequence_length(rest);
    if (n == 0) return fail(p_, "invalid UTF-8");
    out.append(rest.substr(0, n));
    p_ += n;
    return true;
  }

  // Stays at the start of the text; offsets are measured from it, while `p_` moves towards `end_`.
  const std::uint8_t* begin_;
  const std::uint8_t* p_;
  const std::uint8_t* end_;
  const std::uint8_t* err_pos_ = nullptr;
  const char* err_ = "";
};

}  // namespace

// ---- Writer --------------------------------------------------------------------------

void Writer::before_value() {
  // The comma was already settled when the key was written, so a member's value only clears the
  // flag.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // With no container open there is nothing to separate.
  if (has_member_.empty()) return;
  // One flag for each open container: the first entry sets it, and later ones find it set and
  // write the comma.
  if (has_member_.back()) {
    out_.push_back(',');
  } else {
    has_member_.back() = true;
  }
}

void Writer::begin_object() {
  before_value();
  out_.push_back('{');
  // Pushed after before_value(), which has to see the flag of the enclosing container.
  has_member_.push_back(false);
}

void Writer::end_object() {
  out_.push_back('}');
  // pop_back on an empty stack would be undefined; pairing each end with its begin is up to the
  // caller.
  if (!has_member_.empty()) has_member_.pop_back();
}

void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  has_member_.push_back(false);
}

void Writer::end_array() {
  out_.push_back(']');
  if (!has_member_.empty()) has_member_.pop_back();
}

void Writer::key(std::string_view name) {
  // The name takes the comma for the whole member, and `after_key_` then keeps its value from
  // writing another.
  before_value();
  escape_into(out_, name);
  out_.push_back(':');
  after_key_ = true;
}

void Writer::null() {
  before_value();
  append_chars(out_, "null", 4);
}

void Writer::boolean(bool v) {
  before_value();
  if (v) {
    append_chars(out_, "true", 4);
  } else {
    append_chars(out_, "false", 5);
  }
}

void Writer::u64(std::uint64_t v) {
  before_value();
  // The longest 64-bit values, signed or unsigned, take 20 characters, so to_chars cannot run out
  // of room.
  char buf[24];
  const char* end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  append_chars(out_, buf, static_cast<std::size_t>(end - buf));
}

void Writer::i64(std::int64_t v) {
  before_value();
  char buf[24];
  const char* end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  append_chars(out_, buf, static_cast<std::size_t>(end - buf));
}

void Writer::f64(double v) {
  before_value();
  char buf[kFloatMax];
  // The layout writes no terminator, so its returned length says how much of `buf` counts. NaN and
  // infinity arrive as null.
  append_chars(out_, buf, layout_f64(buf, v));
}

void Writer::f32(float v) {
  before_value();
  char buf[kFloatMax];
  append_chars(out_, buf, layout_f32(buf, v));
}

void Writer::text(std::string_view utf8) {
  before_value();
  escape_into(out_, utf8);
}

// Gives the same digits as Writer::f64, but with no comma handling.
void append_f64(std::string& out, double v) {
  char buf[kFloatMax];
  out.append(buf, layout_f64(buf, v));
}

void append_f32(std::string& out, float v) {
  char buf[kFloatMax];
  out.append(buf, layout_f32(buf, v));
}

// The result includes the surrounding quotes.
void append_escaped(std::string& out, std::string_view utf8) { escape_into(out, utf8); }

// ---- reading -------------------------------------------------------------------------

std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t q = 0; q < offset; ++q) {
    if (text[q] == '\n') {
      ++line;
      line_start = q + 1;
    }
  }
  return {line, offset - line_start + 1};
}

std::expected<Value, Error> parse(std::span<const std::uint8_t> text) {
  return Parser(text.data(), text.size()).run();
}

std::expected<Value, Error> parse(std::string_view text) {
  // Read as unsigned bytes, since the parser's comparisons with 0x20 and 0x80 would go wrong on a
  // signed char.
  return Parser(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()).run();
}

float to_f32(const Value& number) {
  if (number.number_text.empty()) {
    // A tree built by hand rather than read: convert from the stored value.
    switch (number.kind) {
      case Kind::u64: return static_cast<float>(number.u);
      case Kind::i64: return static_cast<float>(number.i);
      default: return static_cast<float>(number.d);
    }
  }
  // Converts straight from the text, because going through the double would round twice and could
  // end on a neighbouring float.
  float f = 0;
  if (!convert(number.number_text, f)) {
    // Text such as 1e39 fits a double and parses, but exceeds a float, so it becomes infinity of
    // its sign.
    f = number.number_text[0] == '-' ? -HUGE_VALF : HUGE_VALF;
  }
  return f;
}

}  // namespace vt::json
