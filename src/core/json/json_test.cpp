/*
 * Checks the JSON writer, the number layouts, the parser and the conversion to 32-bit floats,
 * mostly with tables of inputs and expected results. Small helpers turn a writer call into a
 * string, so that a result can be compared as text. The random tests go both ways: a value is
 * written, parsed again and compared with the original, by bits for numbers so that the sign of
 * zero counts. Their generators start from fixed seeds, so a failing value turns up again on the
 * next run.
 */
#include "core/json/json.h"
#include "core/json/text.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace vt::json {
namespace {

// Collects what a sequence of writer calls produces. The parameter is a plain function pointer, so
// a lambda passed here must not capture anything. The Writer only refers to the buffer, which is
// why the buffer is declared first and outlives it.
std::string written(void (*write)(Writer&)) {
  std::vector<std::uint8_t> out;
  Writer w(out);
  write(w);
  return std::string(out.begin(), out.end());
}

// The layout function adds to the end of its string, so a fresh one is needed for the result to be
// the number alone.
std::string f64_text(double v) {
  std::string s;
  append_f64(s, v);
  return s;
}

std::string f32_text(float v) {
  std::string s;
  append_f32(s, v);
  return s;
}

// Puts the given number of arrays inside each other, so nested(2, "1") gives [[1]]. With an empty
// inner text the innermost array has no elements but still counts as a level. A negative count
// must not be passed, since the cast would turn it into a huge length.
std::string nested(int levels, std::string_view inner = "") {
  return std::string(static_cast<std::size_t>(levels), '[') + std::string(inner) +
         std::string(static_cast<std::size_t>(levels), ']');
}

// ---- writing -------------------------------------------------------------------------

TEST(JsonWrite, EscapesOnlyQuoteBackslashAndControls) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // The row of four controls gives its length explicitly, because a string built from a bare
  // literal would end at the leading NUL and test nothing but the empty text.
  const Case cases[] = {
      {"plain", "abc", R"("abc")"},
      {"empty", "", R"("")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short forms", "\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"other controls lower-case hex", std::string("\x00\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
      {"quote backslash tab 1f", "\"\\\t\x1f", R"("\"\\\t\u001f")"},
      {"solidus and DEL unchanged", "/\x7f", "\"/\x7f\""},
      {"non-ASCII unchanged", "é漢😀", "\"é漢😀\""},
      {"escape between runs", "ab\ncd\ref", R"("ab\ncd\ref")"},
  };
  for (const Case& c : cases) {
    std::string s;
    append_escaped(s, c.in);
    EXPECT_EQ(s, c.out) << c.name;
    std::vector<std::uint8_t> bytes;
    // Each row gets a new buffer and a new Writer, so no comma can precede the text and the bytes
    // must equal the expected string exactly.
    Writer(bytes).text(c.in);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.out) << c.name << " (Writer::text)";
  }
  // Plain text is skipped eight bytes at a time: each escaped byte, and the bytes next to them,
  // at every place of a 20-byte text with non-ASCII around it.
  const std::pair<char, std::string_view> marks[] = {{'"', R"(\")"}, {'\\', R"(\\)"}, {'\n', R"(\n)"},
                                                     {'\x00', R"(\u0000)"}, {'\x1f', R"(\u001f)"},
                                                     {' ', " "}, {'!', "!"}, {'#', "#"}, {'[', "["}, {']', "]"}};
  // The literal is split after each run of \x escapes because such an escape takes every hex digit
  // that follows: without the break, the c, d, e and f after \xa9 would be read as part of it. The
  // bytes add up as 2 + 2 + 6 + 3 + 7.
  const std::string base = "ab\xc3\xa9" "cdefgh\xe6\xbc\xa2" "ijklmno";  // 20 bytes
  // The binding named written hides the helper function of that name inside this loop.
  for (const auto& [mark, written] : marks) {
    for (std::size_t at = 0; at < base.size(); ++at) {
      std::string in = base;
      in[at] = mark;
      std::string want = "\"" + base + "\"";
      // The offset is one more than the place in the input because the expected string opens with
      // a quote. With a line feed at place 0, the byte at index 1 is replaced by the two
      // characters \n and the rest moves along by one.
      want.replace(at + 1, 1, written);
      // A replaced lead or continuation byte leaves the rest of its character as it stands.
      std::string s;
      append_escaped(s, in);
      // The mark is printed as a number, since a control character or NUL would be unreadable in
      // the failure message.
      EXPECT_EQ(s, want) << int(mark) << " at " << at;
      std::vector<std::uint8_t> bytes;
      Writer(bytes).text(in);
      EXPECT_EQ(std::string(bytes.begin(), bytes.end()), want) << int(mark) << " at " << at << " (Writer::text)";
    }
  }
}

