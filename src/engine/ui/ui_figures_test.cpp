/*
 * Checks the derived figures against hand-worked numbers, often as tables of inputs beside the
 * wanted result. Inputs are built in place: relay totals, packed channel words, a statistics
 * record and metronome anchors, so an expected value can be traced from the numbers near it. The
 * last test differs: it runs the click generator itself and checks that the reader agrees with
 * what it published. The tests share only small builders and the kMark constant, so their order
 * doesn't matter.
 */
#include "engine/ui/ui_figures.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <vector>

#include "engine/dsp/clicker.h"
#include "engine/session/engine_core.h"
#include "engine/rt/stats.h"
#include "engine/session/session_chat.h"

namespace vt::ui {
namespace {

using namespace std::chrono_literals;
using control::LinkTotals;
using control::PongMember;

// ---- link quality ------------------------------------------------------------------------

LinkTotals totals(std::uint32_t pkts, std::uint32_t late, std::uint32_t lost, std::uint64_t jitter_sum, std::uint32_t count) {
  return {.pkts = pkts, .late = late, .lost = lost, .jitter_sum_us = jitter_sum, .jitter_count = count};
}

TEST(UiFigures, LinkQualityFromTheNewestSampleAgainstTheOldest) {
  struct Case {
    const char* name;
    LinkTotals newest;
    std::optional<LinkTotals> oldest;  // the same member in the oldest sample
    std::optional<QualityFigures> want;
  };
  // In the differences row 200 packets, 10 late and 10 lost remain, so late is 10 / 200 = 5.0 %
  // and lost 10 / 210 = 4.76 %; jitter is 200000 µs / 200 = 1.0 ms. In the next row only the
  // packet count fell, from 60 to 50, yet all five counters are taken raw, which gives 1 / 50 =
  // 2.0 % late.
  const Case cases[] = {
      {"98 packets, 2 late, 2 lost", totals(98, 2, 2, 0, 0), std::nullopt, QualityFigures{std::nullopt, 2.04, 2.0}},
      {"jitter 123456 us over 100", totals(100, 0, 0, 123456, 100), std::nullopt, QualityFigures{1.23, 0.0, 0.0}},
      {"differences to the oldest", totals(300, 12, 10, 500000, 300), totals(100, 2, 0, 300000, 100),
       QualityFigures{1.0, 5.0, 4.76}},
      {"a counter that went back: the newest alone", totals(50, 1, 0, 1000, 10), totals(60, 0, 0, 0, 0),
       QualityFigures{0.1, 2.0, 0.0}},
      {"nothing counted: null", totals(0, 0, 0, 0, 0), std::nullopt, std::nullopt},
      {"no change since the oldest: null", totals(70, 3, 1, 900, 9), totals(70, 3, 1, 900, 9), std::nullopt},
      {"only losses: late 0, all lost", totals(0, 0, 5, 0, 0), std::nullopt, QualityFigures{std::nullopt, 0.0, 100.0}},
  };
  for (const auto& c : cases) {
    const NetSample newest{{.id = 4, .rtt_ms = 12.5, .up = c.newest, .down = totals(0, 0, 0, 0, 0)}};
    NetSample oldest;
    if (c.oldest) oldest.push_back({.id = 4, .rtt_ms = std::nullopt, .up = *c.oldest, .down = {}});
    const auto q = link_quality(newest, c.oldest ? &oldest : nullptr);
    ASSERT_EQ(q.size(), 1u) << c.name;
    EXPECT_EQ(q[0].id, 4) << c.name;
    EXPECT_EQ(q[0].up, c.want) << c.name;
    EXPECT_EQ(q[0].down, std::nullopt) << c.name;
  }
}

TEST(UiFigures, AMemberNewInTheLatestSampleUsesItsRawCounters) {
  const NetSample oldest{{.id = 1, .rtt_ms = {}, .up = totals(10, 0, 0, 0, 0), .down = totals(10, 0, 0, 0, 0)}};
  const NetSample newest{{.id = 1, .rtt_ms = {}, .up = totals(20, 0, 0, 0, 0), .down = totals(10, 0, 0, 0, 0)},
                         {.id = 2, .rtt_ms = {}, .up = totals(40, 4, 0, 0, 0), .down = totals(0, 0, 0, 0, 0)}};
  const auto q = link_quality(newest, &oldest);
  ASSERT_EQ(q.size(), 2u);
  // Ten packets with nothing late or lost are still a result: both shares are 0.0, and only the
  // jitter is missing because no jitter sample was counted.
  EXPECT_EQ(q[0].up, (QualityFigures{std::nullopt, 0.0, 0.0}));
  EXPECT_EQ(q[0].down, std::nullopt);  // 10 - 10 packets, nothing lost
  EXPECT_EQ(q[1].id, 2);
  EXPECT_EQ(q[1].up, (QualityFigures{std::nullopt, 10.0, 0.0}));
  EXPECT_TRUE(link_quality({}, nullptr).empty());
}

TEST(UiFigures, MembersGetHexAccountsAndTheNewestRoundTrips) {
  RoomView view;
  // Members 2 and 3 start with a round trip already set, so the checks below show that it is
  // cleared both when the member has no entry and when its entry has no round trip.
  view.members = {{.id = 1, .account = std::string(22, 'A')},  // sixteen zero bytes
                  {.id = 2, .rtt_ms = 99.0, .account = std::string("not-an-id")},
                  {.id = 3, .rtt_ms = 5.0}};
  const NetSample newest{{.id = 1, .rtt_ms = 7.25, .up = {}, .down = {}}, {.id = 3, .rtt_ms = std::nullopt, .up = {}, .down = {}}};
  attach_link_figures(view, &newest);
  EXPECT_EQ(view.members[0].account, "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(view.members[0].rtt_ms, 7.25);
  EXPECT_EQ(view.members[1].account, std::nullopt);  // not a relay id: no account shown
  EXPECT_EQ(view.members[1].rtt_ms, std::nullopt);  // not in the newest sample
  EXPECT_EQ(view.members[2].rtt_ms, std::nullopt);
  attach_link_figures(view, nullptr);
  EXPECT_EQ(view.members[0].rtt_ms, std::nullopt);
}

// ---- the headphone mix -------------------------------------------------------------------

TEST(UiFigures, TheMixComesFromTheChannelWordsInMemberOrder) {
  auto core = std::make_unique<engine_core::EngineCore>();
  // dB bits 0xF4 (-12), mute, pan bits 0x32 (0.5).
  core->mix.channels[7] = 0xF4 | (1u << 8) | (std::uint64_t{0x32} << 10);
  core->mix.channels[3] = cells::pack_channel({.level_db = 6, .mute = false, .solo = true, .pan = -100, .hicut = 4});
  RoomView view;
  // The ids are out of numeric order to show that the result follows the view; 65535 has no word
  // set here and must read as default settings.
  view.members = {{.id = 7}, {.id = 3}, {.id = 65535}};
  const Mixer m = mixer_of(*core, view);
  using C = std::pair<std::uint16_t, ChannelSettings>;
  EXPECT_EQ(m.channels, (std::vector<C>{{7, {.db = -12.0f, .mute = true, .solo = false, .pan = 0.5f, .hicut = 0}},
                                        {3, {.db = 6.0f, .mute = false, .solo = true, .pan = -1.0f, .hicut = 4}},
                                        {65535, {}}}));
  // Member 7 gets the floor of -60 for its mute, though its channel entry keeps -12. Member 3's
  // solo doesn't lower 65535, whose volume stays 0.0.
  EXPECT_EQ(m.volumes, (std::vector<std::pair<std::uint16_t, float>>{{7, -60.0f}, {3, 6.0f}, {65535, 0.0f}}));
  EXPECT_TRUE(mixer_of(*core, RoomView{}).channels.empty());
}

// ---- chat --------------------------------------------------------------------------------

TEST(UiFigures, ChatShowsTheFiftyNewestVisibleLinesOldestFirst) {
  std::map<std::uint64_t, session::ChatEntry> lines;
  for (std::uint64_t seq = 1; seq <= 60; ++seq) {
    const bool blocked = seq % 12 == 0;  // 5 lines from the blocked account
    lines[seq] = {.account_id = blocked ? "bad" : (seq % 2 ? "me" : "you"), .name = "n", .text = std::to_string(seq),
                  .said_at = "2026-12-01T10:00:00+00:00", .seq = seq, .nonce = std::uint32_t(seq)};
  }
  RoomView view;
  // The backing-track entry 9 shares its account with member 5 and stands first, so a plain search
  // by account would pick it; lines from that account must name 5.
  view.members = {{.id = 9, .pgm = control::Pgm{.track = control::PgmTrack::music, .of = 5}, .account = std::string("you")},
                  {.id = 5, .account = std::string("you")},
                  {.id = 2, .account = std::string("me")}};
  const std::vector<std::string> blocked = {"bad"};
  const std::vector<PendingChat> pending = {{.nonce = 77, .text = "等等", .failed = true}};
  const ChatView chat = chat_view(lines, pending, blocked, &view, std::string("me"));
  ASSERT_EQ(chat.lines.size(), 50u);
  // 55 visible lines: the oldest five of them (1..5) fall out.
  EXPECT_EQ(chat.lines.front().seq, 6u);
  EXPECT_EQ(chat.lines.back().seq, 60u - 1);  // 60 itself is blocked
  for (std::size_t i = 1; i < chat.lines.size(); ++i) EXPECT_LT(chat.lines[i - 1].seq, chat.lines[i].seq);
  for (const auto& l : chat.lines) {
    EXPECT_NE(l.account, "bad");
    EXPECT_EQ(l.text, std::to_string(l.seq)) << "the stored line's fields carried over";
    EXPECT_EQ(l.nonce, l.seq);
    EXPECT_EQ(l.said_at, "2026-12-01T10:00:00+00:00");
    EXPECT_EQ(l.from, l.account == "me" ? 2 : 5) << l.seq;  // the backing-track entry 9 never speaks
    EXPECT_EQ(l.mine, l.account == "me") << l.seq;
  }
  EXPECT_EQ(chat.pending, pending);

  const ChatView outside = chat_view(lines, {}, {}, nullptr, std::nullopt);
  ASSERT_EQ(outside.lines.size(), 50u);
  EXPECT_EQ(outside.lines.back().seq, 60u);
  EXPECT_EQ(outside.lines.back().from, 0);
  EXPECT_FALSE(outside.lines.back().mine);
}

// ---- channels, connection, skew, report, callback sizes ----------------------------------

TEST(UiFigures, InputOutputAndStereoChannels) {
  EXPECT_EQ(channels_from_one(0), std::vector<std::uint64_t>{});
  EXPECT_EQ(channels_from_one(0b1100), (std::vector<std::uint64_t>{3, 4}));
  EXPECT_EQ(channels_from_one((std::uint64_t{1} << 31) | (std::uint64_t{1} << 40)), std::vector<std::uint64_t>{32});
  struct Case {
    bool flag;
    std::uint64_t mask;
    bool want;
  };
  // 0b0110 is channels 2 and 3, neighbours from two different pairs, so it fails with the flag
  // set; 0b11 << 30 is the last pair, 31 and 32.
  const Case stereo[] = {{true, 0b0110, false}, {true, 0b1100, true}, {false, 0b1100, false},
                         {true, 0b11u << 30, true}, {true, 0b1, false}};
  for (const auto& c : stereo) EXPECT_EQ(stereo_pair(c.flag, c.mask), c.want) << c.mask;
  EXPECT_EQ(outputs_of(0), std::vector<std::uint64_t>{1});
  EXPECT_EQ(outputs_of((4u << 16) | 2u), (std::vector<std::uint64_t>{3, 4}));
  EXPECT_EQ(outputs_of(2u << 16), (std::vector<std::uint64_t>{1, 2}));  // the core's first value
}

TEST(UiFigures, ConnectionOnlyWhileJoinedWithAKeyAndSomethingReceived) {
  const auto now = std::chrono::steady_clock::now();
  struct Case {
    const char* name;
    bool joined, ended, key;
    std::optional<std::chrono::steady_clock::time_point> last;
    std::optional<ConnectionState> want;
  };
  // One now serves all rows, so the 9.9 s and 10 s rows sit exactly on either side of the limit,
  // and 10 s itself is already offline. The last three rows each undo one condition of a case that
  // would otherwise be online.
  const Case cases[] = {
      {"nothing received yet", true, false, true, std::nullopt, std::nullopt},
      {"datagrams arriving", true, false, true, now - 200ms, ConnectionState::online},
      {"9.9 s quiet", true, false, true, now - 9900ms, ConnectionState::online},
      {"10 s quiet", true, false, true, now - 10s, ConnectionState::offline},
      {"stay ended", true, true, true, now - 200ms, std::nullopt},
      {"not joined", false, false, true, now - 200ms, std::nullopt},
      {"no send key", true, false, false, now - 200ms, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(connection_of(c.joined, c.ended, c.key, c.last, now), c.want) << c.name;
}

TEST(UiFigures, OnlyAClockSkewBeyondThirtySecondsIsShown) {
  EXPECT_EQ(noticeable_skew(30000), std::nullopt);
  EXPECT_EQ(noticeable_skew(-30000), std::nullopt);
  EXPECT_EQ(noticeable_skew(30001), 30001);
  EXPECT_EQ(noticeable_skew(-30001), -30001);
  // The smallest value has no positive counterpart, so a check built on the absolute value could
  // not be relied on here.
  EXPECT_EQ(noticeable_skew(std::numeric_limits<std::int64_t>::min()), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(noticeable_skew(std::nullopt), std::nullopt);
}

TEST(UiFigures, TheReportComesFromThePublishedStatistics) {
  stats::EngineStats engine;
  EXPECT_EQ(net_report(stats::published_copy(engine)), NetReport{});  // before any packet
  engine.sent = 100;
  engine.received = 90;
  engine.lost = 3;
  engine.reordered = 2;
  engine.discarded = 1;
  engine.foreign = 8;
  engine.control_ring_full = 9;
  engine.rtt_count = 2;
  engine.rtt_sum_us = 9000;
  // Slots 4 and 7 carry sources 12 and 3, so the expected order of the streams shows that rows
  // follow the slots, not the source ids.
  auto& peer = engine.peers[4];
  peer.in_use = 1;
  peer.source_id = 12;
  peer.target = 480;           // 10 ms
  peer.queue_min = 96;         // 2 ms
  peer.queue_max = 240;        // 5 ms
  peer.frame_samples = 64;     // 1.33 ms
  peer.rate_ppm = 1000500;     // +0.05 %
  peer.underruns = 4;
  peer.skipped = 5;
  peer.lost = 6;
  peer.reordered = 7;
  auto& paused = engine.peers[7];
  paused.in_use = 1;
  paused.source_id = 3;
  paused.own = 1;
  paused.paused = 1;
  stats::step(engine, 1);

  const NetReport r = net_report(stats::published_copy(engine));
  EXPECT_EQ(r.sent, 100u);
  EXPECT_EQ(r.received, 90u);
  EXPECT_EQ(r.lost, 3u);
  EXPECT_EQ(r.late, 2u);
  EXPECT_EQ(r.rejected, 1u);
  EXPECT_EQ(r.foreign, 8u);
  EXPECT_EQ(r.control_overflow, 9u);
  EXPECT_EQ(r.rtt_ms, 4.5);
  ASSERT_EQ(r.streams.size(), 2u);
  EXPECT_EQ(r.streams[0], (StreamReport{.source = 12, .own = false, .paused = false, .target_ms = 10.0,
                                        .queue_ms = std::pair(2.0, 5.0), .codec_ms = 1.33, .rate_pct = 0.05,
                                        .underruns = 4, .skipped = 5, .lost = 6, .late = 7}));
  EXPECT_EQ(r.streams[1].source, 3);
  EXPECT_TRUE(r.streams[1].own);
  EXPECT_TRUE(r.streams[1].paused);
  EXPECT_EQ(r.streams[1].queue_ms, std::nullopt);  // not measured while paused
  EXPECT_EQ(r.streams[1].rate_pct, 0.0);
}

TEST(UiFigures, CallbackFramesFromTheSharedBlockElseTheLastCallbacks) {
  using P = std::optional<std::pair<std::uint32_t, std::uint32_t>>;
  EXPECT_EQ(callback_frames(256u, 64, 128), P(std::pair(256u, 256u)));
  EXPECT_EQ(callback_frames(0u, 64, 128), P());
  EXPECT_EQ(callback_frames(std::nullopt, 64, 128), P(std::pair(64u, 128u)));
  EXPECT_EQ(callback_frames(std::nullopt, 0, 480), P(std::pair(0u, 480u)));
  EXPECT_EQ(callback_frames(std::nullopt, 0, 0), P());
  // 2^40 has 32 zero low bits, so a plain cast would report 0 instead of the cap.
  EXPECT_EQ(callback_frames(std::nullopt, std::uint64_t{1} << 40, 1), P(std::pair(4294967295u, 1u)));
}

// ---- metronome timing --------------------------------------------------------------------

std::uint64_t pattern_word(double bpm, std::uint8_t beats, std::uint16_t accents = 1) {
  return clicker::to_word({.tempo = bpm, .accents = accents, .on = true, .subdivision = 1, .beats = beats, .spare = 0});
}

// Publishes an anchor as the click generator does.
void publish(clicker::Published& p, std::uint64_t phase, std::uint64_t word, std::uint64_t time) {
  // The sequence number is odd between the two increments and even again after them, which is what
  // the reader tests; the values must be stored in between.
  p.sequence.fetch_add(1);
  p.position = phase;
  p.pattern = word;
  p.stamp = time;
  p.sequence.fetch_add(1);
}

constexpr std::uint64_t kMark = (std::uint64_t{7} << 32) | 1'000'000;  // change 7, beat one at 1 s

TEST(UiFigures, BeatOneWithoutAUsableAnchorComesFromTheMark) {
  const clicker::Published none;
  const std::uint64_t on = pattern_word(120, 4);
  EXPECT_EQ(beat_one_ago_ms(on & ~std::uint64_t{1}, kMark, none, 2'500'000), std::nullopt);  // off
  EXPECT_EQ(beat_one_ago_ms(on, kMark, none, 2'500'000), 1500.0);
  EXPECT_EQ(beat_one_ago_ms(on, kMark, none, 400'000), 0.0);  // beat one still ahead
  // The engine clock wraps at 2^32 µs like the mark's low half.
  const std::uint64_t late_mark = (std::uint64_t{7} << 32) | 0xFFFFFF00u;
  // Only the low halves are compared: 0x100 less 0xFFFFFF00 wraps to 0x200, which is 512 µs.
  EXPECT_EQ(beat_one_ago_ms(on, late_mark, none, (std::uint64_t{1} << 32) + 0x100), 0.512);

  clicker::Published torn;
  publish(torn, 30000, on, (std::uint64_t{7} << 32) | 2'490'000);
  // A third increment leaves the number odd. But for that the anchor is usable and would give
  // 635.0, so 1500.0 shows that the mark was used.
  torn.sequence.fetch_add(1);  // mid-rewrite
  EXPECT_EQ(beat_one_ago_ms(on, kMark, torn, 2'500'000), 1500.0);
  clicker::Published other_change;
  publish(other_change, 30000, on, (std::uint64_t{6} << 32) | 2'490'000);
  EXPECT_EQ(beat_one_ago_ms(on, kMark, other_change, 2'500'000), 1500.0);
}

TEST(UiFigures, BeatOneFromAUsableAnchor) {
  const std::uint64_t four = pattern_word(120, 4);
  clicker::Published a;
  // Anchor 10 ms ago at phase 30000; 120 BPM in 4/4: the cycle is 96000 samples.
  publish(a, 30000, four, (std::uint64_t{7} << 32) | 2'490'000);
  EXPECT_EQ(beat_one_ago_ms(four, kMark, a, 2'500'000), 10.0 + 625.0);
  // A whole cycle more in the phase changes nothing, as beat one is the start of the current
  // cycle.
  publish(a, 96000 + 30000, four, (std::uint64_t{7} << 32) | 2'490'000);
  EXPECT_EQ(beat_one_ago_ms(four, kMark, a, 2'500'000), 635.0);
  // 3/4: the cycle is six beats, 144000 samples.
  const std::uint64_t three = pattern_word(120, 3);
  // 244000 leaves 100000 in a cycle of 144000 but only 28000 in one of three beats, 72000, so this
  // check fails if the odd count isn't doubled.
  publish(a, 144000 + 100000, three, (std::uint64_t{7} << 32) | 2'490'000);
  EXPECT_DOUBLE_EQ(*beat_one_ago_ms(three, kMark, a, 2'500'000), 10.0 + 100000.0 / 48.0);
  // Settings changed since the anchor: back to the anchor's last beat.
  publish(a, 30000, four, (std::uint64_t{7} << 32) | 2'490'000);
  // Phase 30000 is 6000 samples into a 24000-sample beat, so the next beat comes 18000 samples, or
  // 375 ms, after the anchor. The anchor is 10 ms old, which leaves -365: beat one is still ahead.
  // The beat length is that of the anchor's 120 BPM, not of the new 90.
  EXPECT_EQ(beat_one_ago_ms(pattern_word(90, 4), kMark, a, 2'500'000), 10.0 - 375.0);
}

TEST(UiFigures, BeatOneFollowsTheClickGeneratorsOwnAnchor) {
  // The generator runs from beat one for 0.5 s of 64-frame calls; the snapshot, 3 ms after
  // the last call, places beat one 503 ms back.
  const std::uint64_t word = pattern_word(120, 4);
  const std::uint64_t stamp = (std::uint64_t{3} << 32) | 1'000'000;
  clicker::Clicker c;
  clicker::Published published;
  std::vector<float> clicks(64);
  std::uint32_t clock = 1'000'000;
  for (int call = 0; call < 375; ++call) {  // 375 × 64 frames = 0.5 s
    ASSERT_TRUE(clicker::run(c, published, word, stamp, clock, clicks));
    clock += 1333;  // 64 frames ≈ 1333.33 µs; the generator stamps its own end time
  }
  // The local clock loses a third of a microsecond per call, about 125 µs in 375 calls, which the
  // tolerance of 1 µs below would not forgive. So the time comes from the published stamp, with
  // its upper half, the change number, masked off.
  const std::uint64_t end = published.stamp.load() & 0xFFFFFFFFu;
  const auto got = beat_one_ago_ms(word, stamp, published, end + 3000);
  ASSERT_TRUE(got);
  EXPECT_NEAR(*got, 3.0 + 24000.0 / 48.0, 0.001);
}

}  // namespace
}  // namespace vt::ui
