/*
 * Drives the push control from the outside and judges it by its log lines, its public state and
 * the files it writes. Most tests build a `Rig`, whose push state runs the real threads "push" and
 * "push-upload": a tone goes into the feed cell, the push thread mixes and encodes it, and the
 * upload thread leaves segments in a temporary folder that the tests read back. Tests of the room
 * mix, reports and hints call the control functions directly and need no audio. The last test
 * covers splitting a change over several datagrams and needs no push state.
 */
#include "engine/live/push.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <numbers>
#include <thread>

#include "core/codec/opus.h"
#include "core/hls/fmp4.h"
#include "core/wire/packet.h"
#include "engine/live/push_test_fixture.h"
#include "platform/path_text.h"
#include "platform/threads.h"
#include "testing/temp_dir.h"
#include "testing/thread_names.h"

namespace vt::push {
namespace {

using namespace std::chrono_literals;

// One whole segment in samples per channel: 200 frames of 960, which is 192,000 samples or 4 s at
// 48 kHz. Feeding exactly this much closes one segment and leaves nothing over for the next.
constexpr std::uint64_t kSegment = 200 * 960;

// A push state on a feed cell of its own, writing segments into a temporary folder.
struct Rig {
  // Declared before `state` because the push state keeps a reference to the cell, which must
  // outlive it.
  snapshot::SnapshotCell<live_feed::PushState> cell;
  ::vt::testing::TempDir dir{"vt-push"};
  // Guards `lines`: the push threads log through the same function as the thread that runs the
  // test.
  std::mutex lock;
  std::vector<std::string> lines;
  std::optional<PushState> state;
  // Runs on over restarts, so the tone keeps its phase from one call of `audio` to the next.
  std::uint64_t written = 0;

  // Without the folder the state has no sink at all, as `target` gives no API handle either, and a
  // start fails.
  explicit Rig(bool folder = true) {
    state.emplace(cell);
    // Set before the first `set_live`, so that no push thread exists yet while the function is
    // replaced.
    state->log = [this](std::string_view line) {
      std::lock_guard hold(lock);
      lines.emplace_back(line);
    };
    if (folder) state->live_dir = dir.path;
  }
  // Stops the push while the cell exists; its detached threads write here until they end.
  ~Rig() {
    // Done by hand, ahead of the members' own destruction: the log function captures this rig, so
    // the threads have to be gone while `lock`, `lines` and `dir` still exist.
    state.reset();
    EXPECT_TRUE(thread_names::gone({"push", "push-upload"}));
  }

  std::vector<std::string> log() {
    std::lock_guard hold(lock);
    return lines;
  }
  // Counts lines that contain `part`, so a test can match a message whose ending it does not know.
  std::size_t logged(std::string_view part) {
    std::lock_guard hold(lock);
    return std::size_t(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; }));
  }

  // `frames` of a 440 Hz tone from source 5 into the running push's feed.
  void audio(std::size_t frames, float gain = 0.5f) { push::testing::feed_tone(cell, frames, written, 440.0, gain); }
  // `name` carries its own subfolder: stream "X" and "s/7-3.m4s" give live/X/s/7-3.m4s below the
  // temporary folder.
  std::filesystem::path file(std::string_view stream, std::string_view name) {
    return dir.path / "live" / path_text::to_path(stream) / path_text::to_path(name);
  }

  // The segment's bytes once the upload thread has written it (waits at most 10 s). Under
  // Wine a file just moved into place can read as nothing for a moment: it is read again.
  std::vector<std::uint8_t> segment(std::string_view stream, std::string_view name) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      if (std::ifstream in(file(stream, name), std::ios::binary); in) {
        std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
        if (!bytes.empty()) return bytes;
      }
      // The time is checked after the read, so the file is tried at least once. Running out of
      // time gives an empty vector, which callers take as a failure.
      if (std::chrono::steady_clock::now() > until) return {};
      std::this_thread::sleep_for(5ms);
    }
  }
};

