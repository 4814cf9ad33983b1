#pragma once
// Small UTF-8 text rules shared by the protocol's records and the identifier checks.
// No allocation except where a function returns a std::string.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/unicode.h"

namespace vt::text {

// UTF-8 decoding and encoding (invalid bytes decode as U+FFFD one byte at a time).
using unicode::next_scalar;
using unicode::append_utf8;

// The length (1 to 4) of the well-formed UTF-8 sequence at the start of `s`, or 0 when there
// is none (overlongs, encoded surrogates and values above U+10FFFF are not well-formed). On 0,
// `invalid` (when given) receives the length of the maximal ill-formed prefix, at least 1, the
// unit that one U+FFFD replaces. `s` must not be empty.
std::size_t utf8_sequence_length(std::string_view s, std::size_t* invalid = nullptr);

// True when all of `s` is well-formed UTF-8.
bool valid_utf8(std::string_view s);

// `bytes` as UTF-8 text, each maximal ill-formed subsequence replaced by one U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// `s` made safe for one log line: invalid UTF-8 becomes U+FFFD, and every control character
// (U+0000-U+001F, U+007F-U+009F) is written as a backslash, "x" and two hexadecimal digits, so a text
// from outside can neither break the line nor carry terminal commands.
std::string printable(std::string_view s);

// True for the characters with the Unicode White_Space property.
bool is_white_space(char32_t c);

// `s` without White_Space characters at either end.
std::string_view trim(std::string_view s);

// Number of scalar values in `s`.
std::size_t scalar_count(std::string_view s);

// The longest prefix of `s` holding at most `n` scalar values (never splits a character).
std::string_view first_scalars(std::string_view s, std::size_t n);

}  // namespace vt::text
