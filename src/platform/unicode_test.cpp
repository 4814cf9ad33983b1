/*
 * Checks the conversions, the lower-casing and the letter-or-digit test through the public
 * functions, mostly with tables of named cases whose name is printed on failure. Some bytes and
 * units are spelled as escapes, and a literal is split where the next letter would otherwise be
 * read as part of a hex escape.
 */
#include "platform/unicode.h"

#include <gtest/gtest.h>

namespace vt::unicode {
namespace {

TEST(Unicode, LowerCaseIsFull) {
  struct Case {
    const char* name;
    const char* in;
    const char* want;
  } cases[] = {
      {"ascii", "/Home/Band/.Local", "/home/band/.local"},
      {"latin", "ÄÖÜ-Éé", "äöü-éé"},
      {"cyrillic", "ДОМ", "дом"},
      {"dotted-capital-i", "İ", "i\xcc\x87"},
      {"final-sigma", "ΟΔΟΣ", "οδος"},
      {"sigma-inside", "ΣΑ", "σα"},
      {"sigma-alone", "Σ", "σ"},
      {"sigma-before-space", "ΟΔΟΣ Α", "οδος α"},
      // Dots are skipped when looking for the next letter, so this sigma is not final.
      {"sigma-before-dot-word", "ΟΣ.txt", "οσ.txt"},
      {"invalid-byte", "a\xff" "B", "a\xef\xbf\xbd" "b"},
      {"cjk-unchanged", "練團室", "練團室"},
      // Above U+FFFF (a surrogate pair in UTF-16): Deseret capital long I.
      {"supplementary", "\xf0\x90\x90\x80", "\xf0\x90\x90\xa8"},
  };
  for (const auto& c : cases) EXPECT_EQ(lower_case(c.in), c.want) << c.name;
}

TEST(Unicode, LettersAndDigits) {
  struct Case {
    const char* name;
    char32_t c;
    bool want;
  } cases[] = {
      {"ascii-letter", U'q', true}, {"digit", U'7', true},       {"space", U' ', false},
      {"paren", U'(', false},       {"umlaut", U'ü', true},      {"han", U'練', true},
      {"greek", U'Σ', true},        {"dash", U'\u2013', false}, {"fullwidth-paren", U'（', false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_alphanumeric(c.c), c.want) << c.name;
}

TEST(Unicode, DecodeReplacesInvalidBytesOneByOne) {
  // E7 B7 B4 is a whole character, FF can start none, and C3 wants a second byte that the text
  // does not have, hence two replacements.
  EXPECT_EQ(decode("a\xe7\xb7\xb4\xff\xc3"), std::u32string(U"a練\uFFFD\uFFFD"));
  EXPECT_EQ(encode(U"練Σ"), "練Σ");
}

TEST(Unicode, Utf16BothWaysNeverFails) {
  struct Case {
    const char* name;
    std::string utf8;
    std::u16string utf16;
  };
  const Case both_ways[] = {
      {"ascii", "C:/Users/band/take.wav", u"C:/Users/band/take.wav"},
      {"zh-TW", "練團室/錄音.wav", u"練團室/錄音.wav"},
      {"above U+FFFF", "a\xF0\x9F\x8E\xB8" "b", u"a\xD83C\xDFB8" "b"},
      {"empty", "", u""},
  };
  for (const auto& c : both_ways) {
    EXPECT_EQ(to_utf16(c.utf8), c.utf16) << c.name;
    EXPECT_EQ(from_utf16(c.utf16), c.utf8) << c.name;
  }
  // These go one way only, since U+FFFD does not keep the bytes it replaced. ED accepts a second
  // byte up to 9F, so ED A0 80 fails at ED, and A0 and 80 then fail as lead bytes: three
  // replacements.
  const Case to_units[] = {
      {"invalid byte", "a\xFF" "b", u"a\uFFFD" "b"},
      {"cut-off sequence", "a\xE7\xB7", u"a\uFFFD\uFFFD"},
      {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
  };
  for (const auto& c : to_units) EXPECT_EQ(to_utf16(c.utf8), c.utf16) << c.name;
  // A high unit before an ordinary letter must not swallow it, a low unit may end the text, and a
  // pair in the wrong order is two lone units.
  const std::u16string lone_high = {u'a', char16_t(0xD800), u'b'};
  const std::u16string lone_low_last = {u'a', char16_t(0xDC00)};
  const std::u16string swapped = {char16_t(0xDE00), char16_t(0xD83D)};
  EXPECT_EQ(from_utf16(lone_high), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(from_utf16(lone_low_last), "a\xEF\xBF\xBD");
  EXPECT_EQ(from_utf16(swapped), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace vt::unicode
