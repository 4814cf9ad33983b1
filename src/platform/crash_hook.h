#pragma once
// The process's fatal-error hook: std::terminate and the fatal signals (SIGSEGV, SIGBUS,
// SIGFPE, SIGILL, SIGABRT) call one report function with a description of the error, then
// hand over to the handler that was installed before (the runtime's default when none was).
//
// The report runs on the failing thread, possibly on several at once; it must not rely on
// locks the failing thread may hold.
#include <string>
#include <string_view>

namespace vt::crash_hook {

// Called with "file:line:column\nmessage" (the place is "?" when unknown).
using Report = void (*)(std::string_view description);

// Installs the hook once per process; a second call only replaces the report function.
void install(Report report);

// The current thread's stack, one frame per line.
[[nodiscard]] std::string stack_trace();

}  // namespace vt::crash_hook
