/*
 * Turns an unhandled exception or an abort into a short text for the report function, then passes
 * control on so that the process still ends. install() stores the report function before it
 * registers the two handlers, since both call through it. What was registered before them is kept
 * in globals, and each handler hands over to its own predecessor. stack_trace() uses none of that
 * state.
 */
#include "platform/crash_hook_system.h"

#include <windows.h>

#include <csignal>
#include <cstdio>

#include "platform/win_text.h"

namespace vt::crash_hook_system {

namespace {

constexpr int kFrames = 64;

Report g_report = nullptr;
LPTOP_LEVEL_EXCEPTION_FILTER g_previous_filter = nullptr;
void (*g_previous_abort)(int) = SIG_DFL;

const char* exception_name(DWORD code) {
  switch (code) {
    case EXCEPTION_ACCESS_VIOLATION: return "access violation";
    case EXCEPTION_STACK_OVERFLOW: return "stack overflow";
    case EXCEPTION_ILLEGAL_INSTRUCTION: return "illegal instruction";
    case EXCEPTION_INT_DIVIDE_BY_ZERO: return "integer division by zero";
    case EXCEPTION_IN_PAGE_ERROR: return "in-page error";
    case EXCEPTION_DATATYPE_MISALIGNMENT: return "misaligned data";
    case EXCEPTION_PRIV_INSTRUCTION: return "privileged instruction";
    default: return "exception";
  }
}

// A fault the program does not handle: reported, then handed to the filter before this one
// or to the system's default (which ends the process with the fault's code).
LONG WINAPI on_exception(EXCEPTION_POINTERS* info) {
  // Without an exception record the code is 0, which exception_name() words as plain "exception".
  const DWORD code = info && info->ExceptionRecord ? info->ExceptionRecord->ExceptionCode : 0;
  // The longest text, with "integer division by zero", takes 57 characters and the terminator.
  char text[96];
  std::snprintf(text, sizeof text, "?:0:0\nfatal exception 0x%08lx %s", static_cast<unsigned long>(code),
                exception_name(code));
  g_report(text);
  if (g_previous_filter) return g_previous_filter(info);
  return EXCEPTION_CONTINUE_SEARCH;
}

void on_abort(int sig) {
  g_report("?:0:0\nfatal signal " + std::to_string(sig) + " Aborted");
  // The earlier handler goes back in before the signal is raised again, so raise() reaches it and
  // not this function. SIG_ERR means that installing failed and is no handler to call, so the
  // default takes its place.
  std::signal(SIGABRT, g_previous_abort == SIG_ERR ? SIG_DFL : g_previous_abort);
  std::raise(SIGABRT);
}

}  // namespace

void install(Report report, FirstReport, const std::filesystem::path&) {
  g_report = report;  // it reports once per thread itself
  g_previous_filter = ::SetUnhandledExceptionFilter(on_exception);
  g_previous_abort = std::signal(SIGABRT, on_abort);
}

std::string stack_trace() {
  void* frames[kFrames];
  const USHORT n = ::RtlCaptureStackBackTrace(0, kFrames, frames, nullptr);
  std::string out;
  for (USHORT i = 0; i < n; ++i) {
    // The module and the offset in it: enough to find the function with the build's map.
    HMODULE module = nullptr;
    std::string where = "?";
    // The flags make the call take an address in place of a module name and add no reference, so
    // there is nothing to release.
    if (::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                             static_cast<LPCWSTR>(frames[i]), &module)) {
      wchar_t name[MAX_PATH] = {};
      const DWORD len = ::GetModuleFileNameW(module, name, MAX_PATH);
      std::wstring_view base(name, len);
      if (const auto slash = base.find_last_of(L"\\/"); slash != std::wstring_view::npos) base.remove_prefix(slash + 1);
      char offset[32];
      // A module handle is its load address: a frame at 0x140001234 in a module loaded at
      // 0x140000000 gives "+0x1234".
      std::snprintf(offset, sizeof offset, "+0x%llx",
                    static_cast<unsigned long long>(static_cast<const char*>(frames[i]) -
                                                    reinterpret_cast<const char*>(module)));
      where = win_text::utf8(base).value_or("?") + offset;
    }
    out += std::to_string(i) + ": " + where + '\n';
  }
  if (!out.empty()) out.pop_back();
  return out;
}

}  // namespace vt::crash_hook_system
