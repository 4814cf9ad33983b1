/*
 * Runs plug-in instances with real link threads against a daw-link block in a folder of the test's
 * own. The fixture opens the same block a second time, so a test can see what the threads write
 * and can play the application's end. Changes made by a running thread are awaited with
 * eventually, while the effects of deactivation and destruction are checked at once because the
 * thread has been joined by then.
 */
#include "daw-plugin/instance.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <thread>

#include "platform/ipc/named_event.h"
#include "testing/eventually.h"
#include "testing/shared_memory_dir.h"
#include "platform/process.h"

namespace vt::instance {
namespace {

using namespace std::chrono_literals;
using link_watch::LinkStatus;

using vt::testing::eventually;

// The fraction is cut off, not rounded: 48000.5 gives 48000 and 0.9 gives 0.
TEST(RateHz, SaturatesAndTruncates) {
  struct Case {
    float rate;
    std::uint32_t hz;
  } cases[] = {{44100.0f, 44100}, {48000.5f, 48000},         {std::nanf(""), 0}, {-1.0f, 0},
               {5.0e9f, 0xFFFFFFFFu}, {4294967296.0f, 0xFFFFFFFFu}, {0.9f, 0},          {-std::numeric_limits<float>::infinity(), 0}};
  for (const auto& c : cases) EXPECT_EQ(rate_hz(c.rate), c.hz) << c.rate;
}

// Instances whose daw-link lives in a folder of the test's own.
class Instances : public ::testing::Test {
 protected:
  void SetUp() override {
    auto w = daw_link::open(daw_link::default_path());
    ASSERT_TRUE(w);
    watch_.emplace(std::move(*w));
  }
  void TearDown() override {
    // The event's name comes from the open link, so it is removed before the link is closed. The
    // check covers a test that stopped while watch_ was empty.
    if (watch_) named_event::remove(watch_->event_name());
    watch_.reset();
  }
  // Valid only while watch_ holds a link.
  daw_link::DawLinkBlock& block() { return watch_->block(); }
  static void activate(DawPlugin& p, std::optional<std::uint32_t> in = 2) { initialize_plugin(p, in, {48000.0f, 256}); }
  static bool linked(const DawPlugin& p) { return p.link && p.link->ready(); }

