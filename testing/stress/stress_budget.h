#pragma once
// How long a stress test keeps its load on: the budget it aims for, and the hard limit within
// which it must reach its minimum count however slow the machine is.
#include <chrono>

namespace vt::stress {

inline constexpr auto kBudget = std::chrono::milliseconds(1500);
inline constexpr auto kHardLimit = std::chrono::seconds(60);

}  // namespace vt::stress
