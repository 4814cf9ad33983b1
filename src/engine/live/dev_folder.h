#pragma once
// The development output folder: with VANTRELO_LIVE_DIR set, the live push writes each
// broadcast object as a file below that folder instead of uploading it. A file shows under
// its final name only once complete (written beside it under a temporary name, then moved).
//
// Which thread may call what: one thread at a time per sink (the push's upload thread).
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace vt::dev_folder {

struct DevFolderSink {
  std::filesystem::path folder;  // exactly as configured
};

// Writes `bytes` to folder/live/{key}/{name}. The key is a single path component; the name
// is one or more joined by "/" (a segment's "s/" subfolder). An absolute path, an empty part,
// a backslash, "." or ".." is refused with "檔名不對:{}". Other failures:
// "建不了資料夾 {}:{}", "寫不了 {}:{}", "改不了名 {}:{}".
[[nodiscard]] std::expected<void, std::string> dev_folder_write(const DevFolderSink& sink, std::string_view key,
                                                  std::string_view name, std::span<const std::uint8_t> bytes);

}  // namespace vt::dev_folder
