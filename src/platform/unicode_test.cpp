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
  EXPECT_EQ(decode("a\xe7\xb7\xb4\xff\xc3"), std::u32string(U"a練\uFFFD\uFFFD"));
  EXPECT_EQ(encode(U"練Σ"), "練Σ");
}

}  // namespace
}  // namespace vt::unicode
