/*
 * Runs the segmenter mostly on the test's own thread, with a real ring, encoder and channels, and
 * checks what lands in the upload queue. A Rig writes tone blocks into the feed's ring in place of
 * the output callback, pass() or next_mix_block() takes them, and queued() collects the finished
 * segments. The Rig keeps its own handles on the feed and the Run, so a test can look at counters
 * and mixer state between calls. Audio and messages must be in place before the call that should
 * use them. With 200 Opus frames of 960 samples, 192000 frames of audio (4 s) make one segment.
 */
#include "engine/live/segmenter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <numbers>
#include <thread>

namespace vt::segmenter {
namespace {

using namespace std::chrono_literals;

// Large enough for the three-segment test to write all its audio before its single pass: 3 *
// 192000 = 576000 pairs, which leaves 48000 for the block headers at two pairs a block.
constexpr std::size_t kRingFrames = 624000;  // 1,248,000 floats

// Everything one push needs, without its threads. The log callback captures `this`, so a Rig must
// stay where it was built and outlive any thread that was given its queue.
struct Rig {
  std::shared_ptr<live_feed::PushState> feed = std::make_shared<live_feed::PushState>(8192, kRingFrames);
  std::shared_ptr<Run> run = std::make_shared<Run>();
  std::optional<channel::Receiver<MixMessage>> mix_rx;  // before mix_tx, which fills it
  channel::Sender<MixMessage> mix_tx;
  std::optional<channel::Receiver<LiveSegment>> rx;
  std::vector<std::string> log;
  std::optional<State> state;
  std::optional<Queue> queue;
  std::uint64_t written = 0;  // frames of tone written so far

  // The defaults, epoch 7 and first sequence number 3, are where names such as "s/7-3.m4s" in the
  // tests come from. State takes the mix receiver by move, so `mix_rx` is spent afterwards and
  // messages go in through `mix_tx`.
  Rig(std::uint32_t epoch = 7, std::uint32_t seq = 3) : mix_tx(make_mix()) {
    auto encoder = opus::new_encoder(960, 2);
    EXPECT_TRUE(encoder);
    state.emplace(std::move(*encoder), 200, epoch, seq, feed, std::move(*mix_rx));
    auto [tx, r] = channel::make_channel<LiveSegment>();
    rx.emplace(std::move(r));
    queue.emplace(Queue{std::move(tx), run, [this](std::string_view line) { log.emplace_back(line); }});
  }

  // Fills `mix_rx` while the members are still being constructed. Were that member declared after
  // `mix_tx`, its own initialisation would run later and the receiver stored here would be lost.
  channel::Sender<MixMessage> make_mix() {
    auto [tx, r] = channel::make_channel<MixMessage>();
    mix_rx.emplace(std::move(r));
    return std::move(tx);
  }

