#pragma once
// The system's cryptographic random generator: a primary source and a fallback, as the
// product's target system has two. Safe on any thread; never called from the audio callbacks.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

namespace vt::random {

// Fills `out` from the primary source, or from the fallback when the primary fails.
// When both fail the error is the primary source's status code with its top bit cleared.
[[nodiscard]] std::expected<void, std::uint32_t> fill(std::span<std::uint8_t> out);

// A source fills its span completely and returns 0, or returns a non-zero status code.
using Source = std::uint32_t (*)(std::span<std::uint8_t>);

// Replaces the two sources (nullptr restores the system's). Tests use it to make the
// generator fail; not for production use.
void set_sources_for_testing(Source primary, Source fallback);

}  // namespace vt::random
