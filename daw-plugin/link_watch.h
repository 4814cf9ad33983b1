#pragma once
// The link thread "vantrelo-daw-link" of an activated instance: it opens the daw-link (so
// the audio thread never opens files or logs), then every 100 ms claims or keeps the
// plug-in end with the instance's owner token, refreshes the heartbeat and the DAW's rate,
// and derives the LinkStatus that the editor shows. Only one instance on the machine holds
// the plug-in end at a time; a heartbeat 500 ms old (or 500 ms in the future) is gone.
//
// Which thread may call what: LinkThread's constructor and destructor on the thread that
// activates, deactivates or destroys the instance; tick and run_link_watch on the link
// thread; LinkShared and LinkRecord::ready() from any thread, the audio thread included.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "daw-link/daw_link.h"

namespace vt::link_watch {

enum LinkStatus : std::uint8_t {
  kAppNotOpen = 0,     // this instance holds the plug-in end; the application is not live
  kConnected = 1,      // this instance holds the plug-in end; the application is live
  kOtherInstance = 2,  // another plug-in instance holds the plug-in end
  kLinkFailed = 3,     // the shared file cannot be opened
};

// What the instance shares with its link thread and its editor; each field has one writer
// at a time and is read without a lock.
struct LinkShared {
  std::atomic<std::uint32_t> block_frames{0};  // the audio thread: frames of the last block
  std::atomic<std::uint32_t> sample_rate{0};   // activation: the DAW's rate in Hz
  std::atomic<std::uint8_t> status{kAppNotOpen};
};

// The instance's handle on the daw-link. The link thread opens it and then publishes it
// with `ready`; the audio thread uses it only once ready() is true. Dropping the last
// reference releases the plug-in end (when this token holds it) and unmaps the block.
struct LinkRecord {
  explicit LinkRecord(std::filesystem::path p) : path(std::move(p)) {}
  bool ready() const { return ready_flag.load(std::memory_order_acquire); }
  bool failed() const { return failed_flag.load(std::memory_order_acquire); }

  const std::filesystem::path path;
  std::optional<daw_link::DawLink> link;    // set by the link thread before ready_flag
  std::uint64_t seen_generation = ~0ull;    // the audio thread's, once ready
  std::atomic<bool> ready_flag{false};
  std::atomic<bool> failed_flag{false};
};

// One tick's decision on the block, at the clock reading `now_ms`: claim or keep the end
// (writing the heartbeat and `rate` while holding it), then the status from the
// application's heartbeat.
LinkStatus tick(daw_link::DawLinkBlock& block, std::uint64_t token, std::uint32_t rate, std::uint64_t now_ms);

// A stop request that wakes the thread at once (a link thread never sleeps past it).
struct StopSignal {
  void request();
  bool requested() const { return stop.load(); }
  // Sleeps for `period` or until stopped; true when stopped.
  bool sleep(std::chrono::milliseconds period);

  std::atomic<bool> stop{false};
  std::mutex mu;
  std::condition_variable cv;
};

// The thread body: open, then tick every 100 ms until stopped. A link that cannot be opened
// logs one line, sets status 3 and ends the thread.
void run_link_watch(std::shared_ptr<StopSignal> stop, std::shared_ptr<LinkRecord> record,
                    std::shared_ptr<LinkShared> shared);

// The running thread. Destroying it stops and joins the thread.
class LinkThread {
 public:
  LinkThread(std::shared_ptr<LinkRecord> record, std::shared_ptr<LinkShared> shared);
  LinkThread(const LinkThread&) = delete;
  LinkThread& operator=(const LinkThread&) = delete;
  ~LinkThread();
  bool started() const { return thread_.joinable(); }

 private:
  std::shared_ptr<StopSignal> stop_ = std::make_shared<StopSignal>();
  std::thread thread_;
};

// The system error as the log shows it: "<the system's text> (os error <code>)".
std::string os_error_text(const std::error_code& e);

}  // namespace vt::link_watch
