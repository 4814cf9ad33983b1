#pragma once
// Where the application keeps its per-user files. Safe on any thread; not for the audio
// callbacks (reads the environment and allocates).
#include <filesystem>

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

}  // namespace vt::folders