TEST(JsonWrite, F64Layout) {
  struct Case {
    double v;
    const char* out;
  };
  // The rows around the limits fix where the layout changes: 1e15 is still written out in full and
  // 1e16 is not, while 0.00001 is fixed and 0.000001 becomes 1e-6. Whole numbers in fixed form end
  // in .0, which lets the parser read them back as floats and not as integers. Exponents carry no
  // plus sign and no padding zeros.
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {3.0, "3.0"},
      {0.5, "0.5"},
      {-2.25, "-2.25"},
      {0.1, "0.1"},
      {123.456, "123.456"},
      {1e15, "1000000000000000.0"},
      {1.5e15, "1500000000000000.0"},
      {9007199254740993.0, "9007199254740992.0"},  // not a double; rounds to 2^53
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {-1e16, "-1e16"},
      {1e300, "1e300"},
      {0.00001, "0.00001"},
      {0.000012345, "0.000012345"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {2.225073858507201e-308, "2.225073858507201e-308"},  // largest denormal
      {0.1 + 0.2, "0.30000000000000004"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(f64_text(c.v), c.out) << c.out;
}

TEST(JsonWrite, F32Layout) {
  struct Case {
    float v;
    const char* out;
  };
  // The fixed window for floats differs from the one for doubles: 1e12 is written in full but 1e13
  // is not, and 0.000001 stays fixed where a double would already use an exponent.
  const Case cases[] = {
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {0.1f, "0.1"},  // not 0.10000000149011612, the double it widens to
      {-1.5f, "-1.5"},
      {16777216.0f, "16777216.0"},
      {16777217.0f, "16777216.0"},  // not a float; rounds to 2^24
      {1e12f, "1000000000000.0"},
      {1e13f, "1e13"},
      {1e15f, "1e15"},
      {0.000001f, "0.000001"},
      {1e-7f, "1e-7"},
      {1.5e-7f, "1.5e-7"},
      {std::numeric_limits<float>::max(), "3.4028235e38"},
      {std::numeric_limits<float>::min(), "1.1754944e-38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {1.1754942e-38f, "1.1754942e-38"},  // largest denormal
      {std::numeric_limits<float>::infinity(), "null"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(f32_text(c.v), c.out) << c.out;
}

TEST(JsonWrite, CompactStructureWithCommasWhereNeeded) {
  EXPECT_EQ(written([](Writer& w) {
              w.begin_object();
              w.key("type");
              w.text("ping");
              w.key("a");
              w.begin_array();
              w.u64(18446744073709551615u);
              // The smallest 64-bit integer is formed by a subtraction because 9223372036854775808
              // does not fit a signed 64-bit literal, and the minus sign is applied only after the
              // literal is read.
              w.i64(-9223372036854775807 - 1);
              w.begin_array();
              w.end_array();
              // This object follows an array that has just been closed, so the comma depends on
              // the outer array still being known to hold members after the inner one has ended.
              w.begin_object();
              w.end_object();
              w.null();
              w.end_array();
              w.key("o");
              w.begin_object();
              w.key("x\"");
              w.boolean(true);
              w.key("y");
              w.boolean(false);
              w.end_object();
              w.key("f");
              w.f64(0.5);
              w.key("g");
              w.f32(0.1f);
              w.key("n");
              // A NaN must still come out as a value, here null; writing nothing would leave the
              // key without one and break the object.
              w.f64(NAN);
              w.end_object();
            }),
            R"({"type":"ping","a":[18446744073709551615,-9223372036854775808,[],{},null],)"
            R"("o":{"x\"":true,"y":false},"f":0.5,"g":0.1,"n":null})");
}

// ---- reading -------------------------------------------------------------------------

TEST(JsonRead, AcceptsAndRefuses) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // Raw literals pass their backslashes on, so the parser itself decodes those escapes, while \x
  // in an ordinary literal puts the byte straight into the input. Rows with a NUL give their
  // length so that the text does not end there. In the depth rows the outer object takes one
  // level, so 126 arrays below it reach the limit of 127 and one more is refused, even when a
  // scalar is all they hold.
  const Case cases[] = {
      {"empty object", "{}", true},
      {"scalar at top", "3", true},
      {"all kinds", R"({"a":[1,-2,3.5,"x",true,false,null,{}],"b":{}})", true},
      {"whitespace between tokens", " {\t\"a\" :\r\n[ 1 , 2 ] } ", true},
      {"trailing comma in array", "[1,2,]", false},
      {"trailing comma in object", R"({"a":1,})", false},
      {"missing comma", "[1 2]", false},
      {"missing colon", R"({"a" 1})", false},
      {"unquoted key", "{a:1}", false},
      {"single quotes", "['a']", false},
      {"unclosed array", "[1", false},
      {"unclosed object", R"({"a":1)", false},
      {"unclosed text", R"(["abc)", false},
      {"leading zero", "[01]", false},
      {"negative leading zero", "-01", false},
      {"zero point", "0.5", true},
      {"minus zero", "-0", true},
      {"plus sign", "+1", false},
      {"lone minus", "-", false},
      {"point without digits", "1.", false},
      {"point first", ".5", false},
      {"exponent without digits", "1e", false},
      {"exponent signs", "[1e+2,1E-2,1e2]", true},
      {"NaN", "NaN", false},
      {"Infinity", "[Infinity]", false},
      {"1e400 overflow", "1e400", false},
      {"-1e400 overflow", "-1e400", false},
      {"long integer overflow", std::string(400, '9'), false},
      {"1e-400 underflows to zero", "1e-400", true},
      {"comment", "[1]//", false},
      {"block comment", "/**/[1]", false},
      {"true prefix", "tru", false},
      {"capital True", "True", false},
      {"escapes", R"(["\"\\\/\b\f\n\r\t\u0041\u00e9"])", true},
      {"unknown escape", R"(["\a"])", false},
      {"short unicode escape", R"(["\u12"])", false},
      {"bad hex in escape", R"(["\u12g4"])", false},
      {"surrogate pair", R"(["\ud83d\ude00"])", true},
      {"lone high surrogate", R"(["\ud83d"])", false},
      {"high surrogate then text", R"(["\ud83dx"])", false},
      {"high surrogate then BMP escape", R"(["\ud83d\u0041"])", false},
      {"two high surrogates", R"(["\ud83d\ud83d"])", false},
      {"lone low surrogate", R"(["\ude00"])", false},
      {"raw tab in text", "[\"a\tb\"]", false},
      {"raw LF in text", "[\"a\nb\"]", false},
      {"raw NUL in text", std::string("[\"a\0b\"]", 7), false},
      {"raw DEL in text", "[\"a\x7f\"]", true},
      {"valid UTF-8", "[\"é漢😀\xf4\x8f\xbf\xbf\"]", true},
      {"overlong two bytes", "[\"\xc0\xaf\"]", false},
      {"overlong C1", "[\"\xc1\xbf\"]", false},
      {"overlong three bytes", "[\"\xe0\x80\xaf\"]", false},
      {"overlong four bytes", "[\"\xf0\x80\x80\xaf\"]", false},
      {"UTF-8 surrogate", "[\"\xed\xa0\x80\"]", false},
      {"above U+10FFFF", "[\"\xf4\x90\x80\x80\"]", false},
      {"F5 lead", "[\"\xf5\x80\x80\x80\"]", false},
      {"lone continuation", "[\"\x80\"]", false},
      {"truncated sequence", "[\"\xe6\xbc\"]", false},
      {"truncated at end", "\"\xe6\xbc", false},
      {"bad UTF-8 in key", "{\"\xff\":1}", false},
      {"escape in key", R"({"ty\u0070e":1})", true},
      {"127 levels", nested(127), true},
      {"128 levels", nested(128), false},
      {"126 arrays under the outer object", "{\"x\":" + nested(126, "1") + "}", true},
      {"127 arrays under the outer object", "{\"x\":" + nested(127, "1") + "}", false},
      {"128th level in an ignored member", "{\"x\":" + nested(127) + ",\"type\":\"leave\"}", false},
      {"trailing space", "{} ", true},
      {"trailing tab", "{}\t", true},
      {"trailing LF", "{}\n", true},
      {"trailing CR", "{}\r", true},
      {"trailing mixed whitespace", "{} \t\r\n", true},
      {"leading whitespace", " \t\r\n{}", true},
      {"trailing NUL", std::string("{}\0", 3), false},
      {"trailing form feed", "{}\f", false},
      {"trailing vertical tab", "{}\v", false},
      {"trailing no-break space", "{}\xc2\xa0", false},
      {"second value", "{}{}", false},
      {"second scalar", "1 2", false},
      {"trailing garbage", "{}x", false},
      {"empty", "", false},
      {"whitespace only", " \t\r\n", false},
      {"form feed only", "\f", false},
      {"byte order mark", "\xef\xbb\xbf{}", false},
  };
  for (const Case& c : cases) {
    const auto r = parse(c.text);
    // The error may only be read when the parse failed, so the conditional leaves it alone on
    // success. A row that is wrongly refused then prints the parser's reason.
    EXPECT_EQ(r.has_value(), c.ok) << c.name << (r ? "" : ": " + r.error().message);
  }
}

TEST(JsonRead, NumberKinds) {
  struct Case {
    const char* text;
    Kind kind;
    std::uint64_t u;
    std::int64_t i;
    double d;
  };
  // The double in a row is the nearest one to the integer, so 18446744073709551615 and
  // 18446744073709551616 both give 2^64 and only the kind tells them apart. The row for -0 expects
  // a positive zero in d, because the value passes through an integer, which has no negative zero;
  // -0.0 and -1e-400 keep the sign.
  const Case cases[] = {
      {"0", Kind::u64, 0, 0, 0.0},
      {"-0", Kind::i64, 0, 0, 0.0},
      {"7", Kind::u64, 7, 0, 7.0},
      {"-7", Kind::i64, 0, -7, -7.0},
      {"18446744073709551615", Kind::u64, 18446744073709551615u, 0, 18446744073709551615.0},
      {"18446744073709551616", Kind::f64, 0, 0, 18446744073709551616.0},
      {"-9223372036854775808", Kind::i64, 0, std::numeric_limits<std::int64_t>::min(),
       -9223372036854775808.0},
      {"-9223372036854775809", Kind::f64, 0, 0, -9223372036854775809.0},
      {"1.0", Kind::f64, 0, 0, 1.0},
      {"1e2", Kind::f64, 0, 0, 100.0},
      {"-0.0", Kind::f64, 0, 0, -0.0},
      {"3e0", Kind::f64, 0, 0, 3.0},
      {"1.7976931348623157e308", Kind::f64, 0, 0, std::numeric_limits<double>::max()},
      {"5e-324", Kind::f64, 0, 0, std::numeric_limits<double>::denorm_min()},
      {"-1e-400", Kind::f64, 0, 0, -0.0},
  };
  for (const Case& c : cases) {
    const auto r = parse(c.text);
    // Stops the test here on failure, because the lines below read through the result and it holds
    // no value then.
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(r->kind, c.kind) << c.text;
    EXPECT_TRUE(r->is_number()) << c.text;
    EXPECT_EQ(r->number_text, c.text);
    // The integer fields are compared only for the kind that fills them; the zeros in the other
    // rows are placeholders and are not checked.
    if (c.kind == Kind::u64) {
      EXPECT_EQ(r->u, c.u) << c.text;
    }
    if (c.kind == Kind::i64) {
      EXPECT_EQ(r->i, c.i) << c.text;
    }
    // Compares bits because 0.0 == -0.0 is true, so an ordinary comparison would not notice a lost
    // sign.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(r->d), std::bit_cast<std::uint64_t>(c.d)) << c.text;
  }
}

TEST(JsonRead, TreeKeepsOrderDuplicatesAndDecodedTexts) {
  // The key b appears twice with different kinds of value, so dropping, merging or reordering
  // members would show up in the checks below. One key is written as a surrogate pair and another
  // is empty.
  const auto r = parse(R"({"b":1,"a":[true,null,"x\u0000y"],"b":{"\ud83d\ude00":"\u00e9\/"},"":false})");
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->kind, Kind::object);
  // The size is asserted before the members are indexed, since reading past the end of the vector
  // would be undefined.
  ASSERT_EQ(r->members.size(), 4u);
  EXPECT_EQ(r->members[0].first, "b");
  EXPECT_EQ(r->members[0].second.kind, Kind::u64);
  EXPECT_EQ(r->members[0].second.u, 1u);
  EXPECT_EQ(r->members[1].first, "a");
  const Value& a = r->members[1].second;
  ASSERT_EQ(a.kind, Kind::array);
  ASSERT_EQ(a.items.size(), 3u);
  EXPECT_EQ(a.items[0].kind, Kind::boolean);
  EXPECT_TRUE(a.items[0].b);
  EXPECT_EQ(a.items[1].kind, Kind::null);
  EXPECT_EQ(a.items[2].kind, Kind::text);
  // The decoded text has a NUL in the middle, so the expected string needs its length of 3;
  // otherwise it would be just x.
  EXPECT_EQ(a.items[2].s, std::string("x\0y", 3));
  EXPECT_EQ(r->members[2].first, "b");
  const Value& b = r->members[2].second;
  ASSERT_EQ(b.kind, Kind::object);
  ASSERT_EQ(b.members.size(), 1u);
  EXPECT_EQ(b.members[0].first, "😀");
  EXPECT_EQ(b.members[0].second.s, "é/");
  EXPECT_EQ(r->members[3].first, "");
  EXPECT_EQ(r->members[3].second.kind, Kind::boolean);
  EXPECT_FALSE(r->members[3].second.b);
}

