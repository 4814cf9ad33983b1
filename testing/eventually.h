#pragma once
// Waiting in tests for something another thread or process does: a bounded poll.
#include <chrono>
#include <thread>

namespace vt::testing {

// Checks `done` every 2 ms until it holds or `limit` has passed; true when it held.
template <typename F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace vt::testing
