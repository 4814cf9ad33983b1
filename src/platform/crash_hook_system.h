#pragma once
// The system's side of the fatal-error hook (platform/crash_hook.h): the fatal signals on
// Linux; the unhandled-exception filter and SIGABRT on Windows. Each handler calls `report`
// with "file:line:column\nmessage", then hands over to what was installed before (the
// system's default when nothing was), so the process still ends as it would have.
#include <string>
#include <string_view>

namespace vt::crash_hook_system {

using Report = void (*)(std::string_view description);

// Installs the handlers; called once per process.
void install(Report report);

// The calling thread's stack, one frame per line.
[[nodiscard]] std::string stack_trace();

}  // namespace vt::crash_hook_system
