// The shared file on Windows: opened with every sharing right (the other end, or an
// antivirus, may hold it too), mapped through an unnamed mapping of the file itself, so that
// every process mapping the same file sees the same bytes.
#include <windows.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/ipc/shared_file.h"
#include "platform/win_text.h"

namespace vt::shared_file {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Closes a handle when it leaves scope.
struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  Handle(HANDLE handle) : h(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE && h != nullptr) ::CloseHandle(h);
  }
  bool valid() const { return h != INVALID_HANDLE_VALUE && h != nullptr; }
};

}  // namespace

std::expected<Mapping, std::error_code> Mapping::open(const std::filesystem::path& path, std::size_t size) {
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(ec);
  }
  // Read and write, created when missing and never truncated, not inherited by children.
  const Handle file(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS, 0,
                                  nullptr));
  if (!file.valid()) return std::unexpected(win_text::last_error());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.h, &info)) return std::unexpected(win_text::last_error());
  const std::uint64_t length = (std::uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (length < size) {
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = LONGLONG(size);  // the new bytes read as zeros
    if (!::SetFileInformationByHandle(file.h, FileEndOfFileInfo, &end, sizeof end)) return std::unexpected(win_text::last_error());
  }
  void* view = nullptr;
  {
    const Handle mapping(::CreateFileMappingW(file.h, nullptr, PAGE_READWRITE, 0, 0, nullptr));
    if (!mapping.valid()) return std::unexpected(win_text::last_error());
    view = ::MapViewOfFile(mapping.h, FILE_MAP_ALL_ACCESS, 0, 0, size);
    if (view == nullptr) return std::unexpected(win_text::last_error());
  }  // the view keeps the mapping, and the mapping the file, alive
  Mapping m;
  m.data_ = view;
  m.size_ = size;
  return m;
}

Mapping::Mapping(Mapping&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

Mapping& Mapping::operator=(Mapping&& other) noexcept {
  if (this != &other) {
    if (data_) ::UnmapViewOfFile(data_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

Mapping::~Mapping() {
  if (data_) ::UnmapViewOfFile(data_);
}

std::expected<std::filesystem::path, std::error_code> final_path(const std::filesystem::path& path) {
  // No access rights are needed to ask; backup semantics lets the same call open a folder.
  const Handle file(::CreateFileW(path.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                                  nullptr));
  if (!file.valid()) return std::unexpected(win_text::last_error());
  std::vector<wchar_t> text(MAX_PATH);
  for (int attempt = 0; attempt < 3; ++attempt) {
    const DWORD n = ::GetFinalPathNameByHandleW(file.h, text.data(), DWORD(text.size()), 0);
    if (n == 0) return std::unexpected(win_text::last_error());
    if (n < text.size()) return std::filesystem::path(std::wstring(text.data(), n));
    text.resize(n + 1);  // the length it needs, its terminator included
  }
  return std::unexpected(std::error_code(ERROR_INSUFFICIENT_BUFFER, std::system_category()));
}

}  // namespace vt::shared_file
