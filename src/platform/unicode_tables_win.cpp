#include "platform/unicode_tables.h"

#include <windows.h>

namespace vt::unicode_tables {
namespace {

// The UTF-16 form of `c`: one unit, or a surrogate pair above U+FFFF.
int to_utf16(char32_t c, wchar_t (&units)[2]) {
  if (c < 0x10000) {
    units[0] = static_cast<wchar_t>(c);
    return 1;
  }
  c -= 0x10000;
  units[0] = static_cast<wchar_t>(0xD800 + (c >> 10));
  units[1] = static_cast<wchar_t>(0xDC00 + (c & 0x3FF));
  return 2;
}

// The character-type bits of `c` (C1_*), none when the tables do not know it. A surrogate
// pair is classed by the tables' reading of the whole pair, reported on its first unit.
WORD type_of(char32_t c) {
  wchar_t units[2];
  const int n = to_utf16(c, units);
  WORD types[2] = {0, 0};
  if (!::GetStringTypeW(CT_CTYPE1, units, n, types)) return 0;
  return types[0];
}

}  // namespace

char32_t simple_lower(char32_t c) {
  wchar_t units[2], lower[2];
  const int n = to_utf16(c, units);
  // The invariant locale: the same mapping on every machine, whatever the user's language.
  const int got = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, units, n, lower, 2,
                                  nullptr, nullptr, 0);
  if (got == 1 && (lower[0] < 0xD800 || lower[0] > 0xDFFF)) return lower[0];
  if (got == 2 && lower[0] >= 0xD800 && lower[0] <= 0xDBFF && lower[1] >= 0xDC00 && lower[1] <= 0xDFFF)
    return 0x10000 + ((static_cast<char32_t>(lower[0]) - 0xD800) << 10) + (lower[1] - 0xDC00);
  return c;  // a mapping that is not one character is no simple mapping
}

bool is_cased(char32_t c) { return (type_of(c) & (C1_UPPER | C1_LOWER)) != 0; }

bool is_alphanumeric(char32_t c) { return (type_of(c) & (C1_ALPHA | C1_DIGIT)) != 0; }

}  // namespace vt::unicode_tables