// `api` stays null, so the folder is the only sink a test gets unless it sets a handle itself.
PushTarget target(std::string stream, std::uint32_t epoch, std::uint32_t seq, std::optional<std::int64_t> room = 1) {
  return PushTarget{.room_id = room, .stream = std::move(stream), .epoch = epoch, .start_seq = seq, .api = nullptr};
}

// Polls every 5 ms. The condition is asked before the time is checked, so one that already holds
// returns at once.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The log serves as the record of what happened: a target that changes nothing adds no line, and a
// restart adds a stop line followed by a start line.
TEST(PushControl, StartKeepRestartAndStop) {
  Rig rig;
  set_live(*rig.state, target("X", 7, 3));
  EXPECT_EQ(running_stream(*rig.state), "X");
  EXPECT_EQ(rig.log(), std::vector<std::string>{"開始推流 X(紀元 7、從第 3 段)"});
  EXPECT_TRUE(rig.cell.load());
  // Another room id alone changes nothing.
  set_live(*rig.state, target("X", 7, 3, 99));
  EXPECT_EQ(rig.log().size(), 1u);
  // A new start segment restarts; a target of nothing stops.
  set_live(*rig.state, target("X", 7, 4));
  set_live(*rig.state, std::nullopt);
  EXPECT_EQ(rig.log(), (std::vector<std::string>{"開始推流 X(紀元 7、從第 3 段)", "停止推流 X(紀元 7)",
                                                 "開始推流 X(紀元 7、從第 4 段)", "停止推流 X(紀元 7)"}));
  EXPECT_FALSE(running_stream(*rig.state));
  EXPECT_FALSE(rig.cell.load());
  // Stopping empties the callbacks' cell but keeps the feed alive outside it, since the push
  // thread may still be reading the ring at that moment.
  ASSERT_TRUE(rig.state->parked_feed);
  EXPECT_TRUE(rig.state->parked_feed->owned);  // kept until the next start
  // `set_live` does not wait for the detached threads to end, so their end has to be polled for.
  EXPECT_TRUE(eventually([] { return thread_names::count("push") == 0 && thread_names::count("push-upload") == 0; }));
}

// Both sinks are offered here, the rig's folder and a handle. The missing worker shows which one
// was chosen.
TEST(PushControl, TheFolderWinsOverTheApiServer) {
  Rig rig;
  PushTarget t = target("X", 1, 0);
  t.api = std::make_shared<api_thread::ApiHandle>();
  set_live(*rig.state, t);
  ASSERT_TRUE(rig.state->running);
  EXPECT_FALSE(rig.state->running->api_worker);  // no worker: the folder sink needs none
}

TEST(PushControl, StreamIdsAreCheckedWithoutALogLine) {
  Rig rig;
  // One character over the limit of 32, a character outside the allowed set, and the empty id. The
  // 32 characters further down are the longest id accepted.
  for (const std::string& bad : {std::string(33, 'a'), std::string("a.b"), std::string()}) {
    set_live(*rig.state, target(bad, 1, 0));
    EXPECT_FALSE(running_stream(*rig.state)) << bad;
  }
  EXPECT_TRUE(rig.log().empty());
  set_live(*rig.state, target(std::string(32, 'a') , 1, 0));
  EXPECT_TRUE(running_stream(*rig.state));
}

// Failures are remembered by text. The second identical attempt adds no line; the successful start
// in between clears the memory, so the same text counts again and the total becomes 2.
TEST(PushControl, TheSameStartFailureIsLoggedOnce) {
  Rig rig(false);
  const std::string line = "推不了直播:沒有 API Server 也沒有設開發用的資料夾";
  set_live(*rig.state, target("X", 1, 0));
  set_live(*rig.state, target("X", 1, 0));
  EXPECT_EQ(rig.logged(line), 1u);
  rig.state->live_dir = rig.dir.path;
  set_live(*rig.state, target("X", 1, 0));
  EXPECT_TRUE(running_stream(*rig.state));
  set_live(*rig.state, std::nullopt);
  rig.state->live_dir.reset();
  set_live(*rig.state, target("X", 1, 0));
  EXPECT_EQ(rig.logged(line), 2u);  // logged again after a success
}

