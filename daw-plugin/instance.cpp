/*
 * Runs one plug-in instance from activation through its audio blocks to deactivation. Activation
 * stores the setup and starts a thread that opens the link; the audio side only asks whether that
 * link is ready. A block is interleaved into the scratch buffer, exchanged with the application,
 * and written back if the exchange succeeded.
 */
#include "daw-plugin/instance.h"

#include <cmath>
#include <cstring>

#include "platform/process.h"

namespace vt::instance {

DawPlugin::~DawPlugin() {
  link_thread.reset();
  link.reset();
}

std::uint32_t rate_hz(float rate) {
  if (!(rate >= 0.0f)) return 0;  // NaN too
  if (rate >= 4294967296.0f) return 0xFFFFFFFFu;
  return static_cast<std::uint32_t>(rate);
}

void initialize_plugin(DawPlugin& p, std::optional<std::uint32_t> main_input_channels, const BufferConfig& config) {
  p.channels = main_input_channels.value_or(2);
  p.shared->sample_rate.store(rate_hz(config.sample_rate), std::memory_order_relaxed);
  // Two floats for each frame whatever the layout: 300 frames give 600. Done here so that
  // process_block need not allocate.
  p.scratch.assign(2 * std::size_t{config.max_frames}, 0.0f);
  p.open_channels.store(p.channels, std::memory_order_relaxed);
  p.open_max_frames.store(config.max_frames, std::memory_order_relaxed);
  if (p.link && !p.link->failed()) return;  // the open link and its thread stay
  p.link_thread.reset();  // a thread whose open failed has ended already
  p.link = std::make_shared<link_watch::LinkRecord>(daw_link::default_path());
  p.link_thread = std::make_unique<link_watch::LinkThread>(p.link, p.shared);
}

void deactivate_plugin(DawPlugin& p) {
  p.link_thread.reset();
  p.link.reset();
  p.shared->status.store(link_watch::kAppNotOpen, std::memory_order_relaxed);
}

void begin_block(DawPlugin& p, std::span<float* const> channels, std::uint32_t frames) {
  p.shared->block_frames.store(frames, std::memory_order_relaxed);
  if (channels.size() >= 2 && p.open_channels.load(std::memory_order_relaxed) == 1 &&
      frames <= p.open_max_frames.load(std::memory_order_relaxed))
    std::memcpy(channels[1], channels[0], sizeof(float) * frames);
}

BlockStatus process_block(DawPlugin& p, std::span<float* const> channels, std::uint32_t frames) {
  // A block larger than announced passes through: after activation with 300 frames, 301 would need
  // 602 floats and only 600 exist.
  if (channels.empty() || p.scratch.size() < 2 * std::size_t{frames}) return BlockStatus::Normal;
  const bool two = channels.size() >= 2;
  if (!p.link || !p.link->ready()) return BlockStatus::Normal;

  float* const left = channels[0];
  // With one channel both sides read the same samples, so the application still receives stereo.
  float* const right = two ? channels[1] : channels[0];
  float* const s = p.scratch.data();
  for (std::uint32_t k = 0; k < frames; ++k) {
    s[2 * k] = left[k];
    s[2 * k + 1] = right[k];
  }
  const auto exchanged = daw_link::exchange_audio(*p.link->link, p.link->seen_generation,
                                                  std::span<float>(s, 2 * std::size_t{frames}), process::unix_time_ms());
  // Without a result the channels are not written, so the DAW's input stays in place.
  if (exchanged) {
    if (two) {
      for (std::uint32_t k = 0; k < frames; ++k) {
        left[k] = s[2 * k];
        right[k] = s[2 * k + 1];
      }
    } else {
      // Mono output is the mean of both sides: 0.2 and 0.6 give 0.4.
      for (std::uint32_t k = 0; k < frames; ++k) left[k] = (s[2 * k] + s[2 * k + 1]) * 0.5f;
    }
  }
  return BlockStatus::KeepAlive;
}

}  // namespace vt::instance