TEST(JsonRead, SpanAndStringViewAgree) {
  const std::string text = R"({"a":[1,"b"]})";
  const std::vector<std::uint8_t> bytes(text.begin(), text.end());
  const auto r = parse(std::span<const std::uint8_t>(bytes));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->members.size(), 1u);
  EXPECT_EQ(r->members[0].second.items[1].s, "b");
  // A default span has a null data pointer and no bytes, and must be refused just like an empty
  // text.
  EXPECT_FALSE(parse(std::span<const std::uint8_t>()));
}

TEST(JsonRead, ErrorsCarryLineAndColumn) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t line, column;
  };
  // Columns count from 1 and an unfinished literal is reported at its first byte: in the first row
  // two spaces, the quoted key, the colon and a space fill columns 1 to 7, so tru starts at 8. In
  // the last row CR and LF together count as one line break.
  const Case cases[] = {
      {"bad literal on line 2", "{\n  \"a\": tru }", 2, 8},
      {"trailing comma", "[1,\n2,\n]", 3, 1},
      {"second value", "{} {}", 1, 4},
      {"empty", "", 1, 1},
      {"raw control in text", "[\"ab\tc\"]", 1, 5},
      {"overflow points at the number", "[1,\r\n 1e999]", 2, 2},
  };
  for (const Case& c : cases) {
    const auto r = parse(c.text);
    // The error can be read only when there is no value, so a row that parses by mistake must end
    // the test here.
    ASSERT_FALSE(r) << c.name;
    EXPECT_FALSE(r.error().message.empty()) << c.name;
    EXPECT_EQ(r.error().line, c.line) << c.name;
    EXPECT_EQ(r.error().column, c.column) << c.name;
  }
}

