#include "engine/commands/command_dispatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "engine/api/api_pass.h"
#include "engine/host/app.h"
#include "engine/host/app_test_fixture.h"
#include "engine/commands/command_test_fixture.h"

namespace vt::commands {
namespace {

using testing::CommandCore;
using testing::outcome;

TEST(CommandTable, HoldsTheFiftyOnePageCommandsShortestFirst) {
  const std::set<std::string_view> listed{
      "tap", "chime", "page.log", "chat.say", "live.mix", "live.ear", "look.set", "api.call", "state.get",
      "room.join", "room.seat", "room.open", "room.move", "room.solo", "room.view", "block.set", "input.set",
      "room.leave", "room.moves", "room.emote", "chat.retry", "input.mute", "device.set", "output.set",
      "room.reveal", "boot.failed", "record.stop", "mixer.space", "pgm.control", "account.get", "devices.list",
      "settings.get", "presence.set", "record.start", "mixer.volume", "mixer.master", "settings.save",
      "metronome.set", "mixer.channel", "character.set", "audio.capture", "input.restore", "pgm.load_file",
      "account.rename", "analytics.event", "audio.test_tone", "look.instrument", "account.sign_in",
      "room.cancel_open", "account.sign_out", "audio.time_warning"};
  ASSERT_EQ(listed.size(), 51u);
  const auto names = command_names();
  ASSERT_EQ(names.size(), 51u);
  std::set<std::string_view> distinct(names.begin(), names.end());
  EXPECT_EQ(distinct.size(), 51u);
  EXPECT_EQ(distinct, listed);
  for (std::string_view n : names) EXPECT_TRUE(known_command(n)) << n;
  EXPECT_TRUE(std::ranges::is_sorted(names, {}, [](std::string_view n) { return n.size(); }));
}

TEST_F(CommandCore, UnknownNamesAreRefusedWithTheNameAsSent) {
  for (const char* name : {"Tap", " tap", "tap ", "", "room.leavx", "abcd", "audio.time_warnings", "chime\n"}) {
    EXPECT_FALSE(known_command(name)) << name;
    EXPECT_EQ(outcome(run(name, R"({"x":1})")), std::string("bad_command 沒有這個命令:") + name);
  }
}

TEST_F(CommandCore, CommandsWithoutArgumentsTakeAnyArguments) {
  for (const char* a : {"null", R"({"any":[1,2]})", "[1,2,3]", "\"text\"", "7"})
    EXPECT_EQ(run("chime", a), CommandResult(nlohmann::json::object())) << a;
}

TEST_F(CommandCore, RecordsAreReadBeforeAnyEffect) {
  struct Case {
    const char* name;
    const char* args;
    const char* result;  // outcome(), or a prefix ending in ':'
  };
  const Case cases[] = {
      {"page.log", "\"hello\"", "bad_command 參數不對:"},
      {"page.log", R"(["hello"])", "ok"},
      {"page.log", R"({"text":"hello","level":"x"})", "ok"},
      {"page.log", "null", "bad_command 參數不對:"},
      {"mixer.volume", R"({"source":1})", "bad_command 參數不對:"},
      {"tap", R"({"track":"drums"})", "bad_command 參數不對:"},
      {"metronome.set", R"({"bpm":0})", "bad_command 參數不對:bpm 要在 30–300 之間"},
      {"live.ear", R"([true])", "bad_command 參數不對:"},
  };
  for (const Case& c : cases) {
    const std::string got = outcome(run(c.name, c.args));
    EXPECT_TRUE(got.starts_with(c.result)) << c.name << " " << c.args << " -> " << got;
  }
  // The refused tempo left the metronome as it was.
  EXPECT_EQ(core->metronome_word.load(), session::kClickerDefault);
}

TEST_F(CommandCore, SettingsSaveWithARefusedLookAnswersTheLookErrorAndSavesNothing) {
  app::testing::SettingsDir dir("dispatch");
  EXPECT_EQ(outcome(run("settings.save", R"({"look":"bad look!","record_folder":"/r"})")), "failed 外觀格式不對");
  EXPECT_FALSE(std::filesystem::exists(dir.path / "settings.json"));
  EXPECT_EQ(core->account_look.get(), std::nullopt);

  EXPECT_EQ(outcome(run("settings.save", R"({"look":" h=a,i=bass ","record_folder":"/r"})")), "ok");
  const auto saved = app::load_settings(dir.path / "settings.json");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->look, "h=a,i=bass");
  EXPECT_EQ(saved->record_folder, "/r");
}

TEST(JsonBridge, ValuesKeepTheirKindsAndTextsKeepRepeatedKeys) {
  auto v = json::parse(R"({"b":[1,-2,2.5,true,null,"x"],"a":{"k":1,"k":2}})");
  ASSERT_TRUE(v);
  EXPECT_EQ(api::to_page_value(*v).dump(), R"({"a":{"k":2},"b":[1,-2,2.5,true,null,"x"]})");
}

}  // namespace
}  // namespace vt::commands