TEST(PushControl, AFailedStartEndsTheUploadThread) {
  Rig rig;
  // Thread names are counted over the whole process, so a thread left from an earlier test has to
  // be gone before the count can say anything about this one.
  ASSERT_TRUE(eventually([] { return thread_names::count("push-upload") == 0; }));
  // Only the thread "push" fails to start. The upload thread must not stay behind waiting for
  // segments that no one will send.
  threads::fail_next_spawn_for_testing("push");
  set_live(*rig.state, target("X", 1, 0));
  EXPECT_FALSE(running_stream(*rig.state));
  EXPECT_EQ(rig.logged("推不了直播:開不了推流執行緒:"), 1u);
  EXPECT_FALSE(rig.cell.load());
  EXPECT_TRUE(eventually([] { return thread_names::count("push-upload") == 0; }));
  // The next pass starts it.
  set_live(*rig.state, target("X", 1, 0));
  EXPECT_TRUE(running_stream(*rig.state));
}

TEST(PushControl, ARestartWithinTheEpochContinuesNumbersAndTime) {
  Rig rig;
  set_live(*rig.state, target("X", 7, 3));
  rig.audio(kSegment);
  // Waiting for the file also fixes the numbers: the push thread publishes the next number and
  // time before it queues a segment. Once 7-3 is on disk, the stop below finds 4 and 192,000.
  const auto first = rig.segment("X", "s/7-3.m4s");
  ASSERT_FALSE(first.empty());
  set_live(*rig.state, std::nullopt);
  // The relay still says 3: the new push goes on at 4, 4 s later on the timeline.
  set_live(*rig.state, target("X", 7, 3));
  // The start line names the target's segment, so it reads 3 both times even though the second
  // push numbers its first segment 4.
  EXPECT_EQ(rig.logged("開始推流 X(紀元 7、從第 3 段)"), 2u);
  rig.audio(kSegment);
  const auto second = rig.segment("X", "s/7-4.m4s");
  ASSERT_FALSE(second.empty());
  const auto a = fmp4::read_media_segment(first), b = fmp4::read_media_segment(second);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->base_time, 0u);
  EXPECT_EQ(b->seq, 4u);
  EXPECT_EQ(b->base_time, kSegment);
  // A new epoch starts from its own start segment and time 0.
  set_live(*rig.state, target("X", 8, 0));
  rig.audio(kSegment);
  const auto third = fmp4::read_media_segment(rig.segment("X", "s/8-0.m4s"));
  ASSERT_TRUE(third);
  EXPECT_EQ(third->base_time, 0u);
  EXPECT_TRUE(std::filesystem::exists(rig.file("X", "s/8-init.mp4")));
}

// The mean square of the segment's decoded audio after its first 960 samples.
double power(std::span<const std::uint8_t> bytes) {
  const auto seg = fmp4::read_media_segment(bytes);
  EXPECT_TRUE(seg);
  if (!seg) return -1;
  auto decoder = opus::new_decoder(960, 2);
  EXPECT_TRUE(decoder);
  std::vector<float> pcm(2 * 960);
  double sum = 0;
  std::size_t n = 0;
  for (std::size_t f = 0; f < seg->samples.size(); ++f) {
    // Frame 0 is still decoded, because an Opus decoder carries state from one frame to the next,
    // but it is left out of the sum.
    if (opus::decode(*decoder, seg->samples[f], pcm) <= 0 || f == 0) continue;
    for (float v : pcm) sum += double(v) * v;
    n += pcm.size();
  }
  return n ? sum / double(n) : -1;
}

