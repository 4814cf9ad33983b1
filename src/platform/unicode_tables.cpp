#include "platform/unicode_tables.h"

#include <locale.h>
#include <wctype.h>

namespace vt::unicode_tables {
namespace {

// The C library's Unicode tables, in a locale object of their own; none when missing.
locale_t tables() {
  static const locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

}  // namespace

char32_t simple_lower(char32_t c) {
  if (tables() == static_cast<locale_t>(0)) return c;
  return static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), tables()));
}

bool is_cased(char32_t c) {
  if (tables() == static_cast<locale_t>(0)) return false;
  const auto w = static_cast<wint_t>(c);
  return ::iswupper_l(w, tables()) || ::iswlower_l(w, tables());
}

bool is_alphanumeric(char32_t c) {
  if (tables() == static_cast<locale_t>(0)) return false;
  return ::iswalnum_l(static_cast<wint_t>(c), tables());
}

}  // namespace vt::unicode_tables
