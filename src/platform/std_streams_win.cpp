#include "platform/std_streams.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "platform/win_text.h"

namespace vt::std_streams {
namespace {

// Makes `stream` (descriptor `fd`, system handle `which`) write to descriptor `target`.
void point(std::FILE* stream, int fd, DWORD which, int target) {
  // A program without a console starts with the stream bound to no descriptor at all.
  if (::_fileno(stream) < 0) (void)::_wfreopen(L"NUL", L"w", stream);
  if (::_dup2(target, fd) != 0) return;
  ::_setmode(fd, _O_BINARY);  // the log's lines end in \n, as everywhere else
  ::SetStdHandle(which, reinterpret_cast<HANDLE>(::_get_osfhandle(fd)));
}

}  // namespace

std::FILE* keep_stdout() {
  std::fflush(stdout);
  const int source = ::_fileno(stdout);
  if (source < 0) return nullptr;
  const int fd = ::_dup(source);
  if (fd < 0) return nullptr;
  std::FILE* f = ::_fdopen(fd, "w");
  if (!f) ::_close(fd);
  return f;
}

std::error_code redirect_to_file(const std::filesystem::path& file, std::string_view banner) {
  // Others may read the log while it is written, and rotate it away.
  const HANDLE h = ::CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return win_text::last_error();
  while (!banner.empty()) {
    DWORD n = 0;
    if (!::WriteFile(h, banner.data(), static_cast<DWORD>(banner.size()), &n, nullptr) || n == 0) break;
    banner.remove_prefix(n);
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), 0);
  if (fd < 0) {
    const std::error_code error = std::make_error_code(std::errc::too_many_files_open);
    ::CloseHandle(h);
    return error;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  point(stdout, 1, STD_OUTPUT_HANDLE, fd);
  point(stderr, 2, STD_ERROR_HANDLE, fd);
  // Error lines reach the file at once, also the last ones before a crash.
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  ::_close(fd);  // the two standard descriptors keep the file open
  return {};
}

}  // namespace vt::std_streams
