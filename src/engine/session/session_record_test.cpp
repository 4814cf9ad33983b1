// The room session's hold on a take: a switch to another room ends it, a re-link of the same
// room keeps it, and the control loop turns a writer that ended on its own into a stopped take.
#include <gtest/gtest.h>

#include "engine/session/engine_core.h"
#include "engine/record/record_take.h"
#include "engine/session/session_test_fixture.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"

namespace vt::session::testing {
namespace {

using namespace std::chrono_literals;

class SessionRecord : public SessionTest {
 protected:
  void start_take(std::uint64_t max_data_bytes = record::Limits{}.max_data_bytes) {
    core->record.limits.min_free_bytes = 0;
    core->record.limits.max_data_bytes = max_data_bytes;
    record_plan::RecordPlan plan;
    plan.tracks = {.me = false, .members = false, .pgm = false, .metronome = false, .mix = true};
    ASSERT_EQ(record::start(core->record, dir.path.string(), plan, "我", false, std::nullopt), std::nullopt);
  }
  // One block the way the output callback hands it over.
  void block() {
    const auto take = core->taps.recording.load();
    if (!take || !record_feed::begin_block(*take, 480)) return;
    record_feed::end_block(*take, 480);
  }
  record::Phase phase() { return record::view(core->record)->phase; }

  vt::testing::TempDir dir{"rec-session"};
};

TEST_F(SessionRecord, AnotherRoomEndsTheTakeTheSameRoomKeepsIt) {
  start_take();
  const udp::Address relay = *udp::Address::parse("127.0.0.1", 9);
  ASSERT_TRUE(switch_room(*core, room_code, relay, "tester", std::nullopt, false));
  EXPECT_EQ(phase(), record::Phase::recording);
  auto other = packet::parse_room_code("XYZ789");
  ASSERT_TRUE(other);
  ASSERT_TRUE(switch_room(*core, *other, relay, "tester", std::nullopt, false));
  EXPECT_FALSE(core->taps.recording.load());
  // The control thread waits a bounded time for the writer; on a busy machine the control loop
  // completes the stop later.
  EXPECT_TRUE(vt::testing::eventually([&] {
    record::reap(core->record);  // as the control loop does
    return phase() == record::Phase::saved;
  }));
}

TEST_F(SessionRecord, TheControlLoopStopsATakeWhoseWriterFailed) {
  start_take(480 * 6);  // one block of the stereo mix
  auto [sender, requests] = channel::make_channel<SwitchRequest>();
  ASSERT_TRUE(vt::testing::eventually([&] {
    block();
    return record::writer_failed(core->record);
  }));
  EXPECT_EQ(phase(), record::Phase::error);  // shown at once, the take still held
  ASSERT_TRUE(turn(*core, loop, requests, 1ms));
  const auto s = record::view(core->record);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->phase, record::Phase::error);
  EXPECT_EQ(s->error, "單一錄音檔到 4 GB 上限,錄音停止;已經錄好的檔案留著");
  EXPECT_FALSE(core->taps.recording.load());
  EXPECT_EQ(record::stop(core->record), std::nullopt);  // already stopped by the loop
}

}  // namespace
}  // namespace vt::session::testing
