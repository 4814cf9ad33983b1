/*
 * Finds per-user folders through the Windows environment and the system's temporary path, and
 * makes folders that only the user may open. Names and values are converted to UTF-16 for the
 * system calls. local_data and shared_memory both read LOCALAPPDATA through from_environment and
 * fall back to temporary, but differ in which values they accept. make_private builds an access
 * list from the user's SID and tries random names until one is new.
 */
#include "platform/folders.h"

#include <windows.h>
// windows.h first: the two below need its types.
#include <aclapi.h>
#include <stdlib.h>
#include <sddl.h>

#include <array>
#include <memory>

#include "platform/path_text.h"
#include "platform/random.h"
#include "platform/win_text.h"

namespace vt::folders {
namespace {

// Stops at three characters to keep a drive's root: "C:\Temp\" becomes "C:\Temp", but "C:\" stays,
// as "C:" would mean the current folder on that drive.
std::filesystem::path without_trailing_separator(std::wstring p) {
  while (p.size() > 3 && (p.back() == L'\\' || p.back() == L'/')) p.pop_back();
  return std::filesystem::path(std::move(p));
}

// The user's SID as text, for an access list that names the user alone.
std::optional<std::wstring> user_sid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return std::nullopt;
  // Receives a TOKEN_USER followed by the SID it points to. A SID takes at most 68 bytes, so 256
  // hold both.
  std::array<unsigned char, 256> buffer{};
  DWORD size = 0;
  const bool ok = ::GetTokenInformation(token, TokenUser, buffer.data(), buffer.size(), &size);
  ::CloseHandle(token);
  if (!ok) return std::nullopt;
  // The system allocates this text; it is copied before LocalFree gives it back.
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) return std::nullopt;
  std::wstring out(text);
  ::LocalFree(text);
  return out;
}

std::string failure(const std::filesystem::path& folder, DWORD code) {
  return path_text::to_text(folder) + ":" + win_text::message(code);
}

}  // namespace

void set_environment(const char* name, std::string_view value) {
  const std::wstring wide_name = win_text::wide(name), wide_value = win_text::wide(value);
  ::SetEnvironmentVariableW(wide_name.c_str(), wide_value.c_str());
  ::_wputenv_s(wide_name.c_str(), wide_value.c_str());
}

std::optional<std::filesystem::path> from_environment(const char* name) {
  const std::wstring key = win_text::wide(name);
  // Grows to fit: a value of 300 characters first answers 301, the buffer becomes 301, and the
  // next call answers 300, which fits. The loop also copes with a value that grows between two
  // calls.
  std::wstring value(256, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n = ::GetEnvironmentVariableW(key.c_str(), value.data(), static_cast<DWORD>(value.size()));
    // 0 means either missing or empty. The last error, cleared before the call, tells them apart.
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::filesystem::path();
    }
    if (n < value.size()) {
      value.resize(n);
      break;
    }
    value.resize(n);  // n counts the terminating zero when the buffer was short
  }
  // Only a check: the converted text is dropped, and a value that cannot be converted counts as
  // unset.
  if (!win_text::utf8(value)) return std::nullopt;
  return std::filesystem::path(std::move(value));
}

std::filesystem::path temporary() {
  using GetTempPath2 = DWORD(WINAPI*)(DWORD, LPWSTR);
  // Windows 11's form: a per-user folder even for processes running as SYSTEM.
  static const auto two = reinterpret_cast<GetTempPath2>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetTempPath2W")));
  wchar_t buffer[MAX_PATH + 1] = {};
  const DWORD n = two ? two(MAX_PATH + 1, buffer) : ::GetTempPathW(MAX_PATH + 1, buffer);
  // Above MAX_PATH, the answer is the size needed and the buffer holds no path; 0 is a failure.
  if (n == 0 || n > MAX_PATH) return std::filesystem::path(L"C:\\Windows\\Temp");
  return without_trailing_separator(std::wstring(buffer, n));
}

std::filesystem::path local_data() {
  if (auto p = from_environment("LOCALAPPDATA"); p && p->is_absolute()) return *p;
  return temporary();
}

std::filesystem::path shared_memory() {
  // No test for an absolute path here, unlike local_data: a relative or empty value is returned
  // unchanged.
  if (auto p = from_environment("LOCALAPPDATA")) return *p;
  return temporary();
}

std::expected<std::filesystem::path, std::string> make_private(const std::filesystem::path& base,
                                                             std::string_view prefix) {
  const auto sid = user_sid();
  if (!sid) return std::unexpected(failure(base, ::GetLastError()));
  // Protected: nothing inherited from the parent; the user alone, for the folder and all in it.
  const std::wstring sddl = L"D:P(A;OICI;FA;;;" + *sid + L")";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
    return std::unexpected(failure(base, ::GetLastError()));
  // Frees the descriptor on each return below; `attributes` points to it, so it must outlive the
  // attempts.
  const std::unique_ptr<void, decltype(&::LocalFree)> hold(descriptor, &::LocalFree);
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyz0123456789";
  // Starts as a collision so that the loop is entered; afterwards only a real collision leads to
  // another draw.
  DWORD code = ERROR_ALREADY_EXISTS;
  for (int attempt = 0; attempt < 100 && code == ERROR_ALREADY_EXISTS; ++attempt) {
    std::array<std::uint8_t, 6> draw{};
    if (!random::fill(draw)) return std::unexpected(failure(base, ERROR_GEN_FAILURE));
    std::string end;
    // Maps a byte to one of 36 characters: 250 % 36 is 34, which gives '8'.
    for (const std::uint8_t b : draw) end.push_back(kLetters[b % kLetters.size()]);
    const std::filesystem::path folder = base / path_text::to_path(std::string(prefix) + end);
    // Fails when the name exists, so success means that this call made the folder, with its access
    // list in place from the start.
    if (::CreateDirectoryW(folder.c_str(), &attributes)) return folder;
    code = ::GetLastError();
    if (code != ERROR_ALREADY_EXISTS) return std::unexpected(failure(folder, code));
  }
  return std::unexpected(failure(base, code));
}

}  // namespace vt::folders
