/*
 * Tests the ownership decision of tick against a fixed clock, then the whole LinkThread against
 * real files in a temporary folder. The thread tests poll with a five-second limit instead of
 * trusting one fixed delay, and leave the inner scope before their final checks, since
 * LinkThread's destructor joins and nothing runs in the background after it.
 */
#include "daw-plugin/link_watch.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <thread>

#include "platform/ipc/named_event.h"
#include "testing/temp_dir.h"

namespace vt::link_watch {
namespace {

// A fixed reading makes the edges exact: a heartbeat at kNow - 499 is live and one at kNow - 500
// is gone.
constexpr std::uint64_t kNow = 1'700'000'000'000;
constexpr std::uint64_t kOwn = 0x1111, kOther = 0x2222;

// Each row is one block before a tick by kOwn. The other owner's end is taken over at an age of
// 500 ms but not at 499, while the instance's own end is kept even after 10 s because the token
// matches.
TEST(LinkTick, ClaimsKeepsOrYieldsTheEnd) {
  struct Case {
    const char* name;
    std::uint64_t owner, heartbeat;  // the plug-in end before the tick
    std::uint64_t app_heartbeat;
    LinkStatus status;
    bool owns_after;
  } cases[] = {
      {"fresh-block", 0, 0, 0, kAppNotOpen, true},
      {"other-499", kOther, kNow - 499, 0, kOtherInstance, false},
      {"other-500", kOther, kNow - 500, 0, kAppNotOpen, true},
      {"other-without-heartbeat", kOther, 0, 0, kAppNotOpen, true},
      {"other-ahead-499", kOther, kNow + 499, 0, kOtherInstance, false},
      {"other-far-ahead", kOther, kNow + 3'600'000, 0, kAppNotOpen, true},  // a clock set back
      {"own-10s-old", kOwn, kNow - 10'000, 0, kAppNotOpen, true},
      {"app-499", kOwn, kNow, kNow - 499, kConnected, true},
      {"app-500", kOwn, kNow, kNow - 500, kAppNotOpen, true},
      {"app-far-ahead", kOwn, kNow, kNow + 500, kAppNotOpen, true},
      {"app-live-but-other-owner", kOther, kNow, kNow, kOtherInstance, false},
  };
  for (const auto& c : cases) {
    auto b = std::make_unique<daw_link::DawLinkBlock>();
    b->plugin_owner = c.owner;
    b->plugin_heartbeat = c.heartbeat;
    b->app_heartbeat = c.app_heartbeat;
    // Set in every row, so "fresh-block" also shows that an application owner without a live
    // heartbeat does not count as connected.
    b->app_owner = 0x9999;
    EXPECT_EQ(tick(*b, kOwn, 44100, kNow), c.status) << c.name;
    if (c.owns_after) {
      EXPECT_EQ(b->plugin_owner, kOwn) << c.name;
      EXPECT_EQ(b->plugin_heartbeat, kNow) << c.name;
      EXPECT_EQ(b->sample_rate, 44100u) << c.name;
    } else {  // nothing written
      // Yielding must leave the holder's fields alone; a write here would keep a foreign heartbeat
      // alive or replace the holder's rate.
      EXPECT_EQ(b->plugin_owner, c.owner) << c.name;
      EXPECT_EQ(b->plugin_heartbeat, c.heartbeat) << c.name;
      EXPECT_EQ(b->sample_rate, 0u) << c.name;
    }
  }
}

TEST(LinkThread, OpensTicksAndReleasesOnStop) {
  const testing::TempDir temp("link-watch");
  const std::filesystem::path& dir = temp.path;
  auto record = std::make_shared<LinkRecord>(dir / "Vantrelo" / "daw-link");
  auto shared = std::make_shared<LinkShared>();
  shared->sample_rate = 48000;
  // A value tick never returns, so any change away from it proves that the loop has stored a
  // status.
  shared->status = kLinkFailed;  // overwritten by the first tick
  // A second handle on the same file, which shows the block from outside and stays usable after
  // the record is gone. Opening alone claims nothing: the owner is still 0 until the thread ticks.
  auto watcher = daw_link::open(record->path);
  ASSERT_TRUE(watcher);
  {
    LinkThread thread(record, shared);
    ASSERT_TRUE(thread.started());
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (watcher->block().plugin_owner == 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Holds once an owner has appeared, because the thread sets ready_flag before its first tick.
    ASSERT_TRUE(record->ready());
    EXPECT_EQ(watcher->block().plugin_owner, record->link->token());
    EXPECT_EQ(watcher->block().sample_rate, 48000u);
    // The owner is written inside tick and the status only after tick returns, so the status needs
    // a wait of its own.
    while (shared->status.load() == kLinkFailed && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(shared->status.load(), kAppNotOpen);
  }
  // The joined thread has dropped its copy of the pointer, which makes the reset below the one
  // that destroys the link.
  EXPECT_EQ(record.use_count(), 1);
  record.reset();  // the last holder releases the end
  EXPECT_EQ(watcher->block().plugin_owner, 0u);
  EXPECT_EQ(watcher->block().plugin_heartbeat, 0u);
  // Release clears the owner and heartbeat but leaves the last rate in the block.
  EXPECT_EQ(watcher->block().sample_rate, 48000u);
  named_event::remove(watcher->event_name());
}

TEST(LinkThread, AFileThatCannotOpenSetsStatus3AndLogsOnce) {
  const testing::TempDir temp("link-watch");
  const std::filesystem::path& dir = temp.path;
  std::filesystem::create_directories(dir / "Vantrelo" / "daw-link");  // a folder where the file should be
  auto record = std::make_shared<LinkRecord>(dir / "Vantrelo" / "daw-link");
  auto shared = std::make_shared<LinkShared>();
  ::testing::internal::CaptureStderr();
  {
    LinkThread thread(record, shared);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // failed_flag is set after the log line and the status, so both are complete when this loop
    // sees it.
    while (!record->failed() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(record->failed());
  EXPECT_FALSE(record->ready());
  EXPECT_EQ(shared->status.load(), kLinkFailed);
#if defined(_WIN32)
  // What Windows says of opening a folder as a file.
  EXPECT_EQ(log.rfind("[INFO vantrelo_daw_plugin] Vantrelo:共享檔案打不開:", 0), 0u) << log;
  // The text between prefix and code comes from the system, so only the two ends are compared.
  EXPECT_TRUE(log.ends_with(" (os error 5)\n")) << log;
#else
  // Comparing the whole capture also proves that just one line was logged.
  EXPECT_EQ(log, "[INFO vantrelo_daw_plugin] Vantrelo:共享檔案打不開:Is a directory (os error 21)\n");
#endif
}

}  // namespace
}  // namespace vt::link_watch
