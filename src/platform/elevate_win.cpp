/*
 * Hands a program to the Windows shell, blocks until it ends, and turns what happened into its
 * exit code or a Refusal.
 */
#include "platform/elevate.h"

#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include <string>

#include "platform/win_text.h"

namespace vt::elevate {

std::expected<std::uint32_t, Refused> run(std::string_view program, std::string_view parameters) {
  // The shell structure below only points into these strings, so they must live until
  // ShellExecuteExW returns.
  const std::wstring verb = L"runas", file = win_text::wide(program), params = win_text::wide(parameters);
  // The shell's execute may go through COM; what an earlier call on this thread set stays.
  (void)::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // The first flag has the shell hand back a process handle, which must then be closed here; the
  // second makes the call finish the launch before it returns.
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC;
  info.lpVerb = verb.c_str();
  info.lpFile = file.c_str();
  info.lpParameters = params.c_str();
  info.nShow = SW_HIDE;
  if (!::ShellExecuteExW(&info)) {
    // Read before any other system call can replace it. 1223 becomes `declined`; 2, say, becomes
    // `not_started` with code 2.
    const DWORD code = ::GetLastError();
    if (code == kDeclinedCode) return std::unexpected(Refused{Refusal::declined, code});
    return std::unexpected(Refused{Refusal::not_started, code});
  }
  if (!info.hProcess) return std::unexpected(Refused{Refusal::no_process});
  ::WaitForSingleObject(info.hProcess, INFINITE);
  DWORD exit_code = 1;  // what a failed read leaves
  ::GetExitCodeProcess(info.hProcess, &exit_code);
  ::CloseHandle(info.hProcess);
  return exit_code;
}

}  // namespace vt::elevate
