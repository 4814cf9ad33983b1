#pragma once
// The crash log Vantrelo-crash.log in the log folder: one report per fatal error, appended as
// "{description}\n{stack trace}\n\n", without a time stamp. Safe on any thread, also on several
// at once (each report is one write of its own file handle).
#include <filesystem>
#include <string>
#include <string_view>

namespace vt::crash_log {

inline constexpr std::string_view kFileName = "Vantrelo-crash.log";

// The text of one report.
[[nodiscard]] std::string format_report(std::string_view description, std::string_view stack);

// Creates the folder (failure ignored) and appends one report; a file that cannot be written
// loses the report silently.
void append_report(const std::filesystem::path& dir, std::string_view description, std::string_view stack);

// Installs the process's fatal-error hook writing into the current log folder (a fatal
// signal into the file opened now), then chaining to the handler installed before.
void install();

}  // namespace vt::crash_log
