// The live push under load: a control thread that starts, restarts and stops it and forwards
// mixes, hints and rosters; a command thread changing the mix; a snapshot reader; and an
// "output callback" that loads the feed and writes stems blocks into whatever feed is current,
// all while the threads "push" and "push-upload" run and end. Under ThreadSanitizer this checks
// that the push's cells are shared only through their locks, atomics and the feed cell; under
// any build, that every segment written to the folder is whole.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "core/hls/fmp4.h"
#include "engine/live/push.h"
#include "testing/temp_dir.h"
#include "testing/thread_names.h"

namespace vt {
namespace {

using namespace std::chrono_literals;

TEST(PushStress, ControlCommandsSnapshotAndTheCallbackAgainstTheRunningThreads) {
  ::vt::testing::TempDir dir("vt-push-stress");
  snapshot::SnapshotCell<live_feed::PushState> cell;
  auto state = std::make_unique<push::PushState>(cell);
  state->log = [](std::string_view) {};
  state->live_dir = dir.path;
  // One-second segments: under a sanitizer the mixing runs slower than real time, and on a
  // busy machine a four-second segment could take longer than the wait for the first.
  state->segment_frames = 50;
  std::atomic<bool> done{false};

  std::thread callback([&] {
    std::vector<float> block(2 + 2 * (1 + 960));  // one source, 20 ms
    while (!done.load()) {
      if (const auto feed = cell.load()) {
        if (feed->lock.try_lock() == own_track::TryLock::Try::taken) {
          own_track::FrameRing& ring = feed->ring;
          block[0] = 960, block[1] = 1, block[2] = 5, block[3] = 0;
          for (std::size_t i = 4; i < block.size(); ++i) block[i] = 0.25f;
          if (ring.free_frames() >= block.size() / 2) {
            (void)ring.stage_frames(block);
            ring.commit();
          }
          feed->lock.unlock();
        }
      }
      std::this_thread::sleep_for(5ms);  // about four times the real rate
    }
  });
  std::thread commands([&] {
    for (int i = 0; !done.load(); ++i) {
      push::set_live_mix(*state, control::LiveMixChange{.master_db = float(-(i % 10)), .faders = {{.id = 5, .db = -1.0f}}, .reverb = std::nullopt});
      std::this_thread::sleep_for(1ms);
    }
  });
  std::thread snapshot([&] {
    while (!done.load()) {
      (void)push::live_mix_view(*state);
      (void)push::running_stream(*state);
      std::this_thread::sleep_for(500us);
    }
  });

  const auto roster = std::make_shared<const std::vector<hls::RosterEntry>>(std::vector<hls::RosterEntry>{{.name = "a", .id = 5}});
  const auto media_files = [&] {
    int n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path, ec))
      if (e.path().extension() == ".m4s") ++n;
    return n;
  };
  // First one push that lives until it has stored a segment (at most 60 s), then restarts on
  // every new start segment and now and then a stop, for 2 s more.
  const auto first_phase = std::chrono::steady_clock::now() + 60s;
  const auto turn_of = [&](std::uint32_t turn, bool churn) {
    if (churn && turn % 97 == 96)
      push::set_live(*state, std::nullopt);
    else
      push::set_live(*state, push::PushTarget{.room_id = 1, .stream = "S", .epoch = 3,
                                              .start_seq = churn ? turn / 40 : 0, .api = nullptr});
    (void)push::on_control(*state, control::LiveMix{.v = turn, .master_db = -2, .faders = {{5, 0, 0, false}}, .reverb = 10});
    push::set_roster(*state, roster);
    push::set_delay_hint(*state, segmenter::DelayHint{.kind = 1, .source = 5, .delay = (turn % 3) * 500});
    (void)push::segment_to_report(*state, push::Clock::now());
    if (turn % 50 == 0) push::reset_for_link(*state);
    std::this_thread::sleep_for(1ms);
  };
  std::uint32_t turn = 0;
  while (media_files() == 0 && std::chrono::steady_clock::now() < first_phase) turn_of(turn++, false);
  const auto end = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < end) turn_of(turn++, true);
  done.store(true);
  callback.join();
  commands.join();
  snapshot.join();
  state.reset();
  ASSERT_TRUE(thread_names::gone({"push", "push-upload"}));

  // Whatever reached the folder is a whole segment.
  int media = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path)) {
    if (e.path().extension() != ".m4s") continue;
    std::ifstream in(e.path(), std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    const auto seg = fmp4::read_media_segment(bytes);
    ASSERT_TRUE(seg) << e.path();
    EXPECT_EQ(seg->samples.size(), 50u) << e.path();
    ++media;
  }
  EXPECT_GT(media, 0);
}

}  // namespace
}  // namespace vt
