/*
 * Runs the upload loop on the test's own thread against a recording sink or a real temporary
 * folder. The tests first queue everything, then close the channel by destroying the sender, then
 * call the loop, so the number waiting behind each segment is fixed and the loop returns by
 * itself. Retry waits are real time, which makes the failure tests take up to 1.75 s each. The
 * last folder tests also cover encoded audio read back by ffprobe and a folder that cannot be
 * created.
 */
#include "engine/live/uploader.h"

#include "core/hls/fmp4_test_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <numbers>
#include <fstream>
#include <iterator>
#include <unistd.h>
#include <thread>

namespace vt::uploader {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One call to put(), failed or not. `at` comes from the steady clock, so gaps between attempts are
// not disturbed by changes to the system time.
struct Put {
  std::string name;
  std::chrono::milliseconds pacing;
  Clock::time_point at;
};

// Records calls without sleeping for the pacing, so the time between two puts of one segment is
// the retry wait alone. Each put uses up one entry of `failures` from the front; once that is
// empty, puts succeed.
class FakeSink final : public SegmentSink {
 public:
  std::expected<void, std::string> put(std::string_view, std::string_view name, std::span<const std::uint8_t>,
                                       std::chrono::milliseconds pacing) override {
    std::lock_guard hold(lock);
    puts.push_back({std::string(name), pacing, Clock::now()});
    if (!failures.empty()) {
      std::string e = failures.front();
      failures.pop_front();
      // Runs with `lock` held, so the callback must not call back into this sink: the mutex is not
      // recursive.
      if (on_failure) on_failure();
      return std::unexpected(e);
    }
    return {};
  }
  void prefetch(std::string_view, std::string_view name) override {
    std::lock_guard hold(lock);
    prefetched.emplace_back(name);
  }
  std::mutex lock;
  std::vector<Put> puts;
  std::vector<std::string> prefetched;
  std::deque<std::string> failures;
  std::function<void()> on_failure;
};

// Queues segments and then runs the loop over them. drain() can be called once per rig, because it
// destroys the queue and moves the receiver away.
struct Rig {
  std::shared_ptr<segmenter::Run> run = std::make_shared<segmenter::Run>();
  FakeSink sink;
  LastUploaded last;
  std::vector<std::string> log;
  std::mutex log_lock;
  std::optional<segmenter::Queue> queue;
  std::optional<channel::Receiver<segmenter::LiveSegment>> rx;

