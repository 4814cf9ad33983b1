#pragma once
// The system's side of the fatal-error hook (platform/crash_hook.h): the fatal signals on
// Linux, each written into the signal log with write(2) alone; the unhandled-exception filter
// and SIGABRT on Windows, which call `report` with "file:line:column\nmessage". Each then
// hands over to what was installed before (the system's default when nothing was), so the
// process still ends as it would have.
#include <filesystem>
#include <string>
#include <string_view>

namespace vt::crash_hook_system {

using Report = void (*)(std::string_view description);
// True when the calling thread has reported nothing yet (and marks it as having reported).
using FirstReport = bool (*)();

// Installs the handlers; called once per process. Linux opens `signal_log` for appending now
// (creating its folder) and leaves `report` to std::terminate.
void install(Report report, FirstReport first, const std::filesystem::path& signal_log);

// The calling thread's stack, one frame per line.
[[nodiscard]] std::string stack_trace();

}  // namespace vt::crash_hook_system