TEST(JsonRead, ToF32ConvertsTheWrittenTextDirectly) {
  struct Case {
    const char* text;
    float f;
  };
  const float inf = std::numeric_limits<float>::infinity();
  // 16777217 lies exactly between two floats, 16777216 and 16777218, and goes to the even one.
  // 3.4028236e38 is more than half a step above the largest float and so becomes infinity, while
  // 1e-45 is nearer to the smallest denormal than to zero. The row for -0 can pass only by way of
  // the written text, since d holds a positive zero there.
  const Case cases[] = {
      {"0.1", 0.1f},
      {"4", 4.0f},
      {"-0", -0.0f},
      {"-0.0", -0.0f},
      {"16777217", 16777216.0f},
      // Just above the midpoint of 1 and the next float; through a double it would land
      // on the midpoint and round to even (1.0).
      {"1.0000000596046448", 1.00000011920928955078125f},
      {"3.4028235e38", std::numeric_limits<float>::max()},
      {"3.4028236e38", inf},
      {"1e39", inf},
      {"-1e39", -inf},
      {"1e300", inf},
      {"18446744073709551616", 18446744073709551616.0f},
      {"1e-45", std::numeric_limits<float>::denorm_min()},
      {"1e-50", 0.0f},
      {"-1e-50", -0.0f},
  };
  for (const Case& c : cases) {
    const auto r = parse(c.text);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(std::bit_cast<std::uint32_t>(to_f32(*r)), std::bit_cast<std::uint32_t>(c.f)) << c.text;
  }
  // A value built by hand has no written text to convert, so the result has to come from its
  // numeric fields.
  Value hand;
  hand.kind = Kind::u64;
  hand.u = 5;
  hand.d = 5;
  EXPECT_EQ(to_f32(hand), 5.0f);
}

