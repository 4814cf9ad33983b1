#pragma once
// Small files read and replaced whole. A replaced file is never seen half written: the new
// bytes go to a temporary file beside it, are flushed to the disk, and the temporary file
// then takes the target's name in one step, so a reader finds the old bytes or the new ones.
// (On the product's target system that step is a replacing, write-through move.)
//
// Which thread may call what: any ordinary thread (system calls, allocation); never the
// audio callbacks. Two replacements of one file at the same time both complete, the later
// rename winning; callers that read, change and write serialise those cycles themselves.
#include <cstdio>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace vt::whole_file {

// The file's bytes. A missing file gives std::errc::no_such_file_or_directory; a folder or
// an unreadable file gives the system's error.
[[nodiscard]] std::expected<std::string, std::error_code> read(const std::filesystem::path& path);

// `path` opened for reading in binary mode, for files too large to read whole at once; null
// on failure, with errno set. Wide paths on Windows, so any file name opens.
[[nodiscard]] std::FILE* open_for_reading(const std::filesystem::path& path);

// Makes `bytes` the content of `path`: writes them to a new temporary file in the same
// folder (retrying interrupted writes), flushes it, renames it over `path` and flushes the
// folder entry. The folder must exist. On failure the previous file is untouched, the
// temporary file is removed and the error is the system's.
[[nodiscard]] std::expected<void, std::error_code> replace(const std::filesystem::path& path, std::string_view bytes);

}  // namespace vt::whole_file
