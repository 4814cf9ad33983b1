/*
 * Doubles a stored retry delay up to a cap, spreads the value handed out by a random factor, and
 * waits in slices that a stop check can cut short. The draw comes from random_unit, which hashes
 * two keys kept per thread, so threads share no random state. The delays themselves live in the
 * caller's Backoff.
 */
#include "engine/util/backoff.h"

#include <array>
#include <bit>
#include <cmath>
#include <thread>

#include "platform/random.h"

namespace vt::backoff {
namespace {

struct ThreadKeys {
  bool drawn = false;
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
};

thread_local ThreadKeys keys;

// n is at most 8; with 7 or fewer bytes the top byte stays zero, which leaves room for the length
// in siphash.
std::uint64_t le64(const std::uint8_t* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t(p[i]) << (8 * i);
  return v;
}

}  // namespace

Backoff make(Duration initial, bool jitter) { return {initial, initial, jitter}; }

Duration next_delay(Backoff& b, double r) {
  const Duration d = b.current;
  // Compares with half the cap before doubling: 15 s becomes 30 s, while 16 s goes straight to the
  // cap.
  b.current = d > kCap / 2 ? kCap : d * 2;
  if (!b.jitter) return d;
  const double seconds = std::chrono::duration<double>(d).count() * (1.0 + 0.2 * (2.0 * r - 1.0));
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
}

Duration next_delay(Backoff& b) { return next_delay(b, b.jitter ? random_unit() : 0.0); }

void reset(Backoff& b) { b.current = b.initial > kCap ? kCap : b.initial; }

std::uint64_t siphash(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> m, int c, int d) {
  std::uint64_t v0 = 0x736f6d6570736575ull ^ k0, v1 = 0x646f72616e646f6dull ^ k1;
  std::uint64_t v2 = 0x6c7967656e657261ull ^ k0, v3 = 0x7465646279746573ull ^ k1;
  const auto round = [&] {
    v0 += v1; v1 = std::rotl(v1, 13); v1 ^= v0; v0 = std::rotl(v0, 32);
    v2 += v3; v3 = std::rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = std::rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = std::rotl(v1, 17); v1 ^= v2; v2 = std::rotl(v2, 32);
  };
  const std::size_t whole = m.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    const std::uint64_t w = le64(m.data() + i, 8);
    v3 ^= w;
    for (int i = 0; i < c; ++i) round();
    v0 ^= w;
  }
  // The 0 to 7 leftover bytes and the length modulo 256 form one last word, so an empty message
  // still has a word to mix in.
  const std::uint64_t last = (std::uint64_t(m.size() & 0xFF) << 56) | le64(m.data() + whole, m.size() - whole);
  v3 ^= last;
  for (int i = 0; i < c; ++i) round();
  v0 ^= last;
  v2 ^= 0xFF;
  for (int i = 0; i < d; ++i) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

double random_unit() {
  if (!keys.drawn) {
    std::array<std::uint8_t, 16> bytes{};
    (void)random::fill(bytes);  // both sources failing leaves zero keys: still a spread
    keys.k0 = le64(bytes.data(), 8);
    keys.k1 = le64(bytes.data() + 8, 8);
    keys.drawn = true;
  }
  const std::uint64_t h = siphash13(keys.k0, keys.k1, {});
  ++keys.k0;
  // Dropping 11 bits leaves 53, which a double holds exactly, so the result stays below 1.
  return double(h >> 11) * 0x1.0p-53;
}

bool wait_unless(Duration delay, const std::function<bool()>& stop, Duration slice) {
  const auto end = std::chrono::steady_clock::now() + delay;
  while (!stop()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return true;
    // The last sleep is cut to the time left.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(end - now, slice));
  }
  return false;
}

}  // namespace vt::backoff
