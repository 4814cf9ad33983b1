// Naming and scheduling of the calling thread, as declared in threads.h: the Windows side.
#include <windows.h>

#include "platform/threads.h"
#include "platform/win_text.h"

namespace vt::threads {
namespace {

// Windows 10's thread descriptions; looked up because older systems (and the toolchain's
// headers) lack them.
using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);

template <typename F>
F kernel_function(const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), name)));
}

// The multimedia class scheduler (avrt.dll): not on every system, and only stubbed by some
// emulators, so it is loaded on first use and every road out of it is a plain error code.
using AvSet = HANDLE(WINAPI*)(LPCWSTR, LPDWORD);
using AvRevert = BOOL(WINAPI*)(HANDLE);

thread_local HANDLE pro_audio_task = nullptr;
thread_local bool fail_next_join = false;

}  // namespace

void set_name(std::string_view name) {
  static const auto set = kernel_function<SetDescription>("SetThreadDescription");
  if (set) (void)set(::GetCurrentThread(), win_text::wide(cut_name(name)).c_str());  // a name is a courtesy
}

std::string name() {
  static const auto get = kernel_function<GetDescription>("GetThreadDescription");
  if (!get) return {};
  PWSTR text = nullptr;
  if (FAILED(get(::GetCurrentThread(), &text)) || text == nullptr) return {};
  std::string out = win_text::utf8(text).value_or(std::string());
  ::LocalFree(text);
  return out;
}

std::optional<std::uint64_t> involuntary_switches() { return std::nullopt; }

std::expected<void, int> join_pro_audio() {
  if (pro_audio_task) return {};
  const wchar_t* library = L"avrt.dll";
  if (fail_next_join) {
    fail_next_join = false;
    library = L"vantrelo-no-such-avrt.dll";
  }
  const HMODULE avrt = ::LoadLibraryW(library);
  if (!avrt) return std::unexpected(static_cast<int>(::GetLastError()));
  const auto set = reinterpret_cast<AvSet>(reinterpret_cast<void*>(::GetProcAddress(avrt, "AvSetMmThreadCharacteristicsW")));
  if (!set) {
    const DWORD code = ::GetLastError();
    ::FreeLibrary(avrt);
    return std::unexpected(static_cast<int>(code));
  }
  DWORD task_index = 0;
  const HANDLE task = set(L"Pro Audio", &task_index);
  if (!task) {
    const DWORD code = ::GetLastError();
    ::FreeLibrary(avrt);
    return std::unexpected(static_cast<int>(code != 0 ? code : ERROR_GEN_FAILURE));
  }
  pro_audio_task = task;  // the library stays loaded while a thread is in the class
  return {};
}

void leave_pro_audio() {
  if (!pro_audio_task) return;
  const HMODULE avrt = ::GetModuleHandleW(L"avrt.dll");
  const auto revert =
      avrt ? reinterpret_cast<AvRevert>(reinterpret_cast<void*>(::GetProcAddress(avrt, "AvRevertMmThreadCharacteristics")))
           : nullptr;
  if (revert) (void)revert(pro_audio_task);  // the thread is ending or going back to normal either way
  pro_audio_task = nullptr;
  if (avrt) ::FreeLibrary(avrt);
}

void fail_next_pro_audio_for_testing() { fail_next_join = true; }

}  // namespace vt::threads
