#include "engine/audio/block_watch.h"

#include <algorithm>

namespace vt::block_watch {

std::optional<std::string> BlockSizeWatch::step(std::uint32_t raw) {
  if (raw == 0) {
    last = frames;
    streak = 0;
    return std::nullopt;
  }
  const std::uint32_t size = std::min(raw, kMaxBlockFrames);
  streak = size == last ? streak + 1 : 1;
  last = size;
  // Growing must be followed soon (the blocks back up); shrinking only once it has lasted,
  // since some DAWs hand a short block now and then.
  if ((size > frames && streak >= 10) || (size < frames && streak >= 300))
    return "DAW 的緩衝從 " + std::to_string(frames) + " 格" + (size > frames ? "換大" : "穩定換小") + "成 " +
           std::to_string(size) + " 格";
  return std::nullopt;
}

}  // namespace vt::block_watch
