#include "platform/update_install.h"

#include <windows.h>

#include <string>

#include "platform/folders.h"
#include "platform/path_text.h"
#include "platform/whole_file.h"
#include "platform/win_text.h"

namespace vt::update_install {

namespace {

namespace fs = std::filesystem;

// Every Windows Installer package is an OLE compound file, which starts so.
constexpr std::string_view kPackageMagic = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
// The start of each install's own folder in the temporary folder.
constexpr std::string_view kFolderPrefix = "vantrelo-update-";

fs::path system_folder() {
  std::wstring dir(MAX_PATH, L'\0');
  dir.resize(::GetSystemDirectoryW(dir.data(), static_cast<UINT>(dir.size())));
  return dir;
}

}  // namespace

std::string_view platform_key() { return "windows-x86_64"; }

Installation running() {
  std::wstring exe(32768, L'\0');
  exe.resize(::GetModuleFileNameW(nullptr, exe.data(), static_cast<DWORD>(exe.size())));
  if (exe.empty()) return {};
  const fs::path path(exe);
  return {path.parent_path(), path};
}

void remove_leftovers() {
  std::error_code e;
  for (const auto& entry : fs::directory_iterator(folders::temporary(), e)) {
    if (!path_text::to_text(entry.path().filename()).starts_with(kFolderPrefix)) continue;
    // Only a real folder: a link or a junction of that name is not followed anywhere.
    const DWORD attributes = ::GetFileAttributesW(entry.path().c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
      continue;
    std::error_code ignored;
    fs::remove_all(entry.path(), ignored);  // a package still open stays until the next time
  }
}

std::expected<void, std::string> run_installer(const fs::path& msiexec, std::string_view package) {
  if (!package.starts_with(kPackageMagic)) return std::unexpected(std::string("套件不是 Windows 的安裝套件(.msi)"));
  remove_leftovers();
  const auto folder = folders::make_private(folders::temporary(), kFolderPrefix);
  if (!folder) return std::unexpected("建不了暫存資料夾:" + folder.error());
  const fs::path file = *folder / "Vantrelo.msi";
  if (auto written = whole_file::replace(file, package); !written)
    return std::unexpected("寫不了暫存檔 " + path_text::to_text(file) + ":" + written.error().message());

  std::wstring line;
  win_text::append_argument(line, msiexec.wstring());
  for (const std::wstring& a : {std::wstring(L"/i"), file.wstring(), std::wstring(L"/passive"), std::wstring(L"/norestart")}) {
    line.push_back(L' ');
    win_text::append_argument(line, a);
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  // Its own process group, none of our handles, no job: the installer must outlive us.
  if (!::CreateProcessW(msiexec.wstring().c_str(), line.data(), nullptr, nullptr, FALSE,
                        CREATE_NEW_PROCESS_GROUP | CREATE_BREAKAWAY_FROM_JOB, nullptr, nullptr, &startup, &info) &&
      !::CreateProcessW(msiexec.wstring().c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NEW_PROCESS_GROUP,
                        nullptr, nullptr, &startup, &info))
    return std::unexpected("開不了安裝程式 " + path_text::to_text(msiexec) + ":" + win_text::message(::GetLastError()));
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
  return {};
}

std::expected<void, std::string> install(const Installation&, std::string_view package) {
  return run_installer(system_folder() / "msiexec.exe", package);
}

std::string restart(const fs::path&, char* const*) { return {}; }

}  // namespace vt::update_install
