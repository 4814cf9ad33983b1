#pragma once
// The threads of this process by name, for tests of threads that are detached: that such a
// thread has ended shows only here.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

namespace vt::thread_names {

// Threads of this process named `name` now.
inline int count(std::string_view name) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(e.path() / "comm");
    std::string line;
    std::getline(comm, line);
    if (line == name) ++n;
  }
  return n;
}

// Waits at most `limit` until no thread has any of the names; false when one remains.
inline bool gone(std::initializer_list<std::string_view> names, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (true) {
    bool any = false;
    for (std::string_view n : names) any = any || count(n) > 0;
    if (!any) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace vt::thread_names
