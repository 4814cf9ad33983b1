#pragma once
// A small file that says a piece of work is under way (the recorder's note of its running
// take), with an advisory lock held on it while the work runs. The system drops the lock when
// the holder's process ends, however it ends, so the next one to look tells a live holder
// (the lock is taken) from a dead one (the file names work, the lock is free). The lock keeps
// off only others who ask for it; the file is never deleted here, and an empty file names no
// work. Linux: flock; Windows: LockFileEx on one byte far past the file's end, so that reads of
// the content are never refused.
//
// Which thread may call what: any ordinary thread (system calls); never the audio callbacks.
// One Held is used by one thread at a time. Two Helds of one file never coexist, in one
// process or in two.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace vt::file_lock {

class Held {
 public:
  Held(Held&& other) noexcept;
  Held& operator=(Held&& other) noexcept;
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held();  // the lock goes with the handle

  // The file's whole content.
  [[nodiscard]] std::expected<std::string, std::error_code> read() const;
  // Makes `bytes` the file's whole content and flushes it to the disk. A small write is one
  // system call, so a process that dies meanwhile leaves the old content or the new.
  [[nodiscard]] std::error_code write(std::string_view bytes);

 private:
  friend std::expected<std::optional<Held>, std::error_code> try_hold(const std::filesystem::path&, bool);
  // A descriptor on Linux, a HANDLE on Windows; -1 (INVALID_HANDLE_VALUE there) when moved from.
  explicit Held(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = -1;
};

// Opens `path` for reading and writing (made, empty, when `create` and it is missing; never a
// link's target on Linux) and takes its lock without waiting: the lock, or none when a living
// holder has it. Without `create` a missing file fails with std::errc::no_such_file_or_directory;
// other failures are the system's.
[[nodiscard]] std::expected<std::optional<Held>, std::error_code> try_hold(const std::filesystem::path& path, bool create);

}  // namespace vt::file_lock