// ---- round trips ---------------------------------------------------------------------

// The significant digits and decimal exponent of a written float ("-1.25e-7" -> 125, -7).
struct Decimal {
  // Holds no sign, no point and no zeros at either end, and stays empty when the number is zero.
  std::string digits;
  int exponent = 0;  // of the first digit
};

// Walks over the digits once, counting every digit passed so that the place of the point is known.
// The text must not be empty, since its first character is read without a check.
Decimal decimal_of(std::string_view s) {
  Decimal d;
  std::size_t k = 0;
  if (s[k] == '-') ++k;
  int point = -1;  // digits before the point, counted from the start of all digits
  int leading_zeros = 0;
  int count = 0;
  for (; k < s.size() && s[k] != 'e'; ++k) {
    if (s[k] == '.') {
      point = count;
      continue;
    }
    // Only zeros before the first other digit are dropped; a zero inside the number, as in 105, is
    // significant and is kept.
    if (d.digits.empty() && s[k] == '0') {
      ++leading_zeros;
      ++count;
      continue;
    }
    d.digits.push_back(s[k]);
    ++count;
  }
  // Without a point, as in 1e16, the point stands after the last digit.
  if (point < 0) point = count;
  int exp = 0;
  if (k < s.size()) std::from_chars(s.data() + k + 1, s.data() + s.size(), exp);
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  // For 0.00125 the point follows 1 digit and 3 zeros lead, which gives 1 - 3 - 1 = -3, the
  // exponent of 1.25e-3.
  d.exponent = point - leading_zeros - 1 + exp;
  return d;
}