  Rig() {
    auto [tx, r] = channel::make_channel<segmenter::LiveSegment>();
    rx.emplace(std::move(r));
    // The queue takes over the sending end, so resetting it is what closes the channel. It shares
    // `run` with the loop, which lowers the count that queueing raises.
    queue.emplace(segmenter::Queue{std::move(tx), run, nullptr});
  }
  void media(std::uint32_t epoch, std::uint32_t seq) {
    segmenter::queue_segment(*queue, {.name = fmp4::segment_name(epoch, seq), .bytes = {1, 2, 3}, .media = control::Segment{epoch, seq}});
  }
  void init(std::uint32_t epoch) { segmenter::queue_segment(*queue, {.name = fmp4::segment_name(epoch, std::nullopt), .bytes = {1}}); }
  // Closes the queue and runs the loop to its end on this thread.
  void drain() {
    // The loop waits with no deadline, so with the sender still alive it would block after the
    // last segment.
    queue.reset();
    upload_thread_loop(std::move(*rx), "X", sink, last, *run, [this](std::string_view line) {
      std::lock_guard hold(log_lock);
      log.emplace_back(line);
    });
  }
};

// Three segments are queued. Taking the init leaves 2, taking 7-0 leaves 1 and taking 7-1 leaves
// 0, so only 7-1 is paced and only its successor, number 2, is prefetched.
TEST(Uploader, OnlyALoneMediaSegmentIsPaced) {
  Rig rig;
  rig.init(7);
  rig.media(7, 0);
  rig.media(7, 1);
  rig.drain();
  ASSERT_EQ(rig.sink.puts.size(), 3u);
  EXPECT_EQ(rig.sink.puts[0].name, "s/7-init.mp4");
  EXPECT_EQ(rig.sink.puts[0].pacing, 0ms);
  EXPECT_EQ(rig.sink.puts[1].pacing, 0ms);      // another waited behind it
  EXPECT_EQ(rig.sink.puts[2].pacing, 3000ms);   // nothing behind it
  EXPECT_EQ(rig.run->queued.load(), 0u);
  ASSERT_TRUE(rig.last.segment);
  EXPECT_EQ(*rig.last.segment, (control::Segment{7, 1}));
  EXPECT_EQ(rig.sink.prefetched, std::vector<std::string>{"s/7-2.m4s"});
  EXPECT_TRUE(rig.log.empty());
}

TEST(Uploader, PrefetchNumberSaturates) {
  Rig rig;
  // 4294967295 is the largest 32-bit number, so the name asked for is the segment's own and not
  // number 0.
  rig.media(7, 4294967295u);
  rig.drain();
  EXPECT_EQ(rig.sink.prefetched, std::vector<std::string>{"s/7-4294967295.m4s"});
}

TEST(Uploader, RetriesAfter250And500And1000Ms) {
  Rig rig;
  rig.sink.failures = {"GCS 回 HTTP 500", "GCS 回 HTTP 500", "GCS 回 HTTP 503"};
  rig.media(7, 3);
  rig.drain();
  ASSERT_EQ(rig.sink.puts.size(), 4u);
  // The segment is alone in the queue, so its first attempt is paced.
  EXPECT_EQ(rig.sink.puts[0].pacing, 3000ms);
  for (int k = 1; k < 4; ++k) EXPECT_EQ(rig.sink.puts[k].pacing, 0ms);  // retries go at once
  // Only lower bounds are checked, because a sleep can overrun on a busy machine.
  EXPECT_GE(rig.sink.puts[1].at - rig.sink.puts[0].at, 250ms);
  EXPECT_GE(rig.sink.puts[2].at - rig.sink.puts[1].at, 500ms);
  EXPECT_GE(rig.sink.puts[3].at - rig.sink.puts[2].at, 1000ms);
  EXPECT_EQ(rig.log, (std::vector<std::string>{"直播片段 s/7-3.m4s 傳不上去(GCS 回 HTTP 500),250 ms 後重傳",
                                               "直播片段 s/7-3.m4s 傳不上去(GCS 回 HTTP 500),500 ms 後重傳",
                                               "直播片段 s/7-3.m4s 傳不上去(GCS 回 HTTP 503),1000 ms 後重傳"}));
  ASSERT_TRUE(rig.last.segment);  // stored at the fourth attempt
}

// Segment 3 uses up all four failures: puts 0 to 3, with three retry lines and one give-up line.
// Put 4 is segment 4, which succeeds.
TEST(Uploader, FourthFailureGivesUp) {
  Rig rig;
  rig.sink.failures = {"a", "b", "c", "拿不到 s/7-3.m4s 的上傳憑證:not_mixer 不是音控"};
  rig.media(7, 3);
  rig.media(7, 4);
  rig.drain();
  ASSERT_EQ(rig.sink.puts.size(), 5u);
  ASSERT_EQ(rig.log.size(), 4u);
  EXPECT_EQ(rig.log[3], "直播片段 s/7-3.m4s 重傳 3 次還是傳不上去,放棄:拿不到 s/7-3.m4s 的上傳憑證:not_mixer 不是音控");
  EXPECT_EQ(*rig.last.segment, (control::Segment{7, 4}));  // the next one went on
}

TEST(Uploader, StopDuringAWaitGivesUpAtOnce) {
  Rig rig;
  rig.sink.failures = {"不推了"};
  // Raises the flag inside the failing put, so the loop sees it before it logs or starts a retry.
  // That leaves the give-up line as the only one.
  rig.sink.on_failure = [&] { rig.run->stop.store(true); };
  rig.media(7, 3);
  const auto t0 = Clock::now();
  rig.drain();
  EXPECT_LT(Clock::now() - t0, 250ms);  // the first retry's wait never ran
  EXPECT_EQ(rig.log, (std::vector<std::string>{"直播片段 s/7-3.m4s 重傳 3 次還是傳不上去,放棄:不推了"}));
  EXPECT_FALSE(rig.last.segment);
}

TEST(Uploader, StopFlagSeenWhenTakingASegmentEndsTheThread) {
  Rig rig;
  rig.media(7, 3);
  rig.media(7, 4);
  // Set before the loop starts: the first segment is taken and counted off, 2 to 1, and the loop
  // returns before any put.
  rig.run->stop.store(true);
  rig.drain();
  EXPECT_TRUE(rig.sink.puts.empty());
  EXPECT_EQ(rig.run->queued.load(), 1u);  // the second is dropped with the queue
}

// A scratch folder removed before and after use. The process id keeps parallel test processes
// apart, while tests within one process share the path and rely on the removal.
struct Folder {
  std::filesystem::path path = std::filesystem::temp_directory_path() / ("vt-live-dir-" + std::to_string(::getpid()));
  Folder() { std::filesystem::remove_all(path); }
  ~Folder() { std::filesystem::remove_all(path); }
};

// Reads raw bytes, with no whitespace skipped or line ends changed. A file that cannot be opened
// gives an empty string.
std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(Uploader, FolderSinkWritesPlayableFiles) {
  Folder dir;
  FolderSink folder(dir.path);
  auto run = std::make_shared<segmenter::Run>();
  auto [tx, rx] = channel::make_channel<segmenter::LiveSegment>();
  {
    // Owns the sender, so the end of this block closes the channel and lets the loop below return
    // once it is empty.
    segmenter::Queue q{std::move(tx), run, nullptr};
    segmenter::queue_segment(q, {.name = "s/7-init.mp4", .bytes = fmp4::init_segment()});
    segmenter::queue_segment(q, {.name = "s/7-12.m4s", .bytes = {1, 2, 3}, .media = control::Segment{7, 12}});
  }
  LastUploaded last;
  upload_thread_loop(std::move(rx), "X", folder, last, *run, nullptr);
  const std::string init = read(dir.path / "live" / "X" / "s" / "7-init.mp4");
  EXPECT_EQ(std::vector<std::uint8_t>(init.begin(), init.end()), fmp4::init_segment());
  EXPECT_EQ(read(dir.path / "live" / "X" / "s" / "7-12.m4s"), std::string("\x01\x02\x03"));
  EXPECT_EQ(*last.segment, (control::Segment{7, 12}));
}

// The push thread's segments through the folder sink: what lands in the folder plays.
TEST(Uploader, TheFolderHoldsAStreamFfmpegPlays) {
  Folder dir;
  auto feed = std::make_shared<live_feed::PushState>(8192, 624000);
  auto run = std::make_shared<segmenter::Run>();
  auto [mix_tx, mix_rx] = channel::make_channel<segmenter::MixMessage>();
  auto encoder = opus::new_encoder(960, 2);
  ASSERT_TRUE(encoder);
  segmenter::State state(std::move(*encoder), 200, 7, 0, feed, std::move(mix_rx));
  auto [tx, rx] = channel::make_channel<segmenter::LiveSegment>();
  {
    segmenter::Queue q{std::move(tx), run, nullptr};
    segmenter::queue_segment(q, {.name = fmp4::segment_name(7, std::nullopt), .bytes = fmp4::init_segment()});
    // 96 blocks of 4000 frames make 384000 frames, or 8 s at 48000 Hz. In packets of 960 frames
    // that is 400, filling two segments of 192000 frames each.
    for (std::size_t done = 0; done < 2 * 192000; done += 4000) {
      // Two extra frames precede the sound of each block, the first carrying its length, and one
      // commit follows all 4002.
      ASSERT_TRUE(feed->ring.stage(4000, 1));
      ASSERT_TRUE(feed->ring.stage(5, 0));
      for (std::size_t i = 0; i < 4000; ++i) {
        // The phase runs on from `done`, so the tone has no jump where two blocks meet.
        const float v = 0.5f * float(std::sin(2 * std::numbers::pi * 440.0 * double(done + i) / 48000.0));
        ASSERT_TRUE(feed->ring.stage(v, v));
      }
      feed->ring.commit();
    }
    segmenter::pass(state, q);
  }
  FolderSink folder(dir.path);
  LastUploaded last;
  upload_thread_loop(std::move(rx), "X", folder, last, *run, nullptr);
  const auto s = dir.path / "live" / "X" / "s";
  // The init segment must come first, since it describes the track that the media segments'
  // packets belong to.
  const std::string stream = read(s / "7-init.mp4") + read(s / "7-0.m4s") + read(s / "7-1.m4s");
  fmp4::testing::write_bytes(dir.path / "all.mp4", std::span(reinterpret_cast<const std::uint8_t*>(stream.data()), stream.size()));
  ASSERT_EQ(fmp4::testing::run_tool({"/usr/bin/ffprobe", "-v", "error", "-count_packets", "-show_entries",
                                 "stream=codec_name,sample_rate,nb_read_packets", "-of", "csv=p=0",
                                 (dir.path / "all.mp4").string()},
                                dir.path / "out", dir.path / "err"),
            0);
  // At this log level ffprobe writes only errors here, so an empty file means that it parsed the
  // stream without complaint.
  EXPECT_EQ(read(dir.path / "err"), "");
  EXPECT_EQ(read(dir.path / "out"), "opus,48000,400\n");
}

TEST(Uploader, FolderFailuresAreRetriedLikeAnyOther) {
  Folder dir;
  std::filesystem::create_directories(dir.path);
  // A regular file stands where the sink needs a folder, so creating the directories below it
  // fails at each attempt.
  std::ofstream(dir.path / "file") << "not a folder";
  FolderSink folder(dir.path / "file");
  auto run = std::make_shared<segmenter::Run>();
  auto [tx, rx] = channel::make_channel<segmenter::LiveSegment>();
  {
    segmenter::Queue q{std::move(tx), run, nullptr};
    segmenter::queue_segment(q, {.name = "s/7-init.mp4", .bytes = {1}});
  }
  LastUploaded last;
  std::vector<std::string> log;
  upload_thread_loop(std::move(rx), "X", folder, last, *run, [&](std::string_view line) { log.emplace_back(line); });
  // Three retry lines and the give-up line.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_TRUE(log[0].starts_with("直播片段 s/7-init.mp4 傳不上去(建不了資料夾 ")) << log[0];
  EXPECT_TRUE(log[3].starts_with("直播片段 s/7-init.mp4 重傳 3 次還是傳不上去,放棄:建不了資料夾 ")) << log[3];
}

TEST(Uploader, StopAwareWait) {
  std::atomic<bool> stop{false};
  const auto t0 = Clock::now();
  EXPECT_TRUE(wait_unless_stopped(stop, 120ms));
  EXPECT_GE(Clock::now() - t0, 120ms);
  // The flag goes up after about 30 ms and the wait looks at it at least every 50 ms, so false is
  // due long before the 1000 ms bound.
  std::thread raise([&] {
    std::this_thread::sleep_for(30ms);
    stop.store(true);
  });
  const auto t1 = Clock::now();
  EXPECT_FALSE(wait_unless_stopped(stop, 2000ms));
  EXPECT_LT(Clock::now() - t1, 1000ms);
  // The thread refers to the local `stop`, and destroying a std::thread that is still joinable
  // would end the process.
  raise.join();
}

}  // namespace
}  // namespace vt::uploader
