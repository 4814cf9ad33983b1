/*
 * Fills a buffer from the first of two sources that succeeds. Each call loads both replaceable
 * pointers, and a null one selects the system's source.
 */
#include "platform/random.h"

#include <atomic>

#include "platform/random_sources.h"

namespace vt::random {
namespace {

std::atomic<Source> g_primary{nullptr};
std::atomic<Source> g_fallback{nullptr};

}  // namespace

std::expected<void, std::uint32_t> fill(std::span<std::uint8_t> out) {
  Source primary = g_primary.load(std::memory_order_acquire);
  Source fallback = g_fallback.load(std::memory_order_acquire);
  std::uint32_t first = (primary ? primary : random_sources::primary)(out);
  if (first == 0) return {};
  // The fallback gets the whole span again, overwriting whatever the primary wrote before it
  // failed.
  if ((fallback ? fallback : random_sources::fallback)(out) == 0) return {};
  return std::unexpected(first & 0x7fffffffu);
}

void set_sources_for_testing(Source primary, Source fallback) {
  g_primary.store(primary, std::memory_order_release);
  g_fallback.store(fallback, std::memory_order_release);
}

}  // namespace vt::random
