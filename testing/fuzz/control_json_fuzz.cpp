// Control message reader on arbitrary bytes. Whatever it accepts must write and read back
// to the same message, and the second writing must repeat the first byte for byte. Values
// that only a non-finite float spoils (written as null, so they change or fail on the way
// back) are only written.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <variant>
#include <vector>

#include "core/control/control.h"

namespace {

using namespace vt::control;

bool finite(const std::optional<float>& v) { return !v || std::isfinite(*v); }

// Only 32-bit fields can come out of the reader non-finite: a 64-bit number that overflows
// fails the parse, while a 32-bit one saturates to infinity.
bool all_floats_finite(const Control& c) {
  if (const auto* p = std::get_if<Ping>(&c.v)) {
    return !(p->net && p->net->wifi) || finite(p->net->wifi->tx_mbps);
  }
  if (const auto* m = std::get_if<LiveMixChange>(&c.v)) {
    if (!finite(m->master_db)) return false;
    for (const FaderChange& f : m->faders) {
      if (!finite(f.db) || !finite(f.pan)) return false;
    }
    return true;
  }
  if (const auto* m = std::get_if<LiveMix>(&c.v)) {
    if (!std::isfinite(m->master_db)) return false;
    for (const LiveMixFader& f : m->faders) {
      if (!std::isfinite(f.db) || !std::isfinite(f.pan)) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto first = read_json(std::span<const std::uint8_t>(data, size));
  if (!first) return 0;

  std::vector<std::uint8_t> written;
  write_json(*first, written);
  if (!all_floats_finite(*first)) return 0;

  const auto second = read_json(written);
  if (!second || !(*second == *first)) std::abort();
  std::vector<std::uint8_t> again;
  write_json(*second, again);
  if (again != written) std::abort();
  return 0;
}