TEST(PushControl, TheRelaysLiveMixSetsTheFadersOfTheNextSegment) {
  Rig rig;
  set_live(*rig.state, target("X", 1, 0));
  rig.audio(kSegment);
  // With segment 0 on disk, all of its audio has been mixed, so the mute that follows cannot reach
  // back into it.
  const auto loud = rig.segment("X", "s/1-0.m4s");
  ASSERT_FALSE(loud.empty());
  const auto out = on_control(*rig.state, control::LiveMix{.v = 1, .master_db = 0, .faders = {{5, 0, 0, true}}, .reverb = 0});
  ASSERT_TRUE(out);
  rig.audio(kSegment);
  const auto muted = rig.segment("X", "s/1-1.m4s");
  ASSERT_FALSE(muted.empty());
  // A sine with a peak of 0.5 has a mean square of 0.5 * 0.5 / 2 = 0.125, so 0.05 leaves room for
  // what mixing and coding change.
  EXPECT_GT(power(loud), 0.05);
  EXPECT_LT(power(muted), 1e-6);
  // A restart begins with the room's mix as last received.
  set_live(*rig.state, target("X", 1, 5));
  rig.audio(kSegment);
  EXPECT_LT(power(rig.segment("X", "s/1-5.m4s")), 1e-6);
}

TEST(PushControl, StaleLiveMixes) {
  struct Case {
    std::uint32_t stored, next;
    bool applied;
  };
  // Versions are compared around the wrap of 32 bits: 0 follows 0xFFFFFFFF and is newer by one,
  // while 0xFFFFFFFF after 0 is older by one. An equal version is applied, since the relay repeats
  // its current mix.
  const Case cases[] = {{5, 4, false}, {5, 5, true}, {5, 6, true}, {0xFFFFFFFFu, 0, true}, {0, 0xFFFFFFFFu, false}};
  for (const Case& c : cases) {
    // A new rig for each case, so no stored version is left from the one before. The two master
    // levels, -1 and -2, tell which mix was kept.
    Rig rig;
    ASSERT_TRUE(on_control(*rig.state, control::LiveMix{.v = c.stored, .master_db = -1}));
    EXPECT_EQ(on_control(*rig.state, control::LiveMix{.v = c.next, .master_db = -2}).has_value(), c.applied) << c.stored << " " << c.next;
    EXPECT_EQ(live_mix_view(*rig.state)->master_db, c.applied ? -2.0f : -1.0f);
  }
  // Three seconds later an older version is applied; after a link change any version is.
  Rig rig;
  ASSERT_TRUE(on_control(*rig.state, control::LiveMix{.v = 5}));
  // Ages the stored mix by moving its arrival back instead of sleeping. Version 4 then replaces 5
  // and is stored with a fresh time, so version 3 straight after it is refused again.
  rig.state->room_mix->received_at -= 3s;
  EXPECT_TRUE(on_control(*rig.state, control::LiveMix{.v = 4}));
  EXPECT_FALSE(on_control(*rig.state, control::LiveMix{.v = 3}));
  reset_for_link(*rig.state);
  EXPECT_FALSE(live_mix_view(*rig.state));
  EXPECT_TRUE(on_control(*rig.state, control::LiveMix{.v = 1}));
}