  testing::SharedMemoryDir shared_{"instance"};
  std::optional<daw_link::DawLink> watch_;
};

TEST_F(Instances, ANewInstanceOpensNothing) {
  DawPlugin p;
  EXPECT_EQ(p.shared->status.load(), 0);
  EXPECT_EQ(p.shared->block_frames.load(), 0u);
  EXPECT_EQ(p.shared->sample_rate.load(), 0u);
  EXPECT_EQ(p.params->editor_state->size(), state::kDefaultSize);
  EXPECT_EQ(p.channels, 2u);
  EXPECT_TRUE(p.scratch.empty());
  EXPECT_FALSE(p.link);
  EXPECT_FALSE(p.link_thread);
}

TEST_F(Instances, ActivationRecordsTheSetupAndKeepsAnOpenLink) {
  DawPlugin p;
  initialize_plugin(p, 1, {44100.0f, 300});
  EXPECT_EQ(p.channels, 1u);
  EXPECT_EQ(p.shared->sample_rate.load(), 44100u);
  // Two floats for each of the 300 frames, although the input is mono.
  EXPECT_EQ(p.scratch.size(), 600u);
  ASSERT_TRUE(eventually([&] { return linked(p); }));
  const link_watch::LinkRecord* record = p.link.get();
  const std::uint64_t token = record->link->token();
  ASSERT_TRUE(eventually([&] { return block().plugin_owner == token; }));

  // The link has not failed, so this call returns before making a new record. The new rate reaches
  // the block through the shared values that the running thread reads.
  initialize_plugin(p, std::nullopt, {96000.0f, 0});  // again, as after a state load
  EXPECT_EQ(p.channels, 2u);  // no main input
  EXPECT_EQ(p.shared->sample_rate.load(), 96000u);
  EXPECT_TRUE(p.scratch.empty());
  EXPECT_EQ(p.link.get(), record);
  EXPECT_TRUE(eventually([&] { return block().sample_rate == 96000u; }));

  deactivate_plugin(p);
  EXPECT_FALSE(p.link);
  EXPECT_FALSE(p.link_thread);
  EXPECT_EQ(p.shared->status.load(), 0);
  EXPECT_EQ(block().plugin_owner, 0u);  // released at once, not left to go stale
  EXPECT_EQ(block().plugin_heartbeat, 0u);
  deactivate_plugin(p);  // twice: only the status again
  EXPECT_EQ(p.shared->status.load(), 0);

  activate(p);
  ASSERT_TRUE(eventually([&] { return linked(p); }));
  // The second activation made a new record, and its link carries a token of its own.
  EXPECT_NE(p.link->link->token(), token);
}

TEST_F(Instances, OneOwnerAtATimeAndTheOtherTakesOverOnRelease) {
  DawPlugin a, b;
  activate(a);
  // Waiting for the first owner before the second instance starts fixes which of the two has to
  // wait.
  ASSERT_TRUE(eventually([&] { return block().plugin_owner != 0; }));
  activate(b);
  ASSERT_TRUE(eventually([&] { return b.shared->status.load() == link_watch::kOtherInstance; }));
  // Owning the plug-in side is not enough to be connected: no application heartbeat has been
  // written yet.
  EXPECT_EQ(a.shared->status.load(), link_watch::kAppNotOpen);
  EXPECT_EQ(block().plugin_owner, a.link->link->token());

  // The application end comes alive: the owner shows it, the other does not.
  daw_link::field(block().app_heartbeat).store(process::unix_time_ms());
  daw_link::field(block().app_owner).store(0x77);
  std::atomic<bool> beating{true};
  // The heartbeat is renewed every 20 ms so that it stays fresh while the statuses are awaited.
  std::thread app([&] {
    while (beating) {
      daw_link::field(block().app_heartbeat).store(process::unix_time_ms());
      std::this_thread::sleep_for(20ms);
    }
  });
  EXPECT_TRUE(eventually([&] { return a.shared->status.load() == link_watch::kConnected; }));
  EXPECT_EQ(b.shared->status.load(), link_watch::kOtherInstance);

  deactivate_plugin(a);
  // The second instance is not activated again; its own thread notices the free block and claims
  // it.
  EXPECT_TRUE(eventually([&] { return block().plugin_owner == b.link->link->token(); }));
  EXPECT_TRUE(eventually([&] { return b.shared->status.load() == link_watch::kConnected; }));
  // The thread uses the flag and the block by reference, so it is joined before the test leaves
  // this scope.
  beating = false;
  app.join();
}

TEST_F(Instances, DestroyingAnActiveInstanceStopsItsThreadAndReleases) {
  {
    DawPlugin p;
    activate(p);
    ASSERT_TRUE(eventually([&] { return block().plugin_owner != 0; }));
  }
  // The instance was never deactivated, so the release comes from its destructor. The fixture's
  // own link keeps the block readable afterwards.
  EXPECT_EQ(block().plugin_owner, 0u);
  EXPECT_EQ(block().plugin_heartbeat, 0u);
}

TEST_F(Instances, AFailedOpenIsTriedAgainByTheNextActivation) {
  DawPlugin p;
  const auto path = daw_link::default_path();
  // The fixture lets go of the file first, so that it can be removed and replaced by a folder.
  watch_.reset();
  std::filesystem::remove(path);
  std::filesystem::create_directories(path);  // a folder where the file should be
  ::testing::internal::CaptureStderr();
  activate(p);
  ASSERT_TRUE(eventually([&] { return p.shared->status.load() == link_watch::kLinkFailed; }));
  EXPECT_FALSE(linked(p));
  std::filesystem::remove(path);
  // The failed record is still held by the instance, and its failed() state is what lets this
  // activation replace it instead of returning early.
  activate(p);  // the folder is gone: this time it opens
  EXPECT_TRUE(eventually([&] { return linked(p); }));
  // With the link open and no application running, the status leaves kLinkFailed for kAppNotOpen.
  EXPECT_TRUE(eventually([&] { return p.shared->status.load() == link_watch::kAppNotOpen; }));
  const std::string log = ::testing::internal::GetCapturedStderr();
  // The capture began before the first activation, so it includes the message of the failed open.
  EXPECT_NE(log.find("Vantrelo:共享檔案打不開:"), std::string::npos) << log;
  deactivate_plugin(p);
  EXPECT_EQ(p.shared->status.load(), 0);
  // Opened again so that TearDown has a link to take the event's name from.
  auto w = daw_link::open(path);
  ASSERT_TRUE(w);
  watch_.emplace(std::move(*w));
}

}  // namespace
}  // namespace vt::instance
