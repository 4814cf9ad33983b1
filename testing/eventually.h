#pragma once
// Waiting in tests for something another thread or process does: a bounded poll.
#include <chrono>
#include <thread>

namespace vt::testing {

// The one bound of the tests' waits for what another thread or process does. A wait ends as
// soon as its condition holds, so only a failing test waits this long; a busy machine (builds
// beside the tests, two cores) must not fail a test that is right.
inline constexpr std::chrono::seconds kBound{120};

// Checks `done` every 2 ms until it holds or `limit` has passed; true when it held.
template <typename F>
bool eventually(F done, std::chrono::milliseconds limit = kBound) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace vt::testing
