/*
 * Checks the text rules with tables of literal byte strings, comparing each result with an
 * expected value written out by hand. Two replacement rules are pinned apart: decoding through
 * next_scalar gives one U+FFFD per invalid byte, while lossy_utf8 gives one per maximal ill-formed
 * part. Trimming and prefixes are checked to return the original bytes, so an invalid byte
 * survives them unchanged, whereas printable replaces it.
 */
#include "core/json/text.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

namespace vt::text {
namespace {

// Encodes through append_utf8, so the trim rows built with it also depend on that encoder.
std::string utf8(char32_t c) {
  std::string out;
  append_utf8(out, c);
  return out;
}

// next_scalar advances `pos` itself; the loop ends only because each call consumes at least one
// byte, even an invalid one.
std::vector<char32_t> decode_all(std::string_view s) {
  std::vector<char32_t> out;
  std::size_t pos = 0;
  while (pos < s.size()) out.push_back(next_scalar(s, pos));
  return out;
}

TEST(Text, NextScalarDecodesValidAndReplacesInvalidByteByByte) {
  struct Case {
    const char* name;
    std::string in;
    std::vector<char32_t> want;
  };
  // A hexadecimal escape takes in each hexadecimal digit after it, so "\x80" "a" must stay two
  // literals. In "\xE7\xB7" "b" the cut sequence gives two replacements and the b is still
  // decoded, not swallowed. The NUL row needs its explicit length, or the string would be empty.
  const std::vector<Case> cases = {
      {"ascii", "aZ", {U'a', U'Z'}},
      {"two bytes", "\xC3\xA9", {0xE9}},
      {"three bytes", "\xE7\xB7\xB4", {0x7DF4}},
      {"four bytes", "\xF0\x9F\x8E\xB8", {0x1F3B8}},
      {"highest scalar", "\xF4\x8F\xBF\xBF", {0x10FFFF}},
      {"lone continuation", "\x80" "a", {0xFFFD, U'a'}},
      {"overlong two bytes", "\xC0\xAF", {0xFFFD, 0xFFFD}},
      {"overlong three bytes", "\xE0\x80\xAF", {0xFFFD, 0xFFFD, 0xFFFD}},
      {"surrogate", "\xED\xA0\x80", {0xFFFD, 0xFFFD, 0xFFFD}},
      {"above U+10FFFF", "\xF4\x90\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},
      {"truncated at end", "\xE7\xB7", {0xFFFD, 0xFFFD}},
      {"truncated before ascii", "\xE7\xB7" "b", {0xFFFD, 0xFFFD, U'b'}},
      {"invalid lead F8", "\xF8\x80", {0xFFFD, 0xFFFD}},
      {"nul byte", std::string("\0", 1), {0}},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_all(c.in), c.want) << c.name;
}

TEST(Text, WhiteSpaceIsExactlyTheUnicodeSet) {
  const std::vector<char32_t> white = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0,
                                       0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005,
                                       0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029,
                                       0x202F, 0x205F, 0x3000};
  // The bound lies past U+3000, the highest entry, so a missing and an extra member both fail.
  // U+FEFF and U+FFFD lie beyond it and need the separate loop.
  for (char32_t c = 0; c < 0x3100; ++c) {
    bool want = std::find(white.begin(), white.end(), c) != white.end();
    EXPECT_EQ(is_white_space(c), want) << std::hex << static_cast<std::uint32_t>(c);
  }
  // Look-alikes without the property.
  for (char32_t c : {char32_t{0x180E}, char32_t{0x200B}, char32_t{0xFEFF}, char32_t{0xFFFD}})
    EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
}

TEST(Text, TrimRemovesEveryWhiteSpaceCharacterAtBothEnds) {
  const std::string ideographic = utf8(0x3000), nbsp = utf8(0xA0), nel = utf8(0x85);
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // The zero width space is E2 80 8B and U+200A is E2 80 8A, so comparing only leading bytes would
  // trim too much. The lone FF must come back as that same byte.
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"all blank", " \t\r\n", ""},
      {"all wide blank", ideographic + nbsp + ideographic, ""},
      {"ascii blanks", "  abc234\t", "abc234"},
      {"wide blanks", ideographic + "練團" + nel + nbsp, "練團"},
      {"inside kept", " a b ", "a b"},
      {"invalid byte is not blank", " \xFF ", "\xFF"},
      {"zero width space is not blank", "\xE2\x80\x8B" "a", "\xE2\x80\x8B" "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.want) << c.name;
}

TEST(Text, CountsAndPrefixesNeverSplitCharacters) {
  // Ten bytes but five scalars: 1 + 3 + 4 + 1 + 1, the invalid byte counting as one.
  const std::string s = "a練\xF0\x9F\x8E\xB8" "\xFF" "b";  // a, 練, guitar, invalid, b
  EXPECT_EQ(scalar_count(s), 5u);
  EXPECT_EQ(scalar_count(""), 0u);
  struct Case {
    std::size_t n;
    std::string want;
  };
  // With n = 4 the prefix ends in the raw FF, not in an encoded U+FFFD. An n beyond the count,
  // such as 99, gives the whole text.
  const std::vector<Case> cases = {
      {0, ""},
      {1, "a"},
      {2, "a練"},
      {3, "a練\xF0\x9F\x8E\xB8"},
      {4, "a練\xF0\x9F\x8E\xB8\xFF"},
      {5, s},
      {99, s},
  };
  for (const auto& c : cases) EXPECT_EQ(first_scalars(s, c.n), c.want) << c.n;
}

}  // namespace
}  // namespace vt::text