  // One stems block of `frames` frames: every source plays the 440 Hz tone at `gain`.
  void block(std::size_t frames, const std::vector<std::pair<std::uint16_t, float>>& sources, float gain = 0.5f) {
    // The layout of a block in pairs: (frames, number of sources), then for each source (id,
    // flags) followed by `frames` stereo samples. One source therefore costs frames + 2 pairs.
    own_track::FrameRing& ring = feed->ring;
    ASSERT_TRUE(ring.stage(float(frames), float(sources.size())));
    for (const auto& [id, flags] : sources) {
      ASSERT_TRUE(ring.stage(float(id), flags));
      for (std::size_t i = 0; i < frames; ++i) {
        // The phase counts from `written`, so the tone runs on without a jump from one block to
        // the next.
        const float v = gain * float(std::sin(2 * std::numbers::pi * 440.0 * double(written + i) / 48000.0));
        ASSERT_TRUE(ring.stage(v, v));
      }
    }
    // The commit comes after the last sample, because the mixer takes only complete blocks.
    ring.commit();
    written += frames;
  }
  // Splits a longer stretch into blocks of at most kBlockFrames; the last one may be as short as a
  // single frame.
  void audio(std::size_t frames, const std::vector<std::pair<std::uint16_t, float>>& sources = {{5, 0}}) {
    while (frames > 0) {
      const std::size_t n = std::min(frames, live_feed::kBlockFrames);
      block(n, sources);
      frames -= n;
    }
  }
  // Replaces whatever list is in the cell, as push control would. The lock is free again before a
  // test calls pass(), so the try-lock there succeeds.
  void post(std::vector<hls::RosterEntry> entries) {
    std::lock_guard hold(run->roster_lock);
    run->roster = std::make_shared<const std::vector<hls::RosterEntry>>(std::move(entries));
  }
  // Takes what is waiting and returns at once, since the deadline is already past. It leaves
  // `run->queued` as it is.
  std::vector<LiveSegment> queued() {
    std::vector<LiveSegment> out;
    while (auto s = rx->recv_until(channel::Deadline::min())) out.push_back(std::move(*s));
    return out;
  }
};

// One full segment traced from ring to bytes: number 3 is used for it, and next_seq moves on to 4.
TEST(Segmenter, FirstSegmentStartsAtZeroWithTheStartNumber) {
  Rig rig;
  rig.post({{.name = "阿明", .id = 5}});
  rig.audio(192000);
  pass(*rig.state, *rig.queue);
  auto segs = rig.queued();
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].name, "s/7-3.m4s");
  ASSERT_TRUE(segs[0].media);
  EXPECT_EQ(*segs[0].media, (control::Segment{7, 3}));
  EXPECT_EQ(rig.run->next_seq.load(), 4u);
  // Still 1 although the segment was taken out above: the count is not tied to the channel, so
  // whoever takes an item has to lower it.
  EXPECT_EQ(rig.run->queued.load(), 1u);
  const auto read = fmp4::read_media_segment(segs[0].bytes);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->seq, 3u);
  EXPECT_EQ(read->base_time, 0u);
  EXPECT_EQ(read->pre_skip, 120u);
  ASSERT_EQ(read->samples.size(), 200u);
  for (const auto& p : read->samples) {
    EXPECT_GT(p.size(), 0u);
    EXPECT_LE(p.size(), 320u);
  }
  // Levels: source 5 over ticks 0..39, the tone's peak 0.5 at about -6 dB.
  ASSERT_TRUE(read->levels);
  ASSERT_EQ(read->levels->size(), 1u);
  EXPECT_EQ(read->levels->front().id, 5);
  // 192000 samples in 40 ticks make 4800 samples (100 ms) a tick. A peak of 0.5 is 20 * log10(0.5)
  // = -6.02 dB, hence the byte 6.
  EXPECT_EQ(read->levels->front().levels, std::vector<std::uint8_t>(40, 6));
  // The event message: duration 192000, the metadata names the member.
  const std::string bytes(segs[0].bytes.begin(), segs[0].bytes.end());
  EXPECT_NE(bytes.find("emsg"), std::string::npos);
  EXPECT_NE(bytes.find("\"ms\":4000"), std::string::npos);
  EXPECT_NE(bytes.find("{\"k\":\"lv\",\"t\":0,\"i\":5,\"g\":[6,6"), std::string::npos);
  EXPECT_NE(bytes.find("{\"i\":5,\"n\":\"阿明\",\"r\":\"p\"}"), std::string::npos);
}

// A pass cuts as many segments as the waiting audio allows, and base times advance by 192000
// without a gap: 0, 192000, 384000.
TEST(Segmenter, TwelveSecondsInOnePassGiveThreeSegmentsInOrder) {
  Rig rig;
  rig.audio(3 * 192000);
  pass(*rig.state, *rig.queue);
  auto segs = rig.queued();
  ASSERT_EQ(segs.size(), 3u);
  for (std::uint32_t k = 0; k < 3; ++k) {
    EXPECT_EQ(segs[k].name, "s/7-" + std::to_string(3 + k) + ".m4s");
    const auto read = fmp4::read_media_segment(segs[k].bytes);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->base_time, k * 192000u);
    // No roster yet: no timed metadata.
    EXPECT_EQ(std::string(segs[k].bytes.begin(), segs[k].bytes.end()).find("emsg"), std::string::npos);
  }
  EXPECT_EQ(rig.run->next_seq.load(), 6u);
}

// One frame short of a segment, further passes change nothing; the single missing frame completes
// the last Opus frame and with it the segment.
TEST(Segmenter, NothingIsCutWithoutAudio) {
  Rig rig;
  rig.audio(191999);
  pass(*rig.state, *rig.queue);
  pass(*rig.state, *rig.queue);
  EXPECT_TRUE(rig.queued().empty());
  rig.audio(1);
  pass(*rig.state, *rig.queue);
  EXPECT_EQ(rig.queued().size(), 1u);
}

