#include "platform/ipc/shared_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

namespace vt::shared_file {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

}  // namespace

std::expected<Mapping, std::error_code> Mapping::open(const std::filesystem::path& path,
                                                      std::size_t size) {
  // The file's folder may sit in a place every user can write to (/dev/shm): it is made the
  // user's alone, and a folder or file someone else planted there (a link above all, which
  // would carry the writes to their target) is refused rather than followed.
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  if (path.has_parent_path()) {
    std::error_code ec;
    if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), ec);
    if (ec) return std::unexpected(ec);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(last_error());
  }
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return std::unexpected(last_error());
  struct stat dir_st{};
  if (::fstat(dir, &dir_st) != 0) {
    const auto ec = last_error();
    ::close(dir);
    return std::unexpected(ec);
  }
  if (dir_st.st_uid != ::geteuid()) {
    ::close(dir);
    return std::unexpected(std::make_error_code(std::errc::permission_denied));
  }
  // A folder of the user's own that others may enter or write (made so by hand, or by an older
  // tool) would let them remove or replace the file: it is made the user's alone first.
  if (path.has_parent_path() && (dir_st.st_mode & 07777) != 0700 && ::fchmod(dir, 0700) != 0) {
    const auto ec = last_error();
    ::close(dir);
    return std::unexpected(ec);
  }
  const int fd = ::openat(dir, path.filename().c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  const auto open_error = last_error();
  ::close(dir);
  if (fd < 0) return std::unexpected(open_error);
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    const auto ec = last_error();
    ::close(fd);
    return std::unexpected(ec);
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return std::unexpected(std::make_error_code(S_ISREG(st.st_mode) ? std::errc::permission_denied : std::errc::invalid_argument));
  }
  if (static_cast<std::size_t>(st.st_size) < size && ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    const auto ec = last_error();
    ::close(fd);
    return std::unexpected(ec);
  }
  void* view = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (view == MAP_FAILED) {
    const auto ec = last_error();
    ::close(fd);
    return std::unexpected(ec);
  }
  ::close(fd);  // the mapping keeps the file alive
  Mapping m;
  m.data_ = view;
  m.size_ = size;
  return m;
}

Mapping::Mapping(Mapping&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

Mapping& Mapping::operator=(Mapping&& other) noexcept {
  if (this != &other) {
    if (data_) ::munmap(data_, size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

Mapping::~Mapping() {
  if (data_) ::munmap(data_, size_);
}

std::expected<std::filesystem::path, std::error_code> final_path(const std::filesystem::path& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::unexpected(last_error());
  std::filesystem::path out(resolved);
  std::free(resolved);
  return out;
}

}  // namespace vt::shared_file
