/*
 * Classifies white space and trims, counts or cuts UTF-8 text by walking it forward with
 * next_scalar, whose advancing position keeps the cuts on character boundaries.
 */
#include "core/text.h"

namespace vt::text {
namespace {

}  // namespace


bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim(std::string_view s) {
  std::size_t pos = 0;
  // begin equal to s.size() means that no visible character has been found yet.
  std::size_t begin = s.size();
  std::size_t end = 0;
  while (pos < s.size()) {
    const std::size_t at = pos;
    if (!is_white_space(next_scalar(s, pos))) {
      if (begin == s.size()) begin = at;
      // Moves past each visible character, so inner spaces stay: " a b " gives begin 1, end 4.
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
  // Stops early when the text runs out, so a large n returns all of s.
  for (std::size_t i = 0; i < n && pos < s.size(); ++i) next_scalar(s, pos);
  return s.substr(0, pos);
}


}  // namespace vt::text
