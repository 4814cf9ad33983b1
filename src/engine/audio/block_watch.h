#pragma once
// The DAW's block size as the link thread watches it: the plug-in writes the size of each
// block it hands over into the shared block, so the number is outside input. Pure; the link
// thread's only (no allocation but the fault text).
#include <cstdint>
#include <optional>
#include <string>

namespace vt::block_watch {

// Frames per pass the link's buffers hold (2048 stereo frames); larger sizes count as this.
inline constexpr std::uint32_t kMaxBlockFrames = 2048;

// The block-size rule of the link thread, one keep-alive step at a time: a DAW block that
// grew beyond the opened size ends the stream after 10 steps in a row (about a second), one
// that shrank after 300 (about thirty seconds); sizes above kMaxBlockFrames count as that.
struct BlockSizeWatch {
  explicit BlockSizeWatch(std::uint32_t opened) : frames(opened), last(opened) {}
  // The block's raw `block_frames` at this step; the fault text when the stream must end.
  [[nodiscard]] std::optional<std::string> step(std::uint32_t raw);

  std::uint32_t frames;  // the opened block size
  std::uint32_t last;    // the last size seen
  std::uint32_t streak = 0;
};

}  // namespace vt::block_watch
