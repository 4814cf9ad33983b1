#pragma once
// The system's two cryptographic random sources behind platform/random.h: on Linux the
// getrandom call and /dev/urandom, on Windows BCryptGenRandom and RtlGenRandom. Each fills its
// span completely and returns 0, or returns a non-zero status code (the system's own).
#include <cstdint>
#include <span>

namespace vt::random_sources {

std::uint32_t primary(std::span<std::uint8_t> out);
std::uint32_t fallback(std::span<std::uint8_t> out);

}  // namespace vt::random_sources
