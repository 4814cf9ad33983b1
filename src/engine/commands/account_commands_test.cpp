/*
 * Runs the page's commands by name on the fixture's core, with arguments as raw JSON text, and
 * compares the outcome flattened to "ok" or to the error code, a space and its message. Since that
 * text goes through argument reading too, the cases also pin the wording of refusals and the array
 * shape of arguments. What a command changes is read back from the core, the log or the settings
 * file. Steps within a test often build on the state left by earlier ones, so their order matters.
 */
#include "engine/commands/account_commands.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "engine/util/app.h"
#include "engine/util/app_test_fixture.h"
#include "engine/commands/command_test_fixture.h"
#include "engine/account/look.h"
#include "engine/session/session_test_fixture.h"
#include "testing/temp_dir.h"

namespace vt::commands {
namespace {

using testing::CommandCore;
using testing::outcome;

// The event name is judged before its parameters: "boot_fail" is refused by name although it
// carries a "step". The last case is the array shape, where the first element is the name and the
// parameters may be left off.
TEST_F(CommandCore, AnalyticsEventsAreCheckedAgainstTheTable) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"name":"app_open"})", "bad_command 沒有這種事件:app_open"},
      {R"({"name":"boot_fail","params":{"step":"x"}})", "bad_command 沒有這種事件:boot_fail"},
      {R"({"name":"lobby_enterx"})", "bad_command 沒有這種事件:lobby_enterx"},
      {R"({"name":"lobby_enter","params":{"x":1}})", "bad_command lobby_enter 沒宣告的欄位:x"},
      {R"({"name":"room_entry","params":{"ok":true,"zz":1,"from":"lobby"}})", "bad_command room_entry 沒宣告的欄位:zz"},
      {R"({"name":"room_join","params":{"from":{"a":1}}})", "bad_command from 只能是字串、數字或真假值"},
      {R"({"name":"room_join","params":{"from":[1]}})", "bad_command from 只能是字串、數字或真假值"},
      {R"({"name":"room_join","params":{"from":null}})", "bad_command from 只能是字串、數字或真假值"},
      {R"({"name":"room_entry","params":{"ok":true,"from":"lobby","tone":3}})", "ok"},
      {R"({"name":"lobby_leave"})", "ok"},
      {R"(["sign_out"])", "ok"},
  };
  for (const auto& [a, result] : cases) EXPECT_EQ(outcome(run("analytics.event", a)), result) << a;
  EXPECT_EQ(outcome(run("boot.failed", R"({"step":"load","webkit":"webview2"})")), "ok");
  // "step" and "webkit" are both required, so leaving one out is refused while reading, with the
  // common prefix for bad arguments.
  EXPECT_TRUE(outcome(run("boot.failed", R"({"step":"load"})")).starts_with("bad_command 參數不對:"));
}

// The limit counts characters, not bytes: "字" takes three bytes in UTF-8, so 150 of them shrink to
// 100 characters, which is the first 300 bytes. A text of exactly 100 characters comes back whole.
TEST(AnalyticsParams, TextsAreCutToAHundredCharacters) {
  const std::string hundred(100, 'a');
  std::string long_text;
  for (int i = 0; i < 150; ++i) long_text += "字";
  const auto got = analytics_params({{"a", hundred}, {"b", long_text}, {"c", 2.5}, {"d", false}});
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["a"], hundred);
  EXPECT_EQ((*got)["b"].get<std::string>(), long_text.substr(0, 300));
  EXPECT_EQ((*got)["c"], 2.5);
  EXPECT_EQ((*got)["d"], false);
  EXPECT_EQ(analytics_params({{"a", 1}, {"z", nullptr}}).error(), "z 只能是字串、數字或真假值");
}

// The text changes from "中" to "尾" after character 2000, so a cut even one character late would
// show. Both take three bytes, hence the 2000 * 3.
TEST_F(CommandCore, PageLogWritesOneEscapedLineOfAtMostTwoThousandCharacters) {
  std::string text;
  for (int i = 0; i < 2500; ++i) text += i < 2000 ? "中" : "尾";
  ASSERT_EQ(outcome(run("page.log", nlohmann::json{{"text", text}}.dump())), "ok");
  // The raw string leaves the escapes to the JSON parser, so the command receives a real line feed
  // and a real escape character, which must not reach the log as they are.
  ASSERT_EQ(outcome(run("page.log", R"({"text":"one\nfake line\u001b[2J"})")), "ok");
  std::lock_guard hold(lock);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], "頁面:" + text.substr(0, 2000 * 3));
  EXPECT_EQ(log[1].find('\n'), std::string::npos);
  EXPECT_EQ(log[1].find('\x1b'), std::string::npos);
  EXPECT_NE(log[1].find("fake line"), std::string::npos);
}

// null is accepted for this command alone by read_args; "{}" and "[]" pass because "reader" may be
// absent in both shapes. A bare number is neither, so it is refused.
TEST_F(CommandCore, StateGetUsesTheEmptyReaderForNullAndForAnEmptyObject) {
  for (const char* a : {"null", "{}", "[]", R"({"reader":"page"})"}) {
    const auto got = run("state.get", a);
    ASSERT_TRUE(got) << a << " " << got.error().message;
    EXPECT_TRUE(got->is_object());
  }
  EXPECT_TRUE(outcome(run("state.get", "5")).starts_with("bad_command 參數不對:"));
}

