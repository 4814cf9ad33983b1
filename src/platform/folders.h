#pragma once
// Where the application keeps its per-user files. Safe on any thread; not for the audio
// callbacks (reads the environment and allocates).
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vt::folders {

// The folder an environment variable names, read as the system holds it (on Windows the
// UTF-16 value, so a user name outside the code page survives); none when the variable is
// not set or, on Windows, is not valid Unicode. An empty value gives the empty path.
std::optional<std::filesystem::path> from_environment(const char* name);

// Sets a variable of this process's environment to UTF-8 text (on Windows the system's UTF-16
// block and the C library's copy both), for what reads it from now on.
void set_environment(const char* name, std::string_view value);

// The per-user local data folder: $XDG_DATA_HOME when set and absolute, else
// $HOME/.local/share when HOME is set, else the temporary folder. Windows: %LOCALAPPDATA%
// when set and absolute, else the temporary folder.
std::filesystem::path local_data();

// The folder for files that two processes map and write from their audio threads: memory
// that writeback never touches (tmpfs). $XDG_RUNTIME_DIR when set and absolute, else /dev/shm.
// Windows: %LOCALAPPDATA% taken as it stands (an empty value gives the empty path, so the
// process's current folder), else the temporary folder; the plug-in computes the same.
std::filesystem::path shared_memory();

// The system's folder for temporary files: $TMPDIR when set and absolute, else /tmp.
// Windows: the system's answer (GetTempPath2W where it exists, else GetTempPathW), without
// its trailing separator.
std::filesystem::path temporary();

// A new folder "{base}/{prefix}XXXXXX" (the end is picked so no other user can have made it
// first), readable and writable by the user alone (Windows: a protected access list naming
// only the user). Fails with the folder's name and the system's text.
[[nodiscard]] std::expected<std::filesystem::path, std::string> make_private(const std::filesystem::path& base,
                                                                            std::string_view prefix);

}  // namespace vt::folders
