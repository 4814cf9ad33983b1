/*
 * Checks, repairs and measures UTF-8 text. The validity check and the repair both step through
 * their input with one sequence decoder, and the printable form repairs its input before it
 * escapes controls. Trimming and counting work on whole scalars instead, using next_scalar to move
 * a byte position forward.
 */
#include "core/json/text.h"

namespace vt::text {

// The text must not be empty. On failure the result is 0 and invalid receives the length of the
// bad part, at least 1: for E6 BC at the end of the text it is 2.
std::size_t utf8_sequence_length(std::string_view s, std::size_t* invalid) {
  const auto c = static_cast<unsigned char>(s[0]);
  if (c < 0x80) return 1;
  std::size_t extra = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    extra = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    extra = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    extra = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  }
  std::size_t n = 1;
  while (n <= extra && n < s.size()) {
    const auto b = static_cast<unsigned char>(s[n]);
    // Only the second byte has a narrowed range, which rules out overlong forms (E0 80),
    // surrogates (ED A0) and values above U+10FFFF (F4 90).
    if (n == 1 ? (b < lo || b > hi) : (b & 0xC0) != 0x80) break;
    ++n;
  }
  // A byte that cannot lead a sequence leaves extra at 0, and n is then 1 as well, so the first
  // test is what rejects it.
  if (extra > 0 && n == extra + 1) return n;
  if (invalid != nullptr) *invalid = n;
  return 0;
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {  // most text is ASCII: no call per byte
      ++i;
      continue;
    }
    const std::size_t n = utf8_sequence_length(s.substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t bad = 0;
    const std::size_t n = utf8_sequence_length(bytes.substr(i), &bad);
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      // One U+FFFD stands for the whole bad part.
      out.append("\xEF\xBF\xBD");
      i += bad;
    }
  }
  return out;
}

std::string printable(std::string_view s) {
  const std::string text = lossy_utf8(s);
  std::string out;
  out.reserve(text.size());
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::uint32_t c = b;
    std::size_t n = 1;
    if (b == 0xC2 && i + 1 < text.size()) {  // C1 controls are U+0080-U+009F: C2 80 .. C2 9F
      const auto b1 = static_cast<unsigned char>(text[i + 1]);
      if (b1 >= 0x80 && b1 <= 0x9F) {
        c = b1;
        n = 2;
      }
    }
    // Here n is 2 only for a C1 control, so U+0085 becomes \x85; other multi-byte text is copied
    // byte by byte.
    if (c < 0x20 || c == 0x7F || n == 2) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out.append(text, i, n);
    }
    i += n;
  }
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim(std::string_view s) {
  std::size_t pos = 0;
  std::size_t begin = s.size();
  std::size_t end = 0;
  while (pos < s.size()) {
    const std::size_t at = pos;
    if (!is_white_space(next_scalar(s, pos))) {
      // The size of the text marks that nothing but white space was seen yet.
      if (begin == s.size()) begin = at;
      end = pos;
    }
  }
  if (begin == s.size()) return s.substr(s.size());
  return s.substr(begin, end - begin);
}

std::size_t scalar_count(std::string_view s) {
  std::size_t pos = 0;
  std::size_t n = 0;
  while (pos < s.size()) {
    next_scalar(s, pos);
    ++n;
  }
  return n;
}

std::string_view first_scalars(std::string_view s, std::size_t n) {
  std::size_t pos = 0;
  // A text with fewer than n scalars is returned whole.
  for (std::size_t i = 0; i < n && pos < s.size(); ++i) next_scalar(s, pos);
  return s.substr(0, pos);
}


}  // namespace vt::text
