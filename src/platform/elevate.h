#pragma once
// Running a program with administrator rights: Windows asks the user in its consent dialog
// first, the program runs hidden, and the caller waits for its end. Windows only
// (elevate_win.cpp).
//
// Threads: an ordinary thread that may wait as long as the user takes (never the window's);
// COM is initialised on it, apartment-threaded, and left so.
#include <cstdint>
#include <expected>
#include <string_view>

namespace vt::elevate {

enum class Refusal {
  declined,     // the user answered no in the consent dialog
  not_started,  // the program could not be started: `code` is the system's error code
  no_process,   // started, but no process came back to wait for
};
struct Refused {
  Refusal why;
  std::uint32_t code = 0;
};

// The system's error code for a consent dialog answered no (ERROR_CANCELLED).
inline constexpr std::uint32_t kDeclinedCode = 1223;

// Runs `program` (found as the shell finds programs) with the parameter text `parameters`
// through the verb "runas", hidden, and waits for it without a limit; answers its exit code,
// 1 when that cannot be read.
[[nodiscard]] std::expected<std::uint32_t, Refused> run(std::string_view program, std::string_view parameters);

}  // namespace vt::elevate
