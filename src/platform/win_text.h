#pragma once
// Windows only: the UTF-8 the rest of the code speaks against the UTF-16 the system speaks,
// and the system's error codes as text and as std::error_code. Safe on any thread; never the
// audio callbacks (allocates).
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace vt::win_text {

// UTF-16 of UTF-8 text; invalid bytes become U+FFFD.
[[nodiscard]] std::wstring wide(std::string_view utf8);

// UTF-8 of UTF-16 text; none when it holds an unpaired surrogate (not valid Unicode).
[[nodiscard]] std::optional<std::string> utf8(std::wstring_view text);

// The system's error code (GetLastError) as a std::error_code: compares equal to the
// matching std::errc where one exists.
[[nodiscard]] std::error_code error_code(unsigned long code);
[[nodiscard]] std::error_code last_error();

// Appends one argument to a command line as CommandLineToArgvW and the C runtimes read it
// back: bare when it has no blank or quote, else quoted, with the backslashes before a quote
// (or the closing quote) doubled and each quote escaped.
void append_argument(std::wstring& line, std::wstring_view arg);

// The system's own text for an error code, in UTF-8, without the trailing line break.
[[nodiscard]] std::string message(unsigned long code);

}  // namespace vt::win_text
