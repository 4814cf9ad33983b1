#pragma once
// The live push's thread "push": takes the stems blocks the output callback writes into the
// feed's ring, mixes them into the broadcast under the live-mix faders, encodes 960-sample
// Opus frames, cuts L frames into one media segment with its levels and timed metadata, and
// hands each segment to the upload queue (the thread "push-upload" takes them).
//
// Life of a push: push control builds a State (encoder, buffers, epoch, first sequence
// number) and a Run (the cells shared with control), then starts run() on its own thread;
// run() queues the init segment and makes one pass() every 20 ms until the stop flag is set.
// Segments are cut by audio frames, never by the clock: without audio nothing is made.
//
// Which thread may call what: pass(), next_mix_block(), finish_segment() and run() on the
// thread "push" only (they own the State); the Run's atomics and its roster cell (taken with
// a try-lock here) are shared with push control; queue_segment() on any ordinary thread.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/codec/opus.h"
#include "core/control/control.h"
#include "core/hls/fmp4.h"
#include "core/hls/hls.h"
#include "core/mix/live.h"
#include "engine/rt/live_feed.h"
#include "engine/util/channel.h"

namespace vt::segmenter {

inline constexpr std::size_t kQueueLimit = 8;
inline constexpr int kMixChangesPerPass = 64;  // mix changes and delay hints taken in one pass
inline constexpr std::size_t kFrameFloats = 2 * fmp4::kFrameSamples;
inline constexpr std::uint64_t kSameDelay = 240;  // frames a delay may move without a new line

// An item of the upload queue: the init segment (no `media`) or a media segment.
struct LiveSegment {
  std::string name;
  std::vector<std::uint8_t> bytes;
  std::optional<control::Segment> media;
};

// The local member's live alignment: kind 1 when the member counts as a live source.
struct DelayHint {
  std::uint16_t kind = 0;
  std::uint16_t source = 0;
  std::uint64_t delay = 0;  // stereo frames at 48 kHz
  bool operator==(const DelayHint&) const = default;
};

// What push control sends the thread: the room's whole live mix, or a delay hint.
struct FullMix {
  float master_db = 0;
  std::uint8_t reverb = 0;
  std::vector<live::FaderValue> faders;
};
using MixMessage = std::variant<FullMix, DelayHint>;

// The cells a running push shares between control and its two threads.
struct Run {
  std::atomic<bool> stop{false};
  std::atomic<std::uint32_t> next_seq{0};
  std::atomic<std::uint64_t> next_sample{0};  // base decode time of the segment being built
  std::atomic<std::size_t> queued{0};
  std::mutex roster_lock;
  hls::RosterList roster;  // posted by control, taken by the thread
};

using LogSink = std::function<void(std::string_view)>;

struct Queue {
  channel::Sender<LiveSegment> tx;
  std::shared_ptr<Run> run;
  LogSink log;
};

struct State {
  State(opus::OpusEncoder encoder, std::uint64_t seg_frames, std::uint32_t epoch, std::uint32_t seq,
        std::shared_ptr<live_feed::PushState> feed, channel::Receiver<MixMessage> mix_rx);

  std::vector<float> frame_buf;
  std::vector<std::uint8_t> payload;
  std::vector<std::uint32_t> sizes;
  live::LevelWindows tick_levels;
  hls::RosterTrack roster;
  opus::OpusEncoder encoder;
  std::uint64_t start_sample = 0;
  std::uint64_t seg_frames;
  std::uint32_t epoch;
  std::uint32_t seq;

  // The mix input.
  std::shared_ptr<live_feed::PushState> feed;  // the ring's reading end is ours
  channel::Receiver<MixMessage> mix_rx;
  live::LiveMixer mixer;
  std::vector<float> block;   // one stems block
  std::vector<float> mixed;   // one mixed block
  std::vector<float> samples; // this pass's mixed audio
  bool hint_active = false;
  std::uint16_t hint_source = 0;
};

// The level byte of a peak: 255 when not above 0, else whole decibels below full scale,
// 0 at 0 dB and louder, 255 below -254 dB.
[[nodiscard]] std::uint8_t level_byte(float peak);

// Applies the waiting mix messages, then mixes every block the ring held complete when it
// began onto `state.samples` (blocks committed meanwhile wait for the next pass).
void next_mix_block(State& state);

// One pass without the sleep: the roster, the mix, the frames, the queueing.
void pass(State& state, Queue& queue);

// Queues the segment without waiting: past 8 waiting it is dropped with
// "直播的上傳佇列滿了,丟掉 {}"; with the upload thread gone, silently.
void queue_segment(Queue& queue, LiveSegment segment);

// The thread's body: the init segment, then a pass every 20 ms until the stop flag is set.
void run(State state, Queue queue);

}  // namespace vt::segmenter
