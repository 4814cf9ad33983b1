#pragma once
// The live push's thread "push-upload": takes each segment off the upload queue and stores it
// through the push's SegmentSink, spreading a lone media segment over about 3 s, retrying a
// failed one 250, 500 and 1000 ms later, recording the newest stored media segment for the
// relay's report and asking the sink to fetch the next segment's ticket while nothing waits.
//
// Which thread may call what: upload_thread_loop() on its own thread; the sink is used by that
// thread only; LastUploaded is read by push control under its lock.
#include <atomic>
#include <chrono>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/control/control.h"
#include "engine/live/dev_folder.h"
#include "engine/live/segmenter.h"
#include "engine/util/channel.h"

namespace vt::uploader {

inline constexpr auto kPaced = std::chrono::seconds(3);
inline constexpr int kRetries = 3;

// Where the segments go: cloud storage through upload tickets, or the development folder.
class SegmentSink {
 public:
  virtual ~SegmentSink() = default;
  // Stores one segment; `pacing` spreads the upload over that time (0: at once).
  [[nodiscard]] virtual std::expected<void, std::string> put(std::string_view stream, std::string_view name,
                                                             std::span<const std::uint8_t> bytes,
                                                             std::chrono::milliseconds pacing) = 0;
  // Prepares the next segment's upload (a ticket ahead of time); failures are not reported.
  virtual void prefetch(std::string_view stream, std::string_view name) = 0;
};

// The development folder (VANTRELO_LIVE_DIR): each segment becomes a file below
// live/{stream}/ that a person can play; pacing is ignored and nothing is fetched ahead.
class FolderSink final : public SegmentSink {
 public:
  explicit FolderSink(std::filesystem::path folder) : sink_{std::move(folder)} {}
  [[nodiscard]] std::expected<void, std::string> put(std::string_view stream, std::string_view name,
                                                     std::span<const std::uint8_t> bytes,
                                                     std::chrono::milliseconds pacing) override;
  void prefetch(std::string_view, std::string_view) override {}

 private:
  dev_folder::DevFolderSink sink_;
};

// The newest media segment stored.
struct LastUploaded {
  std::mutex lock;
  std::optional<control::Segment> segment;
};

// Waits `delay` in sleeps of at most 50 ms; false as soon as the stop flag is seen.
bool wait_unless_stopped(const std::atomic<bool>& stop, std::chrono::milliseconds delay);

// The body of "push-upload": until the queue is closed and empty, or a segment is taken while
// the stop flag is set. Lines: "直播片段 {} 傳不上去({}),{} ms 後重傳" per retry and
// "直播片段 {} 重傳 3 次還是傳不上去,放棄:{}" when a segment is given up.
void upload_thread_loop(channel::Receiver<segmenter::LiveSegment> queue, std::string stream, SegmentSink& sink,
                        LastUploaded& last, segmenter::Run& run, const segmenter::LogSink& log);

}  // namespace vt::uploader
