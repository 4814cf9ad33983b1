#pragma once
// The process's standard output and standard error: a second handle on standard output, kept
// before anything redirects it, and the redirection itself (the engine points both streams at
// its log file, so every line of the process lands there).
//
// Which thread may call what: any ordinary thread, at start-up, while no other thread writes
// to the streams; never the audio callbacks.
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace vt::std_streams {

// A stream writing where standard output goes now; null when it cannot be duplicated.
[[nodiscard]] std::FILE* keep_stdout();

// Creates or empties `file`, writes `banner` at its start and points standard output and
// standard error at it, both the C library's streams and the system's own handles (which
// other libraries write through). The file stays open for the rest of the process. Fails with
// the system's error when the file cannot be opened; the streams then stay as they were.
// A banner that cannot be written whole is no failure.
[[nodiscard]] std::error_code redirect_to_file(const std::filesystem::path& file, std::string_view banner);

}  // namespace vt::std_streams