namespace vt::text {
namespace {

TEST(Text, ValidUtf8AcceptsOnlyWellFormedText) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  // The explicit length 3 keeps the NUL inside the view; NUL is well-formed UTF-8.
  const Case cases[] = {
      {"", true},           {"abc", true},          {"練團室", true},          {"\xF0\x9F\x8E\xB8", true},
      {"a\xFF", false},     {"\xC0\xAF", false},    {"\xED\xA0\x80", false},  {"\xE7\xB7", false},
      {"\xF4\x90\x80\x80", false}, {std::string_view("a\0b", 3), true},
  };
  for (const Case& c : cases) EXPECT_EQ(valid_utf8(c.text), c.valid) << c.text;
}

// E6 B8 could still begin a valid character, so the pair becomes one U+FFFD. ED cannot be followed
// by A0, so ED A0 80 falls into three parts and gives three.
TEST(LossyUtf8, MaximalIllFormedPartsBecomeOneReplacement) {
  const struct {
    std::string_view name;
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"valid kept", "a臺\xF0\x9F\x8E\xB8", "a臺\xF0\x9F\x8E\xB8"},
      {"stray byte", "a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"cut three-byte sequence", "a\xE6\xB8" "b", "a\xEF\xBF\xBD" "b"},
      {"cut at the end", "a\xF0\x9F\x8E", "a\xEF\xBF\xBD"},
      {"encoded surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(lossy_utf8(c.in), c.want) << c.name;
}

}  // namespace
}  // namespace vt::text

TEST(Printable, ControlCharactersAreWrittenAsEscapesAndTheRestStays) {
  struct Case {
    std::string_view name;
    std::string in;
    std::string out;
  };
  // C2 9B encodes U+009B and is escaped by its scalar value as \x9b, not byte by byte; C2 A9
  // shares the lead byte and stays. In the line break row, the b after \x0a is the text's own
  // letter.
  const Case cases[] = {
      {"plain", "房間 ABC", "房間 ABC"},
      {"line break", "a\nb\r", "a\\x0ab\\x0d"},
      {"terminal escape", "\x1b[2J", "\\x1b[2J"},
      {"delete", std::string("x\x7fy"), "x\\x7fy"},
      {"C1 control", "a\xC2\x9B" "b", "a\\x9bb"},
      {"latin letter after C2 stays", "\xC2\xA9", "\xC2\xA9"},
      {"nul", std::string("a\0b", 3), "a\\x00b"},
      {"invalid byte", "a\xFF", "a\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) EXPECT_EQ(vt::text::printable(c.in), c.out) << c.name;
}
