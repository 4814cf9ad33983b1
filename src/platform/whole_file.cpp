#include "platform/whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "platform/path_text.h"

namespace vt::whole_file {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

// Closes the descriptor once, on every road out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now, reporting the error a delayed write may only show here.
  std::error_code close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? std::error_code() : last_error();
  }

 private:
  int fd_;
};

std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// A fresh temporary file beside `path`: hidden, named after it, this process and a counter,
// created exclusively so no two writers ever share one.
std::expected<std::pair<Fd, std::filesystem::path>, std::error_code> create_temporary(
    const std::filesystem::path& path) {
  static std::atomic<std::uint64_t> counter{0};
  const std::filesystem::path folder = path.parent_path();
  const std::string stem = "." + path_text::to_text(path.filename()) + "." + std::to_string(::getpid()) + ".";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path temporary = folder / (stem + std::to_string(counter.fetch_add(1)) + ".tmp");
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) return std::pair<Fd, std::filesystem::path>(Fd(fd), std::move(temporary));
    if (errno != EEXIST) return std::unexpected(last_error());
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

// Makes the rename itself durable; a folder that cannot be flushed loses nothing already
// written, so its failure is not reported.
void flush_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

std::expected<std::string, std::error_code> read(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(last_error());
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

std::expected<void, std::error_code> replace(const std::filesystem::path& path, std::string_view bytes) {
  auto created = create_temporary(path);
  if (!created) return std::unexpected(created.error());
  auto& [fd, temporary] = *created;
  std::error_code ec = write_all(fd.get(), bytes);
  if (!ec && ::fsync(fd.get()) != 0) ec = last_error();
  if (const std::error_code closed = fd.close(); !ec) ec = closed;
  if (!ec && ::rename(temporary.c_str(), path.c_str()) != 0) ec = last_error();
  if (ec) {
    ::unlink(temporary.c_str());
    return std::unexpected(ec);
  }
  flush_folder(path.parent_path());
  return {};
}

std::FILE* open_for_reading(const std::filesystem::path& path) { return std::fopen(path.c_str(), "rb"); }

}  // namespace vt::whole_file