// The relay keeps sending its old mix, as if the change had been lost on the way. Each such mix
// costs one try.
TEST(PushControl, ALocalChangeIsResentUntilTheRelayShowsItAtMostFiveTimes) {
  Rig rig;
  const control::LiveMix relay{.v = 1, .master_db = 0, .faders = {{5, 0, 0, false}}, .reverb = 0};
  ASSERT_TRUE(on_control(*rig.state, relay));
  set_live_mix(*rig.state, control::LiveMixChange{.master_db = std::nullopt, .faders = {{.id = 5, .db = -6.0f}}, .reverb = std::nullopt});
  // Applied at once, version kept.
  EXPECT_EQ(live_mix_view(*rig.state)->faders, (std::vector<control::LiveMixFader>{{5, -6.0f, 0, false}}));
  EXPECT_EQ(live_mix_view(*rig.state)->v, 1u);
  // Joins the change still pending rather than replacing it, so every resend below carries faders
  // 5 and 9 together with the reverb.
  set_live_mix(*rig.state, control::LiveMixChange{.master_db = std::nullopt, .faders = {{.id = 9, .pan = -0.5f}}, .reverb = 40});
  for (int i = 0; i < 5; ++i) {
    const auto out = on_control(*rig.state, relay);
    ASSERT_TRUE(out && out->resend) << i;
    // The merged change, laid over the relay's values.
    EXPECT_EQ(out->resend->faders.size(), 2u);
    EXPECT_EQ(out->reverb, 40);
    EXPECT_EQ(out->faders, (std::vector<control::LiveMixFader>{{5, -6.0f, 0, false}, {9, 0, -0.5f, false}}));
  }
  // The sixth unconfirmed mix ends the attempts: the pending change is dropped and the relay's own
  // values are taken over, undoing the local ones.
  const auto last = on_control(*rig.state, relay);
  ASSERT_TRUE(last);
  EXPECT_FALSE(last->resend);
  EXPECT_EQ(last->faders, relay.faders);
  EXPECT_FALSE(rig.state->pending);
}

TEST(PushControl, ConfirmationIgnoresFadersTheRelayDoesNotList) {
  Rig rig;
  set_live_mix(*rig.state, control::LiveMixChange{.master_db = -3.0f, .faders = {{.id = 8, .db = 2.0f}}, .reverb = std::nullopt});
  // Without a stored mix the change starts from 0 dB, reverb 0.
  const auto view = live_mix_view(*rig.state);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->master_db, -3.0f);
  EXPECT_EQ(view->faders, (std::vector<control::LiveMixFader>{{8, 2.0f, 0, false}}));
  // Confirms the change although fader 8 is absent: only faders the relay lists are compared, and
  // a master of -3.005 is near enough to -3.0 to count as equal.
  const auto out = on_control(*rig.state, control::LiveMix{.v = 2, .master_db = -3.005f, .faders = {{5, 0, 0, false}}});
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->resend);
  EXPECT_FALSE(rig.state->pending);
}

TEST(PushControl, CheckLiveMix) {
  // Each value lies outside its range, so the result shows the limits: -80 dB becomes -60, 30 dB
  // becomes 24, pan -3 becomes -1 and reverb 150 becomes 100.
  live_mix::LiveMixForm form{.master_db = -80.0f, .faders = {{.id = 2, .db = 30.0f, .pan = -3.0f, .mute = true}}, .reverb = 150};
  const auto change = check_live_mix(form);
  ASSERT_TRUE(change);
  EXPECT_EQ(change->master_db, -60.0f);
  EXPECT_EQ(change->faders, (std::vector<control::FaderChange>{{.id = 2, .db = 24.0f, .pan = -1.0f, .mute = true}}));
  EXPECT_EQ(change->reverb, 100);
  // One more than `kMaxFaders`. The form keeps its 21 faders for the next check, where both errors
  // apply and the order decides the message.
  form.faders.resize(21);
  EXPECT_EQ(check_live_mix(form).error().message, "一次改太多軌");
  form.master_db = NAN;  // the finiteness checks come first
  EXPECT_EQ(check_live_mix(form).error().message, "推桿的值不是數字");
}

