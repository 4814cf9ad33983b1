#pragma once
// The system's Unicode character tables, for characters above ASCII: on Linux the C
// library's C.UTF-8 locale (used without touching the process's own locale), on Windows the
// invariant locale's. When the tables are missing a character maps to itself and has no
// class. Safe on any thread. platform/unicode.h builds its rules on these.

namespace vt::unicode_tables {

// The simple lower-case mapping of `c`.
char32_t simple_lower(char32_t c);

// Upper- or lower-case letters.
bool is_cased(char32_t c);

// Letters and digits (the Alphabetic and Numeric characters as the tables know them).
bool is_alphanumeric(char32_t c);

}  // namespace vt::unicode_tables
