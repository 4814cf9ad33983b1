#pragma once
// The process's fatal-error hook: std::terminate and the fatal signals (SIGSEGV, SIGBUS,
// SIGFPE, SIGILL, SIGABRT) report the error, then hand over to the handler that was installed
// before (the runtime's default when none was).
//
// A report runs on the failing thread, possibly on several at once. std::terminate calls the
// report function with a description of the error. A fatal signal may come while the failing
// thread holds a lock of the allocator or of the C library (glibc aborts inside malloc with the
// arena locked), so its report never calls the function: it is written with write(2) from
// fixed buffers into the crash log opened at install, in the same form ("{description}\n{stack
// trace}\n\n"). Windows keeps the report function for both.
#include <filesystem>
#include <string>
#include <string_view>

namespace vt::crash_hook {

// Called with "file:line:column\nmessage" (the place is "?" when unknown).
using Report = void (*)(std::string_view description);

// Installs the hook once per process; a second call only replaces the report function.
// `signal_log` is the file that fatal signals report into, opened for appending now (its
// folder created); empty, or a file that cannot be opened: they are handed over unreported.
void install(Report report, const std::filesystem::path& signal_log);

// The exception being handled (call inside a catch block): its type, demangled, and its
// what() (empty for one that is not a std::exception).
struct Exception {
  std::string type;
  std::string text;
};
[[nodiscard]] Exception current_exception();

// Reports an error that ended a part of the process but not the process (an engine thread's
// body that threw): one report through the installed function, as a fatal error gets; nothing
// before install.
void report_survived(std::string_view description);

// The current thread's stack, one frame per line.
[[nodiscard]] std::string stack_trace();

}  // namespace vt::crash_hook