// Every decimal of fewer significant digits near `v` that could read back as `v`: the
// correctly rounded one and its neighbours in the last place.
template <class F>
void expect_no_shorter_form(F v, std::size_t digits) {
  // One digit cannot be shortened. Zero also leaves here, as its digit string is empty, so the
  // value is not zero below and the precision is not negative.
  if (digits <= 1) return;
  char buf[64];
  // The precision counts digits after the point and one more stands before it, so this prints one
  // digit fewer than the written form has.
  const int prec = static_cast<int>(digits) - 2;
  std::snprintf(buf, sizeof buf, "%.*e", prec, static_cast<double>(std::fabs(v)));
  // Using the double printout for a float is fine: its correctly rounded shorter digits
  // are the same either way, and the neighbours are tried too.
  const Decimal near = decimal_of(buf);
  // Trailing zeros were stripped from the digits, so they are put back to give the integer its
  // full width; otherwise plus or minus 1 would not move the last place.
  long long mant = std::stoll(near.digits + std::string(digits - 1 - near.digits.size(), '0'));
  for (long long m : {mant - 1, mant, mant + 1}) {
    // When the shorter form is the single digit 1, its lower neighbour is 0 and is left out.
    if (m <= 0) continue;
    // The mantissa is an integer, so the exponent drops by the digits that stood after the point.
    // For 0.125 with three digits the printout is 1.2e-01, the mantissa 12 and the text 12e-2.
    const std::string text = std::to_string(m) + "e" + std::to_string(near.exponent - prec);
    // Starts at zero and stays there if the text is out of range, and zero differs from the value
    // tested.
    F back{};
    std::from_chars(text.data(), text.data() + text.size(), back);
    EXPECT_NE(back, std::fabs(v)) << "shorter form " << text << " reads back as " << v;
  }
}

