/*
 * Runs commands by name with JSON text through the CommandCore fixture, compares the short outcome
 * text, then looks at the engine's state to see what changed or stayed. One test puts a loopback
 * socket in the relay's place and counts datagrams; another lets a real load run to its end. Two
 * plain tests call the name helpers and the live-mix check directly, without the fixture.
 */
#include "engine/commands/media_commands.h"

#include "engine/commands/command_args.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <thread>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include "engine/commands/command_test_fixture.h"
#include "engine/session/pgm_control.h"
#include "engine/session/pgm_load.h"
#include "engine/session/session.h"
#include "engine/live/push.h"
#include "engine/record/record_take.h"
#include "testing/temp_dir.h"

namespace vt::commands {
namespace {

using testing::CommandCore;
using testing::outcome;

// The third case is muted and at -60, showing that -60 itself already counts as silent. The last
// is audible and must keep its level; pan must survive in each case.
TEST_F(CommandCore, TapBringsBackASilencedMetronome) {
  struct Case {
    session::ChannelSetting before;
    float db_after;
  };
  const Case cases[] = {
      {{.db = -20, .mute = true}, -20},
      {{.db = -70, .mute = false}, 0},
      {{.db = -60, .mute = true}, 0},
      {{.db = -5, .pan = 0.25f, .mute = false}, -5},
  };
  core->metronome.metronome_id.store(40);
  for (const Case& c : cases) {
    session::apply_channel_change(core->link_cell, core->mix, core->session, 40, c.before);
    core->metronome.tap.store(0);
    EXPECT_EQ(outcome(run("tap", R"({"track":"metronome"})")), "ok");
    const auto after = session::channel_setting(core->mix, 40);
    EXPECT_EQ(after.db, c.db_after);
    EXPECT_FALSE(after.mute);
    EXPECT_EQ(after.pan, c.before.pan);
    EXPECT_EQ(core->metronome.tap.load(), 1);
  }
  // With no source assigned there is no channel to open, yet the tap must go through. The
  // arguments come as an array here, which covers the positional form too.
  core->metronome.metronome_id.store(engine_core::kNoSource);
  core->metronome.tap.store(0);
  EXPECT_EQ(outcome(run("tap", R"(["metronome"])")), "ok");
  EXPECT_EQ(core->metronome.tap.load(), 1);
}

TEST_F(CommandCore, PgmControlPicksItsRoad) {
  // A loaded own track of two seconds, and no room link.
  core->pgm.track = pgm::Track{std::vector<std::int16_t>(2 * 48000, 0), 1};
  // 96000 frames are two seconds at 48000 a second, so a seek to 1.5 must land on 72000 and one to
  // 1e300 on 96000.
  core->pgm.length.store(96000);
  struct Case {
    const char* args;
    const char* result;
    std::optional<std::uint64_t> position;
  };
  const Case cases[] = {
      {R"({"take":true,"seek":3})", "bad_command take、discard 要單獨送", {}},
      {R"({"discard":true,"play":false})", "bad_command take、discard 要單獨送", {}},
      {R"({"take":true,"discard":true})", "bad_command take、discard 要單獨送", {}},
      {R"({"owner":2,"song_id":7})", "failed 要給跳到第幾秒(seek)或播放 / 暫停(play)", {}},
      {R"({"take":false,"seek":1.5})", "ok", 72000},
      {R"({"seek":-5})", "ok", 0},
      {R"({"seek":1e300})", "ok", 96000},
      {R"({"take":true})", "failed 還沒連上伺服器", {}},
      {R"({"play":true})", "failed 還沒連上伺服器", {}},
      {R"({"owner":2,"song_id":7,"seek":1})", "failed 還沒連上伺服器", {}},
  };
  for (const Case& c : cases) {
    // A position that no case asks for, so a case without an expected one proves that nothing
    // moved it.
    core->pgm.position.store(12345);
    EXPECT_EQ(outcome(run("pgm.control", c.args)), c.result) << c.args;
    EXPECT_EQ(core->pgm.position.load(), c.position.value_or(12345)) << c.args;
  }
  core->pgm.playing.store(1);
  EXPECT_EQ(outcome(run("pgm.control", R"({"play":false})")), "ok");
  EXPECT_EQ(core->pgm.playing.load(), 0);

  // Discard drops the pending track and the loader's record; the owned track stays.
  {
    std::lock_guard hold(core->pgm.loads->lock);
    core->pgm.loads->pending = pgm::Track{std::vector<std::int16_t>(10), 1};
    core->pgm.loads->load_error = "讀不懂";
  }
  EXPECT_EQ(outcome(run("pgm.control", R"({"discard":true})")), "ok");
  {
    std::lock_guard hold(core->pgm.loads->lock);
    EXPECT_FALSE(core->pgm.loads->pending);
    EXPECT_FALSE(core->pgm.loads->load_error);
    EXPECT_EQ(core->pgm.loads->load_generation, 1u);
  }
  EXPECT_TRUE(core->pgm.track);

  // Unload installs nothing under a new song id; then the shared road still needs the room.
  const std::uint32_t song = core->pgm.song_id.load();
  // Unload succeeds, then the shared seek-or-play road fails for want of a link, so the command
  // reports a failure although the track is already gone.
  EXPECT_EQ(outcome(run("pgm.control", R"({"unload":true,"owner":1,"song_id":9,"play":true})")),
            "failed 還沒連上伺服器");
  EXPECT_FALSE(core->pgm.track);
  EXPECT_EQ(core->pgm.length.load(), 0u);
  EXPECT_EQ(core->pgm.song_id.load(), song + 1);
}

// The relay hears of a take (and of a play) once: take_pgm and one announcement of the state.
TEST_F(CommandCore, ATakeAndAPlayAreAnnouncedOnce) {
  auto relay = udp::Socket::bind(*udp::Address::parse("127.0.0.1", 0));
  ASSERT_TRUE(relay) << relay.error();
  const auto link = core->link_cell.get();
  link->relay = *relay->local_address();
  crypto::Key key;
  key.bytes.fill(7);
  ASSERT_TRUE(link::install_key(link->crypto, 0x31, key.view()));
  {
    std::lock_guard hold(link->view_lock);
    link->room_view = session::RoomView{.you = 4};
  }
  core->host_part.room_presence.store(true);
  // Loopback has delivered whatever was sent once the call returns.
  const auto sent = [&] {
    // Each call empties the socket, so a count covers what was sent since the call before.
    int n = 0;
    std::array<std::uint8_t, 2048> buffer{};
    while (relay->recv_from(buffer)) ++n;
    return n;
  };
  // The size of one announcement is measured, not assumed. A take must send that many plus one: if
  // an announcement is 2 datagrams, a take sends 3, and announcing twice would make 5.
  session::announce_state(engine_core::state_parts(*core));
  const int announcement = sent();
  ASSERT_GE(announcement, 2);  // the state and the backing track's
  {
    std::lock_guard hold(core->pgm.loads->lock);
    core->pgm.loads->pending = pgm::Track{std::vector<std::int16_t>(2 * 48000, 0), 1};
  }
  EXPECT_EQ(outcome(run("pgm.control", R"({"take":true})")), "ok");
  EXPECT_EQ(sent(), announcement + 1);
  // A pause sends the announcement alone, without the extra datagram of a take or a play.
  EXPECT_EQ(outcome(run("pgm.control", R"({"play":false})")), "ok");
  EXPECT_EQ(sent(), announcement);
  EXPECT_EQ(outcome(run("pgm.control", R"({"play":true})")), "ok");
  EXPECT_EQ(sent(), announcement + 1);
}

TEST_F(CommandCore, PgmLoadFileChecksTheFileBeforeLoading) {
  vt::testing::TempDir dir("vt-pgm-");
  const auto at_limit = dir.path / "limit.wav";
  const auto over = dir.path / "over.wav";
  std::ofstream(at_limit).close();
  std::ofstream(over).close();
  // resize_file fills the empty files out with zeros, one exactly at the limit and one a byte
  // over, so both sides of the size test are covered.
  std::filesystem::resize_file(at_limit, kMaxPgmFileBytes);
  std::filesystem::resize_file(over, kMaxPgmFileBytes + 1);
  const auto args = [](const std::filesystem::path& p) { return nlohmann::json{{"path", p.string()}}.dump(); };
  EXPECT_EQ(outcome(run("pgm.load_file", args(over))), "failed 檔案太大(最多 400 MB)");
  const auto missing = dir.path / "missing.wav";
  // The rest of the message is the system's own text and varies by platform, so the start alone is
  // compared.
  EXPECT_TRUE(outcome(run("pgm.load_file", args(missing))).starts_with("failed 讀不到「" + missing.string() + "」:"));
  // What is there but is no file says which it is.
  EXPECT_EQ(outcome(run("pgm.load_file", args(dir.path))),
            "failed 讀不到「" + dir.path.string() + "」:" + std::make_error_code(std::errc::is_a_directory).message());
#if !defined(_WIN32)
  // Opening a pipe for reading normally blocks until a writer comes, so this case also shows that
  // the checks answer from the file's status.
  const auto fifo = dir.path / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::filesystem::path& odd : {fifo, std::filesystem::path("/dev/null")})
    EXPECT_EQ(outcome(run("pgm.load_file", args(odd))), "failed 讀不到「" + odd.string() + "」:不是一般檔案");
#endif
  // The file at the limit is taken and read; its zeros are no audio.
  EXPECT_EQ(outcome(run("pgm.load_file", args(at_limit))), "ok");
  // Waits up to 3000 times 10 ms, or 30 seconds, for the loader. The lock is released before each
  // sleep so that the loader can take it and clear its flag.
  for (int i = 0; i < 3000; ++i) {
    {
      std::lock_guard hold(core->pgm.loads->lock);
      if (!core->pgm.loads->loading) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::lock_guard hold(core->pgm.loads->lock);
  EXPECT_FALSE(core->pgm.loads->loading);
  EXPECT_EQ(core->pgm.loads->load_error, "這個檔案讀不懂(試試 mp3、m4a、wav)");
}

TEST(PgmNames, NamesAreTrimmedCleanedAndCut) {
  EXPECT_EQ(pgm_load::non_empty_name("  "), std::nullopt);
  EXPECT_EQ(pgm_load::non_empty_name(" 練習曲 "), " 練習曲 ");  // kept as given
  EXPECT_EQ(pgm_load::file_name_text("C:\\music\\a.mp3"), "a.mp3");
  EXPECT_EQ(pgm_load::file_name_text("/x/y/b.wav"), "b.wav");
  EXPECT_EQ(pgm_load::clean_name("a\nb\x7f" "c\u0085d", 80), "abcd");
  // The limit counts characters, not bytes: the three kept here take nine bytes in UTF-8.
  EXPECT_EQ(pgm_load::clean_name("一二三四五", 3), "一二三");
}

TEST_F(CommandCore, RecordingNeedsTheRoomAndLiveMixItsChecks) {
  vt::testing::TempDir dir("rec-cmd");
  // With no free space demanded, the result does not hang on the disk of the machine running the
  // test.
  core->record.limits.min_free_bytes = 0;
  const std::string start = nlohmann::json{{"folder", dir.path.string()}, {"tracks", {{"me", false}}}}.dump();
  EXPECT_EQ(outcome(run("record.start", start)), "failed 要在練團室裡才能錄音");
  EXPECT_TRUE(dir.names().empty());
  core->session.in_room.store(true);
  EXPECT_EQ(outcome(run("record.start", R"({"folder":""})")), "failed 還沒選錄音要存在哪個資料夾");
  EXPECT_EQ(outcome(run("record.start", start)), "ok");
  EXPECT_EQ(outcome(run("record.start", start)), "failed 已經在錄音了");
  ASSERT_EQ(dir.names().size(), 1u);  // the second start made no folder
  EXPECT_EQ(record::view(core->record)->phase, record::Phase::recording);
  EXPECT_EQ(outcome(run("record.stop")), "ok");
  const auto saved = record::view(core->record);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->phase, record::Phase::saved);
  EXPECT_EQ(saved->tracks, 2u);  // the backing track and the mix
  EXPECT_EQ(outcome(run("record.stop")), "ok");  // nothing runs: nothing changes
  EXPECT_EQ(record::view(core->record), saved);

  nlohmann::json faders = nlohmann::json::array();
  // 21 faders are one too many; LevelsAndPansAreClamped shows that 20 still pass.
  for (int i = 0; i < 21; ++i) faders.push_back({{"id", i}});
  EXPECT_EQ(outcome(run("live.mix", nlohmann::json{{"faders", faders}}.dump())), "bad_command 一次改太多軌");
  // 1e39 fits a double but lies above the largest float, about 3.4e38, so it cannot become a
  // finite float level.
  EXPECT_EQ(outcome(run("live.mix", R"({"master_db":1e39})")), "bad_command 推桿的值不是數字");
  EXPECT_EQ(outcome(run("live.mix", R"({"faders":[{"id":1,"pan":-1e39}]})")), "bad_command 推桿的值不是數字");
  EXPECT_FALSE(push::live_mix_view(core->live_push));  // a refused change changes nothing
  // A checked change is applied to the room's live mix at once and kept until the relay shows it.
  EXPECT_EQ(outcome(run("live.mix", R"({"faders":[{"id":3,"db":30}],"reverb":150})")), "ok");
  // The stored values are the clamped ones: 30 dB became 24 and a reverb of 150 became 100, while
  // the omitted pan and mute are 0 and false.
  const auto mix = push::live_mix_view(core->live_push);
  ASSERT_TRUE(mix);
  EXPECT_EQ(mix->faders, (std::vector<control::LiveMixFader>{{3, 24.0f, 0, false}}));
  EXPECT_EQ(mix->reverb, 100);
  EXPECT_TRUE(core->live_push.pending);
}

// An out-of-range value lands on its nearest bound: 40 on 24, -90 on -60, pan 3 on 1. The reverb
// of 9 is in range and stays.
TEST(LiveMixCheck, LevelsAndPansAreClamped) {
  LiveMixForm form{.master_db = 40.0f, .faders = {{.id = 2, .db = -90.0f, .pan = 3.0f, .mute = true}}, .reverb = 9};
  const auto change = push::check_live_mix(form);
  ASSERT_TRUE(change);
  EXPECT_EQ(change->master_db, 24.0f);
  ASSERT_EQ(change->faders.size(), 1u);
  EXPECT_EQ(change->faders[0], (control::FaderChange{.id = 2, .db = -60.0f, .pan = 1.0f, .mute = true}));
  EXPECT_EQ(change->reverb, 9);
  form.faders.resize(20);
  EXPECT_TRUE(push::check_live_mix(form));
}

TEST_F(CommandCore, LiveEarKeepsTheCdnOnlyWhileLive) {
  const std::tuple<const char*, bool, bool, bool> cases[] = {
      {R"({"live":false,"meter":true,"cdn":true})", false, true, false},
      {R"({"live":true,"meter":false,"cdn":true})", true, false, true},
      {R"([true,null,null])", true, false, false},
  };
  // The cases share one core, so each must overwrite what the one before set: the third has to
  // clear the cdn switch that the second turned on, with its nulls read as false.
  for (const auto& [a, live, meter, cdn] : cases) {
    EXPECT_EQ(outcome(run("live.ear", a)), "ok") << a;
    EXPECT_EQ(core->taps.ear_live.load(), live) << a;
    EXPECT_EQ(core->taps.ear_meter.load(), meter) << a;
    EXPECT_EQ(core->taps.ear_cdn.load(), cdn) << a;
  }
}

}  // namespace
}  // namespace vt::commands