// The history keeps one entry a tick: a list that arrives inside a tick replaces the entry made at
// its start, so three entries remain and not four.
TEST(Segmenter, RosterChangesAreRecordedUnderTheirTick) {
  Rig rig;
  const std::vector<hls::RosterEntry> a = {{.name = "a", .id = 1}}, b = {{.name = "b", .id = 1}};
  rig.post(a);
  rig.audio(4800 + 2400);  // one and a half ticks
  pass(*rig.state, *rig.queue);
  rig.post(b);  // 2400 samples into tick 1, whose boundary already recorded a
  pass(*rig.state, *rig.queue);
  // 7200 + 3360 = 10560 samples are eleven Opus frames. Tick 2 starts at sample 9600, where the
  // eleventh begins, so the extra 960 are what gets a frame encoded in that tick.
  rig.audio(2400 + 960);  // over the boundary of tick 2
  pass(*rig.state, *rig.queue);
  const auto& h = rig.state->roster.history;
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[0].first, 0u);
  EXPECT_EQ((*h[0].second)[0].name, "a");
  EXPECT_EQ(h[1].first, 1u);
  EXPECT_EQ((*h[1].second)[0].name, "b");
  EXPECT_EQ(h[2].first, 2u);
  EXPECT_EQ((*h[2].second)[0].name, "b");
}

// Control may post the same members again; only a change of content may replace the current list
// or add to the history.
TEST(Segmenter, AnEqualListChangesNothing) {
  Rig rig;
  rig.post({{.name = "a", .id = 1}});
  rig.audio(2400);
  pass(*rig.state, *rig.queue);
  const hls::RosterList current = rig.state->roster.current;
  const std::size_t entries = rig.state->roster.history.size();
  rig.post({{.name = "a", .id = 1}});  // another list, the same content
  pass(*rig.state, *rig.queue);
  // Compares the pointers, so it fails if an equal list took the old one's place.
  EXPECT_EQ(rig.state->roster.current, current);
  EXPECT_EQ(rig.state->roster.history.size(), entries);
}

// The ninth item is dropped, not the oldest: the count stays at 8 and one log line names the
// segment that was lost.
TEST(Segmenter, QueueHoldsEightAndThenDrops) {
  Rig rig;
  for (int k = 0; k < 8; ++k) queue_segment(*rig.queue, {.name = "x"});
  EXPECT_EQ(rig.run->queued.load(), 8u);
  queue_segment(*rig.queue, {.name = "s/7-9.m4s"});
  EXPECT_EQ(rig.run->queued.load(), 8u);
  ASSERT_EQ(rig.log.size(), 1u);
  EXPECT_EQ(rig.log[0], "直播的上傳佇列滿了,丟掉 s/7-9.m4s");
  EXPECT_EQ(rig.queued().size(), 8u);
}

// Destroying the receiver stands for an upload thread that has ended. The failed send must leave
// the count at 0 and write no log line.
TEST(Segmenter, ClosedQueueDropsSilently) {
  Rig rig;
  rig.rx.reset();
  queue_segment(*rig.queue, {.name = "s/7-9.m4s"});
  EXPECT_EQ(rig.run->queued.load(), 0u);
  EXPECT_TRUE(rig.log.empty());
}

