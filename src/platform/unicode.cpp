/*
 * Converts text between UTF-8, UTF-16 and scalar values, and lower-cases and classes characters.
 * UTF-8 is read through next_scalar, which moves the caller's position on by at least one byte per
 * call, so the loops over it end on malformed text too; it is written through append_utf8. ASCII
 * is answered here, and other characters go to unicode_tables. lower_case decodes the whole text
 * first, because a sigma depends on its neighbours on both sides.
 */
#include "platform/unicode.h"

#include "platform/unicode_tables.h"

namespace vt::unicode {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

char32_t next_scalar(std::string_view s, std::size_t& pos) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t left = s.size() - pos;
  const unsigned char b0 = p[pos];
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  // Lead byte: sequence length and the range the second byte must fall in, so overlong
  // forms, surrogates and values above U+10FFFF are rejected (they decode byte by byte).
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t c = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    c = b0 & 0x0F;
    // After E0 a second byte below A0 would spell a value under 0x800, and after ED one above 9F
    // would spell a surrogate.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    c = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    ++pos;
    return kReplacement;
  }
  // The length test comes first, so that a sequence cut off by the end of the text is not read
  // past it.
  if (left < len || p[pos + 1] < lo || p[pos + 1] > hi) {
    ++pos;
    return kReplacement;
  }
  // E7 B7 B4 starts with c = 7, becomes 0x1F7 after B7 and 0x7DF4 after B4; pos stays on the lead
  // byte until all have passed.
  for (std::size_t i = 1; i < len; ++i) {
    if (!is_continuation(p[pos + i])) {
      ++pos;
      return kReplacement;
    }
    c = (c << 6) | (p[pos + i] & 0x3F);
  }
  pos += len;
  return c;
}

// The value picks the shortest form: U+03C2 is below 0x800 and gives CF 82. Nothing is checked
// here, so callers must replace surrogates first, as from_utf16 does.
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

namespace {

char32_t simple_lower(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  return unicode_tables::simple_lower(c);
}

bool is_cased(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  return unicode_tables::is_cased(c);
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

std::u16string to_utf16(std::string_view utf8) {
  std::u16string out;
  // Enough for any input: one to three bytes give one unit, four bytes give two, and an invalid
  // byte gives one.
  out.reserve(utf8.size());
  for (std::size_t pos = 0; pos < utf8.size();) {
    const char32_t c = next_scalar(utf8, pos);
    if (c >= 0x10000) {
      // U+1F3B8 less 0x10000 is 0xF3B8: its top bits 0x3C give D83C and its low ten bits 0x3B8
      // give DFB8.
      out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

std::string from_utf16(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char32_t unit = text[i];
    // A high unit followed by anything but a low one goes to the else branch alone, so the next
    // unit is still read in its own right.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else {
      append_utf8(out, unit >= 0xD800 && unit <= 0xDFFF ? kReplacement : unit);
    }
  }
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
      // In "ΟΣ.txt" the dot is skipped and the t is cased, so the sigma becomes 0x03C3; a lone
      // sigma has no cased letter before it and takes 0x03C3 too.
      append_utf8(out, cased_before(chars, i) && !cased_after(chars, i) ? 0x03C2 : 0x03C3);
    } else {
      append_utf8(out, simple_lower(c));
    }
  }
  return out;
}

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  return unicode_tables::is_alphanumeric(c);
}

}  // namespace vt::unicode