TEST(JsonRoundTrip, RandomDoublesAreShortestAndExact) {
  std::mt19937_64 rng(20240611);
  for (int n = 0; n < 20000; ++n) {
    // Alternately any bit pattern and a value around the fixed-notation window.
    const std::uint64_t bits = rng();
    // Shifting by 11 leaves 53 bits, which a double holds exactly. Scaling by 2^-90 to 2^9 then
    // gives values from tiny ones up to nearly 2^62, so both ends of the fixed window are crossed.
    const double v = n % 2 ? std::bit_cast<double>(bits)
                           : std::ldexp(static_cast<double>(bits >> 11), static_cast<int>(bits % 100) - 90);
    // NaN and the infinities are written as null and have no number to read back.
    if (!std::isfinite(v)) continue;
    const std::string s = f64_text(v);
    const auto r = parse(s);
    ASSERT_TRUE(r) << s;
    // Even a whole value must come back as a float kind, because its text always has a point or an
    // exponent.
    ASSERT_EQ(r->kind, Kind::f64) << s;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(r->d), std::bit_cast<std::uint64_t>(v)) << s;
    expect_no_shorter_form(v, decimal_of(s).digits.size());
  }
}

TEST(JsonRoundTrip, RandomFloatsAreShortestAndExact) {
  std::mt19937 rng(777);
  for (int n = 0; n < 20000; ++n) {
    // The generator's result type may be wider than 32 bits on some platforms, and bit_cast needs
    // exactly the size of a float.
    const std::uint32_t bits = static_cast<std::uint32_t>(rng());
    // Here 24 bits remain, as many as a float holds exactly, and the scale runs from 2^-70 to
    // 2^25, which again reaches past both ends of the fixed window.
    const float v = n % 2 ? std::bit_cast<float>(bits)
                          : std::ldexp(static_cast<float>(bits >> 8), static_cast<int>(bits % 96) - 70);
    if (!std::isfinite(v)) continue;
    const std::string s = f32_text(v);
    const auto r = parse(s);
    ASSERT_TRUE(r) << s;
    // Goes through to_f32 and not through d, so that the written digits are rounded only once.
    ASSERT_EQ(std::bit_cast<std::uint32_t>(to_f32(*r)), std::bit_cast<std::uint32_t>(v)) << s;
    expect_no_shorter_form(v, decimal_of(s).digits.size());
  }
}

