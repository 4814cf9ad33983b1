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

// True for the characters with the Unicode White_Space property.
bool is_white_space(char32_t c);

// `s` without White_Space characters at either end.
std::string_view trim(std::string_view s);

// Number of scalar values in `s`.
std::size_t scalar_count(std::string_view s);

// The longest prefix of `s` holding at most `n` scalar values (never splits a character).
std::string_view first_scalars(std::string_view s, std::size_t n);

}  // namespace vt::text
