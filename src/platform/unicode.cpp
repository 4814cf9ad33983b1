#include "platform/unicode.h"

#include <locale.h>
#include <wctype.h>

namespace vt::unicode {
namespace {

// Decodes one scalar value at `pos` (advancing it); an invalid sequence yields U+FFFD and
// consumes one byte.
char32_t next_scalar(std::string_view s, std::size_t& pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  auto cont = [&](std::size_t i) {
    return pos + i < s.size() && (static_cast<unsigned char>(s[pos + i]) & 0xC0) == 0x80;
  };
  auto at = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[pos + i]) & 0x3F); };
  char32_t c = 0xFFFD;
  std::size_t len = 1;
  if (b0 < 0x80) {
    c = b0;
  } else if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) {
    c = (static_cast<char32_t>(b0 & 0x1F) << 6) | at(1);
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF && cont(1) && cont(2)) {
    c = (static_cast<char32_t>(b0 & 0x0F) << 12) | (at(1) << 6) | at(2);
    if (c >= 0x800 && (c < 0xD800 || c > 0xDFFF)) len = 3;
    else c = 0xFFFD;
  } else if (b0 >= 0xF0 && b0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    c = (static_cast<char32_t>(b0 & 0x07) << 18) | (at(1) << 12) | (at(2) << 6) | at(3);
    if (c >= 0x10000 && c <= 0x10FFFF) len = 4;
    else c = 0xFFFD;
  }
  pos += len;
  return c;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The C library's Unicode tables, in a locale object of their own; none when missing (then
// only ASCII is mapped).
locale_t tables() {
  static const locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

char32_t simple_lower(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  if (tables() == static_cast<locale_t>(0)) return c;
  return static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), tables()));
}

bool is_cased(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  if (tables() == static_cast<locale_t>(0)) return false;
  const auto w = static_cast<wint_t>(c);
  return ::iswupper_l(w, tables()) || ::iswlower_l(w, tables());
}

// The case-ignorable characters that occur in names: apostrophes, dots, colons and the
// combining marks.
bool is_case_ignorable(char32_t c) {
  return c == U'\'' || c == U'.' || c == U':' || c == U'^' || c == U'`' || c == 0x00AD ||
         c == 0x00B7 || c == 0x2019 || (c >= 0x0300 && c <= 0x036F);
}

// Whether, skipping case-ignorable characters, the nearest character before (or after)
// position i is a cased letter.
bool cased_before(std::u32string_view s, std::size_t i) {
  while (i > 0) {
    const char32_t c = s[--i];
    if (!is_case_ignorable(c)) return is_cased(c);
  }
  return false;
}

bool cased_after(std::u32string_view s, std::size_t i) {
  for (++i; i < s.size(); ++i)
    if (!is_case_ignorable(s[i])) return is_cased(s[i]);
  return false;
}

}  // namespace

std::u32string decode(std::string_view utf8) {
  std::u32string out;
  for (std::size_t pos = 0; pos < utf8.size();) out.push_back(next_scalar(utf8, pos));
  return out;
}

std::string encode(std::u32string_view text) {
  std::string out;
  for (const char32_t c : text) append_utf8(out, c);
  return out;
}

std::string lower_case(std::string_view utf8) {
  const std::u32string chars = decode(utf8);
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const char32_t c = chars[i];
    if (c == 0x0130) {  // capital I with dot above: "i" and a combining dot above
      append_utf8(out, U'i');
      append_utf8(out, 0x0307);
    } else if (c == 0x03A3) {  // capital sigma: the final form at the end of a word
      append_utf8(out, cased_before(chars, i) && !cased_after(chars, i) ? 0x03C2 : 0x03C3);
    } else {
      append_utf8(out, simple_lower(c));
    }
  }
  return out;
}

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  if (tables() == static_cast<locale_t>(0)) return false;
  return ::iswalnum_l(static_cast<wint_t>(c), tables());
}

}  // namespace vt::unicode
