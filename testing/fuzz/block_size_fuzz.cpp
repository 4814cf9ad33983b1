// The DAW block-size check on arbitrary sizes as the plug-in writes them: bytes 0–3 the
// opened size, then one 32-bit size per keep-alive step. The stream ends exactly at the first
// step that closes a run of one (capped, non-zero) size: 10 in a row above the opened size,
// or 300 in a row below it, and the fault text names both sizes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/audio/block_watch.h"

namespace {

std::uint32_t le32(const std::uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using vt::block_watch::kMaxBlockFrames;
  if (size < 4) return 0;
  const std::uint32_t opened = le32(data);
  vt::block_watch::BlockSizeWatch watch(opened);
  std::uint32_t run_size = 0;  // the size of the run of equal sizes that ends at this step
  std::uint32_t run = 0;
  for (std::size_t at = 4; at + 4 <= size; at += 4) {
    const std::uint32_t raw = le32(data + at);
    const std::uint32_t capped = std::min(raw, kMaxBlockFrames);
    if (raw == 0) {
      run = 0;
    } else {
      run = run > 0 && capped == run_size ? run + 1 : 1;
      run_size = capped;
    }
    const bool due = raw != 0 && ((capped > opened && run >= 10) || (capped < opened && run >= 300));
    const auto fault = watch.step(raw);
    if (fault.has_value() != due) std::abort();
    if (fault) {
      if (fault->find(std::to_string(opened)) == std::string::npos ||
          fault->find(std::to_string(capped)) == std::string::npos)
        std::abort();
      return 0;  // the stream has ended
    }
  }
  return 0;
}