TEST(JsonRoundTrip, RandomTextsComeBackUnchanged) {
  std::mt19937 rng(4242);
  for (int n = 0; n < 2000; ++n) {
    std::string in;
    // The length can be 0, so empty keys and empty texts are covered too.
    const int len = static_cast<int>(rng() % 24);
    for (int k = 0; k < len; ++k) {
      // Mostly controls and ASCII, with some of every UTF-8 length.
      std::uint32_t cp = 0;
      // The ranges leave out U+D800 to U+DFFF, since surrogates have no valid UTF-8 form and the
      // parser would refuse them. The third one ends at 0x80 + 0xD77F = 0xD7FF and the last runs
      // from U+E000 to U+10FFFF.
      switch (rng() % 4) {
        case 0: cp = rng() % 0x20; break;
        case 1: cp = 0x20 + rng() % 0x60; break;
        case 2: cp = 0x80 + rng() % 0xD780; break;  // below the surrogates
        default: cp = 0xE000 + rng() % (0x110000 - 0xE000); break;
      }
      text::append_utf8(in, static_cast<char32_t>(cp));
    }
    std::vector<std::uint8_t> out;
    Writer w(out);
    w.begin_object();
    // The same text serves as key and as value, so escaping and decoding are tried in both places.
    w.key(in);
    w.text(in);
    w.end_object();
    const auto r = parse(std::span<const std::uint8_t>(out));
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r->members.size(), 1u);
    EXPECT_EQ(r->members[0].first, in);
    EXPECT_EQ(r->members[0].second.s, in);
  }
}

}  // namespace
}  // namespace vt::json

namespace vt::json {
namespace {

TEST(JsonOffsets, EndOfEveryValueAndLineColumn) {
  const std::string_view text = "{\"a\": [1, \"xy\"],\n \"b\": null}";
  const auto v = parse(text);
  ASSERT_TRUE(v.has_value());
  // Nothing follows the closing brace, so the end of the outer value is the length of the text.
  EXPECT_EQ(v->end, text.size());
  const Value& a = v->members[0].second;
  EXPECT_EQ(text.substr(0, a.end), "{\"a\": [1, \"xy\"]");
  // Offsets of nested values count from the start of the whole text, not from the array that holds
  // them.
  EXPECT_EQ(text.substr(0, a.items[0].end), "{\"a\": [1");
  EXPECT_EQ(text.substr(0, a.items[1].end), "{\"a\": [1, \"xy\"");
  // The second line is a space, the quoted key, a colon, a space and null, ten bytes in all, so
  // the position just past null is column 11. The outer parentheses keep the macro from splitting
  // its argument at the commas.
  EXPECT_EQ(line_column(text, v->members[1].second.end), (std::pair<std::size_t, std::size_t>{2, 11}));
  EXPECT_EQ(line_column(text, 0), (std::pair<std::size_t, std::size_t>{1, 1}));
  // An offset beyond the text is treated as its end.
  EXPECT_EQ(line_column(text, 999), line_column(text, text.size()));
}

}  // namespace
}  // namespace vt::json
