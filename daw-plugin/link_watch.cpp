/*
 * Runs the background half of one plug-in instance's link. LinkThread starts run_link_watch, which
 * opens the shared file, publishes the result through the record's flags and then repeats tick,
 * storing each outcome in LinkShared. The thread and its owner meet only through shared pointers
 * and atomics, and StopSignal is the sole way out of the loop.
 */
#include "daw-plugin/link_watch.h"

#include <string>

#include "daw-plugin/plugin_log.h"
#include "platform/process.h"
#include "platform/threads.h"

namespace vt::link_watch {

LinkStatus tick(daw_link::DawLinkBlock& block, std::uint64_t token, std::uint32_t rate, std::uint64_t now_ms) {
  const auto held = daw_link::keep_alive(block, daw_link::End::Plugin, token, now_ms, rate);
  // Ownership is settled before the application's heartbeat is read, so a live application still
  // shows as kOtherInstance here when another token holds the end.
  if (!daw_link::connected(held)) return kOtherInstance;
  const std::uint64_t app = daw_link::field(block.app_heartbeat).load(std::memory_order_relaxed);
  return daw_link::heartbeat_live(app, now_ms) ? kConnected : kAppNotOpen;
}

void StopSignal::request() {
  {
    // Setting the flag under the mutex closes the gap between a sleeper's check and its wait;
    // without it the notification could be missed and the stop noticed only after the full period.
    std::lock_guard lock(mu);
    stop.store(true);
  }
  cv.notify_all();
}

bool StopSignal::sleep(std::chrono::milliseconds period) {
  std::unique_lock lock(mu);
  return cv.wait_for(lock, period, [this] { return stop.load(); });
}

std::string os_error_text(const std::error_code& e) {
  return e.message() + " (os error " + std::to_string(e.value()) + ")";
}

void run_link_watch(std::shared_ptr<StopSignal> stop, std::shared_ptr<LinkRecord> record,
                    std::shared_ptr<LinkShared> shared) {
  threads::set_name("vantrelo-daw-link");
  if (stop->requested()) return;
  auto opened = daw_link::open(record->path);
  if (!opened) {
    plugin_log::info("vantrelo_daw_plugin", "Vantrelo:共享檔案打不開:" + os_error_text(opened.error()));
    // Stored before the release on failed_flag, so whoever sees failed() return true also sees
    // this status.
    shared->status.store(kLinkFailed, std::memory_order_relaxed);
    record->failed_flag.store(true, std::memory_order_release);
    return;
  }
  // The link must be complete before ready_flag is released, because the audio thread uses it
  // without a lock from then on.
  record->link.emplace(std::move(*opened));
  record->ready_flag.store(true, std::memory_order_release);
  daw_link::DawLink& link = *record->link;
  while (!stop->requested()) {
    const std::uint32_t rate = shared->sample_rate.load(std::memory_order_relaxed);
    const LinkStatus s = tick(link.block(), link.token(), rate, process::unix_time_ms());
    shared->status.store(s, std::memory_order_relaxed);
    if (stop->sleep(std::chrono::milliseconds(100))) break;
  }
}

LinkThread::LinkThread(std::shared_ptr<LinkRecord> record, std::shared_ptr<LinkShared> shared) {
  try {
    thread_ = std::thread(run_link_watch, stop_, std::move(record), std::move(shared));
  } catch (const std::system_error&) {
    // No thread: the link never opens and the audio passes through until deactivation.
  }
}

LinkThread::~LinkThread() {
  // The request must come before the join: the loop ends only on a stop, so joining first would
  // wait forever. When the constructor caught a failed start, there is nothing to join.
  stop_->request();
  if (thread_.joinable()) thread_.join();
}

}  // namespace vt::link_watch
