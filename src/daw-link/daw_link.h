#pragma once
// Owner tokens of the shared daw-link block. Each end claims its field in the block with a
// token that no other process (and no earlier run of this one) is likely to hold.
#include <cstdint>

namespace vt::daw_link {

// The process-wide seed of owner tokens, computed on first use from the wall clock and the
// process id and the same for every later or concurrent caller.
std::uint64_t owner_seed();

// Draws the next owner token of this process: never 0, different for every call.
std::uint64_t owner_token();

// The pure parts, for tests: SplitMix64's output function, the seed of a clock reading and a
// process id, and the n-th token of a seed.
std::uint64_t splitmix64_mix(std::uint64_t z);
std::uint64_t seed_from(std::uint64_t unix_ms, std::uint32_t pid);
std::uint64_t token_from(std::uint64_t seed, std::uint64_t n);

}  // namespace vt::daw_link