TEST(PushControl, SegmentReportsAndDelayHints) {
  Rig rig;
  const auto t0 = Clock::now();
  EXPECT_FALSE(segment_to_report(*rig.state, t0));  // no push
  set_live(*rig.state, target("X", 7, 0));
  EXPECT_FALSE(segment_to_report(*rig.state, t0));  // nothing stored yet
  // Filled by hand in place of the upload thread. No audio is fed in this test, so no real media
  // segment is stored over it.
  auto& stored = *rig.state->running->last_uploaded;
  stored.segment = control::Segment{7, 3};
  EXPECT_EQ(segment_to_report(*rig.state, t0), (control::Segment{7, 3}));
  EXPECT_FALSE(segment_to_report(*rig.state, t0 + 999ms));
  EXPECT_EQ(segment_to_report(*rig.state, t0 + 1s), (control::Segment{7, 3}));
  // A new segment is reported at once, though only 100 ms have passed since the last report; the
  // wait of one second holds for repeats.
  stored.segment = control::Segment{7, 4};
  EXPECT_EQ(segment_to_report(*rig.state, t0 + 1100ms), (control::Segment{7, 4}));

  set_delay_hint(*rig.state, segmenter::DelayHint{.kind = 1, .source = 5, .delay = 1000});
  EXPECT_EQ(rig.cell.load()->own.own_id.load(), 5u);
  // Both moves are measured from the hint last kept. From 1000, a delay of 1240 is 240 away and
  // ignored, while 1241 is 241 away and taken; measured from 1240 it would have moved by just 1.
  set_delay_hint(*rig.state, segmenter::DelayHint{.kind = 1, .source = 5, .delay = 1240});
  EXPECT_EQ(rig.state->running->hint->delay, 1000u);  // moved by 240: kept
  set_delay_hint(*rig.state, segmenter::DelayHint{.kind = 1, .source = 5, .delay = 1241});
  EXPECT_EQ(rig.state->running->hint->delay, 1241u);
  // Any other kind withdraws the local source from the feed, even though the hint still carries id
  // 5.
  set_delay_hint(*rig.state, segmenter::DelayHint{.kind = 0, .source = 5, .delay = 1241});
  EXPECT_EQ(rig.state->running->hint->kind, 0u);
  EXPECT_EQ(rig.cell.load()->own.own_id.load(), own_track::kNoOwnTrack);
}

}  // namespace
}  // namespace vt::push

namespace vt::push {
namespace {

TEST(LiveMixWire, AChangeTooLargeForOneDatagramIsSplitInOrder) {
  control::LiveMixChange change{.master_db = -59.999996f, .faders = {}, .reverb = 100};
  // Five-digit ids and values with many decimals make each fader's JSON long, so that 20 of them
  // overflow one datagram.
  for (std::uint16_t i = 0; i < 20; ++i)
    change.faders.push_back({.id = std::uint16_t(65535 - i), .db = -59.999996f, .pan = -0.99999994f, .mute = false});
  // Measures the body as it would be sent, by writing the real control message.
  const auto size = [](const control::LiveMixChange& c) {
    std::vector<std::uint8_t> out;
    control::write_json(control::Control{c}, out);
    return out.size();
  };
  // Guards the test itself: if the change fitted into one datagram, the checks below would prove
  // nothing about splitting.
  ASSERT_GT(size(change), packet::kMaxControlBody);  // one datagram could not carry it
  const auto pieces = split_for_wire(change);
  ASSERT_GE(pieces.size(), 2u);
  // Master and reverb come from the first piece and the faders of all pieces are appended in turn.
  // Equality with the input then shows that nothing was lost, repeated or reordered.
  control::LiveMixChange joined{.master_db = pieces[0].master_db, .faders = {}, .reverb = pieces[0].reverb};
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    EXPECT_LE(size(pieces[i]), packet::kMaxControlBody) << i;
    if (i > 0) {
      EXPECT_FALSE(pieces[i].master_db || pieces[i].reverb) << i;
    }
    joined.faders.insert(joined.faders.end(), pieces[i].faders.begin(), pieces[i].faders.end());
  }
  EXPECT_EQ(joined, change);
  // A small one stays whole.
  const control::LiveMixChange small{.master_db = 1.0f, .faders = {{.id = 3, .db = 2.0f}}, .reverb = std::nullopt};
  EXPECT_EQ(split_for_wire(small), std::vector<control::LiveMixChange>{small});
}

}  // namespace
}  // namespace vt::push
