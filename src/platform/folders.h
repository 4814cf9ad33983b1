#pragma once
// Where the application keeps its per-user files. Safe on any thread; not for the audio
// callbacks (reads the environment and allocates).
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vt::folders {

// The per-user local data folder: $XDG_DATA_HOME when set and absolute, else
// $HOME/.local/share when HOME is set, else the temporary folder. (This is the folder that
// LOCALAPPDATA names on the product's target system.)
std::filesystem::path local_data();

// The folder for files that two processes map and write from their audio threads: memory
// that writeback never touches (tmpfs). $XDG_RUNTIME_DIR when set and absolute, else /dev/shm.
std::filesystem::path shared_memory();

// The system's folder for temporary files: $TMPDIR when set and absolute, else /tmp.
std::filesystem::path temporary();

// A new folder "{base}/{prefix}XXXXXX" (the system picks the end so no other user can have
// made it first), readable and writable by the user alone. Fails with the system's text.
[[nodiscard]] std::expected<std::filesystem::path, std::string> make_private(const std::filesystem::path& base,
                                                                            std::string_view prefix);

}  // namespace vt::folders
