#pragma once
// The recorder: the engine's recording state, starting a take (its folder, its tracks and
// their file names, the writer thread), member tracks added while it runs, stopping it (the
// writer joined, the summary logged and reported as "record_stop") and the take's summary for
// the page.
//
// Which thread may call what: every function from ordinary threads (the command threads, the
// control thread, the snapshot reader, engine teardown); never the audio callbacks, which only
// load the take from `live`. Lock order: `take_lock`, then `summary_lock`, then
// `holder_lock`; add_tracks takes a take's queue lock inside `take_lock`; the snapshot takes a
// take's reason lock inside `take_lock`.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/record/record_plan.h"
#include "engine/rt/record_feed.h"
#include "engine/record/record_writer.h"
#include "engine/util/room_view.h"
#include "engine/util/snapshot.h"
#include "platform/disk_file.h"
#include "platform/file_lock.h"

namespace vt::record {

enum class Phase : std::uint8_t { recording = 0, saved = 1, error = 2 };

struct RecordSummary {
  std::string folder;
  std::optional<std::string> error;
  std::uint64_t seconds = 0;
  std::uint64_t bytes = 0;
  std::uint64_t dropped = 0;
  std::uint64_t own_glitches = 0;
  std::uint32_t tracks = 0;
  Phase phase = Phase::recording;
  bool operator==(const RecordSummary&) const = default;
};

// Exists exactly while a take runs.
struct TakeState {
  std::filesystem::path folder;
  std::vector<std::string> skipped_names;
  std::array<std::optional<std::string>, record_feed::kMemberTracks> member_slots;
  std::vector<std::string> used_names;  // lower-cased file base names given out
  std::vector<std::uint16_t> routed_ids;
  std::shared_ptr<record_feed::RecordShared> shared;
  std::thread writer;
  std::optional<file_lock::Held> note;  // the note naming this take, locked while it runs
};

struct RecordState {
  // `live` is the callbacks' cell for the running take; it must outlive this state.
  explicit RecordState(snapshot::SharedCell<record_feed::RecordShared>& live, Limits limits = {});
  ~RecordState();  // stops a running take and waits for every take still being finished
  RecordState(const RecordState&) = delete;
  RecordState& operator=(const RecordState&) = delete;

  snapshot::SharedCell<record_feed::RecordShared>& live;
  mutable std::mutex take_lock;
  std::optional<TakeState> take;
  std::vector<TakeState> ending;  // stopped, the writer still finishing (a bounded stop)
  mutable std::mutex summary_lock;
  std::optional<RecordSummary> last_summary;
  std::mutex holder_lock;
  std::shared_ptr<record_feed::RecordShared> last_shared;
  mutable std::mutex limits_lock;
  Limits limits;

  // Each log line (standard error, the engine's log, unless set before use), and the local
  // time that names take folders.
  std::function<void(std::string_view)> log;
  std::function<disk_file::LocalTime()> clock;
  // A note naming the running take's folder from its start until it is finished (then it is
  // emptied), locked for as long, so that a take cut short can be told from one another
  // engine on the same data folder is still recording, and repaired (repair_unfinished);
  // empty: no note. Set before the first take.
  std::filesystem::path take_note;
};

// The note's name in the data folder.
inline constexpr std::string_view kTakeNote = "recording-take";

// When the note names a take that was never finished (the engine ended in a crash or a kill:
// the note's lock is free), repairs its files (repair_take) with one log line, then empties
// the note. A note whose lock is held belongs to a take another engine is recording: left as
// it is, with one log line.
void repair_unfinished(RecordState& state);

// The running take is stopped within this long on the control thread; its writer may go on
// finishing the files, and the next call of any recorder function completes the stop.
inline constexpr std::chrono::milliseconds kControlStopBound{250};

// Starts a take in a new folder inside `folder`; none, or the refusal text.
[[nodiscard]] std::optional<std::string> start(RecordState& state, const std::string& folder,
                                               const record_plan::RecordPlan& plan, const std::string& display_name,
                                               bool input_is_stereo, const std::optional<room_view::RoomView>& room_view);

// Brings member tracks and the route table up to date with the roster; nothing without a take.
void add_tracks(RecordState& state, const room_view::RoomView& room_view);

// Ends the running take: the callbacks cut off, the writer finished and joined, the summary
// logged, reported ("record_stop") and kept. None when nothing ran. With a bound, a writer
// still finishing after it is left to finish (the take's stop completes later, see reap())
// and none is returned; without one, every take still finishing is waited for as well.
[[nodiscard]] std::optional<RecordSummary> stop(RecordState& state,
                                  std::optional<std::chrono::milliseconds> bound = std::nullopt);

// Completes the stop of takes whose writers have finished since a bounded stop; never waits.
void reap(RecordState& state);

// The writer of the running take has ended on its own (a failure): the session then stops it.
[[nodiscard]] bool writer_failed(const RecordState& state);

// What the page shows: the running take (or one still finishing), else the last take's.
[[nodiscard]] std::optional<RecordSummary> view(const RecordState& state);

// The running take's live summary (phase recording, no error).
[[nodiscard]] RecordSummary summary(const TakeState& take);

[[nodiscard]] bool has_member(std::uint16_t id, const std::vector<std::uint16_t>& ids);
// A file base name: at most 80 characters, unsafe characters replaced, trimmed, never empty,
// never a reserved device name.
[[nodiscard]] std::string sanitize_name(std::string_view name);
// `base`, or base-2, base-3, … whose lower-cased form is not in `used`; that form is added.
[[nodiscard]] std::string unique_name(std::vector<std::string>& used, const std::string& base);
// "2026-03-07 19.05.09".
[[nodiscard]] std::string folder_name(const disk_file::LocalTime& t);

}  // namespace vt::record
