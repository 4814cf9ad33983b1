#pragma once
// Live push control: the engine-wide push state, the decision when a push starts, restarts or
// stops, the start itself (sink, encoder, rings, channels, the threads "push" and
// "push-upload"), the room's live mix as the relay sends it and as the page changes it, and
// the small readers and writers the control loop and the UI snapshot call.
//
// Which thread may call what: every function from any ordinary thread (the control thread, the
// thread "commands", the snapshot reader, engine teardown); never the audio callbacks, which
// only load the feed cell. Lock order: `running` first, then under it `sink_lock`,
// `last_push_lock`, `room_mix_lock` (then `pending_lock` inside), `parked_lock`,
// `failure_lock`, or a running push's roster or last-uploaded cell.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/control/control.h"
#include "core/hls/hls.h"
#include "engine/api/api_thread.h"
#include "engine/live/live_mix.h"
#include "engine/util/events.h"
#include "engine/rt/live_feed.h"
#include "engine/live/segmenter.h"
#include "engine/live/uploader.h"
#include "engine/util/channel.h"
#include "engine/util/snapshot.h"

namespace vt::push {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

inline constexpr std::size_t kMaxFaders = 20;
inline constexpr std::uint64_t kSegmentFrames = 200;
inline constexpr std::size_t kRingFrames = 624000;  // 1,248,000 floats
inline constexpr std::size_t kOwnFrames = 8192;      // 16,384 floats

struct ReceivedLiveMix {
  Instant received_at;
  std::uint32_t v = 0;
  float master_db = 0;
  std::uint8_t reverb = 0;
  std::vector<control::LiveMixFader> faders;
};

struct PendingLiveMix {
  control::LiveMixChange change;
  std::uint8_t tries = 0;  // times sent again
};

// Where the last stopped push ended: a restart of the same stream and epoch continues there.
struct LastPush {
  std::string stream;
  std::uint32_t epoch = 0;
  std::uint32_t next_seq = 0;
  std::uint64_t next_sample = 0;  // the base decode time its next segment would have had
};

// What the room asks for; no target means no push.
struct PushTarget {
  std::optional<std::int64_t> room_id;
  std::string stream;
  std::uint32_t epoch = 0;
  std::uint32_t start_seq = 0;
  std::shared_ptr<api_thread::ApiHandle> api;  // none without an API server
};

// The feed's owner once it is out of the callbacks' cell (the stopped push's thread may still
// read its ring; the box lives as long as that thread or the parked slot holds it).
struct FeedBox {
  std::unique_ptr<live_feed::PushState> owned;
};

struct Report {
  control::Segment segment;
  Instant at;
};

struct PushRun {
  channel::Sender<segmenter::MixMessage> mix_tx;
  std::string stream;
  std::optional<Report> last_report;
  std::optional<segmenter::DelayHint> hint;
  std::shared_ptr<segmenter::Run> run;  // stop flag, next_seq, queued count, roster cell
  std::shared_ptr<uploader::LastUploaded> last_uploaded;
  std::uint32_t epoch = 0;
  std::uint32_t start_seq = 0;
  std::shared_ptr<api_thread::ApiThread> api_worker;  // with the API sink only
  std::shared_ptr<FeedBox> feed_box;
};

struct ControlOutcome {
  std::vector<control::LiveMixFader> faders;
  float master_db = 0;
  std::uint8_t reverb = 0;
  std::optional<control::LiveMixChange> resend;
};

// The engine's live-push state; destroying it stops a running push first.
struct PushState {
  // `feed` is the callbacks' cell for the live feed, which must outlive this state.
  explicit PushState(snapshot::SnapshotCell<live_feed::PushState>& feed);
  ~PushState();
  PushState(const PushState&) = delete;
  PushState& operator=(const PushState&) = delete;

  snapshot::SnapshotCell<live_feed::PushState>& feed;
  // Starting and stopping happen under `running_lock`; so do the four fields after it.
  std::mutex running_lock;
  std::optional<PushRun> running;
  std::optional<std::string> last_failure;
  std::shared_ptr<FeedBox> parked_feed;
  std::optional<LastPush> last_push;
  mutable std::mutex room_mix_lock;
  std::optional<ReceivedLiveMix> room_mix;
  std::mutex pending_lock;
  std::optional<PendingLiveMix> pending;
  std::mutex sink_lock;
  std::optional<std::filesystem::path> live_dir;  // VANTRELO_LIVE_DIR
  std::uint64_t segment_frames = kSegmentFrames;
  // Every line of the push and its threads; standard error unless a test sets it before use.
  segmenter::LogSink log;
};

// Makes the push match the target: start, keep, restart or stop. Failures are logged
// ("推不了直播:{}", once per distinct text).
void set_live(PushState& state, std::optional<PushTarget> target);

// Forgets the room's live mix and the pending local change (a new room link).
void reset_for_link(PushState& state);

// Applies the relay's live mix; none when it is stale (an older `v` within 3 s).
[[nodiscard]] std::optional<ControlOutcome> on_control(PushState& state, const control::LiveMix& mix);

// The change with levels held to the level scale, pans to -1..+1 and reverb to 100;
// "bad_command" "推桿的值不是數字" for a value that is not finite, then "一次改太多軌" for more
// than 20 faders.
[[nodiscard]] std::expected<control::LiveMixChange, events::CommandError> check_live_mix(const live_mix::LiveMixForm& form);

// Lays a checked local change over the room's live mix at once and keeps it pending until
// the relay reflects it.
void set_live_mix(PushState& state, const control::LiveMixChange& change);

// The change as "set_live_mix" messages whose bodies each fit one control datagram: master
// and reverb in the first, the faders in order across as many as needed.
[[nodiscard]] std::vector<control::LiveMixChange> split_for_wire(const control::LiveMixChange& change);

// The room's live mix for the snapshot, or none.
[[nodiscard]] std::optional<ReceivedLiveMix> live_mix_view(const PushState& state);

// The running push's stream, or none.
[[nodiscard]] std::optional<std::string> running_stream(PushState& state);

// Replaces the running push's roster list; ignored while off.
void set_roster(PushState& state, hls::RosterList roster);

// Names the local source in the feed and forwards the hint to the running push when it moved.
void set_delay_hint(PushState& state, const segmenter::DelayHint& hint);

// The segment to announce as "segment_done" now: a newly stored one, or the last one again
// after a whole second.
[[nodiscard]] std::optional<control::Segment> segment_to_report(PushState& state, Instant now);

// A stream id the push accepts: 1 to 32 ASCII letters, digits, '-' and '_'.
[[nodiscard]] bool valid_stream(std::string_view stream);

}  // namespace vt::push
