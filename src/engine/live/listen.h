#pragma once
// The live listener: follows a room's broadcast (the HLS media playlist on the API server,
// the segments on the media host), decodes the segments and fills the listening rings that the
// output callback plays and meters. The room session drives it through start_listen on every
// pass of its loop; everything else (the thread "listen", its own API worker, the decoder) is
// owned here.
//
// Life of a listener: start_listen starts one for a stream and a room link; it runs until a
// later call names another stream or link, or none, which raises its stop flag and closes its
// worker (aborting a fetch in flight); the thread is never joined and ends at its next look at
// the flag (within 50 ms while waiting, 20 ms while the ring is full). A thread that ended by
// itself is started again, after its last played segment, by a later call for the same stream
// and link.
//
// Which thread may call what: start_listen and the Listener's fields from any ordinary thread
// (the control thread in the engine); the output callback reaches only the rings through the
// callbacks' cell. Lock order: `task_lock`, then `guard`, then `base_lock`.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core/codec/opus.h"
#include "core/hls/playlist.h"
#include "engine/api/api_thread.h"
#include "engine/api/net.h"
#include "engine/rt/live_feed.h"
#include "engine/util/snapshot.h"

namespace vt::listen {

inline constexpr std::size_t kRingFrames = 768000;  // 1,536,000 floats, 16 s
inline constexpr std::uint64_t kTickFrames = 4800;
// Where a stream stops and another (or silence) follows, each side fades over this many frames.
inline constexpr std::size_t kFadeFrames = 240;

using LogSink = std::function<void(std::string_view)>;

struct ResumePoint {
  std::string stream;
  std::int64_t seq = -1;
};

// The rings' owner once they are out of the callbacks' cell (the thread may still write).
struct RingBox {
  std::unique_ptr<live_feed::ListenState> owned;
};

struct ListenTask {
  std::string stream;
  std::uint64_t generation = 0;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<std::atomic<bool>> ended;  // the thread has returned
  std::shared_ptr<std::atomic<std::int64_t>> last_seq;  // -1 until known
  std::shared_ptr<api_thread::ApiThread> worker;
  std::shared_ptr<RingBox> box;
  std::chrono::steady_clock::time_point started;
};

struct Listener {
  // `cell` is the callbacks' listening cell, which must outlive the listener.
  explicit Listener(snapshot::SnapshotCell<live_feed::ListenState>& cell) : cell(cell) {}
  ~Listener();  // stops a running listener
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  snapshot::SnapshotCell<live_feed::ListenState>& cell;
  std::mutex task_lock;
  std::optional<ListenTask> task;
  std::mutex guard;
  std::optional<ResumePoint> resume;
  std::mutex base_lock;
  std::string playlist_base;  // the API server, no trailing '/'
  std::string segment_base;   // the media host, no trailing '/'
  // Every line; standard error unless set before use.
  LogSink log;
};

// Makes the listener match: a stream heard on link `generation`, or none. `keep_position`
// (only when stopping) keeps the last played segment for a later start of the same stream.
void start_listen(Listener& listener, std::uint64_t generation, std::optional<std::string> stream, bool keep_position);

// A stream id the listener accepts: 1 to 32 ASCII letters, digits, '-' and '_'.
[[nodiscard]] bool valid_stream(std::string_view stream);

// ---- pieces of the thread, for its tests ---------------------------------------------------

struct FetchFailure {
  std::string message;  // "{address}:{status and reason}" or "{address}:{client's error}"
  std::optional<std::uint16_t> status;
};
using Fetched = std::expected<std::string, FetchFailure>;

// One GET on the worker, waited for; none when the worker is closed or the task aborted.
[[nodiscard]] std::optional<Fetched> fetch(api_thread::ApiThread& worker, const net::HttpClient& client,
                                           const std::string& address);

// The thread's end of the rings: the running frame count and the stop signals.
struct Producer {
  std::shared_ptr<live_feed::ListenState> rings;
  std::shared_ptr<std::atomic<bool>> stop;
  std::uint64_t frames = 0;  // counts as the output's played-frame counter does
  std::chrono::milliseconds full_wait{20};
};

struct Decoder {
  opus::OpusDecoder opus;
  std::vector<float> frame = std::vector<float>(2 * opus::kLiveFrame);
  std::optional<std::string> map;  // of the last decoded segment
  bool open = false;  // the rings end in this decoder's output, which its next packet continues
};

// Seconds between polls of the playlist: half its target duration, within 0.5 to 10 s.
[[nodiscard]] double poll_seconds(double target_duration);
// Seconds of audio the listener holds before it plays (and again after running dry): the
// longest wait for the next segment (a segment's duration and a poll) and one segment more,
// never less than the live-edge distance nor more than three quarters of the ring.
[[nodiscard]] double lead_seconds(double target_duration);

struct Done {};
struct Stopped {};
using Outcome = std::variant<Done, Stopped, std::string>;  // the string: a failure's message

// Decodes one segment (or, without bytes, the entry's duration of silence) into the rings.
// Audio that does not continue the decoder's last output (a reset, a discontinuity, a new
// init segment, silence) ends that output with a short fade and comes in with one.
[[nodiscard]] Outcome parse_fmp4(Decoder& decoder, Producer& out, const playlist::Entry& entry,
                                 std::optional<std::span<const std::uint8_t>> bytes, bool reset,
                                 std::uint64_t skip_frames);

struct RunParams {
  std::string playlist;      // address
  std::string segment_base;  // "{media host}/live/{stream}"
  std::optional<std::int64_t> resume_after;
  Producer out;
  std::shared_ptr<api_thread::ApiThread> worker;
  std::shared_ptr<std::atomic<std::int64_t>> last_seq;
  LogSink log;
  std::chrono::milliseconds unavailable_wait{2000};
};

// The poll loop; returns when it ends by itself or sees the stop flag.
void run(RunParams params);

}  // namespace vt::listen