// 96000 frames are half a segment, so once the thread stops, the init segment must be the only
// item it ever queued.
TEST(Segmenter, StopInTheMiddleQueuesNoPartialSegment) {
  Rig rig;
  rig.audio(96000);
  auto run_ptr = rig.run;
  std::thread t([&] { run(std::move(*rig.state), std::move(*rig.queue)); });
  // The init segment comes first; the half segment never follows.
  auto init = rig.rx->recv_until(std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(init);
  EXPECT_EQ(init->name, "s/7-init.mp4");
  EXPECT_FALSE(init->media);
  EXPECT_EQ(init->bytes, fmp4::init_segment());
  // Wait until the ring has been drained, then stop.
  const auto limit = std::chrono::steady_clock::now() + 5s;
  while (rig.feed->ring.available() > 0 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(5ms);
  // An empty ring means the thread has taken the audio, so the stop arrives with half a segment
  // already begun.
  run_ptr->stop.store(true);
  t.join();
  const auto after = rig.rx->recv_until(std::chrono::steady_clock::now() + 1s);
  ASSERT_FALSE(after);
  // run() owns its Queue and destroys the sender on return. `closed` rather than a timeout shows
  // that the thread let go of the queue and left nothing behind in it.
  EXPECT_EQ(after.error(), channel::Wait::closed);
}

// The ring stays empty throughout: messages are applied even when there is no audio to mix.
TEST(Segmenter, DelayHints) {
  Rig rig;
  // The length of the delay line held for a source, in stereo frames (two floats each), or 0 when
  // it has none.
  const auto delay_of = [&](std::uint16_t id) -> std::size_t {
    for (const auto& d : rig.state->mixer.delays)
      if (d.id == id) return d.frames.size() / 2;
    return 0;
  };
  const auto hint = [&](std::uint16_t kind, std::uint16_t source, std::uint64_t delay) {
    ASSERT_TRUE(rig.mix_tx.send(DelayHint{kind, source, delay}));
    next_mix_block(*rig.state);
  };
  hint(1, 5, 1000);
  EXPECT_EQ(delay_of(5), 1000u);
  hint(1, 5, 1200);  // within 240 of the line held
  EXPECT_EQ(delay_of(5), 1000u);
  // The distance is measured from the line held, not from the last hint: 1300 - 1000 = 300 is over
  // 240 and moves the line, though 1300 - 1200 = 100 would not.
  hint(1, 5, 1300);
  EXPECT_EQ(delay_of(5), 1300u);
  hint(1, 6, 500);  // another source: 5 loses its delay first
  EXPECT_EQ(delay_of(5), 0u);
  EXPECT_EQ(delay_of(6), 500u);
  hint(0, 6, 0);
  EXPECT_EQ(delay_of(6), 0u);
  EXPECT_FALSE(rig.state->hint_active);
}

float peak(const std::vector<float>& x) {
  float p = 0;
  for (float v : x) p = std::max(p, std::fabs(v));
  return p;
}

// A source with flag 2 is mixed as silence until a hint of kind 1 names it. The block still yields
// its 4096 frames, so the broadcast's timing does not depend on who is heard.
TEST(Segmenter, OwnInputIsHeardOnlyWhileTheHintNamesIt) {
  Rig rig;
  rig.block(4096, {{5, 2}});
  next_mix_block(*rig.state);
  ASSERT_EQ(rig.state->samples.size(), 2 * 4096u);
  EXPECT_EQ(peak(rig.state->samples), 0.0f);
  ASSERT_TRUE(rig.mix_tx.send(DelayHint{1, 5, 0}));
  // next_mix_block() appends, so without this the silent block would still be in front of the new
  // one.
  rig.state->samples.clear();
  rig.block(4096, {{5, 2}});
  next_mix_block(*rig.state);
  EXPECT_GT(peak(rig.state->samples), 0.4f);
}

// Two equal tones of 0.5 add up to about 1.0, so a peak above 0.8 proves both are heard. With
// source 6 muted and 5 at -6.0206 dB (a factor of 0.5), 0.5 * 0.5 = 0.25 is left.
TEST(Segmenter, TheRoomMixSetsTheFaders) {
  Rig plain;
  plain.block(4096, {{5, 0}, {6, 0}});
  next_mix_block(*plain.state);
  EXPECT_GT(peak(plain.state->samples), 0.8f);
  // Source 6 muted, source 5 at -6 dB.
  Rig mixed;
  ASSERT_TRUE(mixed.mix_tx.send(FullMix{.master_db = 0, .reverb = 0, .faders = {{5, -6.0206f, 0, false}, {6, 0, 0, true}}}));
  mixed.block(4096, {{5, 0}, {6, 0}});
  next_mix_block(*mixed.state);
  EXPECT_NEAR(peak(mixed.state->samples), 0.25f, 0.01f);
}

// Sends 64 harmless changes and then a mute as the 65th. The first pass takes its 64 and must
// still mix the waiting block; the mute is neither lost nor applied early.
TEST(Segmenter, MixChangesBeyondOnePassShareWaitForTheNextInOrder) {
  Rig rig;
  for (int i = 0; i < kMixChangesPerPass; ++i)
    ASSERT_TRUE(rig.mix_tx.send(FullMix{.master_db = 0, .reverb = 0, .faders = {{5, 0, 0, false}}}));
  ASSERT_TRUE(rig.mix_tx.send(FullMix{.master_db = 0, .reverb = 0, .faders = {{5, 0, 0, true}}}));
  rig.block(4096, {{5, 0}});
  next_mix_block(*rig.state);
  EXPECT_EQ(rig.state->samples.size(), 2u * 4096u);  // the audio was mixed in this pass
  EXPECT_GT(peak(rig.state->samples), 0.4f);          // before the change past the pass's share
  rig.state->samples.clear();
  rig.block(4096, {{5, 0}});
  next_mix_block(*rig.state);
  EXPECT_LT(peak(rig.state->samples), 0.01f);  // the mute came with the next pass
}

// A callback that writes faster than this thread mixes (a slow or busy machine): a pass takes
// the blocks that were waiting when it began, so it ends; those written meanwhile wait whole
// for the next. A pass that chased the writer would mix until the writer gave up.
TEST(Segmenter, BlocksWrittenDuringAPassWaitForTheNext) {
  Rig rig;
  own_track::FrameRing& ring = rig.feed->ring;
  constexpr std::size_t kFrames = live_feed::kBlockFrames;
  // A ready-made block for one source: a header pair, a source pair and kFrames sample pairs, all
  // samples 0.25.
  std::vector<float> block(2 + 2 * (1 + kFrames), 0.25f);
  block[0] = float(kFrames), block[1] = 1, block[2] = 5, block[3] = 0;
  const std::size_t pairs = block.size() / 2;
  // Writes a block only when all of it fits. The test thread calls this before the writer starts
  // and not afterwards, so the ring has one producer at a time.
  const auto put = [&] {
    if (ring.free_frames() < pairs) return false;
    EXPECT_EQ(ring.stage_frames(block), pairs);
    ring.commit();
    return true;
  };
  std::uint64_t waiting = 0;
  while (put()) ++waiting;  // the ring full when the pass begins
  ASSERT_GT(waiting, 100u);
  // Bounds the test: against a pass that chased the writer, the writer stops at four times the
  // first fill, and the size check fails instead of the test hanging.
  const std::uint64_t limit = 4 * waiting;  // where a writer being chased gives up
  std::atomic<bool> started{false}, passed{false};
  std::atomic<std::uint64_t> written{waiting};
  std::thread writer([&] {
    started.store(true);
    while (!passed.load() && written.load() < limit)
      if (put()) written.fetch_add(1);
  });
  while (!started.load()) std::this_thread::yield();
  next_mix_block(*rig.state);
  passed.store(true);
  writer.join();
  // Exactly the blocks that were there at the start, two floats a frame, however many the writer
  // added meanwhile.
  EXPECT_EQ(rig.state->samples.size(), 2 * kFrames * waiting);

  // Nothing written meanwhile is lost or cut: the next passes take it all.
  std::uint64_t mixed = rig.state->samples.size() / 2;
  // The limit of ten passes keeps a mixer that no longer drains the ring from looping here
  // forever; the checks below then fail.
  for (int k = 0; k < 10 && ring.available() > 0; ++k) {
    rig.state->samples.clear();
    next_mix_block(*rig.state);
    mixed += rig.state->samples.size() / 2;
  }
  EXPECT_EQ(ring.available(), 0u);
  EXPECT_EQ(mixed, written.load() * kFrames);
}

TEST(Segmenter, LevelBytes) {
  // The edges: 2e-13 is -253.98 dB and rounds to 254, while 1e-13 is -260 dB and falls to 255. NaN
  // is not above 0 and so counts as silence.
  for (const auto& [peak_value, byte] : std::vector<std::pair<float, std::uint8_t>>{
           {0.5f, 6}, {1.2f, 0}, {1.0f, 0}, {0.0f, 255}, {-1.0f, 255}, {NAN, 255}, {1e-13f, 255}, {2e-13f, 254}}) {
    EXPECT_EQ(level_byte(peak_value), byte) << peak_value;
  }
}

}  // namespace
}  // namespace vt::segmenter
