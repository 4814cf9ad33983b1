/*
 * Takes segments off the queue one at a time and stores each through the sink, in queue order.
 * `run.queued`, the number still waiting, drives two choices: whether the first put is paced and
 * whether the next name is prefetched afterwards. A failed segment is retried in place, so later
 * ones wait behind it; giving up moves on to the next segment and does not end the thread.
 */
#include "engine/live/uploader.h"

#include <fmt/format.h>

#include "core/hls/fmp4.h"
#include "engine/util/backoff.h"

namespace vt::uploader {
namespace {

using namespace std::chrono_literals;

void write(const segmenter::LogSink& log, std::string line) {
  if (log) log(line);
}

}  // namespace

std::expected<void, std::string> FolderSink::put(std::string_view stream, std::string_view name,
                                                 std::span<const std::uint8_t> bytes, std::chrono::milliseconds) {
  return dev_folder::dev_folder_write(sink_, stream, name, bytes);
}

bool wait_unless_stopped(const std::atomic<bool>& stop, std::chrono::milliseconds delay) {
  return backoff::wait_unless(delay, [&stop] { return stop.load(); }, 50ms);
}

void upload_thread_loop(channel::Receiver<segmenter::LiveSegment> queue, std::string stream, SegmentSink& sink,
                        LastUploaded& last, segmenter::Run& run, const segmenter::LogSink& log) {
  while (true) {
    auto item = queue.recv_until(channel::Deadline::max());
    if (!item) return;  // closed and empty
    segmenter::LiveSegment seg = std::move(*item);
    // Lowered before the tests below, so that the count covers only segments behind this one and 0
    // means it is alone.
    run.queued.fetch_sub(1);
    if (run.stop.load()) return;
    const std::chrono::milliseconds pacing = seg.media && run.queued.load() == 0 ? kPaced : 0ms;
    auto result = sink.put(stream, seg.name, seg.bytes, pacing);
    backoff::Backoff delays = backoff::make(250ms, false);
    bool gave_up = false;
    // `retry` is the number of retries already made. With the put above and kRetries = 3 that
    // makes four attempts, and the fourth failure gives up without another wait.
    for (int retry = 0; !result; ++retry) {
      if (retry == kRetries || run.stop.load()) {
        gave_up = true;
        break;
      }
      const auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(backoff::next_delay(delays));
      write(log, fmt::format("直播片段 {} 傳不上去({}),{} ms 後重傳", seg.name, result.error(), delay.count()));
      if (!wait_unless_stopped(run.stop, delay)) {
        gave_up = true;
        break;
      }
      result = sink.put(stream, seg.name, seg.bytes, 0ms);
    }
    if (gave_up) {
      write(log, fmt::format("直播片段 {} 重傳 {} 次還是傳不上去,放棄:{}", seg.name, kRetries, result.error()));
      continue;
    }
    // A segment without media data, such as an init segment, neither replaces the newest media
    // segment nor has a successor to prefetch.
    if (!seg.media || run.stop.load()) continue;
    {
      std::lock_guard hold(last.lock);
      last.segment = seg.media;
    }
    if (run.queued.load() == 0) {
      // The sequence number stays at its 32-bit maximum, since adding 1 would wrap to 0 and name
      // the first segment of the epoch.
      const std::uint32_t next = seg.media->seq == 0xFFFFFFFFu ? seg.media->seq : seg.media->seq + 1;
      sink.prefetch(stream, fmp4::segment_name(seg.media->epoch, next));
    }
  }
}

}  // namespace vt::uploader
