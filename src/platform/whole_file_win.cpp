#include "platform/whole_file.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <utility>

#include "platform/win_text.h"

namespace vt::whole_file {
namespace {

// Closes the handle once, on every road out.
class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
  }
  HANDLE get() const { return h_; }
  std::error_code close() {
    const HANDLE h = std::exchange(h_, INVALID_HANDLE_VALUE);
    return ::CloseHandle(h) ? std::error_code() : win_text::last_error();
  }

 private:
  HANDLE h_;
};

// Opening a folder as a file is refused as access denied; say what it really is.
std::error_code open_error(const std::filesystem::path& path) {
  const DWORD code = ::GetLastError();
  if (code == ERROR_ACCESS_DENIED) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
      return std::make_error_code(std::errc::is_a_directory);
  }
  return win_text::error_code(code);
}

std::error_code write_all(HANDLE h, std::string_view bytes) {
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(h, bytes.data(), chunk, &written, nullptr)) return win_text::last_error();
    bytes.remove_prefix(written);
  }
  return {};
}

// A fresh temporary file beside `path`: a dot name after it, this process and a counter,
// created exclusively so no two writers ever share one.
std::expected<std::pair<HANDLE, std::filesystem::path>, std::error_code> create_temporary(
    const std::filesystem::path& path) {
  static std::atomic<std::uint64_t> counter{0};
  const std::wstring stem = L"." + path.filename().native() + L"." + std::to_wstring(::GetCurrentProcessId()) + L".";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path temporary = path.parent_path() / (stem + std::to_wstring(counter.fetch_add(1)) + L".tmp");
    // Not marked hidden: the move keeps the file's attributes, and the target must stay visible.
    const HANDLE h = ::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                   nullptr);
    if (h != INVALID_HANDLE_VALUE) return std::pair(h, std::move(temporary));
    const DWORD code = ::GetLastError();
    if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) return std::unexpected(win_text::error_code(code));
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

}  // namespace

std::expected<std::string, std::error_code> read(const std::filesystem::path& path) {
  // Others may read the file meanwhile and may remove it; a replacement while this handle
  // is open fails (the system does not move a file over an open one) and keeps the old bytes.
  Handle h(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (h.get() == INVALID_HANDLE_VALUE) return std::unexpected(open_error(path));
  std::string out;
  char buffer[4096];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h.get(), buffer, sizeof buffer, &n, nullptr)) return std::unexpected(win_text::last_error());
    if (n == 0) return out;
    out.append(buffer, n);
  }
}

std::expected<void, std::error_code> replace(const std::filesystem::path& path, std::string_view bytes) {
  auto created = create_temporary(path);
  if (!created) return std::unexpected(created.error());
  Handle h(created->first);
  const std::filesystem::path& temporary = created->second;
  std::error_code ec = write_all(h.get(), bytes);
  if (!ec && !::FlushFileBuffers(h.get())) ec = win_text::last_error();
  if (const std::error_code closed = h.close(); !ec) ec = closed;
  // Write-through: the move is on the disk when the call returns, as the folder flush is on Linux.
  if (!ec && !::MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    ec = win_text::last_error();
  if (ec) {
    ::DeleteFileW(temporary.c_str());
    return std::unexpected(ec);
  }
  return {};
}

std::FILE* open_for_reading(const std::filesystem::path& path) { return ::_wfopen(path.c_str(), L"rb"); }

}  // namespace vt::whole_file
