#pragma once
// A file mapped read-write into memory and shared with every other process that maps it.
//
// Which thread may call what: open() and the destructor on ordinary threads only (system
// calls, allocation); data() from any thread, the audio threads included.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace vt::shared_file {

class Mapping {
 public:
  // Maps the first `size` bytes of the file at `path`: creates the missing folders above it,
  // creates the file when missing (never truncates it), grows it to `size` bytes when it is
  // shorter (so a new file reads as zeros), maps it shared and read-write, and closes the
  // file (the mapping stays). On failure nothing stays open and the error is the system's.
  // On Linux the file's own folder is made with mode 0700 (an existing one of the user's own is
  // set to 0700) and the file with 0600; a folder
  // or a file that is a link, or that belongs to another user, is refused (a link with the
  // system's "too many links" error, another's folder or file with permission denied), and so
  // is a file that is not a regular file (invalid argument).
  [[nodiscard]] static std::expected<Mapping, std::error_code> open(const std::filesystem::path& path,
                                                      std::size_t size);

  Mapping() = default;
  Mapping(Mapping&& other) noexcept;
  Mapping& operator=(Mapping&& other) noexcept;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping();

  void* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

// The file's canonical absolute path (links and "." / ".." resolved) as the system reports
// it, or the error when it cannot be resolved. Windows reports it with its "\\?\" prefix.
[[nodiscard]] std::expected<std::filesystem::path, std::error_code> final_path(const std::filesystem::path& path);

}  // namespace vt::shared_file
