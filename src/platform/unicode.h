#pragma once
// Unicode rules the product needs on names and paths, from the system's Unicode tables
// (platform/unicode_tables.h). Safe on any thread; not for the audio callbacks (allocates).
#include <cstddef>
#include <string>
#include <string_view>

namespace vt::unicode {

// Decodes the scalar value starting at `pos` of valid-or-not UTF-8; advances `pos` past it.
// Invalid bytes decode as U+FFFD one byte at a time. `pos` must be below `s.size()`.
char32_t next_scalar(std::string_view s, std::size_t& pos);

// Appends the UTF-8 form of scalar value `c` (below U+110000, not a surrogate).
void append_utf8(std::string& out, char32_t c);

// The scalar values of UTF-8 text; each invalid byte becomes U+FFFD.
std::u32string decode(std::string_view utf8);
std::string encode(std::u32string_view text);

// UTF-8 text as UTF-16 and back, never failing: each invalid UTF-8 byte becomes U+FFFD, and
// so does each surrogate without its pair (the system's file names may hold them).
std::u16string to_utf16(std::string_view utf8);
std::string from_utf16(std::u16string_view text);

// Full lower-casing: the simple mapping of every character, the two-character form of the
// capital I with dot above, and a capital sigma that ends a word becoming the final sigma.
std::string lower_case(std::string_view utf8);

// Letters and digits (the Alphabetic and Numeric characters as the tables know them).
bool is_alphanumeric(char32_t c);

}  // namespace vt::unicode
