#pragma once
// Inside the spawn module (spawn.cpp, spawn_win.cpp): what both systems' runs share, the
// output cut into lines and the rule that ends the reading. Not for other code.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/spawn.h"

namespace vt::spawn::detail {

using Clock = std::chrono::steady_clock;

// How long the output may still come after the program itself has ended (a helper it left
// behind may hold the pipes open).
inline constexpr auto kAfterExit = std::chrono::milliseconds(200);

// One stream's bytes cut into lines. With `crlf`, a CR before the LF belongs to the break.
struct Lines {
  Stream stream;
  bool crlf = false;
  std::string pending;

  void feed(std::string_view bytes, const std::function<void(Stream, std::string_view)>& line) {
    pending.append(bytes);
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      const std::size_t end = crlf && nl > start && pending[nl - 1] == '\r' ? nl - 1 : nl;
      line(stream, std::string_view(pending).substr(start, end - start));
    }
    pending.erase(0, start);
  }
  void finish(const std::function<void(Stream, std::string_view)>& line) {
    if (!pending.empty()) line(stream, pending);
    pending.clear();
  }
};

// Reading ends at the limit or the cancel flag while the program runs, and once it has ended,
// kAfterExit later (or at the limit, whichever is first).
struct Ending {
  Clock::time_point deadline;
  const std::atomic<bool>* cancel = nullptr;
  std::optional<Clock::time_point> exited_at;
  bool timed_out = false;
  bool cancelled = false;

  bool due(Clock::time_point now) {
    if (!exited_at) {
      timed_out = now >= deadline;
      cancelled = !timed_out && cancel && cancel->load();
      return timed_out || cancelled;
    }
    return now >= std::min(deadline, *exited_at + kAfterExit);
  }
};

}  // namespace vt::spawn::detail
