/*
 * Runs the device and mixer commands by name through the fixture and then looks at the engine
 * core's cells to see what was stored. outcome turns a result into "ok" or into the error's code
 * and message, so a refusal can be compared as one string. gtest gives each test a fixture of its
 * own, but within a test the cells carry over from one command to the next, and several tables
 * depend on that order.
 */
#include "engine/commands/device_commands.h"

#include <gtest/gtest.h>

#include "engine/commands/command_test_fixture.h"

namespace vt::commands {
namespace {

using testing::CommandCore;
using testing::outcome;

TEST(MergeSpace, RoundsAndClampsTheReverbAndKeepsWhatIsNotGiven) {
  const app::SpaceSettings current{.auto_pan = true, .hear_self = false, .reverb = 20};
  struct Case {
    SpaceChange change;
    app::SpaceSettings merged;
  };
  // The fields left out of a change are empty and keep the current value, so NaN and an empty
  // change both end at the old reverb of 20. 42.5 and 42.4 lie on either side of the rounding
  // step.
  const Case cases[] = {
      {{.reverb = 42.5}, {true, false, 43}},
      {{.reverb = 42.4}, {true, false, 42}},
      {{.reverb = -3}, {true, false, 0}},
      {{.reverb = 250}, {true, false, 100}},
      {{.reverb = std::nan("")}, {true, false, 20}},
      {{}, {true, false, 20}},
      {{.hear_self = true}, {true, true, 20}},
      {{.auto_pan = false, .reverb = 7}, {false, false, 7}},
  };
  for (const Case& c : cases) EXPECT_EQ(merge_space(current, c.change), c.merged);
  // Packing to a word and unpacking must give the same settings back, tried at both ends of the
  // reverb range with the flags all on and all off.
  for (const app::SpaceSettings& s : {app::SpaceSettings{true, true, 100}, app::SpaceSettings{false, false, 0}})
    EXPECT_EQ(engine_core::space_of(engine_core::space_word(s)), s);
}

TEST_F(CommandCore, PromptSoundsQueueOneRequestAndTheTestToneWins) {
  struct Case {
    std::vector<const char*> commands;
    std::uint8_t pending;
  };
  // The pending number tells which sound won: 1 for the chime, 4 for the test tone. The last two
  // cases swap the order and still end at 4, as the tone overwrites a chime but a chime does not
  // overwrite the tone.
  const Case cases[] = {
      {{"chime", "chime"}, 1},
      {{"audio.test_tone", "chime"}, 4},
      {{"chime", "audio.test_tone"}, 4},
  };
  // An empty description is enough, as the sound commands ask only whether a device is present.
  core->host.audio_device.set(audio_host::AudioDeviceInfo{});
  for (const Case& c : cases) {
    // Without this reset, the 4 left by the second case would still be there and hide whether the
    // third stored its own.
    core->mix.chime_request.store(0);
    for (const char* name : c.commands) EXPECT_EQ(outcome(run(name)), "ok") << name;
    EXPECT_EQ(core->mix.chime_request.load(), c.pending);
  }
  core->host.audio_device.set(std::nullopt);
  core->mix.chime_request.store(0);
  EXPECT_EQ(outcome(run("audio.test_tone")), "no_audio 錄音介面還沒打開,放不了測試音");
  EXPECT_EQ(outcome(run("audio.time_warning")), "no_audio 錄音介面還沒打開,放不了提示音");
  // A refused sound must not stay queued, or it would be played when a device opens later.
  EXPECT_EQ(core->mix.chime_request.load(), 0);
  EXPECT_EQ(core->mix.time_warning.load(), 0);
}

TEST_F(CommandCore, MixerLevelsAreClampedBeforeTheyAreStored) {
  struct Case {
    const char* command;
    const char* args;
    float db;
    bool mute;
  };
  // The cases share source 3 and build on one another. The fourth mutes the channel through its
  // level, the fifth raises the level to 24 without unmuting, and the last unmutes without
  // touching the level. 1e39 is beyond the range of a float and must still end at the limit of 24.
  const Case cases[] = {
      {"mixer.volume", R"({"source":3,"db":-60})", -60, true},
      {"mixer.volume", R"({"source":3,"db":-59})", -59, false},
      {"mixer.volume", R"({"source":3,"db":1e39})", 24, false},
      {"mixer.volume", R"({"source":3,"db":-1e39})", -60, true},
      {"mixer.channel", R"({"source":3,"db":80})", 24, true},  // mute stays as the last case left it
      {"mixer.channel", R"({"source":3,"mute":false})", 24, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(run(c.command, c.args)), "ok") << c.args;
    const auto s = session::channel_setting(core->mix, 3);
    EXPECT_EQ(s.db, c.db) << c.args;
    EXPECT_EQ(s.mute, c.mute) << c.args;
  }
}

// The second command gives only solo, so the level, pan and hicut of the first must survive it.
// Source 9 has not been muted, so mute stays false.
TEST_F(CommandCore, MixerChannelChangesOnlyWhatIsGiven) {
  ASSERT_EQ(outcome(run("mixer.channel", R"({"source":9,"db":-12,"pan":0.5,"hicut":40})")), "ok");
  ASSERT_EQ(outcome(run("mixer.channel", R"({"source":9,"solo":true})")), "ok");
  auto s = session::channel_setting(core->mix, 9);
  EXPECT_EQ(s, (session::ChannelSetting{.db = -12, .pan = 0.5f, .hicut = 40, .mute = false, .solo = true}));
  // The numbers are kept as text so that they go into the JSON exactly as spelled: 150 and -3 are
  // clamped to 100 and 0, and 49.5 is rounded up to 50.
  for (const auto& [hicut, stored] : {std::pair{"150", 100}, std::pair{"-3", 0}, std::pair{"49.5", 50}}) {
    const std::string a = std::string(R"({"source":9,"hicut":)") + hicut + "}";
    EXPECT_EQ(outcome(run("mixer.channel", a)), "ok");
    EXPECT_EQ(session::channel_setting(core->mix, 9).hicut, stored) << hicut;
  }
  ASSERT_EQ(outcome(run("mixer.channel", R"({"source":9,"pan":-7})")), "ok");
  EXPECT_EQ(session::channel_setting(core->mix, 9).pan, -1.0f);
}

TEST_F(CommandCore, MixerMasterRoundsAndClampsTheLevel) {
  // Halves round away from zero, so -2.5 becomes -3. 1e39 is stored as 0 here, where a channel's
  // level would end at 24.
  const std::pair<const char*, float> cases[] = {{"30", 24}, {"-100", -60}, {"2.6", 3}, {"-2.5", -3}, {"1e39", 0}};
  for (const auto& [db, stored] : cases) {
    // 5 is none of the expected results, so a command that stored nothing would be noticed.
    core->mix.master_db.store(5);
    EXPECT_EQ(outcome(run("mixer.master", std::string(R"({"db":)") + db + "}")), "ok");
    EXPECT_EQ(core->mix.master_db.load(), stored) << db;
  }
  EXPECT_EQ(outcome(run("mixer.master", R"({"mute":true})")), "ok");
  EXPECT_TRUE(core->link_cell.get()->master_mute.load());
  // The level is still the 0 of the last case: muting sets the link's flag and leaves the level
  // alone.
  EXPECT_EQ(core->mix.master_db.load(), 0);
}

TEST_F(CommandCore, MixerSpaceStoresTheMergedWord) {
  core->mix.space.store(engine_core::space_word({true, false, 10}));
  EXPECT_EQ(outcome(run("mixer.space", R"({"reverb":250,"hear_self":true})")), "ok");
  EXPECT_EQ(engine_core::space_of(core->mix.space.load()), (app::SpaceSettings{true, true, 100}));
  // The array form gives the fields in the order auto_pan, hear_self, reverb, and null counts as
  // not given. Only auto_pan changes, and the other two keep what the first command stored.
  EXPECT_EQ(outcome(run("mixer.space", R"([false,null,null])")), "ok");
  EXPECT_EQ(engine_core::space_of(core->mix.space.load()), (app::SpaceSettings{false, true, 100}));
}

TEST_F(CommandCore, DeviceChoiceNeedsAnInputName) {
  // Spaces and a tab trim to nothing, and the refusal must leave both the choice and the name
  // unset.
  EXPECT_EQ(outcome(run("device.set", R"({"input":"  \t "})")), "bad_command 要選一台輸入裝置");
  EXPECT_FALSE(core->host.device_choice.get());
  EXPECT_EQ(core->host.device_name.get(), "");
  EXPECT_EQ(outcome(run("device.set", R"({"input":" Scarlett 2i2 ","backend":"asio"})")), "ok");
  const auto choice = core->host.device_choice.get();
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->input, "Scarlett 2i2");
  EXPECT_EQ(choice->backend, audio::AudioSystem::Asio);
  EXPECT_EQ(core->host.device_name.get(), "Scarlett 2i2");
}

TEST_F(CommandCore, InputAndOutputChoicesAreCheckedAgainstTheDevice) {
  core->host.output_channels.store(4);
  EXPECT_EQ(outcome(run("output.set", R"({"channels":[3,4]})")), "ok");
  // Channels 3 and 4 pack to 2 in the low half and 4 in the high half. The refused pair [2,3]
  // below must leave this word as it is.
  EXPECT_EQ(core->devices.output_choice.load(), 2u | (4u << 16));
  EXPECT_EQ(outcome(run("output.set", R"({"channels":[2,3]})")).substr(0, 7), "failed ");
  EXPECT_EQ(core->devices.output_choice.load(), 2u | (4u << 16));

  // The count is read first so that the check does not depend on where it starts; one restore must
  // raise it by exactly one.
  const std::uint32_t restarts = core->input.detect_restarts.load();
  core->input.loopback_mask.store(0b10);
  EXPECT_EQ(outcome(run("input.restore")), "ok");
  EXPECT_EQ(core->input.detect_restarts.load(), restarts + 1);
  EXPECT_EQ(core->input.loopback_mask.load(), 0u);
  EXPECT_TRUE(core->host.loopback_reset.load());
  // Bits 2 and 3 stand for a stereo input that was set aside. Restoring must move them to
  // input_mask, set the stereo flag and leave the kept mask empty.
  core->input.echo_pause_mask.store(0b1100);
  core->host.echo_pause_stereo.store(true);
  EXPECT_EQ(outcome(run("input.restore")), "ok");
  EXPECT_EQ(core->input.input_mask.load(), 0b1100u);
  EXPECT_EQ(core->input.input_stereo.load(), 1);
  EXPECT_EQ(core->input.echo_pause_mask.load(), 0u);

  // The input reader sees a key given twice.
  EXPECT_TRUE(outcome(run("input.set", R"({"channel":1,"channel":2})")).starts_with("bad_command 參數不對:"));
}

TEST_F(CommandCore, InputMuteSwapsTheLinkFlag) {
  const auto link = core->link_cell.get();
  EXPECT_EQ(outcome(run("input.mute", R"({"on":true})")), "ok");
  EXPECT_TRUE(link->muted.load());
  // A command with a single field also takes its value as a one-element array.
  EXPECT_EQ(outcome(run("input.mute", R"([false])")), "ok");
  EXPECT_FALSE(link->muted.load());
  EXPECT_EQ(outcome(run("audio.capture", R"({"on":true})")), "ok");
  EXPECT_TRUE(core->host.capture_wanted.load());
}

TEST_F(CommandCore, DevicesListComesFromABackendOfItsOwn) {
  // Makes the result independent of the audio hardware of the machine that runs the test.
  core->host_part.null_audio.set(true);
  const auto listed = run("devices.list");
  ASSERT_TRUE(listed) << listed.error().message;
  // The null backend's one device: a real backend would list this machine's devices instead.
  EXPECT_EQ(*listed, nlohmann::json::parse(R"([{"name":"Null","inputs":1,"outputs":2,"backend":"Null"}])"));
}

}  // namespace
}  // namespace vt::commands