// The save answers as it went: it saved. That the old file was kept aside goes to the log.
TEST_F(CommandCore, SettingsSaveKeepsAnUnreadableFileAsideAndLogsIt) {
  app::testing::SettingsDir dir;
  const auto file = dir.file();
  dir.write("{not json");
  const auto aside = app::kept_aside_name(file);
  EXPECT_EQ(outcome(run("settings.save", R"({"record_folder":"/takes"})")), "ok");
  EXPECT_TRUE(logged(app::kept_aside_text(aside))) << aside;
  EXPECT_EQ(vt::testing::read_file(aside), "{not json");
  auto saved = app::load_settings(file);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->record_folder, "/takes");

  // This save names only the tracks, and the folder from the first save must survive it. [false]
  // is the array shape of the tracks: it sets the first field, "me", and the rest keep their
  // defaults.
  EXPECT_EQ(outcome(run("settings.save", R"({"record_tracks":[false]})")), "ok");
  saved = app::load_settings(file);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->record_folder, "/takes");
  EXPECT_EQ(saved->record_tracks, (app::RecordTracks{.me = false}));

  // Without a data folder even a save that changes nothing fails.
  app::set_data_dir(std::nullopt);
  EXPECT_EQ(outcome(run("settings.save", "{}")), "failed 設定存不了:沒有設定檔資料夾(不是函式庫模式)");
}

// An empty room is still written as "", and only the optional parts drop their keys. The expected
// texts list keys alphabetically because nlohmann::json keeps objects sorted.
TEST(SettingsView, LeavesOutWhatTheFileDoesNotHold) {
  SettingsView view{.server = "127.0.0.1:9", .room = "", .name = "阿明"};
  EXPECT_EQ(settings_view_value(view).dump(), R"({"name":"阿明","room":"","server":"127.0.0.1:9"})");
  view.record_folder = "/r";
  view.record_tracks = app::RecordTracks{};
  EXPECT_EQ(settings_view_value(view).dump(),
            R"({"name":"阿明","record_folder":"/r","record_tracks":{"me":true,"members":true,"metronome":false,)"
            R"("mix":true,"pgm":true},"room":"","server":"127.0.0.1:9"})");
}

TEST_F(CommandCore, SettingsGetNamesTheLinkOutsideARoom) {
  const auto got = run("settings.get");
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["room"], "");
  EXPECT_EQ((*got)["name"], "測試者");
  // Only the host is compared, so the port is free to differ between runs.
  EXPECT_TRUE((*got)["server"].get<std::string>().starts_with("127.0.0.1:"));
}

TEST_F(CommandCore, LookAndCharacterCommands) {
  // An empty instrument removes the "i=" part and a second removal changes nothing; a new
  // instrument is appended at the end, not put back in its old place. The refused values must
  // leave the stored look as it was.
  core->host_part.account_look.set("h=spiky,i=bass,hc=green");
  EXPECT_EQ(outcome(run("look.instrument", R"({"instrument":""})")), "ok");
  EXPECT_EQ(core->host_part.account_look.get(), "h=spiky,hc=green");
  EXPECT_EQ(outcome(run("look.instrument", R"({"instrument":""})")), "ok");
  EXPECT_EQ(core->host_part.account_look.get(), "h=spiky,hc=green");
  EXPECT_EQ(outcome(run("look.instrument", R"({"instrument":"drums"})")), "ok");
  EXPECT_EQ(core->host_part.account_look.get(), "h=spiky,hc=green,i=drums");
  EXPECT_EQ(outcome(run("look.instrument", R"({"instrument":"Bad,Code"})")), "failed 樂器代碼不對");
  EXPECT_EQ(outcome(run("look.set", R"({"look":"h=<script>"})")), "failed 外觀格式不對");
  EXPECT_EQ(core->host_part.account_look.get(), "h=spiky,hc=green,i=drums");

  EXPECT_EQ(outcome(run("character.set", R"({"character":"-bad"})")), "failed 完整角色代碼不對");
  EXPECT_EQ(outcome(run("character.set", R"({"character":" knight-2 "})")), "ok");
  EXPECT_EQ(core->host_part.account_character.get(), "knight-2");
  core->session.in_room.store(true);
  EXPECT_EQ(outcome(run("character.set", R"({"character":""})")), "in_room 出了練團室才能換裝");
  // The name is blank, yet the answer is about the room: being in a room is checked before the
  // name is judged.
  EXPECT_EQ(outcome(run("account.rename", R"({"name":"   "})")), "in_room 離開練團室才能改名字");
  core->session.in_room.store(false);
  EXPECT_EQ(outcome(run("character.set", R"({"character":""})")), "ok");
  EXPECT_EQ(core->host_part.account_character.get(), std::nullopt);
}

// Having no account is a successful null for "account.get", not an error, and signing out twice is
// fine.
TEST_F(CommandCore, AccountCommandsWithoutAnAccount) {
  EXPECT_EQ(run("account.get"), CommandResult(nlohmann::json(nullptr)));
  EXPECT_EQ(outcome(run("account.sign_in")), "failed 不是正式模式,不用登入");
  EXPECT_EQ(outcome(run("account.sign_out")), "ok");
  EXPECT_EQ(outcome(run("account.sign_out")), "ok");
}

// A refused rename answers "failed" with the error's sentence for the player, whatever the
// server said: a 503's own message is not shown.
TEST_F(CommandCore, ARefusedRenameAnswersFailedWithTheErrorsSentence) {
  session::testing::Standins standins;
  standins.start();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  core->host_part.api_handle = session::testing::api_handle(standins.url, "tester");
  standins.api_do(
      R"({"cmd":"script","method":"PUT","path":"/v1/me","count":0,"status":503,"body":{"error":"overloaded","message":"busy"}})");
  EXPECT_EQ(outcome(run("account.rename", R"({"name":"新名字"})")), "failed 連不上帳號伺服器。請確認網路有通,等一下再試。");
  api_thread::close(*core->host_part.api_handle->worker);
}

}  // namespace
}  // namespace vt::commands
