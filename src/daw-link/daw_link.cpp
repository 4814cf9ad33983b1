#include "daw-link/daw_link.h"

#include <atomic>

#include "platform/process.h"

namespace vt::daw_link {
namespace {
constexpr std::uint64_t kGolden = 0x9e3779b97f4a7c15ull;
std::atomic<std::uint64_t> g_tokens_drawn{0};
}  // namespace

std::uint64_t splitmix64_mix(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

std::uint64_t seed_from(std::uint64_t unix_ms, std::uint32_t pid) {
  return splitmix64_mix((unix_ms ^ (static_cast<std::uint64_t>(pid) << 32)) + kGolden);
}

std::uint64_t token_from(std::uint64_t seed, std::uint64_t n) {
  std::uint64_t t = splitmix64_mix(seed + n + kGolden);
  return t == 0 ? 1 : t;
}

std::uint64_t owner_seed() {
  // A function-local static is initialised exactly once, even under concurrent first calls.
  static const std::uint64_t seed = seed_from(process::unix_time_ms(), process::id());
  return seed;
}

std::uint64_t owner_token() {
  return token_from(owner_seed(), g_tokens_drawn.fetch_add(1, std::memory_order_relaxed));
}

}  // namespace vt::daw_link
