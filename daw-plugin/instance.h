#pragma once
// One plug-in instance as the DAW runs it: its records, activation (which starts the link
// thread), deactivation, and the per-block processing.
//
// Which thread may call what: everything here but begin_block runs under the instance lock
// held by the CLAP layer. initialize_plugin and deactivate_plugin on the host's main thread;
// begin_block (before the lock is tried) and process_block on the audio thread, where they
// never lock, allocate, log or wait.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "daw-plugin/link_watch.h"
#include "daw-plugin/state.h"

namespace vt::instance {

// The parameter record: no automatable parameter, one persisted field.
struct PluginParams {
  std::shared_ptr<state::EditorState> editor_state = std::make_shared<state::EditorState>();
};

// What activation was given.
struct BufferConfig {
  float sample_rate = 0;
  std::uint32_t max_frames = 0;
};

struct DawPlugin {
  DawPlugin() = default;
  DawPlugin(const DawPlugin&) = delete;
  DawPlugin& operator=(const DawPlugin&) = delete;
  // The link thread ends before the link goes, so the release runs once, after its last tick.
  ~DawPlugin();

  std::shared_ptr<PluginParams> params = std::make_shared<PluginParams>();
  std::shared_ptr<link_watch::LinkShared> shared = std::make_shared<link_watch::LinkShared>();
  std::unique_ptr<link_watch::LinkThread> link_thread;
  std::shared_ptr<link_watch::LinkRecord> link;
  std::vector<float> scratch;    // one interleaved stereo block of the largest announced size
  std::uint32_t channels = 2;    // main input channels of the layout in use
  // What begin_block reads of the activation without the lock: `channels`, and the largest
  // block it announced.
  std::atomic<std::uint32_t> open_channels{2};
  std::atomic<std::uint32_t> open_max_frames{0};
};

// The DAW's rate as whole Hz: NaN and negatives give 0, 2^32 and above the largest value.
std::uint32_t rate_hz(float rate);

// Records the audio setup, sizes `scratch`, and, when the instance has no link (or its
// last one failed to open), starts a link thread that opens one. Always succeeds.
void initialize_plugin(DawPlugin& p, std::optional<std::uint32_t> main_input_channels, const BufferConfig& config);

// Stops and joins the link thread, releases the link, sets the status to 0.
void deactivate_plugin(DawPlugin& p);

enum class BlockStatus : std::uint8_t { Normal, KeepAlive };

// What every block of the DAW gets whether or not the instance lock can be had, so that a
// main-thread call holding it changes nothing the DAW hears: the block's length goes to the
// status view and, for a mono -> stereo layout, the input is copied onto the right output
// (not for a block larger than activation announced, which is left as it came). `channels`
// holds 1 or 2 output channels of `frames` samples with the DAW's input in place.
void begin_block(DawPlugin& p, std::span<float* const> channels, std::uint32_t frames);

// One block after begin_block (or one part of it, split at a transport event), under the
// lock: exchanges it with the application when the link is live; otherwise the audio
// passes through.
BlockStatus process_block(DawPlugin& p, std::span<float* const> channels, std::uint32_t frames);

}  // namespace vt::instance
